/*
 * Builds the JSON list of Gateways for one window label. Both entry points gather the saved
 * summaries first, one by asking the store and the other from its cached registry, then hand them
 * to a shared builder. Only that builder takes the registry lock, so the lock is not held while
 * the store blocks.
 */
#include "gateway_windows/native_gateways.hpp"

#include <string>
#include <vector>

namespace zentrova_desktop::gateway_windows {

namespace {

using saved_gateways::SavedGatewaySummary;

nlohmann::json gateway_object(std::string id, std::string name, std::string_view kind, bool is_primary,
                              bool can_promote) {
    return nlohmann::json{{"id", std::move(id)},       {"name", std::move(name)},
                          {"kind", kind},              {"isPrimary", is_primary},
                          {"canPromote", can_promote}, {"health", "unknown"}};
}

nlohmann::json snapshot_from(GatewayWindows& windows, std::string_view label,
                             const std::vector<SavedGatewaySummary>& saved) {
    auto state = windows.registry.lock_or(k_window_changed);
    // Here currentId names a Gateway that the empty list does not hold, so a reader must not count
    // on finding it there.
    if (!state) return nlohmann::json{{"gateways", nlohmann::json::array()}, {"currentId", k_primary_id}};
    nlohmann::json gateways = nlohmann::json::array();
    const bool remote = (*state)->primary_remote.value_or(false);
    gateways.push_back(gateway_object(std::string(k_primary_id), "Primary Gateway", remote ? "remote" : "local",
                                      true, false));
    for (const auto& summary : saved) {
        // A saved Gateway can be promoted exactly when its summary has a token; the Primary and
        // the discovered ones pass false.
        gateways.push_back(gateway_object(summary.id, summary.name, "remote", false, summary.hasToken));
    }
    for (const auto& [id, discovered] : (*state)->discovered) {
        gateways.push_back(gateway_object(id, discovered.name, "remote", false, false));
    }
    // A label with no window entry, or an entry whose gateway_id is empty, falls back to the
    // Primary.
    std::string current(k_primary_id);
    auto it = (*state)->windows.find(label);
    if (it != (*state)->windows.end() && !it->second.gateway_id.empty()) current = it->second.gateway_id;
    return nlohmann::json{{"gateways", std::move(gateways)}, {"currentId", std::move(current)}};
}

}  // namespace

nlohmann::json native_gateways_snapshot(GatewayWindows& windows, std::string_view label) {
    std::vector<SavedGatewaySummary> saved;
    if (windows.store) {
        // A store that cannot be read simply lists no saved Gateways here.
        if (auto listed = windows.store->list_saved_gateways()) saved = std::move(*listed);
    }
    return snapshot_from(windows, label, saved);
}

nlohmann::json cached_native_gateways_snapshot(GatewayWindows& windows, std::string_view label) {
    std::vector<SavedGatewaySummary> saved;
    if (windows.store) {
        // Without a cached registry the saved Gateways are left out, since asking the store
        // instead could block the caller.
        if (auto registry = windows.store->cached_registry()) saved = saved_gateways::sorted_summaries(*registry);
    }
    return snapshot_from(windows, label, saved);
}

}  // namespace zentrova_desktop::gateway_windows
