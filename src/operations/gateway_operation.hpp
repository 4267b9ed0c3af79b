// The desktop's queued operations: what each kind carries and what a body
// answers. The queue and its worker run them; the bodies belong to the
// application core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "profiles/remote_gateway.hpp"
#include "runtime/cli_installer.hpp"
#include "runtime/cli_location.hpp"
#include "runtime/cli_records.hpp"
#include "runtime/cli_service.hpp"

namespace zentrova_desktop::gateway_operation {

// What every body answers on success; the queue passes it on unread.
using GatewayOperationOutcome = cli_service::GatewayServiceStatus;

// The Gateway window whose saved Gateway must still be current when a
// navigation that it asked for runs: the ticket of the document it staged
// (its window, window token, Gateway and generation, the page that asked,
// the address the window showed) and the saved Gateway as it was read then.
struct GatewayWindowRecord {
    struct Source {
        std::string label;
        std::string document_token;
        std::string granted_token;
    };
    std::string label;
    std::string window_token;
    std::string gateway_id;
    std::uint64_t generation = 0;
    std::optional<Source> source;
    std::optional<std::string> expected_url;
    std::string saved_id;
    std::string saved_revision;
};

struct SelectOperation {};
struct RefreshOperation {};
struct ConnectRemoteOperation {
    remote_gateway::RemoteGatewayRequest request;
};
struct NavigateOperation {
    remote_gateway::RemoteGatewayRequest request;
    std::optional<GatewayWindowRecord> window;
};
struct OpenConfiguredOperation {};
struct InstallOperation {
    cli_installer::InstallChannel channel = cli_installer::InstallChannel::stable;
};
struct AdoptRuntimeOperation {
    cli_location::LocalCli cli;
    nlohmann::json captured;  // the deep status the adoption prompt read
};
struct ServiceActionOperation {
    cli_records::GatewayAction action = cli_records::GatewayAction::start;
};
struct ReopenSshOperation {
    std::uint64_t tunnel_generation = 0;
};

// The variant's index is the operation's kind number (0 to 8).
using GatewayOperation =
    std::variant<SelectOperation, RefreshOperation, ConnectRemoteOperation, NavigateOperation, OpenConfiguredOperation,
                 InstallOperation, AdoptRuntimeOperation, ServiceActionOperation, ReopenSshOperation>;

inline constexpr std::size_t k_reopen_ssh_kind = 8;
inline constexpr std::size_t k_adopt_runtime_kind = 6;

inline std::size_t operation_kind(const GatewayOperation& operation) noexcept { return operation.index(); }

}  // namespace zentrova_desktop::gateway_operation
