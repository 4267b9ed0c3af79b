/*
 * Carries one message from a dashboard page through to its answer. The caller's token is checked
 * before the message is read, the action then takes its turn in the window's lane for its kind,
 * and only there does the work start. Work that touches windows or signs a challenge is handed to
 * the main thread, where the caller is checked again because the page may have been replaced
 * during a wait. The registry lock is taken in short blocks that end before a coroutine suspends.
 * A change of Primary also stages a document in the calling window, which has to be given up again
 * whatever the outcome.
 */
#include "gateway_windows/page_messages.hpp"

#include <memory>
#include <utility>

#include "connection/connect_loop.hpp"
#include "connection/gateway_requests.hpp"
#include "connection/gateway_ws.hpp"
#include "core/app_runtime.hpp"
#include "core/connection_app.hpp"
#include "core/main_thread_dispatch.hpp"
#include "core/windows.hpp"
#include "gateway_windows/document_loading.hpp"
#include "gateway_windows/document_loads.hpp"
#include "gateway_windows/window_opening.hpp"
#include "korvi/services/dialogs.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/race.hpp"
#include "platform/text.hpp"

namespace zentrova_desktop::gateway_windows {

namespace {

using native_control_auth::Challenge;
using nlohmann::json;
using platform::url::Url;

// One sentence for a missing window, a changed document and a refused token alike, so the page is
// not told which of them it was.
platform::Error cancelled() { return platform::Error{std::string(k_window_changed)}; }

// Reads only shape and types, from either form of the challenge, and gives nothing when a part is
// missing or of the wrong type. Whether the values are acceptable is decided afterwards in
// read_page_challenge.
std::optional<Challenge> challenge_from(const json& value) {
    auto text = [](const json& v) -> std::optional<std::string> {
        if (!v.is_string()) return std::nullopt;
        return v.get<std::string>();
    };
    auto number = [](const json& v) -> std::optional<std::uint64_t> {
        // The library keeps signed and unsigned integers apart, and a signed one is accepted when
        // it is not negative: 5 passes in either form, while -1, 5.0 and "5" do not. The unsigned
        // test comes first so that a value above the signed 64-bit range is never read as signed.
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return std::nullopt;
        return v.get<std::uint64_t>();
    };
    const json* id = nullptr;
    const json* nonce = nullptr;
    const json* signed_at = nullptr;
    if (value.is_object()) {
        auto find = [&](const char* key) -> const json* {
            auto it = value.find(key);
            return it == value.end() ? nullptr : &*it;
        };
        id = find("id");
        nonce = find("nonce");
        signed_at = find("signedAt");
    } else if (value.is_array() && value.size() == 3) {
        // The array form goes by position, so ["a", "n", 1700] reads as id "a", nonce "n" and
        // signedAt 1700. An array of two or four values leaves the pointers null and is refused
        // below.
        id = &value[0];
        nonce = &value[1];
        signed_at = &value[2];
    }
    // Null here means the key was absent. A key that is present with a JSON null gets past this
    // line and is refused by the type checks that follow.
    if (!id || !nonce || !signed_at) return std::nullopt;
    auto read_id = text(*id);
    auto read_nonce = text(*nonce);
    auto read_signed = number(*signed_at);
    if (!read_id || !read_nonce || !read_signed) return std::nullopt;
    return Challenge{std::move(*read_id), std::move(*read_nonce), *read_signed};
}

// The wait for the connection under generation G, bounded by the page's
// connection wait.
boost::asio::awaitable<platform::Result<void>> wait_for_connection(korvi::AppHandle app,
                                                                   std::shared_ptr<gateway_ws::GatewayClient> client,
                                                                   std::uint64_t generation) {
    // The default of 15 seconds holds unless the app carries its own GatewayPageTiming.
    std::chrono::milliseconds limit = GatewayPageTiming{}.connection_wait;
    if (auto timing = app.try_state<GatewayPageTiming>()) limit = timing->connection_wait;
    auto ready = gateway_requests::wait_for_gateway_ready(std::move(client), generation);
    auto up = co_await platform::async::with_timeout(std::move(ready), limit);
    // Only the timeout is put into the page's own words, which ask for a retry; another failure of
    // the wait is passed on as it came.
    if (!up && up.error().is(platform::async::timeout_kind)) co_return platform::fail(std::string(k_connection_not_ready));
    co_return up;
}

// Main thread: the caller is checked again and the challenge signed, with
// the registry locked throughout.
platform::Result<json> answer_connect_auth(const korvi::AppHandle& app, GatewayWindows& windows,
                                           gateway_ws::GatewayClient& client, std::uint64_t generation,
                                           const AuthorizedPage& caller, const Challenge& challenge) {
    // The address is read before the registry is locked, so the call into the web view is not made
    // under that lock. The check then compares it with what the registry says at that moment.
    auto view = app.get_webview(caller.label);
    if (!view) return std::unexpected(cancelled());
    auto address = view->url();
    if (!address) return std::unexpected(cancelled());
    auto state = windows.registry.lock_or(k_window_changed);
    if (!state) return std::unexpected(state.error());
    // connect_auth made this same check before its wait, which may have lasted the whole
    // connection limit. The window may hold another document or another token by now, so the
    // earlier result cannot be relied on for signing.
    if (auto checked = check_primary_auth_caller(**state, caller, *address); !checked) {
        return std::unexpected(checked.error());
    }
    // Lock order: the registry, then the connection's configuration and
    // identity, which the signer takes.
    auto signed_auth = native_control_auth::native_sign_in(client, generation, *address, challenge);
    if (!signed_auth) return std::unexpected(signed_auth.error());
    // The challenge's own id goes back beside the signed result, so the answer names the challenge
    // it belongs to.
    return json{{"id", challenge.id}, {"result", std::move(*signed_auth)}};
}

// Checks the caller, starts the connection, waits for it and only then signs on the main thread. A
// malformed challenge is refused first, before the connection is touched.
boost::asio::awaitable<platform::Result<json>> connect_auth(korvi::AppHandle app, std::shared_ptr<GatewayWindows> windows,
                                                            korvi::WebView webview, AuthorizedPage caller,
                                                            json message) {
    auto challenge = read_page_challenge(message);
    if (!challenge) co_return std::unexpected(challenge.error());
    auto client = app.state<gateway_ws::GatewayClient>();
    // Taken once, before the wait, and handed to both the wait and the signer. Everything after
    // this belongs to that one generation; reading it again later could pair the page with a
    // connection it never asked for.
    const std::uint64_t generation = client->generation.load();
    {
        // This block ends the registry lock before the coroutine suspends. Held across the wait,
        // it would block the other users of the registry, among them answer_connect_auth, which
        // takes the same lock. Checking here also keeps a caller that may not sign in from
        // starting the connection.
        auto address = webview.url();
        if (!address) co_return std::unexpected(cancelled());
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) co_return std::unexpected(state.error());
        if (auto checked = check_primary_auth_caller(**state, caller, *address); !checked) {
            co_return std::unexpected(checked.error());
        }
    }
    // Without a runtime nothing is started here, but the wait below still runs and its outcome is
    // the page's answer.
    if (auto runtime = app_runtime::app_runtime(app)) {
        connect_loop::start_gateway_connection(client, connection_app::connection_app(app), **runtime);
    }
    auto wait = wait_for_connection(app, client, generation);
    if (auto up = co_await std::move(wait); !up) co_return std::unexpected(up.error());
    // The step owns shared pointers to the windows and the client and copies of the rest, so it
    // does not lean on this coroutine's locals while it is queued.
    auto sign = [app, windows, client, generation, caller, challenge = *challenge] {
        return answer_connect_auth(app, *windows, *client, generation, caller, challenge);
    };
    co_return co_await main_thread_step(app, std::move(sign));
}

// Main thread: the caller's token is checked again, then the settings open
// or the window's document is retired.
platform::Result<void> run_window_settings_action(const korvi::AppHandle& app, GatewayWindows& windows,
                                                  const AuthorizedPage& caller, bool open_settings) {
    auto view = app.get_webview(caller.label);
    if (!view) return std::unexpected(cancelled());
    if (auto again = authorize_page_token(windows, *view, caller.token); !again) {
        return std::unexpected(again.error());
    }
    if (open_settings) return gateway_settings_window(app);
    // Reached for "reconnect-cancel", the one other type that run_page_action lets through to this
    // function.
    retire_window_document(windows, app, caller.label);
    return {};
}

boost::asio::awaitable<platform::Result<json>> window_settings_action(korvi::AppHandle app,
                                                                      std::shared_ptr<GatewayWindows> windows,
                                                                      AuthorizedPage caller, bool open_settings) {
    auto act = [app, windows, caller, open_settings] {
        return run_window_settings_action(app, *windows, caller, open_settings);
    };
    auto done = co_await main_thread_step(app, std::move(act));
    if (!done) co_return std::unexpected(done.error());
    // An action with nothing to report answers JSON null, which keeps success apart from an error
    // sentence.
    co_return json(nullptr);
}

// The dialog's answer: true, false, or nothing when the dialog went away
// unanswered (its answer callback, which holds the sender, is dropped). The
// dialog goes with the page that asked: a question nobody can still act on
// is not left on the screen.
boost::asio::awaitable<std::optional<bool>> ask_primary_change(korvi::AppHandle app, std::string name,
                                                               std::weak_ptr<DocumentLife> page) {
    auto [sender, receiver] = platform::async::OneShot<bool>::make();
    // Declared outside the block so that the registration lasts as long as the wait. Dropped with
    // the block, it would be unregistered before the user answers, and the dialog would stay up
    // after its page had gone. On return it unregisters itself, so a finished question leaves no
    // ending behind.
    DocumentLife::Ending withdrawn_with_page;
    {
        // Shared so that the callback can hold the sender, while the block ends this function's
        // own hold before the wait. If `answer` lived on, a dialog dropped without an answer would
        // leave the receiver waiting for good.
        auto answer = std::make_shared<platform::async::OneShot<bool>::Sender>(std::move(sender));
        korvi::MessageDialog dialog;
        dialog.title = "Change Primary Gateway";
        dialog.message = "Set " + name +
                         " as Primary? Quick Chat and the desktop connection will use this Gateway. Other saved "
                         "Gateway windows stay open.";
        dialog.with_cancel = true;
        dialog.ok_label = "Set as Primary";
        dialog.cancel_label = "Cancel";
        auto shown = app.state<korvi::Dialogs>()->ask(std::move(dialog), [answer](bool ok) {
            // A second answer, or one nobody waits for any more, is dropped.
            (void)answer->send(ok);
        });
        // A dialog that could not be shown counts as one that closed unanswered.
        if (!shown) co_return std::nullopt;
        // As a document's ending this may run under the registry lock, where it must not block or
        // take locks. It therefore only posts to the main thread and lets the dialog be withdrawn
        // there.
        auto withdraw = [main = app.main_thread(), ticket = *shown] {
            (void)main.post([ticket] { ticket.withdraw(); });
        };
        // The page can go before its dialog is up. Then there is no life left to register with,
        // and the dialog is withdrawn straight away.
        if (auto life = page.lock()) {
            withdrawn_with_page = DocumentLife::on_end(life, withdraw);
        } else {
            withdraw();
        }
    }
    auto answered = co_await receiver.receive();
    if (!answered) co_return std::nullopt;
    co_return *answered;
}

// Main thread: the caller's token is checked again and the Gateway's
// document staged as the calling window's pending one, superseded from the
// start.
platform::Result<WindowDocument> stage_primary_change(const korvi::AppHandle& app, GatewayWindows& windows,
                                                      const AuthorizedPage& caller, const std::string& id) {
    auto view = app.get_webview(caller.label);
    if (!view) return std::unexpected(cancelled());
    if (auto again = authorize_page_token(windows, *view, caller.token); !again) {
        return std::unexpected(again.error());
    }
    auto state = windows.registry.lock_or(k_window_changed);
    if (!state) return std::unexpected(state.error());
    // From here to the return the registry stays locked, so the staged document and its superseded
    // mark appear to other readers in one step.
    retire_awaited_main_document(**state);
    begin_window_document(**state, caller.label, id, SourcePage{caller.label, caller.document_token, caller.token});
    // The lookup is not tested: it relies on begin_window_document having just left a pending
    // document under this label, with the lock still held.
    auto& pending = *(*state)->windows.find(caller.label)->second.pending;
    // update_primary_target passes over a superseded pending document, so a Primary update that
    // arrives while the dialog is open does not restage this window.
    pending.superseded = true;
    return pending.document;
}

// Main thread: the staged document still names the saved Gateway as it was
// when the user confirmed.
platform::Result<void> confirm_primary_change_current(const korvi::AppHandle& app,
                                                      const gateway_operation::GatewayWindowRecord& record) {
    if (!is_current_saved_gateway(app, record)) return std::unexpected(cancelled());
    return {};
}

boost::asio::awaitable<platform::Result<json>> set_primary(korvi::AppHandle app, std::shared_ptr<GatewayWindows> windows,
                                                           AuthorizedPage caller, std::string id,
                                                           std::weak_ptr<DocumentLife> page) {
    // With no store there are no saved Gateways, so the answer is the same as for an unknown id.
    if (!windows->store) co_return platform::fail(std::string(saved_gateways::k_no_such_gateway));
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) co_return std::unexpected(cancelled());
    auto read = [store = windows->store, id] { return store->get_saved_gateway(id); };
    // The store is read on a blocking thread, so the runtime's own threads are not held up by it.
    auto saved = co_await (*runtime)->spawn_blocking(std::move(read));
    if (!saved) co_return std::unexpected(saved.error());
    // A token made only of spaces counts as none. The test comes before staging and asking, so the
    // user is not asked about a change that would be refused.
    if (!saved->request.token || platform::text::trim(saved->request.token->expose()).empty()) {
        co_return platform::fail(std::string(k_needs_saved_token));
    }
    auto stage = [app, windows, caller, id] { return stage_primary_change(app, *windows, caller, id); };
    auto staged = co_await main_thread_step(app, std::move(stage));
    if (!staged) co_return std::unexpected(staged.error());
    // Once the document is staged, each way out goes through this, success included; a plain
    // return would leave the superseded document pending in the window. The returns above it need
    // no such step, because nothing of theirs has been staged.
    auto finish = [&](platform::Result<json> answer) {
        finish_staged_document(app, *staged);
        return answer;
    };
    auto question = ask_primary_change(app, saved->name, std::move(page));
    const auto confirmed = co_await std::move(question);
    // A dialog that went away unanswered is an error for the page. Cancel is an ordinary answer:
    // JSON null, with no operation submitted.
    if (!confirmed) co_return finish(platform::fail(std::string(k_confirmation_closed)));
    if (!*confirmed) co_return finish(json(nullptr));
    // On the main thread the check reads the registry the store last read
    // or wrote, which an edit made while the dialog was open has replaced.
    const auto record = staged_window_record(*staged, *saved);
    auto check = [app, record] { return confirm_primary_change_current(app, record); };
    if (auto current = co_await main_thread_step(app, std::move(check)); !current) {
        co_return finish(std::unexpected(current.error()));
    }
    auto queue = app.state<gateway_operation_queue::GatewayOperationQueue>();
    gateway_operation::NavigateOperation operation;
    operation.request = saved->request;
    // The record checked just above comes from the same store reading as this request, so the
    // operation carries the Gateway the user was asked about.
    operation.window = record;
    auto completion = gateway_operation_queue::await_gateway_operation(
        gateway_operation_queue::submit_gateway_operation(*queue, std::move(operation)));
    // The page is answered when the queue has finished the operation, not when it has accepted it,
    // so its turn for "set-primary" lasts until then.
    auto result = co_await std::move(completion);
    if (!result) co_return finish(std::unexpected(result.error()));
    co_return finish(json(nullptr));
}

