// Who may change what the main window shows. Two records of the navigation
// state decide it: the connection view (the main window shows the connection
// settings and remembers where to return) and the remote hold (the window
// belongs to the remote Gateway that a remote opening put there). Every
// function here works on a navigation state whose lock the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/desktop_state.hpp"

namespace zentrova_desktop::connection_view {

using cli_service::GatewayServiceStatus;

inline constexpr std::string_view k_window_taken = "Another connection is now using this window.";

// Opens the view for `selection` (a new epoch unless the remote Gateway
// holds the window), keeps a view of the current epoch, refuses over a stale
// one.
platform::Result<void> claim_window_connection(desktop_state::NavigationState& state, std::uint64_t selection,
                                               desktop_state::ConnectionReturnTarget target);
// Into the open view, dropped while the remote dashboard shows, else the
// last remote status; true when it became the last remote status.
bool set_connection_status(desktop_state::NavigationState& state, GatewayServiceStatus status);
// A new epoch of the main window that no view or remote hold outlives.
void start_navigation_epoch(desktop_state::NavigationState& state);
// Any pair of the URL's query is mode=`value`.
bool has_mode_pair(const platform::url::Url& url, std::string_view value);
// The epoch to restart the local monitor with, when a view was released and
// the remote Gateway does not hold the window.
std::optional<std::uint64_t> release_connection_view(desktop_state::NavigationState& state);
// "remoteOpening", or "remoteDashboard" once the load finished, for the
// remote dashboard of `generation`; never over a "remoteError".
std::optional<GatewayServiceStatus> update_remote_load_status(desktop_state::NavigationState& state,
                                                              std::uint64_t generation, bool finished);
bool may_open_local_dashboard(const desktop_state::NavigationState& state, bool quitting);
bool shows_restorable_app_page(const desktop_state::NavigationState& state, std::uint64_t generation,
                               const platform::url::Url& app_page_url, const platform::url::Url& expected,
                               const platform::url::Url& current);
// The first pair of the query whose key is "mode".
std::optional<std::pair<std::string, std::string>> find_mode_query(std::optional<std::string_view> query);
bool is_offline_mode(const std::pair<std::string, std::string>& mode);

// The remote Gateway is showing in the main window.
bool remote_dashboard_showing(const desktop_state::NavigationState& state);

}  // namespace zentrova_desktop::connection_view
