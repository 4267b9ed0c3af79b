// Pending node and device approvals of the local Gateway, as one list.
#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"
#include "runtime/cli_location.hpp"
#include "runtime/cli_records.hpp"
#include "runtime/cli_run.hpp"

namespace zentrova_desktop::approvals {

enum class ApprovalKind { Node, Device };

struct PendingApproval {
    std::string request_id;
    std::string label;
    ApprovalKind kind = ApprovalKind::Node;

    friend bool operator==(const PendingApproval&, const PendingApproval&) = default;
};

// Node requests first, in the CLI's order, then device requests; nothing is
// dropped, merged or sorted.
std::vector<PendingApproval> merge_pending(const std::vector<cli_records::NodePendingRequest>& nodes,
                                           const cli_records::DevicePairingList& devices);

// Runs "nodes pending --json", then "devices list --json"; either failing
// fails the whole call with its sentence. Blocks its thread.
platform::Result<std::vector<PendingApproval>> list_pending_approvals(const cli_location::LocalCli& cli,
                                                                      const cli_run::RunLimits& limits = {});

}  // namespace zentrova_desktop::approvals