// The actions a page may ask for; anything else is answered at once.
bool is_page_action(std::string_view type) {
    // Keep this list in step with run_page_action. That function tests for the first five types
    // and sends whatever is left to the settings action, so a type added here without its own
    // branch would retire the calling window's document.
    return type == "select" || type == "reconnect" || type == "open-window" || type == "connectAuth" ||
           type == "set-primary" || type == "open-settings" || type == "reconnect-cancel";
}

boost::asio::awaitable<platform::Result<json>> run_page_action(korvi::AppHandle app,
                                                               std::shared_ptr<GatewayWindows> windows,
                                                               korvi::WebView caller, AuthorizedPage page,
                                                               PageMessage read, json message,
                                                               std::weak_ptr<DocumentLife> life) {
    // Refers into the coroutine's own copy of `read`, so it stays valid across the waits below.
    const std::string& type = read.type;
    if (type == "select" || type == "reconnect" || type == "open-window") {
        GatewayWindowTarget target;
        // "select" and "reconnect" act on the caller's own window and differ only in the select
        // flag. "open-window" leaves the target at its defaults.
        if (type != "open-window") {
            target.kind = GatewayWindowTarget::Kind::InWindow;
            target.label = caller.label();
            target.select = type == "select";
        }
        SourcePage source{page.label, page.document_token, page.token};
        auto open = open_gateway_window(app, read.id, std::move(source), std::move(target));
        auto opened = co_await std::move(open);
        if (!opened) co_return std::unexpected(opened.error());
        co_return json(nullptr);
    }
    if (type == "connectAuth") {
        auto signed_in = connect_auth(app, windows, caller, page, std::move(message));
        co_return co_await std::move(signed_in);
    }
    if (type == "set-primary") {
        auto changed = set_primary(app, windows, page, read.id, std::move(life));
        co_return co_await std::move(changed);
    }
    auto settings = window_settings_action(app, windows, page, type == "open-settings");
    co_return co_await std::move(settings);
}

