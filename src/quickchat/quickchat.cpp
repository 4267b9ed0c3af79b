/*
 * Reads the page's named commands, checks their arguments and their caller, and sends each to the
 * place where it may run. Steps that touch the window or the widget views are posted to the main
 * thread and work there under the renderer lock; steps that talk to the Gateway are built as tasks
 * and handed back for the dispatcher to await. A page is first admitted through quickchat_ready,
 * which records its session, and its later hide and activate requests are judged against that
 * record. The hidden flag ties these together: a hide request and each applied visibility change
 * write it, and admission answers from it.
 */
#include "quickchat/quickchat.hpp"

#include <type_traits>
#include <utility>

#include "connection/gateway_ws.hpp"
#include "core/app_runtime.hpp"
#include "korvi/format.hpp"
#include "korvi/main_thread.hpp"
#include "korvi/main_thread_reply.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "quickchat/quickchat_agents.hpp"
#include "quickchat/quickchat_records.hpp"
#include "quickchat/quickchat_send.hpp"
#include "quickchat/quickchat_session.hpp"
#include "quickchat/quickchat_surface.hpp"
#include "quickchat/quickchat_widget_sync.hpp"
#include "quickchat/quickchat_widget_views.hpp"
#include "quickchat/quickchat_window.hpp"

