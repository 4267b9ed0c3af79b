#include "gateway_windows/page_messages.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "connection/connect_loop.hpp"
#include "connection/gateway_ws.hpp"
#include "core/app_runtime.hpp"
#include "core/connection_app.hpp"
#include "core/main_thread_dispatch.hpp"
#include "core/windows.hpp"
#include "gateway_windows/document_loads.hpp"
#include "gateway_windows/window_opening.hpp"
#include "korvi/services/dialogs.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "platform/text.hpp"

namespace zentrova_desktop::gateway_windows {

namespace {

using native_control_auth::Challenge;
using nlohmann::json;
using platform::url::Url;

platform::Error cancelled() { return platform::Error{std::string(k_window_changed)}; }

// A main-thread step whose hop failed answers the cancelled sentence.
template <class F>
auto on_main(const korvi::AppHandle& app, F step) -> decltype(step()) {
    auto answer = app.main_thread().run_and_wait(std::move(step));
    if (!answer) return std::unexpected(cancelled());
    return std::move(*answer);
}

std::optional<Challenge> challenge_from(const json& value) {
    auto text = [](const json& v) -> std::optional<std::string> {
        if (!v.is_string()) return std::nullopt;
        return v.get<std::string>();
    };
    auto number = [](const json& v) -> std::optional<std::uint64_t> {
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
        id = &value[0];
        nonce = &value[1];
        signed_at = &value[2];
    }
    if (!id || !nonce || !signed_at) return std::nullopt;
    auto read_id = text(*id);
    auto read_nonce = text(*nonce);
    auto read_signed = number(*signed_at);
    if (!read_id || !read_nonce || !read_signed) return std::nullopt;
    return Challenge{std::move(*read_id), std::move(*read_nonce), *read_signed};
}

// The wait for the connection under generation G, from a plain thread.
platform::Result<void> wait_for_connection(const korvi::AppHandle& app, gateway_ws::GatewayClient& client,
                                           std::uint64_t generation) {
    std::chrono::milliseconds limit = GatewayPageTiming{}.connection_wait;
    if (auto timing = app.try_state<GatewayPageTiming>()) limit = timing->connection_wait;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        {
            auto config = client.config.lock_or("Gateway configuration is unavailable.");
            if (!config) return std::unexpected(config.error());
            if (client.generation.load() != generation) return platform::fail(std::string(gateway_ws::k_generation_moved));
        }
        if (client.current_state() == gateway_ws::GatewayConnectionState::Up) return {};
        if (client.paused.load()) {
            std::string text = "Connect the app to this Gateway before opening it.";
            if (auto notice = client.notice.lock_or("unavailable"); notice && **notice) text = ***notice;
            return platform::fail(std::move(text));
        }
        if (std::chrono::steady_clock::now() >= deadline) return platform::fail(std::string(k_connection_not_ready));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

platform::Result<json> connect_auth(const korvi::AppHandle& app, GatewayWindows& windows,
                                    const korvi::WebView& webview, const AuthorizedPage& caller,
                                    const json& message) {
    auto challenge = read_page_challenge(message);
    if (!challenge) return std::unexpected(challenge.error());
    auto client = app.state<gateway_ws::GatewayClient>();
    const std::uint64_t generation = client->generation.load();
    {
        auto address = webview.url();
        if (!address) return std::unexpected(cancelled());
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(state.error());
        if (auto checked = check_primary_auth_caller(**state, caller, *address); !checked) return std::unexpected(checked.error());
    }
    if (auto runtime = app_runtime::app_runtime(app)) {
        connect_loop::start_gateway_connection(client, connection_app::connection_app(app), **runtime);
    }
    if (auto up = wait_for_connection(app, *client, generation); !up) return std::unexpected(up.error());
    return on_main(app, [&app, &windows, client, generation, caller, challenge = *challenge]() -> platform::Result<json> {
        auto view = app.get_webview(caller.label);
        if (!view) return std::unexpected(cancelled());
        auto address = view->url();
        if (!address) return std::unexpected(cancelled());
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(state.error());
        if (auto checked = check_primary_auth_caller(**state, caller, *address); !checked) {
            return std::unexpected(checked.error());
        }
        // Lock order: the registry, then the connection's configuration and
        // identity, which the signer takes.
        auto signed_auth = native_control_auth::native_sign_in(*client, generation, *address, challenge);
        if (!signed_auth) return std::unexpected(signed_auth.error());
        return json{{"id", challenge.id}, {"result", std::move(*signed_auth)}};
    });
}

platform::Result<json> window_settings_action(const korvi::AppHandle& app, GatewayWindows& windows,
                                              const AuthorizedPage& caller, bool open_settings) {
    auto done = on_main(app, [&]() -> platform::Result<void> {
        auto view = app.get_webview(caller.label);
        if (!view) return std::unexpected(cancelled());
        if (auto again = authorize_page_token(windows, *view, caller.token); !again) return std::unexpected(again.error());
        if (open_settings) return gateway_settings_window(app);
        retire_window_document(windows, app, caller.label);
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return json(nullptr);
}

// The dialog's answer, from a plain thread: true, false, or nothing when
// the dialog went away unanswered.
std::optional<bool> ask_primary_change(const korvi::AppHandle& app, std::string_view name) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<bool> answer;
        bool gone = false;
    };
    struct Holder {
        std::shared_ptr<Slot> slot;
        ~Holder() {
            std::lock_guard lock(slot->mutex);
            slot->gone = true;
            slot->changed.notify_all();
        }
    };
    auto slot = std::make_shared<Slot>();
    {
        auto holder = std::make_shared<Holder>(Holder{slot});
        korvi::MessageDialog dialog;
        dialog.title = "Change Primary Gateway";
        dialog.message = "Set " + std::string(name) +
                         " as Primary? Quick Chat and the desktop connection will use this Gateway. Other saved "
                         "Gateway windows stay open.";
        dialog.with_cancel = true;
        dialog.ok_label = "Set as Primary";
        dialog.cancel_label = "Cancel";
        auto shown = app.state<korvi::Dialogs>()->message(std::move(dialog), [holder](bool ok) {
            std::lock_guard lock(holder->slot->mutex);
            if (!holder->slot->answer) holder->slot->answer = ok;
            holder->slot->changed.notify_all();
        });
        if (!shown) return std::nullopt;
    }
    std::unique_lock lock(slot->mutex);
    slot->changed.wait(lock, [&] { return slot->answer.has_value() || slot->gone; });
    return slot->answer;
}

platform::Result<json> set_primary(const korvi::AppHandle& app, GatewayWindows& windows, const AuthorizedPage& caller,
                                   const std::string& id) {
    if (!windows.store) return platform::fail(std::string(saved_gateways::k_no_such_gateway));
    auto saved = windows.store->get_saved_gateway(id);
    if (!saved) return std::unexpected(saved.error());
    if (!saved->request.token || platform::text::trim(saved->request.token->expose()).empty()) {
        return platform::fail(std::string(k_needs_saved_token));
    }
    auto staged = on_main(app, [&]() -> platform::Result<WindowDocument> {
        auto view = app.get_webview(caller.label);
        if (!view) return std::unexpected(cancelled());
        if (auto again = authorize_page_token(windows, *view, caller.token); !again) return std::unexpected(again.error());
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(state.error());
        retire_awaited_main_document(**state);
        begin_window_document(**state, caller.label, id, SourcePage{caller.label, caller.document_token, caller.token});
        auto& pending = *(*state)->windows.find(caller.label)->second.pending;
        pending.superseded = true;
        return pending.document;
    });
    if (!staged) return std::unexpected(staged.error());
    auto finish = [&](platform::Result<json> answer) {
        finish_staged_document(app, *staged);
        return answer;
    };
    const auto confirmed = ask_primary_change(app, saved->name);
    if (!confirmed) return finish(platform::fail(std::string(k_confirmation_closed)));
    if (!*confirmed) return finish(json(nullptr));
    // On the main thread the check reads the registry the store last read
    // or wrote, which an edit made while the dialog was open has replaced.
    const auto record = staged_window_record(*staged, *saved);
    auto current = on_main(app, [&]() -> platform::Result<void> {
        if (!is_current_saved_gateway(app, record)) return std::unexpected(cancelled());
        return {};
    });
    if (!current) return finish(std::unexpected(current.error()));
    auto queue = app.state<gateway_operation_queue::GatewayOperationQueue>();
    gateway_operation::NavigateOperation operation;
    operation.request = saved->request;
    operation.window = record;
    auto result = gateway_operation_queue::wait_for_gateway_operation(
        gateway_operation_queue::submit_gateway_operation(*queue, std::move(operation)));
    if (!result) return finish(std::unexpected(result.error()));
    return finish(json(nullptr));
}

}  // namespace

platform::Result<PageMessage> read_page_message(const json& message) {
    if (!message.is_object()) return platform::fail(std::string(k_missing_action));
    auto type = message.find("type");
    if (type == message.end() || !type->is_string()) return platform::fail(std::string(k_missing_action));
    PageMessage read{type->get<std::string>(), std::string(k_primary_id)};
    if (auto id = message.find("id"); id != message.end() && id->is_string()) read.id = id->get<std::string>();
    return read;
}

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
    if (it == state.windows.end() || !it->second.active || state.closing) return std::unexpected(cancelled());
    const WindowEntry& entry = it->second;
    const ActiveDocument& active = *entry.active;
    const bool accepted = state.primary_remote.value_or(false) && shows_current_primary(entry, state.primary_generation) &&
                          active.phase == DocumentPhase::Attached && active.document_token == caller.document_token &&
                          active.granted_token && *active.granted_token == caller.token &&
                          url_is_within_base(page_url, active.base_url);
    if (!accepted) return std::unexpected(cancelled());
    return {};
}

platform::Result<json> handle_gateway_page_message(const korvi::AppHandle& app, const korvi::WebView& caller,
                                                   const json& message, std::string_view token) {
    auto windows = app.state<GatewayWindows>();
    auto page = authorize_page_token(*windows, caller, token);
    if (!page) return std::unexpected(cancelled());
    auto read = read_page_message(message);
    if (!read) return std::unexpected(read.error());
    const std::string& type = read->type;
    const SourcePage source{page->label, page->document_token, page->token};
    if (type == "select" || type == "reconnect" || type == "open-window") {
        std::optional<std::string> target;
        if (type != "open-window") target = caller.label();
        auto opened = open_gateway_window_for_page(app, read->id, source, std::move(target), type == "select");
        if (!opened) return std::unexpected(opened.error());
        return json(nullptr);
    }
    if (type == "connectAuth") return connect_auth(app, *windows, caller, *page, message);
    if (type == "set-primary") return set_primary(app, *windows, *page, read->id);
    if (type == "open-settings") return window_settings_action(app, *windows, *page, true);
    if (type == "reconnect-cancel") return window_settings_action(app, *windows, *page, false);
    return platform::fail(std::string(k_unknown_action));
}

void finish_staged_document(const korvi::AppHandle& app, const WindowDocument& document) {
    auto windows = app.state<GatewayWindows>();
    if (auto state = windows->registry.lock_or(k_window_changed)) abandon_window_document(**state, document);
    refresh_window_document(app, document.label);
    std::optional<LoadTicket> failed;
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return;
        auto it = (*state)->windows.find(document.label);
        if (it != (*state)->windows.end() && it->second.active && it->second.active->phase == DocumentPhase::Failed) {
            failed = load_ticket_for(**state, document.label, it->second.active->document_token);
        }
    }
    if (failed) start_load_failure_report(app, *failed);
}

}  // namespace zentrova_desktop::gateway_windows
