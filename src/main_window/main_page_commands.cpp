// The main page's commands. None does the long work itself: four hand it to
// the operation queue and hand back the wait for its answer, and the
// connection-settings steps run on the main thread. They run on the blocking
// pool, so waiting here for the main thread holds no run-time worker; what
// they await of the queue or the windows is awaited on the run time. The
// dispatcher has read the arguments' types and ranges before a body runs.
#include <cstdint>

#include "core/desktop_state.hpp"
#include "core/main_thread_dispatch.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "main_window/discovered_gateway.hpp"
#include "main_window/main_page_commands.hpp"
#include "main_window/main_window.hpp"
#include "main_window/main_window_status.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "profiles/remote_gateway.hpp"
#include "profiles/remote_gateway_settings.hpp"

namespace zentrova_desktop::main_page_commands {

namespace {

using gateway_operation::GatewayOperation;
using gateway_operation_queue::GatewayOperationQueue;
using json = nlohmann::ordered_json;
using Answer = platform::Result<json>;
using BodyAnswer = app_runtime::CommandAnswer<json>;

// What the dispatcher's argument reading does not check: the enumerations,
// in its wording.
std::string invalid_argument(std::string_view command, std::string_view key, std::string_view reason) {
    // Mind the order: the command is the first parameter, but the text names the key before it.
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// A flag that is absent, null or of another type counts as false, so the page may leave it out.
bool flag(const json& args, std::string_view key) {
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Absent and null are the same here, while an empty string is kept as a value. Any other type
// makes the conversion throw, so the argument's type must have been checked before.
std::optional<std::string> optional_text(const json& args, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

Answer status_answer(const gateway_operation_queue::OperationResult& result) {
    if (!result) return std::unexpected(result.error());
    return json(main_window_status::service_status_json(*result));
}

// Owns the submitted operation, because run_operation has returned by the time the wait goes on.
boost::asio::awaitable<Answer> operation_answer(gateway_operation_queue::SubmittedOperation submitted) {
    auto completion = gateway_operation_queue::await_gateway_operation(std::move(submitted));
    co_return status_answer(co_await std::move(completion));
}

// The operation is queued within this call; only the wait for its result is left to the returned
// coroutine. The operation's answer is the service status as JSON or the operation's own error.
BodyAnswer run_operation(const korvi::AppHandle& app, GatewayOperation operation, bool sync_windows = false) {
    auto queue = app.try_state<GatewayOperationQueue>();
    if (!queue) {
        // The other Gateway windows don't depend on the queue, so their sync is requested even
        // when the command itself fails.
        if (sync_windows) gateway_windows::request_gateway_windows_sync(app);
        return platform::fail(std::string(gateway_operation_queue::k_queue_unavailable));
    }
    auto submitted = gateway_operation_queue::submit_gateway_operation(*queue, std::move(operation));
    // Requested after the operation has been submitted, but without waiting for its result.
    if (sync_windows) gateway_windows::request_gateway_windows_sync(app);
    return operation_answer(std::move(submitted));
}

// The four keys are always present, with null for a value that isn't set, so the page needn't tell
// a missing key from an empty one.
json summary_json(const remote_gateway::RemoteGatewaySummary& summary) {
    json out = json::object();
    out["transport"] = summary.transport;
    out["url"] = summary.url ? json(*summary.url) : json(nullptr);
    out["sshTarget"] = summary.sshTarget ? json(*summary.sshTarget) : json(nullptr);
    out["remotePort"] = summary.remotePort ? json(*summary.remotePort) : json(nullptr);
    return out;
}

Answer connection_settings(const korvi::AppHandle& app) {
    auto state = app.state<DesktopState>();
    // Both are tested before the view is changed, so this failure leaves the main window as it
    // was. Either one missing gives the same text.
    if (!app.try_state<GatewayOperationQueue>() || !app.try_state<gateway_windows::GatewayWindows>()) {
        return platform::fail(std::string(gateway_operation_queue::k_queue_unavailable));
    }
    auto entered = main_thread_dispatch::run_on_main_thread_and_wait(app, [state, app]() -> platform::Result<void> {
        return main_window::open_connection_settings(*state, app, false);
    });
    if (!entered) return std::unexpected(entered.error());
    // Read here, after the main-thread step has finished, so the main thread doesn't wait for it.
    auto summary = remote_gateway::read_remote_gateway_summary();
    if (!summary) return std::unexpected(summary.error());
    json detail = nullptr;
    {
        auto navigation = state->navigation.lock();
        // The status of the pending view wins, and the last remote one is used only when there is
        // none. A pending status in another phase than "remoteError" therefore gives a null
        // detail, even if the last remote status holds an error. The pointer leads into the
        // guarded state, so the text is copied before the lock is released.
        const cli_service::GatewayServiceStatus* picked = nullptr;
        if (navigation->pending_view && navigation->pending_view->status) {
            picked = &*navigation->pending_view->status;
        } else if (navigation->last_remote_status) {
            picked = &*navigation->last_remote_status;
        }
        if (picked && picked->phase == "remoteError" && picked->detail) detail = *picked->detail;
    }
    json answer = json::object();
    // Two layers: the Result was tested above, and an empty value inside it, meaning no summary,
    // becomes null.
    answer["remote"] = *summary ? summary_json(**summary) : json(nullptr);
    answer["detail"] = detail;
    return answer;
}

BodyAnswer bootstrap(const korvi::AppHandle& app, const json& args) {
    // The flags have a fixed rank: connectionSettings beats remoteRetry, which beats
    // explicitLocal. Without any of them the SelectOperation stands. The settings branch queues
    // nothing and requests no window sync.
    if (flag(args, "connectionSettings")) return connection_settings(app);
    GatewayOperation operation = gateway_operation::SelectOperation{};
    if (flag(args, "remoteRetry")) {
        operation = gateway_operation::OpenConfiguredOperation{};
    } else if (flag(args, "explicitLocal")) {
        operation = gateway_operation::RefreshOperation{};
    }
    // The one command here that asks for a window sync; the others leave it off.
    return run_operation(app, std::move(operation), true);
}

BodyAnswer connect_remote(const korvi::AppHandle& app, const json& args) {
    remote_gateway::RemoteGatewayRequest request;
    request.transport = args.at("transport").get<std::string>();
    request.url = optional_text(args, "url");
    request.sshTarget = optional_text(args, "sshTarget");
    // An absent or null credential leaves its field unset; an empty string is passed on as a
    // value.
    if (auto token = optional_text(args, "token")) request.token = platform::SecretString(std::move(*token));
    if (auto password = optional_text(args, "password")) request.password = platform::SecretString(std::move(*password));
    if (auto port = args.find("remotePort"); port != args.end() && !port->is_null()) {
        // The cast relies on the range having been checked: 65536 would silently become 0.
        request.remotePort = static_cast<std::uint16_t>(port->get<std::int64_t>());
    }
    return run_operation(app, gateway_operation::ConnectRemoteOperation{std::move(request)});
}

BodyAnswer install_cli(const korvi::AppHandle& app, const json& args) {
    const auto& channel = args.at("channel");
    gateway_operation::InstallOperation operation;
    // The spelling must match exactly, so "Stable" is refused. The refusal comes before anything
    // is queued.
    if (channel == "stable") {
        operation.channel = cli_installer::InstallChannel::stable;
    } else if (channel == "beta") {
        operation.channel = cli_installer::InstallChannel::beta;
    } else if (channel == "dev") {
        operation.channel = cli_installer::InstallChannel::dev;
    } else {
        return platform::fail(
            invalid_argument("install_cli", "channel", "expected one of \"stable\", \"beta\" or \"dev\""));
    }
    return run_operation(app, operation);
}

BodyAnswer gateway_action(const korvi::AppHandle& app, const json& args) {
    auto parsed = cli_records::parse_gateway_action(args.at("action").get<std::string>());
    // As with the channel, an unknown action is answered at once and never reaches the queue.
    if (!parsed) {
        return platform::fail(
            invalid_argument("gateway_action", "action", "expected one of \"start\", \"stop\" or \"restart\""));
    }
    return run_operation(app, gateway_operation::ServiceActionOperation{*parsed});
}

Answer close_connection_settings(const korvi::AppHandle& app) {
    auto state = app.state<DesktopState>();
    auto returned = main_thread_dispatch::run_on_main_thread_and_wait(app, [state, app]() -> platform::Result<bool> {
        return main_window::return_from_connection_settings(*state, app);
    });
    // Two kinds of failure: an error of the step keeps its own text, while a plain false, no page
    // to go back to, gets the fixed sentence below.
    if (!returned) return std::unexpected(returned.error());
    if (!*returned) return platform::fail("The previous page is unavailable. Retry or edit the connection.");
    return json(nullptr);
}

BodyAnswer connect_discovered(const korvi::AppHandle& app, const json& args) {
    // The host is a temporary string that the callee sees as a view. It lives until the call
    // returns, and the task handed back carries its own id instead of the view.
    return discovered_gateway::connect_discovered_gateway(
        app, args.at("host").get<std::string>(), static_cast<std::uint16_t>(args.at("port").get<std::int64_t>()),
        args.at("tls").get<bool>());
}

}  // namespace

app_runtime::CommandAnswer<nlohmann::ordered_json> main_page_command(const korvi::AppHandle& app,
                                                                     const korvi::WebView&, std::string_view command,
                                                                     const nlohmann::json& args) {
    // The bodies take ordered JSON, so args is converted into a temporary for the call. A body
    // must copy what its coroutine needs later and keep no reference into it.
    if (command == "bootstrap") return bootstrap(app, args);
    if (command == "connect_remote_gateway") return connect_remote(app, args);
    if (command == "install_cli") return install_cli(app, args);
    if (command == "gateway_action") return gateway_action(app, args);
    if (command == "close_connection_settings") return close_connection_settings(app);
    if (command == "connect_discovered_gateway") return connect_discovered(app, args);
    return platform::fail("Command " + std::string(command) + " not found");
}

}  // namespace zentrova_desktop::main_page_commands