namespace zentrova_desktop::quickchat {

namespace {

using Answer = platform::Result<nlohmann::ordered_json>;

// The message puts the key before the command, the reverse of the parameter order. For command
// "quickchat_ready" and key "sessionId" it begins: invalid args `sessionId` for command
// `quickchat_ready`.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
    return korvi::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Null counts as missing, and so do arguments that are not a JSON object, because find then gives
// end(). A value of another type gets its own message. An empty or blank string passes, so callers
// that need content must check it themselves.
platform::Result<std::string> text_arg(std::string_view command, const nlohmann::json& args, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return platform::fail(
            invalid_args(command, key, korvi::format("command {} missing required key {}", command, key)));
    if (!it->is_string()) return platform::fail(invalid_args(command, key, "expected a string"));
    return it->get<std::string>();
}

// Absent or null is none.
platform::Result<std::optional<std::string>> optional_text_arg(std::string_view command, const nlohmann::json& args,
                                                               std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return platform::fail(invalid_args(command, key, "expected a string"));
    // A blank string is still a value here and is passed on untrimmed; just absence and null
    // become none.
    return std::optional<std::string>(it->get<std::string>());
}

// The two layers mean different things: an empty optional says the page expects no particular
// reply, while a failure says it sent one that could not be read. The reader's own message is kept
// as the reason.
platform::Result<std::optional<quickchat_send::ExpectedReply>> expected_reply_arg(std::string_view command,
                                                                                   const nlohmann::json& args) {
    auto it = args.find("expectedReply");
    if (it == args.end() || it->is_null()) return std::optional<quickchat_send::ExpectedReply>{};
    auto read = quickchat_send::read_expected_reply(*it);
    if (!read) return platform::fail(invalid_args(command, "expectedReply", read.error().message));
    return std::optional<quickchat_send::ExpectedReply>(std::move(*read));
}

platform::Result<std::uint64_t> unsigned_arg(std::string_view command, const nlohmann::json& args,
                                             std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return platform::fail(
            invalid_args(command, key, korvi::format("command {} missing required key {}", command, key)));
    // The JSON library marks non-negative integers as unsigned when it parses text, but a value
    // built in C++ from a signed type keeps the signed mark. The next test takes those too: a
    // signed 5 is accepted, -1 is refused, and so is 5.0, which is a floating-point value.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return platform::fail(invalid_args(command, key, "expected an unsigned integer"));
}

// A boolean answer as the page's JSON.
boost::asio::awaitable<Answer> answer_json(boost::asio::awaitable<platform::Result<bool>> task) {
    auto answered = co_await std::move(task);
    if (!answered) co_return Answer(std::unexpected(answered.error()));
    co_return nlohmann::ordered_json(*answered);
}

// The page's view goes into the widget layer; on the main thread, where
// admission runs, the work runs inline.
platform::Result<void> build_widget_layer(const korvi::WebView& caller) {
    auto receiver = caller.post_for_reply([app = caller.app()](WebKitWebView* view) {
        return quickchat_widget_views::build_quickchat_widget_container(reinterpret_cast<GtkWidget*>(view), app);
    });
    if (!receiver)
        return platform::fail(korvi::format(quickchat_widget_sync::k_access_failed, receiver.error().message));
    // Inline running is what makes this wait harmless: if the main thread had only queued the
    // work, it would be waiting here for itself. Three failures stay apart: the post was refused,
    // the loop ended before the work ran, and the build itself failed.
    auto built = receiver->wait();
    if (!built) return platform::fail(std::string(quickchat_widget_sync::k_closed_before_layout));
    return std::move(*built);
}

// The renderer's steps (admission, a hide or a showing, a widget sync) run
// whole on the main thread, one after another, and the dispatcher awaits
// the answer on the run time. Every GTK call of theirs then runs inline,
// and the renderer lock is taken only there: run on the blocking pool, a
// step would hold its thread through each of its main-thread round trips,
// and every step queued behind it on the lock one thread more, for as long
// as the main thread is busy.
app_runtime::Deferred<nlohmann::ordered_json> renderer_answer(platform::async::OneShotReceiver<Answer> receiver,
                                                              std::string dropped) {
    // The receiver and the text are taken by value because the coroutine goes on after on_renderer
    // has returned. A view in place of `dropped` could point at a string that is already gone.
    auto answer = co_await receiver.receive();
    if (!answer) co_return platform::fail(std::move(dropped));
    co_return std::move(*answer);
}

// `refused` takes the shell's text of a loop that no longer runs; `dropped`
// is the answer when the loop ends with the step unrun.
template <class F>
app_runtime::CommandAnswer<nlohmann::ordered_json> on_renderer(const korvi::AppHandle& app, F step,
                                                               std::string_view refused, std::string dropped) {
    // The step is queued here, before the answer's task exists, so steps enter the main thread's
    // queue in the order of these calls and not in the order in which their answers are awaited.
    auto receiver = app.main_thread().post_for_reply(std::move(step));
    if (!receiver) return platform::fail(korvi::format(refused, receiver.error().message));
    return renderer_answer(std::move(*receiver), std::move(dropped));
}

// Brings the typed result of a step into the form the page receives: a Result<bool> of true
// becomes JSON true, a successful Result<void> becomes null, and an error passes through
// unchanged.
template <class T>
Answer json_answer(platform::Result<T> result) {
    if (!result) return std::unexpected(result.error());
    // The choice has to be made at compile time, since a void result has no value from which the
    // other branch could build JSON.
    if constexpr (std::is_void_v<T>) {
        return nlohmann::ordered_json(nullptr);
    } else {
        return nlohmann::ordered_json(*result);
    }
}

// The Gateway's part of a command: handed back to the dispatcher, which
// awaits it on the run time. Waiting for it here, on the blocking pool,
// would hold a pool thread that the Gateway connection itself may need.
template <class F>
app_runtime::CommandAnswer<nlohmann::ordered_json> run_gateway_step(const korvi::AppHandle& app, F make_task) {
    // The shared handles are passed into the task, which can then keep the client and the state
    // alive while it waits.
    auto client = app.state<gateway_ws::GatewayClient>();
    auto state = app.state<QuickChatState>();
    auto clock = app.try_state<quickchat_agents::AgentsCacheClock>();
    // make_task is called before this function returns, so the lambdas passed in may capture the
    // caller's locals by reference. What the task itself needs later must be copied or moved into
    // it. With no clock registered in the app, a default one is used.
    return make_task(client, state, clock ? *clock : quickchat_agents::AgentsCacheClock{});
}

}  // namespace

QuickChatState::QuickChatState(bool shortcut_supported, quickchat_shortcut::ShortcutState shortcut)
    : shortcut_supported(shortcut_supported),
      m_shortcut("Quick Chat shortcut", std::move(shortcut)),
      m_retry_state("Quick Chat retry state") {}

// Defined here because destroying the pending send through its unique_ptr needs the complete
// record type, which the header only declares.
QuickChatState::~QuickChatState() = default;

// Both optional fields are written in every case, as null when they have no value, so the page
// finds the same five keys for each agent. The ordered JSON type keeps them in the order of
// insertion.
nlohmann::ordered_json to_json(const QuickChatAgent& agent) {
    nlohmann::ordered_json out;
    out["id"] = agent.id;
    out["name"] = agent.name;
    out["emoji"] = agent.emoji ? nlohmann::ordered_json(*agent.emoji) : nlohmann::ordered_json(nullptr);
    out["avatarUrl"] = agent.avatarUrl ? nlohmann::ordered_json(*agent.avatarUrl) : nlohmann::ordered_json(nullptr);
    out["isDefault"] = agent.isDefault;
    return out;
}

std::shared_ptr<QuickChatState> new_quickchat_state(bool shortcut_supported) {
    auto builtin = quickchat_shortcut::default_quickchat_shortcut();
    return std::make_shared<QuickChatState>(
        shortcut_supported, quickchat_shortcut::ShortcutState{std::move(builtin.accelerator), builtin.shortcut, false});
}

// Acts on the press alone. One stroke of the keys also reports a release, and passing that on
// would toggle Quick Chat away again as soon as it appeared. A null state or an accelerator that
// is not the current Quick Chat one is ignored without a message.
void on_quickchat_shortcut(const std::shared_ptr<QuickChatState>& state, const korvi::AppHandle& app,
                           const korvi::Accelerator& accelerator, korvi::ShortcutState key_state) {
    if (key_state != korvi::ShortcutState::Pressed || !state) return;
    if (!quickchat_shortcut::is_quickchat_shortcut(*state, accelerator)) return;
    show_quickchat(app);
}

void request_quickchat_hide(const korvi::AppHandle& app) {
    // The flag is set before the event goes out. A page that is still starting and misses the
    // event then gets false from quickchat_ready and stays hidden. The window is left alone here,
    // and the event is sent even when no state is registered.
    if (auto state = app.try_state<QuickChatState>()) state->hidden.store(true);
    app.emit_to(k_quickchat_label, k_hide_requested_event, nlohmann::json::object());
}

platform::Result<void> require_quickchat_webview(const korvi::WebView& caller) {
    // Both labels must match: a differently named view inside the Quick Chat window is refused,
    // and so is a view named quickchat that sits in another window.
    if (caller.label() == k_quickchat_label && caller.window_label() == k_quickchat_label) return {};
    return platform::fail(std::string(k_quickchat_only));
}

void show_quickchat(const korvi::AppHandle& app) {
    // The function has no result to hand back, so a failure is logged here and goes no further.
    if (auto shown = quickchat_window::show_quickchat_window(app); !shown)
        platform::log::line({"Quick Chat unavailable: ", shown.error().message});
}

platform::Result<void> emit_quickchat_gateway_state(gateway_ws::GatewayClient& client, const korvi::WebView& caller) {
    // Emitting only queues the event; the shell reports nothing back.
    caller.app().emit_json_to(k_quickchat_label, k_gateway_state_event,
                              gateway_ws::gateway_state_snapshot(client).to_json());
    return {};
}

// The id is compared so that an attempt that ends late cannot wipe out its successor. If attempt A
// finishes after B has stored its record, the ids differ and B's record stays. When the lock
// cannot be taken, nothing is changed and the caller is not told.
void clear_pending_quickchat_send(QuickChatState& state, const std::array<std::uint8_t, 16>& attempt_id) {
    auto retry = state.retry_state().lock_or("poisoned");
    if (!retry) return;
    auto& pending = **retry;
    if (pending && pending->attemptId == attempt_id) pending.reset();
}

std::optional<std::string> json_string_field(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    // The trimmed text is a view into the string held by `object`, so it is copied before
    // returning. As an example, "  main " gives "main", while "   " and the number 7 both give
    // none.
    const std::string_view trimmed = platform::text::trim(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// False has two meanings, a stale page or one that should stay hidden, and in both cases the page
// does not show itself. A wrong caller, a bad session id or epoch 0 is an error instead, and
// leaves the renderer state untouched.
platform::Result<bool> quickchat_ready(const korvi::WebView& caller, gateway_ws::GatewayClient& client,
                                       QuickChatState& state, std::string_view session_id,
                                       std::uint64_t renderer_epoch) {
    if (auto allowed = require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
    if (auto valid = quickchat_session::check_session_id(session_id); !valid) return std::unexpected(valid.error());
    if (renderer_epoch == 0) return platform::fail(std::string(quickchat_session::k_epoch_invalid));
    {
        // The block limits the lock to admission, so it is released before the Gateway state is
        // sent. Within it, a stale page leaves at once, a new page replaces the old one, and any
        // other outcome skips the cleanup and keeps the present session and views.
        auto renderer = state.renderer().lock();
        const auto admission = quickchat_session::renderer_admission(*renderer, session_id, renderer_epoch);
        if (admission == quickchat_session::Admission::stale) return false;
        if (admission == quickchat_session::Admission::replace) {
            const korvi::AppHandle app = caller.app();
            // With views of the previous page still recorded, the window is hidden before they are
            // taken away, so the cleanup is not seen on screen. If hiding fails, admission stops
            // here and the old session remains in place.
            if (!renderer->widgets.empty()) {
                auto window = app.get_window(k_quickchat_label);
                auto hidden = window ? window->hide() : platform::Result<void>(platform::fail("window not found"));
                if (!hidden)
                    return platform::fail(
                        korvi::format("Could not hide Quick Chat before renderer cleanup: {}", hidden.error().message));
            }
            // The previous page's views go whatever becomes of each.
            (void)quickchat_widget_views::hide_stale_quickchat_widgets(app, renderer->widgets, false);
            if (auto layer = build_widget_layer(caller); !layer) return std::unexpected(layer.error());
            // Recorded last: a failed layer build returns before this, so a page is not entered as
            // the current renderer without a layer to hold its widgets.
            renderer->session = quickchat_session::new_renderer_session(session_id, renderer_epoch);
        }
    }
    // Sent on each admission that is not stale, repeated ones included, so the page learns the
    // present Gateway state without having to wait for the next change.
    if (auto reported = emit_quickchat_gateway_state(client, caller); !reported)
        return std::unexpected(reported.error());
    // The flag starts out true, so a page admitted before anything has cleared it gets false.
    return !state.hidden.load();
}

platform::Result<bool> quickchat_set_visible(const korvi::WebView& caller, QuickChatState& state,
                                             std::string_view session_id, std::uint64_t renderer_epoch,
                                             std::uint64_t generation, bool visible) {
    if (auto allowed = require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
    const auto window = caller.window();
    if (auto valid = quickchat_session::check_session_id(session_id); !valid) return std::unexpected(valid.error());
    auto renderer = state.renderer().lock();
    // Tested under the lock and before the window or a view is touched, so an outdated request
    // changes nothing and gets false rather than an error. The session recorded further down is
    // dereferenced without a test of its own and relies on this check having refused a request
    // made when there is no session.
    if (!quickchat_session::visibility_request_current(*renderer, session_id, renderer_epoch, generation)) return false;
    const korvi::AppHandle app = caller.app();
    const auto missing = [] { return platform::Result<void>(platform::fail("window not found")); };
    if (!visible) {
        // Hiding takes the window first and the views second, while showing does the reverse.
        // Either way the views are changed while the window is out of sight.
        auto hidden = window ? window->hide() : missing();
        if (!hidden) return platform::fail(korvi::format("Could not hide Quick Chat: {}", hidden.error().message));
        // Hidden already: a view that will not go is retired by the next
        // showing.
        (void)quickchat_widget_views::hide_stale_quickchat_widgets(app, renderer->widgets, false);
    } else {
        // Here the retirement must succeed: a failure returns before the window is shown, so old
        // views do not appear with the new content.
        if (auto retired = quickchat_widget_views::hide_stale_quickchat_widgets(app, renderer->widgets, true);
            !retired)
            return std::unexpected(retired.error());
        auto shown = window ? window->show() : missing();
        if (!shown) return platform::fail(korvi::format("Could not show Quick Chat: {}", shown.error().message));
    }
    // Both records are written only after the window call has succeeded. A failed show or hide
    // therefore leaves the generation and the hidden flag as they were.
    quickchat_session::record_visibility(*renderer->session, generation, visible);
    state.hidden.store(!visible);
    if (!visible && window) {
        // The next showing starts compact; show_quickchat sizes it again.
        (void)window->set_size({quickchat_window::k_width, quickchat_window::k_compact_height});
    }
    return true;
}

platform::Result<nlohmann::ordered_json> quickchat_set_shortcut(const korvi::WebView& caller,
                                                                const korvi::AppHandle& app, QuickChatState& state,
                                                                const nlohmann::json& accelerator,
                                                                const ShortcutMenuMark& set_menu_mark) {
    if (auto allowed = require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
    // Without a shortcut service the call becomes a plain status query: the accelerator argument
    // is not read, nothing is registered and set_menu_mark is not called. The answer still carries
    // the stored accelerator and enabled flag beside supported = false.
    if (!state.shortcut_supported) {
        auto snapshot = quickchat_shortcut::quickchat_shortcut_snapshot(state);
        if (!snapshot) return std::unexpected(snapshot.error());
        nlohmann::ordered_json status;
        status["supported"] = false;
        status["enabled"] = snapshot->enabled;
        status["accelerator"] = snapshot->accelerator;
        return status;
    }
    // Held in a local declared before the registry, so the service outlives the adapter that is
    // built on it for this one change.
    auto service = app.state<korvi::GlobalShortcut>();
    quickchat_shortcut::GlobalShortcutRegistry registry(*service);
    return quickchat_shortcut::change_quickchat_shortcut(registry, app.paths().app_config_dir(), state, accelerator,
                                                         set_menu_mark);
}

platform::Result<void> quickchat_set_expanded(const korvi::WebView& caller, bool expanded) {
    if (auto allowed = require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
    auto window = caller.window();
    if (!window) return platform::fail("Could not resize Quick Chat: window not found");
    // Only the height differs between the two forms; the width is the same constant in both.
    const int height = expanded ? quickchat_window::k_expanded_height : quickchat_window::k_compact_height;
    if (auto resized = window->set_size({quickchat_window::k_width, height}); !resized)
        return platform::fail(korvi::format("Could not resize Quick Chat: {}", resized.error().message));
    // The window is placed again because its size has changed. An error from this step arrives
    // after the resize has taken effect, so a failed answer does not mean that the old size is
    // still there.
    return quickchat_window::place_quickchat_window(*window);
}

// Commands with arguments read them before checking the caller, so a malformed call from another
// view is told about the argument first. Failures found here are returned directly. `command` and
// `args` are borrowed for this call alone, which is why the posted steps below own copies of what
// they use.
app_runtime::CommandAnswer<nlohmann::ordered_json> quickchat_command(const korvi::AppHandle& app,
                                                                     const korvi::WebView& caller,
                                                                     std::string_view command,
                                                                     const nlohmann::json& args) {
    using namespace quickchat_agents;
    if (command == "quickchat_ready") {
        auto session_id = text_arg(command, args, "sessionId");
        if (!session_id) return std::unexpected(session_id.error());
        auto epoch = unsigned_arg(command, args, "rendererEpoch");
        if (!epoch) return std::unexpected(epoch.error());
        if (auto allowed = require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
        // The step may run after this function has returned, so it captures the caller, both
        // handles and the session id by value. The string view that quickchat_ready receives then
        // points at the captured string.
        auto admit = [caller, client = app.state<gateway_ws::GatewayClient>(), state = app.state<QuickChatState>(),
                      session_id = std::move(*session_id), epoch = *epoch] {
            return json_answer(quickchat_ready(caller, *client, *state, session_id, epoch));
        };
        return on_renderer(app, std::move(admit), quickchat_widget_sync::k_access_failed,
                           std::string(quickchat_widget_sync::k_closed_before_layout));
    }
    // Hiding and activating take the same arguments and differ only in the flag handed to
    // quickchat_set_visible.
    if (command == "quickchat_hide" || command == "quickchat_activate") {
        auto session_id = text_arg(command, args, "sessionId");
        if (!session_id) return std::unexpected(session_id.error());
        auto epoch = unsigned_arg(command, args, "rendererEpoch");
        if (!epoch) return std::unexpected(epoch.error());
        auto generation = unsigned_arg(command, args, "generation");
        if (!generation) return std::unexpected(generation.error());
        if (auto allowed = require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
        const bool visible = command == "quickchat_activate";
        auto apply = [caller, state = app.state<QuickChatState>(), session_id = std::move(*session_id), epoch = *epoch,
                      generation = *generation, visible] {
            return json_answer(quickchat_set_visible(caller, *state, session_id, epoch, generation, visible));
        };
        // One pattern serves two failures: on_renderer fills it with the reason when the post is
        // refused, and it is filled here with the interruption text for a loop that ends before
        // the step has run.
        const std::string_view refused = visible ? "Could not show Quick Chat: {}" : "Could not hide Quick Chat: {}";
        return on_renderer(app, std::move(apply), refused, korvi::format(refused, korvi::operation_interrupted));
    }
    if (command == "quickchat_select_agent") {
        auto agent_id = text_arg(command, args, "agentId");
        if (!agent_id) return std::unexpected(agent_id.error());
        if (auto allowed = require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
        return run_gateway_step(app, [&](auto client, auto state, auto clock) {
            // The id is copied into the task's own string parameter, so it no longer depends on
            // `agent_id` once the task has been made.
            return quickchat_select_agent(std::move(client), std::move(state), *agent_id, std::move(clock));
        });
    }
    if (command == "quickchat_send") {
        auto message = text_arg(command, args, "message");
        if (!message) return std::unexpected(message.error());
        auto displayed = optional_text_arg(command, args, "displayedAgentId");
        if (!displayed) return std::unexpected(displayed.error());
        auto expected = expected_reply_arg(command, args);
        if (!expected) return std::unexpected(expected.error());
        if (auto allowed = require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
        // The timing may be registered in the app to replace the defaults; it is copied, so the
        // task does not depend on the registered object.
        auto managed_timing = app.try_state<quickchat_send::QuickChatSendTiming>();
        const auto timing = managed_timing ? *managed_timing : quickchat_send::QuickChatSendTiming{};
        quickchat_send::SendRequest request{std::move(*message), std::move(*displayed), std::move(*expected)};
        return run_gateway_step(app, [&](auto client, auto state, auto clock) {
            return quickchat_send::run_quickchat_send(std::move(client), std::move(state), std::move(request),
                                                      std::move(clock), timing);
        });
    }
    if (command == "quickchat_confirm_silent_reply") {
        auto run_id = text_arg(command, args, "runId");
        if (!run_id) return std::unexpected(run_id.error());
        auto generation = unsigned_arg(command, args, "gatewayGeneration");
        if (!generation) return std::unexpected(generation.error());
        if (auto allowed = require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
        return run_gateway_step(app, [&](auto client, auto, auto) {
            // This task yields a plain boolean where the other Gateway tasks already yield JSON,
            // hence the wrapper. The state and the clock are not needed and stay unnamed.
            return answer_json(quickchat_send::quickchat_confirm_silent_reply(std::move(client), *run_id, *generation));
        });
    }
    if (command == "quickchat_refresh_widget_surface") {
        auto generation = unsigned_arg(command, args, "gatewayGeneration");
        if (!generation) return std::unexpected(generation.error());
        auto observed = text_arg(command, args, "observedUrl");
        if (!observed) return std::unexpected(observed.error());
        if (auto allowed = require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
        return run_gateway_step(app, [&](auto client, auto, auto) {
            return quickchat_surface::quickchat_refresh_widget_surface(std::move(client), *generation,
                                                                       std::move(*observed));
        });
    }
    if (command == "quickchat_sync_widgets") {
        auto snapshot = quickchat_widget_sync::read_widget_snapshot(args);
        if (!snapshot) return std::unexpected(snapshot.error());
        if (auto allowed = require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
        auto client = app.state<gateway_ws::GatewayClient>();
        // Built before the snapshot is moved into the step below: the owner takes its generation
        // and its own copy of the surface URL from it. After the move those fields could no longer
        // be relied on.
        quickchat_widget_views::ShellWidgetHost host(
            app, caller.window(),
            quickchat_widget_views::GatewayOwner{client, snapshot->gatewayGeneration,
                                                 snapshot->surfaceUrl.value_or(std::string())});
        // The lambda is mutable because the sync works on the host and the snapshot it owns, and
        // captured values would otherwise be const.
        auto sync = [host = std::move(host), state = app.state<QuickChatState>(), client,
                     snapshot = std::move(*snapshot)]() mutable {
            return json_answer(quickchat_widget_sync::sync_quickchat_widgets(host, *state, *client, snapshot));
        };
        return on_renderer(app, std::move(sync), quickchat_widget_sync::k_schedule_failed,
                           std::string(quickchat_widget_sync::k_closed_before_update));
    }
    // The remaining commands take no arguments, so one check covers them all. It also comes before
    // the unknown-name answer: another view is refused without learning whether the command
    // exists.
    if (auto allowed = require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
    if (command == "quickchat_agents") {
        return run_gateway_step(app, [](auto client, auto state, auto clock) {
            // Qualified because the function has the same name as its namespace, and the
            // unqualified name would be ambiguous here.
            return quickchat_agents::quickchat_agents(std::move(client), std::move(state), std::move(clock));
        });
    }
    if (command == "quickchat_identity") {
        return run_gateway_step(app, [](auto client, auto state, auto clock) {
            return quickchat_identity(std::move(client), std::move(state), std::move(clock));
        });
    }
    // Unlike the commands above, this one does its waiting inside the call and returns a finished
    // answer instead of a task.
    if (command == "quickchat_show_dashboard") return quickchat_show_dashboard(app);
    // The shortcut and expansion functions above are not part of this table, so their names would
    // end here as well.
    return platform::fail(korvi::format("Command {} not found", command));
}

}  // namespace zentrova_desktop::quickchat
