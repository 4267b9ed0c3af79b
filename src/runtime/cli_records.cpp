/*
 * Builds the tables that join JSON member names to struct fields, and turns the service actions
 * into words and back. Each table is a function-local static, made on the first call and handed
 * out by reference from then on. Outer tables ask for their inner ones while they are being built,
 * so a nested table exists before the one that uses it, whichever function is called first. The
 * reader takes these tables and fills the plain structs; nothing here parses a document itself.
 */
#include "runtime/cli_records.hpp"

#include "platform/json/convert.hpp"
#include "platform/json/read.hpp"

namespace zentrova_desktop::cli_records {

namespace json = platform::json;

namespace {

// One of the inner tables that service_record nests. The static is initialised once even when
// several threads make the first call together.
const json::Record<ServiceLoadState>& load_state_record() {
    static const auto r = json::Record<ServiceLoadState>("struct ServiceLoadState").member("detail", &ServiceLoadState::detail);
    return r;
}

const json::Record<ServiceRuntime>& runtime_record() {
    static const auto r = json::Record<ServiceRuntime>("struct ServiceRuntime").member("status", &ServiceRuntime::status);
    return r;
}

// "command" is kept as a raw JSON value and so needs no table of its own, while "loadState" and
// "runtime" bring theirs. The order of the member calls matters here as in the other records,
// since a record may also arrive as an array of its fields.
const json::Record<ServiceStatus>& service_record() {
    static const auto r = json::Record<ServiceStatus>("struct ServiceStatus")
                              .member("loaded", &ServiceStatus::loaded)
                              .member("loadState", &ServiceStatus::load_state, load_state_record())
                              .member("command", &ServiceStatus::command)
                              .member("runtime", &ServiceStatus::runtime, runtime_record());
    return r;
}

const json::Record<RpcStatus>& rpc_record() {
    static const auto r =
        json::Record<RpcStatus>("struct RpcStatus").member("ok", &RpcStatus::ok).member("error", &RpcStatus::error);
    return r;
}

// Both ids are plain strings and only the display name is optional, so code that gets a request
// can use the ids without testing for them.
const json::Record<NodePendingRequest>& node_request_record() {
    static const auto r = json::Record<NodePendingRequest>("struct NodePendingRequest")
                              .member("requestId", &NodePendingRequest::request_id)
                              .member("nodeId", &NodePendingRequest::node_id)
                              .member("displayName", &NodePendingRequest::display_name);
    return r;
}

const json::Record<DevicePendingRequest>& device_request_record() {
    static const auto r = json::Record<DevicePendingRequest>("struct DevicePendingRequest")
                              .member("requestId", &DevicePendingRequest::request_id)
                              .member("deviceId", &DevicePendingRequest::device_id)
                              .member("displayName", &DevicePendingRequest::display_name)
                              .member("clientId", &DevicePendingRequest::client_id);
    return r;
}

}  // namespace

// Only "rpc" is optional in the struct. An answer without it stays distinct from one whose "rpc"
// says ok is false.
const json::Record<DaemonStatus>& daemon_status_record() {
    static const auto r = json::Record<DaemonStatus>("struct DaemonStatus")
                              .member("service", &DaemonStatus::service, service_record())
                              .member("rpc", &DaemonStatus::rpc, rpc_record());
    return r;
}

const json::Record<CommandResponse>& command_response_record() {
    static const auto r = json::Record<CommandResponse>("struct CommandResponse")
                              .member("ok", &CommandResponse::ok)
                              .member("message", &CommandResponse::message)
                              .member("error", &CommandResponse::error);
    return r;
}

// The password is the one member given the secret flag. A new member that holds a credential needs
// the flag stated here, as the struct's field type does not show it.
const json::Record<DashboardResponse>& dashboard_response_record() {
    static const auto r = json::Record<DashboardResponse>("struct DashboardResponse")
                              .member("ok", &DashboardResponse::ok)
                              .member("url", &DashboardResponse::url)
                              .member("browserUrl", &DashboardResponse::browser_url)
                              .member("wsUrl", &DashboardResponse::ws_url)
                              .member("gatewayPassword", &DashboardResponse::gateway_password, json::Flag::secret)
                              .member("tlsFingerprint", &DashboardResponse::tls_fingerprint)
                              .member("reason", &DashboardResponse::reason);
    return r;
}

// The answer is a bare array at the top level, hence a list shape rather than a record.
const json::Shape<std::vector<NodePendingRequest>>& node_pending_list_shape() {
    static const auto s = json::list_of(node_request_record());
    return s;
}

// Here the list sits under "pending" inside an object. The member is marked as defaulted, and a
// new DevicePairingList holds an empty list there.
const json::Record<DevicePairingList>& device_pairing_list_record() {
    static const auto r = json::Record<DevicePairingList>("struct DevicePairingList")
                              .member("pending", &DevicePairingList::pending, device_request_record(),
                                      json::Flag::defaulted);
    return r;
}

std::string_view action_text(GatewayAction action) noexcept {
    switch (action) {
        case GatewayAction::start: return "start";
        case GatewayAction::stop: return "stop";
        case GatewayAction::restart: return "restart";
    }
    // The switch has no default case, so a compiler can warn when an action is added. This line is
    // reached only by a value outside the enum, such as one made by a cast.
    return "start";
}

platform::Result<GatewayAction> parse_gateway_action(std::string_view text) {
    // These words must stay the same as those in action_text, or a word written by one would be
    // refused by the other.
    static const auto shape = json::one_of<GatewayAction>(
        "enum GatewayAction",
        {{"start", GatewayAction::start}, {"stop", GatewayAction::stop}, {"restart", GatewayAction::restart}});
    // The text is wrapped as a JSON string so that the shared reader does the matching and words
    // the error, just as it would for a member of a record.
    auto value = json::read_value(shape, nlohmann::json(std::string(text)));
    if (!value) return std::unexpected(value.error());
    return *value;
}

}  // namespace zentrova_desktop::cli_records
