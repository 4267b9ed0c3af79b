// The records in which the CLI's JSON answers about the Gateway service are
// read, and the service action that pages and the tray name. Reading is
// strict: one JSON value, unknown keys skipped, a key given twice or a
// required key missing is an error, and each record may also come as the
// array of all its fields in order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/json/record.hpp"

namespace zentrova_desktop::cli_records {

struct ServiceLoadState {
    std::optional<std::string> detail;
};

struct ServiceRuntime {
    std::optional<std::string> status;
};

struct ServiceStatus {
    std::optional<bool> loaded;
    std::optional<ServiceLoadState> load_state;
    std::optional<nlohmann::json> command;
    std::optional<ServiceRuntime> runtime;
};

struct RpcStatus {
    bool ok = false;
    std::optional<std::string> error;
};

struct DaemonStatus {
    ServiceStatus service;
    std::optional<RpcStatus> rpc;
};

struct CommandResponse {
    bool ok = false;
    std::optional<std::string> message;
    std::optional<std::string> error;
};

struct DashboardResponse {
    bool ok = false;
    std::optional<std::string> url;
    std::optional<std::string> browser_url;
    std::optional<std::string> ws_url;
    std::optional<std::string> gateway_password;
    std::optional<std::string> tls_fingerprint;
    std::optional<std::string> reason;
};

struct NodePendingRequest {
    std::string request_id;
    std::string node_id;
    std::optional<std::string> display_name;
};

struct DevicePendingRequest {
    std::string request_id;
    std::string device_id;
    std::optional<std::string> display_name;
    std::optional<std::string> client_id;
};

struct DevicePairingList {
    std::vector<DevicePendingRequest> pending;
};

const platform::json::Record<DaemonStatus>& daemon_status_record();
const platform::json::Record<CommandResponse>& command_response_record();
const platform::json::Record<DashboardResponse>& dashboard_response_record();
const platform::json::Shape<std::vector<NodePendingRequest>>& node_pending_list_shape();
const platform::json::Record<DevicePairingList>& device_pairing_list_record();

enum class GatewayAction { start, stop, restart };

// "start", "stop", "restart".
std::string_view action_text(GatewayAction action) noexcept;
// Exactly one of the three words; otherwise "unknown variant `x`, expected ...".
platform::Result<GatewayAction> parse_gateway_action(std::string_view text);

}  // namespace zentrova_desktop::cli_records
