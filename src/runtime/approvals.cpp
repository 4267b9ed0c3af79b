/*
 * Turns two CLI listings into one list of labelled requests. list_pending_approvals runs the two
 * commands one after the other and hands the parsed records to merge_pending, which has
 * first_label choose each label. The second command does not start once the first has failed, so a
 * caller gets both listings or an error, not half a list.
 */
#include "runtime/approvals.hpp"

#include "platform/text.hpp"

namespace zentrova_desktop::approvals {

namespace {

// The first of the candidates that is not blank once trimmed.
std::string first_label(std::initializer_list<const std::optional<std::string>*> candidates) {
    for (const auto* candidate : candidates) {
        if (!*candidate) continue;
        const auto trimmed = platform::text::trim(**candidate);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return "unknown";
}

}  // namespace

std::vector<PendingApproval> merge_pending(const std::vector<cli_records::NodePendingRequest>& nodes,
                                           const cli_records::DevicePairingList& devices) {
    std::vector<PendingApproval> out;
    out.reserve(nodes.size() + devices.pending.size());
    for (const auto& node : nodes) {
        // first_label takes pointers to optional strings, so the id sits in a local one that lives
        // through the call. A display name of two spaces with the id "n1" gives the label "n1".
        const std::optional<std::string> node_id = node.node_id;
        out.push_back({node.request_id, first_label({&node.display_name, &node_id}), ApprovalKind::Node});
    }
    for (const auto& device : devices.pending) {
        const std::optional<std::string> device_id = device.device_id;
        // The client id is preferred to the device id; with all three blank the label is
        // "unknown".
        out.push_back({device.request_id, first_label({&device.display_name, &device.client_id, &device_id}),
                       ApprovalKind::Device});
    }
    return out;
}

platform::Result<std::vector<PendingApproval>> list_pending_approvals(const cli_location::LocalCli& cli,
                                                                      const cli_run::RunLimits& limits) {
    auto nodes = cli_run::run_cli_json(cli, {"nodes", "pending", "--json"}, cli_records::node_pending_list_shape(), limits);
    if (!nodes) return platform::fail(nodes.error().text());
    auto devices =
        cli_run::run_cli_json(cli, {"devices", "list", "--json"}, cli_records::device_pairing_list_record(), limits);
    if (!devices) return platform::fail(devices.error().text());
    return merge_pending(*nodes, *devices);
}

}  // namespace zentrova_desktop::approvals