// The life of the caller's document, while it is still the window's.
std::weak_ptr<DocumentLife> document_life(GatewayWindows& windows, const AuthorizedPage& page) {
    // An empty result is expired from the start, which the turns read as a document that has gone.
    // It is given when the registry cannot be locked, the window is unknown or another document
    // has become active since the token was checked.
    auto state = windows.registry.lock_or(k_window_changed);
    if (!state) return {};
    auto it = (*state)->windows.find(page.label);
    if (it == (*state)->windows.end() || !it->second.active || it->second.active->document_token != page.document_token) {
        return {};
    }
    return it->second.active->life;
}

}  // namespace

platform::Result<PageMessage> read_page_message(const json& message) {
    if (!message.is_object()) return platform::fail(std::string(k_missing_action));
    auto type = message.find("type");
    if (type == message.end() || !type->is_string()) return platform::fail(std::string(k_missing_action));
    PageMessage read{type->get<std::string>(), std::string(k_primary_id)};
    // An id that is not a string is treated like a missing one: {"type":"reconnect","id":7} is
    // read as a reconnect of the Primary Gateway, not as an error.
    if (auto id = message.find("id"); id != message.end() && id->is_string()) read.id = id->get<std::string>();
    return read;
}

// An absent challenge and an unreadable one get different sentences, and a readable one that fails
// validation gets the validator's own.
platform::Result<Challenge> read_page_challenge(const json& message) {
    auto value = message.find("challenge");
    if (value == message.end()) return platform::fail(std::string(native_control_auth::k_missing_challenge));
    auto challenge = challenge_from(*value);
    if (!challenge) return platform::fail(std::string(native_control_auth::k_invalid_challenge));
    if (auto valid = native_control_auth::validate_native_auth_challenge(*challenge); !valid) {
        return std::unexpected(valid.error());
    }
    return *challenge;
}

