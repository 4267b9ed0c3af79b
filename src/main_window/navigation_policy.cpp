// The main window never opens a second in-app window, and a desktop panel's
// activation runs under the navigation lock and the Gateway route lock, so
// that neither a route change nor another navigation of the main window can
// slip in between the checks and the pages they lead to.
#include "main_window/navigation_policy.hpp"

#include <array>
#include <utility>

#include "core/quitting.hpp"
#include "core/url_helpers.hpp"
#include "gateway_windows/window_pages.hpp"
#include "desktop_node/desktop_node.hpp"
#include "korvi/format.hpp"
#include "korvi/services/opener.hpp"
#include "main_window/connection_view.hpp"
#include "main_window/local_gateway_monitor.hpp"
#include "main_window/main_window.hpp"
#include "native_browser/native_browser.hpp"
#include "platform/log.hpp"

namespace zentrova_desktop::navigation_policy {
namespace {

using platform::url::Url;

// The modes of the app page that a failed session opening may go back to.
constexpr std::array<std::string_view, 5> k_return_modes = {
    url_helpers::k_mode_error, url_helpers::k_mode_stopped, url_helpers::k_mode_missing_cli,
    url_helpers::k_mode_remote_error, url_helpers::k_mode_reconnecting};

// The comparison is exact, so an empty, misspelt or differently cased mode gives false and
// return_mode goes on with the next query pair.
bool is_return_mode(std::string_view value) {
    for (auto mode : k_return_modes) {
        if (mode == value) return true;
    }
    return false;
}

// The mode the app page is to come back in should the dashboard not load:
// the connection settings when they are open, else the offline mode the page
// shows now, else "reconnecting".
platform::Result<std::string> return_mode(DesktopState& state, const desktop_state::NavigationState& navigation,
                                          const korvi::AppHandle& app) {
    // An open view decides the answer before the web view is touched, so with settings open this
    // cannot fail.
    if (navigation.pending_view) return std::string(url_helpers::k_mode_connection_settings);
    auto window = main_window::main_webview_window(app);
    if (!window) return std::unexpected(window.error());
    // A page other than the app page carries no mode to come back to, hence the fixed answer.
    if (!url_helpers::main_window_shows_app_page(state, *window)) return std::string(url_helpers::k_mode_reconnecting);
    auto webview = app.get_webview(windows::k_main_label);
    if (!webview) return platform::fail(std::string(k_cannot_retain));
    auto text = webview->url();
    if (!text) return platform::fail(std::string(k_cannot_retain));
    auto url = Url::parse(*text);
    if (!url) return platform::fail(std::string(k_cannot_retain));
    // The first listed mode wins. With an unlisted mode first and a listed one second, the second
    // is returned; with none listed, the loop falls through to "reconnecting".
    for (const auto& pair : url->query_pairs()) {
        if (pair.name == "mode" && is_return_mode(pair.value)) return pair.value;
    }
    return std::string(url_helpers::k_mode_reconnecting);
}

// The dashboard goes into the main window first, then the session inside
// it; when either fails the app page comes back with the bridge reset.
platform::Result<std::optional<std::uint64_t>> open_session_with_dashboard(DesktopState& state,
                                                                           desktop_state::NavigationState& navigation,
                                                                           const std::string& gateway_url,
                                                                           const Url& session_url,
                                                                           const korvi::AppHandle& app) {
    auto parsed = Url::parse(gateway_url);
    if (!parsed) return std::unexpected(parsed.error());
    auto dashboard = ssh_tunnel::gateway_http_url(*parsed);
    if (!dashboard) return std::unexpected(dashboard.error());

    // Read before the dashboard goes in, because after that the web view's address no longer tells
    // which mode was showing. A failure here ends the opening with the window still unchanged.
    auto mode = return_mode(state, navigation, app);
    if (!mode) return std::unexpected(mode.error());
    Url return_page = url_helpers::append_mode_query(state, *mode);
    // An empty value removes the fragment; the setter cannot refuse it.
    (void)return_page.set_hash("");

    auto bridge = app.state<native_browser_bridge::NativeBrowserBridgeState>();
    auto script = native_browser_bridge::enable_native_browser(*bridge, app, *dashboard, false);
    if (!script) return std::unexpected(script.error());
    // No error but also no script: the session page is opened straight away, with no dashboard
    // under it. A failure on this path loads no return page, since the page in the window was not
    // replaced by a dashboard.
    if (!*script) {
        auto opened = main_window::open_url_in_main_window(state, app, session_url, false);
        if (!opened) return std::unexpected(opened.error());
        return connection_view::release_connection_view(navigation);
    }

    // Holds the outcome of both steps. A failed dashboard load skips the session, so the recovery
    // below handles either failure in the same way.
    platform::Result<void> shown;
    if (auto loaded = gateway_windows::load_gateway_page(app, *dashboard, std::move(**script), 0, std::string("primary"));
        !loaded) {
        shown = std::unexpected(loaded.error());
    } else {
        shown = main_window::open_url_in_main_window(state, app, session_url, false);
    }
    // The view is released after both steps have succeeded; released earlier, a failed opening
    // would lose the view that the return page belongs to.
    if (shown) return connection_view::release_connection_view(navigation);

    native_browser_bridge::reset_native_browser_bridge(*bridge, app);
    auto restored = gateway_windows::load_gateway_page(app, return_page, std::nullopt, 0, std::nullopt);
    if (!restored) {
        // The opening's own error comes first and the restore's second, so the cause stays
        // readable when both fail.
        return platform::fail(korvi::format("{}; could not restore the connection view: {}", shown.error().message,
                                            restored.error().message));
    }
    // A restored app page still counts as a failed opening, so the caller neither raises the
    // window nor restarts the monitor.
    return std::unexpected(shown.error());
}

}  // namespace

std::optional<korvi::NewWindowTarget> open_external_sign_in(const korvi::AppHandle& app, korvi::WebView&,
                                                            const korvi::NavigationRequest& request) {
    auto url = Url::parse(request.url);
    // An address that does not parse or does not pass this test is dropped without a log line; the
    // line below is for a missing or failing opener.
    if (url && gateway_windows::is_http_url_without_credentials(*url)) {
        auto opener = app.try_state<korvi::Opener>();
        const bool opened = opener && opener->open_url(url->href(), {"https", "http"}).has_value();
        if (!opened) platform::log::line(k_external_failed);
    }
    return std::nullopt;
}

void run_activate_request(const korvi::AppHandle& app, ActivationRequest request) {
    auto client = app.state<gateway_ws::GatewayClient>();
    auto state = app.state<DesktopState>();
    // Starts out as success. A "quit" whose route check answers false therefore quits nothing and
    // still replies without an error.
    platform::Result<void> answer;
    if (request.action == "quit") {
        auto first = desktop_routes::check_desktop_route(*client, request.route_id, *state);
        if (!first) {
            answer = std::unexpected(first.error());
        } else if (*first) {
            quitting::begin_quit(state, app, 0);
        }
    } else if (request.action == "session") {
        answer = activate_session_route(*state, app, request.route_id, request.session_key, request.agent_id);
    } else {
        answer = desktop_node::activate_desktop_route(*client, request.route_id, request.action, app);
    }
    // The one place that replies: the branches above fill in `answer` and none returns early, so
    // the panel gets its answer on success and failure alike.
    request.reply.send(std::move(answer));
}

platform::Result<void> activate_session_route(DesktopState& state, const korvi::AppHandle& app, std::uint64_t route_id,
                                              std::string_view session_key, std::string_view agent_id) {
    platform::Result<std::optional<std::uint64_t>> released = std::nullopt;
    {
        // The navigation lock comes first; open_chat_session then takes the route lock and, inside
        // it, the config lock. Code that needs several of them must keep this order or risk a
        // deadlock. The block ends before the window is raised and the monitor restarted, so both
        // run without the lock.
        auto navigation = state.navigation.lock();
        auto client = app.state<gateway_ws::GatewayClient>();
        released = open_chat_session(state, *client, route_id, *navigation, session_key, agent_id, app);
    }
    if (!released) return std::unexpected(released.error());
    windows::show_main_window(app);
    // The flag and the number go separately, so that "no view released" (false, 0) differs from a
    // released epoch 0.
    local_gateway_monitor::restart_local_gateway_monitor(state, app, released->has_value(), released->value_or(0));
    return {};
}

platform::Result<std::optional<std::uint64_t>> open_chat_session(DesktopState& state, gateway_ws::GatewayClient& client,
                                                                 std::uint64_t route_id,
                                                                 desktop_state::NavigationState& navigation,
                                                                 std::string_view session_key,
                                                                 std::string_view agent_id,
                                                                 const korvi::AppHandle& app) {
    // Held to the end, so the route cannot change under the pages we load.
    auto route = client.route_publication.lock_or(k_route_unavailable);
    if (!route) return std::unexpected(route.error());
    std::optional<std::string> gateway_url;
    {
        // The address is copied out and the config lock dropped before pages load; the route lock
        // alone keeps the route in place from here on.
        auto config = client.config.lock_or(k_route_unavailable);
        if (!config) return std::unexpected(config.error());
        // The panel's route id must equal the connection's present generation: a panel made for 7
        // is refused once the connection stands at 8.
        if (client.generation.load() != route_id) return platform::fail(std::string(k_route_changed));
        if ((*config)->target) gateway_url = (*config)->target->url;
    }

    // A pending view belongs to the epoch it was opened in. One from epoch 4 while navigation
    // stands at 5 is stale and refuses the request; no pending view at all passes.
    if (state.quitting.load() ||
        (navigation.pending_view && navigation.pending_view->generation != navigation.navigation_generation)) {
        return platform::fail(std::string(k_window_gone));
    }
    if (!gateway_url) return platform::fail(std::string(k_no_gateway));

    auto session_url = url_helpers::build_chat_session_url(*gateway_url, session_key, agent_id);
    if (!session_url) return std::unexpected(session_url.error());

    auto windows = app.state<gateway_windows::GatewayWindows>();
    if (!gateway_windows::main_window_is_idle_primary(*windows)) {
        auto opened = gateway_windows::open_primary_gateway_window(app, *session_url);
        if (!opened) return std::unexpected(opened.error());
        // An empty answer: the session went to another window, so the main window's connection
        // view, if there is one, stays.
        return std::optional<std::uint64_t>();
    }

    // With `retained` set the session page goes in directly; otherwise the dashboard has to be
    // loaded first, with a way back should it fail.
    if (navigation.retained) {
        auto opened = main_window::open_url_in_main_window(state, app, *session_url, false);
        if (!opened) return std::unexpected(opened.error());
        return connection_view::release_connection_view(navigation);
    }

    return open_session_with_dashboard(state, navigation, *gateway_url, *session_url, app);
}

}  // namespace zentrova_desktop::navigation_policy
