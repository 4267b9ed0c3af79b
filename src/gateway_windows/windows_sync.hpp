// The windows sync: once the main window can show a Gateway, the saved
// Gateway the store marks as selected goes into it; with none, the main
// window comes back onto the Primary Gateway's current document. It is how
// the user's last selection returns after start-up and after a queued
// selection. Requests meet in the registry's main_status, which lets one
// task at a time hold the main window's selection; a request that comes
// while one is under way runs once that one has settled.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_initial_selection_id = "initial-selection";
inline constexpr std::string_view k_selection_unrestored = "Could not restore the saved Gateway selection.";

// With the registry lock held: a request for a sync.
void mark_gateway_windows_sync_requested(GatewayWindowsState& state);
// The entry of "main" holds only the placeholder the sync keeps there while
// it reads the store. A page or document that takes "main" meanwhile wins,
// and the sync plans again once that is shown.
bool held_for_initial_selection(const WindowEntry& entry);
// With the registry lock held: the placeholder document that holds "main"
// while the store is read, when "main" may take a selection now.
std::optional<WindowDocument> begin_initial_selection(GatewayWindowsState& state,
                                                      const std::optional<platform::url::Url>& page_address);
// With the registry lock held: the document of the selected Gateway in
// place of the placeholder, or (no id) the placeholder retired.
std::optional<WindowDocument> retarget_initial_selection(GatewayWindowsState& state, const WindowDocument& plan,
                                                         const std::optional<std::string>& gateway_id);
// With the registry lock held: the sync of `ticket` is over.
void finish_initial_selection(GatewayWindowsState& state, const WindowDocument& ticket);

// The task; its failures reach the user as Gateway notices in "main".
boost::asio::awaitable<void> sync_gateway_windows(korvi::AppHandle app);
void spawn_gateway_windows_sync(const korvi::AppHandle& app);

// Main thread: the sync's two steps.
platform::Result<std::optional<WindowDocument>> plan_initial_selection(const korvi::AppHandle& app);
platform::Result<std::optional<WindowDocument>> apply_initial_selection(
    const korvi::AppHandle& app, const platform::Result<std::optional<std::string>>& selection,
    const WindowDocument& plan);

// Main thread: a window of the Primary Gateway that is not on its current
// document is switched onto it, back at the page it showed when that page
// lies within the new base.
platform::Result<void> refresh_primary_window_document(const korvi::AppHandle& app, std::string_view label);

}  // namespace zentrova_desktop::gateway_windows