platform::Result<void> check_primary_auth_caller(const GatewayWindowsState& state, const AuthorizedPage& caller,
                                                 std::string_view page_url) {
    auto it = state.windows.find(caller.label);
    // A registry that is closing refuses even a document that would otherwise match.
    if (it == state.windows.end() || !it->second.active || state.closing) return std::unexpected(cancelled());
    const WindowEntry& entry = it->second;
    const ActiveDocument& active = *entry.active;
    // All of these must hold together, and an unset primary_remote counts as not remote. The
    // document token ties the caller to this document and the granted token to its present grant,
    // so a page whose token was replaced fails even in the same document. The address is compared
    // last, because a page can move away from its base while its registry entry stays the same.
    const bool accepted = state.primary_remote.value_or(false) && shows_current_primary(entry, state.primary_generation) &&
                          active.phase == DocumentPhase::Attached && active.document_token == caller.document_token &&
                          active.granted_token && *active.granted_token == caller.token &&
                          url_is_within_base(page_url, active.base_url);
    if (!accepted) return std::unexpected(cancelled());
    return {};
}

boost::asio::awaitable<platform::Result<json>> handle_gateway_page_message(korvi::AppHandle app, korvi::WebView caller,
                                                                         json message, std::string token) {
    auto windows = app.state<GatewayWindows>();
    auto page = authorize_page_token(*windows, caller, token);
    // The reason for the refusal is replaced by the common sentence, and the message has not been
    // looked at yet.
    if (!page) co_return std::unexpected(cancelled());
    auto read = read_page_message(message);
    if (!read) co_return std::unexpected(read.error());
    // Refused before a turn is taken, so an unknown type uses up no waiting place.
    if (!is_page_action(read->type)) co_return platform::fail(std::string(k_unknown_action));
    // In the window's turn for its kind; the same action posted again by
    // this document takes this one's answer. A signed challenge answers for
    // its own challenge only.
    PageActionRequest request{page->label, read->type, read->id, page->document_token, document_life(*windows, *page),
                              read->type != "connectAuth"};
    // Copied before `request` is moved into carry_out. The request itself is filled before the
    // body's captures, which move `page` and `read` away.
    auto life = request.life;
    PageActionBody body = [app, windows, caller = std::move(caller), page = std::move(*page), read = std::move(*read),
                           message = std::move(message), life]() {
        // The coroutine takes its arguments by value and so has its own copies; it does not depend
        // on this lambda staying alive while it is suspended.
        return run_page_action(app, windows, caller, page, read, message, life);
    };
    auto carried = windows->page_actions.carry_out(std::move(request), std::move(body));
    co_return co_await std::move(carried);
}

void finish_staged_document(const korvi::AppHandle& app, const WindowDocument& document) {
    auto windows = app.state<GatewayWindows>();
    // The lock lasts for this statement only, so the refresh below runs with the registry
    // released. The refresh goes ahead even if the lock could not be had.
    if (auto state = windows->registry.lock_or(k_window_changed)) abandon_window_document(**state, document);
    refresh_window_document(app, document.label);
    std::optional<LoadTicket> failed;
    {
        // Looked up afresh, because the registry was released in between and the window may be
        // gone or show another document.
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return;
        auto it = (*state)->windows.find(document.label);
        if (it != (*state)->windows.end() && it->second.active && it->second.active->phase == DocumentPhase::Failed) {
            failed = load_ticket_for(**state, document.label, it->second.active->document_token);
        }
    }
    // The ticket is made under the lock, but the report starts only after it has been released.
    if (failed) start_load_failure_report(app, *failed);
}

}  // namespace zentrova_desktop::gateway_windows
