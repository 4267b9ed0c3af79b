/*
 * Decides which navigation may change the main window by comparing generation numbers. Each epoch
 * has a number, and a view or load report that carries an older one no longer counts. Claiming
 * opens a connection view, status updates go into it while it is current, and releasing it tells
 * the caller which epoch to continue. The functions only read or edit the state they are given and
 * leave showing pages to the caller.
 */
#include "main_window/connection_view.hpp"

#include "main_window/main_window_status.hpp"

namespace zentrova_desktop::connection_view {

namespace {

// A view claimed at generation 5 is stale once the state has moved on to 6.
bool view_is_current(const desktop_state::NavigationState& state) {
    return state.pending_view && state.pending_view->generation == state.navigation_generation;
}

}  // namespace

bool has_mode_pair(const platform::url::Url& url, std::string_view value) {
    for (const auto& pair : url.query_pairs()) {
        if (pair.name == "mode" && pair.value == value) return true;
    }
    return false;
}

void start_navigation_epoch(desktop_state::NavigationState& state) {
    ++state.navigation_generation;
    state.pending_view.reset();
    state.retained = false;
}

bool remote_dashboard_showing(const desktop_state::NavigationState& state) {
    return state.retained && state.view_generation_marker == state.navigation_generation;
}

platform::Result<void> claim_window_connection(desktop_state::NavigationState& state, std::uint64_t selection,
                                               desktop_state::ConnectionReturnTarget target) {
    if (!state.pending_view) {
        // Without a remote hold, generation 7 becomes 8 and the view is stamped 8. With one it
        // stays 7, because remote_dashboard_showing compares its marker with this number and would
        // turn false.
        if (!state.retained) ++state.navigation_generation;
        state.superseded_selection = selection;
        state.pending_view =
            desktop_state::PendingConnectionView{std::move(target), std::nullopt, state.navigation_generation};
        return {};
    }
    // A repeated claim succeeds but changes nothing: the first return target stays.
    if (view_is_current(state)) return {};
    return platform::fail(std::string(k_window_taken));
}

bool set_connection_status(desktop_state::NavigationState& state, GatewayServiceStatus status) {
    if (view_is_current(state)) {
        state.pending_view->status = std::move(status);
        return false;
    }
    if (remote_dashboard_showing(state)) return false;
    state.last_remote_status = std::move(status);
    return true;
}

std::optional<std::uint64_t> release_connection_view(desktop_state::NavigationState& state) {
    if (!state.pending_view) return std::nullopt;
    state.pending_view.reset();
    // The remote Gateway still owns the window, so its last status is kept and no local monitor
    // may restart.
    if (state.retained) return std::nullopt;
    state.last_remote_status.reset();
    return state.navigation_generation;
}

std::optional<GatewayServiceStatus> update_remote_load_status(desktop_state::NavigationState& state,
                                                              std::uint64_t generation, bool finished) {
    // Drops late reports, such as a load of generation 7 that finishes in 8, and leaves an open
    // connection view alone.
    if (!state.retained || state.navigation_generation != generation || state.pending_view) return std::nullopt;
    if (state.last_remote_status && state.last_remote_status->phase == "remoteError") return std::nullopt;
    auto status =
        finished ? main_window_status::remote_dashboard_status() : main_window_status::remote_opening_status();
    state.last_remote_status = status;
    return status;
}

// With a view open, the answer depends on where it would return: a page not in "remoteError" mode
// or no page at all allows it, other targets do not.
bool may_open_local_dashboard(const desktop_state::NavigationState& state, bool quitting) {
    if (quitting || state.retained) return false;
    if (!state.pending_view) return true;
    if (!view_is_current(state)) return false;
    const auto& target = state.pending_view->target;
    if (const auto* page = std::get_if<desktop_state::ReturnToPage>(&target))
        return !has_mode_pair(page->url, "remoteError");
    return std::holds_alternative<desktop_state::ReturnWithoutPage>(target);
}

std::optional<std::pair<std::string, std::string>> find_mode_query(std::optional<std::string_view> query) {
    if (!query) return std::nullopt;
    for (auto& pair : platform::url::parse_form_urlencoded(*query)) {
        // The first match wins: "mode=stopped&mode=x" gives "stopped", while has_mode_pair would
        // also find "x".
        if (pair.name == "mode") return std::pair<std::string, std::string>(pair.name, pair.value);
    }
    return std::nullopt;
}

bool is_offline_mode(const std::pair<std::string, std::string>& mode) {
    return mode.second == "reconnecting" || mode.second == "stopped";
}

bool shows_restorable_app_page(const desktop_state::NavigationState& state, std::uint64_t generation,
                               const platform::url::Url& app_page_url, const platform::url::Url& expected,
                               const platform::url::Url& current) {
    if (state.retained || state.pending_view || state.navigation_generation != generation) return false;
    // The page must be exactly the expected one, query and fragment included; the comparison below
    // then drops both to check that it is the app's own page.
    if (current.href() != expected.href()) return false;
    auto bare = current;
    // An empty value removes the part; neither setter can be refused.
    (void)bare.set_search("");
    (void)bare.set_hash("");
    if (bare.href() != app_page_url.href()) return false;
    auto mode = find_mode_query(current.query());
    return mode && is_offline_mode(*mode);
}

}  // namespace zentrova_desktop::connection_view
