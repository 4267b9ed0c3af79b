// The navigation guard of Gateway document web views: under the registry
// lock it decides whether a document may move to an address, and a Primary
// window whose target changed is restaged at the address its page asked
// for. The move itself is recorded when the top-level document changes
// (its load starts), so that frames and fragment moves keep the page's
// token. Also the main window's own page loads as the registry sees them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "korvi/webview.hpp"

namespace zentrova_desktop::gateway_windows {

struct NavigationDecision {
    enum class Kind { Allow, Block, Restage };
    Kind kind = Kind::Block;
    std::optional<WindowDocument> document;  // Restage
};

// What the handler of one document web view holds.
struct GuardEnv {
    korvi::AppHandle app;
    std::string label;
    std::string document_token;
};

// The shell's navigation callback: true lets the navigation proceed.
bool guard_gateway_navigation(const GuardEnv& env, std::string_view url);
bool is_primary_navigation(const GatewayWindowsState& state, std::string_view label, std::string_view token,
                           std::string_view url);
NavigationDecision decide_gateway_navigation(GatewayWindowsState& state, std::string_view label,
                                             std::string_view token, std::string_view url);
// A top-level document change of an attached document: the window's
// generation and ready sequence rise, its pending document goes, and the
// page loses its granted token until the next ready delivery. False (and
// nothing changed) when the document is not the window's attached one.
bool record_document_navigation(GatewayWindowsState& state, std::string_view label, std::string_view token,
                                std::string_view url);
// Gives the window a fresh pending Primary document that keeps its place
// (address, carry and source). The label must have an entry.
const PendingDocument& restage_primary_document(GatewayWindowsState& state, std::string_view label);

}  // namespace zentrova_desktop::gateway_windows
