/*
 * Puts URLs into window "main" and moves it into the connection settings and back.
 * open_connection_settings records a return target in the pending view under the navigation lock,
 * and return_from_connection_settings later reads that target, loads its page if it has one and
 * clears the view. The generation kept with the view ties the two together: once
 * navigation_generation has moved on, the recorded page is refused. The way back ends by
 * restarting the local Gateway monitor with the generation it settled on.
 */
#include "main_window/main_window.hpp"


#include "core/url_helpers.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gateway_windows/window_pages.hpp"
#include "main_window/connection_view.hpp"
#include "main_window/local_gateway_monitor.hpp"
#include "main_window/main_window_routes.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "platform/log.hpp"

namespace zentrova_desktop::main_window {

namespace {

constexpr std::string_view k_keep_page_failed = "Could not keep the current page. Try again.";

// Reads the web view's current URL for use as a return target; a URL that cannot be read or parsed
// fails the call, so the way back is never recorded without its page.
platform::Result<platform::url::Url> main_window_url(const korvi::AppHandle& app) {
    if (!app.get_window(windows::k_main_label)) return platform::fail(std::string(k_main_unavailable));
    auto webview = app.get_webview(windows::k_main_label);
    if (!webview) return platform::fail(std::string(k_main_unavailable));
    auto text = webview->url();
    if (!text) return platform::fail(std::string(k_keep_page_failed));
    auto url = platform::url::Url::parse(*text);
    if (!url) return platform::fail(std::string(k_keep_page_failed));
    return *url;
}

}  // namespace

platform::Result<korvi::Window> main_webview_window(const korvi::AppHandle& app) {
    auto window = app.get_window(windows::k_main_label);
    if (!window) return platform::fail(std::string(k_main_unavailable));
    return *window;
}

platform::Result<void> open_url_in_main_window(DesktopState&, const korvi::AppHandle& app,
                                               const platform::url::Url& url, bool raise) {
    auto window = main_webview_window(app);
    if (!window) return std::unexpected(window.error());
    bool taken = false;
    if (auto windows = app.try_state<gateway_windows::GatewayWindows>()) {
        auto offered = gateway_windows::navigate_gateway_document(*windows, *window, url);
        if (!offered) return std::unexpected(offered.error());
        // False means the registry did not take the URL, so the web view loads it directly; an
        // error from the registry ends the call without that fallback.
        taken = *offered;
    }
    if (!taken) {
        auto webview = app.get_webview(windows::k_main_label);
        if (!webview) return platform::fail(std::string(k_main_unavailable));
        auto loaded = webview->navigate(url.href());
        if (!loaded) return platform::fail("Could not open Zentrova: " + loaded.error().message);
    }
    if (raise) windows::show_main_window(app);
    return {};
}

void open_dashboard(const korvi::AppHandle& app) {
    // Deep links and menus call this from any thread; the step itself touches
    // the main window, so it always runs as a task of its own.
    // The step reports its own failures to the user.
    const bool posted = app.main_thread().post([app] { (void)main_window_routes::run_open_dashboard_step(app); });
    if (!posted) platform::log::line({"Could not open the dashboard: ", korvi::event_loop_unavailable});
}

platform::Result<void> open_connection_settings(DesktopState& state, const korvi::AppHandle& app, bool load_page) {
    if (state.quitting.load()) return platform::fail("Zentrova is quitting.");
    auto navigation = state.navigation.lock();
    auto queue = app.state<gateway_operation_queue::GatewayOperationQueue>();
    auto windows = app.state<gateway_windows::GatewayWindows>();
    // The selection is noted before the return target is worked out and checked again by
    // with_current_selection, so a selection made in between fails the entry with k_window_taken
    // before anything is claimed.
    const auto selection = gateway_operation_queue::current_selection(*queue);
    const bool assigned = gateway_windows::main_shows_other_gateway(*windows);

    desktop_state::ConnectionReturnTarget target = desktop_state::ReturnWithoutPage{};
    if (navigation->pending_view) {
        // Settings that are already open keep their first target; reading the URL now could record
        // the settings page itself as the place to return to.
        target = navigation->pending_view->target;
    } else if (assigned) {
        target = desktop_state::ReturnWithoutPage{};
    } else if (connection_view::remote_dashboard_showing(*navigation)) {
        auto url = main_window_url(app);
        if (!url) return std::unexpected(url.error());
        target = desktop_state::ReturnToRemoteDashboard{std::move(*url)};
    } else {
        auto url = main_window_url(app);
        if (!url) return std::unexpected(url.error());
        const bool remote_error = navigation->last_remote_status && navigation->last_remote_status->phase == "remoteError";
        if (url_helpers::is_app_page_url(state, *url) && (navigation->retained || remote_error)) {
            // The mode pair marks the target as a remote error page; on the way back has_mode_pair
            // finds it, which keeps last_remote_status and starts no new epoch.
            url->set_query_pairs({{"mode", "remoteError"}});
        }
        target = desktop_state::ReturnToPage{std::move(*url)};
    }
    const auto settings_url = url_helpers::append_mode_query(state, "connectionSettings");

    auto done = gateway_operation_queue::with_current_selection(*queue, selection, [&]() -> platform::Result<void> {
        auto claimed = connection_view::claim_window_connection(*navigation, selection, std::move(target));
        if (!claimed) return claimed;
        gateway_windows::retire_window_document(*windows, app, windows::k_main_label);
        if (!load_page) return {};
        // `assigned` was read before the document was retired, so it still tells which of the two
        // loading paths fits the window.
        if (!assigned) return open_url_in_main_window(state, app, settings_url, true);
        auto loaded = gateway_windows::load_gateway_page(app, settings_url, std::nullopt, 0, std::nullopt);
        if (!loaded) return std::unexpected(loaded.error());
        windows::show_main_window(app);
        return {};
    });
    // Two results are nested: the outer one says whether the selection was still current, the
    // inner one is what the callback answered.
    if (!done) return platform::fail(std::string(connection_view::k_window_taken));
    return *done;
}

platform::Result<bool> return_from_connection_settings(DesktopState& state, const korvi::AppHandle& app) {
    bool new_epoch = false;
    std::uint64_t generation = 0;
    {
        auto navigation = state.navigation.lock();
        if (!navigation->pending_view) return false;
        // A view claimed at generation 7 is refused once the counter reads 8.
        if (state.quitting.load() || navigation->pending_view->generation != navigation->navigation_generation) {
            return platform::fail("The previous page is no longer available.");
        }
        // A copy, because `page` and `back` point into it and pending_view is reset before `back`
        // is read.
        const desktop_state::ConnectionReturnTarget target = navigation->pending_view->target;
        const platform::url::Url* page = nullptr;
        if (std::holds_alternative<desktop_state::ReturnWithoutPage>(target)) {
            auto shown = gateway_windows::show_gateway_notice(app);
            if (!shown) return std::unexpected(shown.error());
        } else if (const auto* remote = std::get_if<desktop_state::ReturnToRemoteDashboard>(&target)) {
            if (!connection_view::remote_dashboard_showing(*navigation)) {
                return platform::fail("The previous page is unavailable. Retry or edit the connection.");
            }
            page = &remote->url;
        } else {
            page = &std::get<desktop_state::ReturnToPage>(target).url;
        }
        if (page) {
            auto webview = app.get_webview(windows::k_main_label);
            if (!app.get_window(windows::k_main_label) || !webview)
                return platform::fail(std::string(k_main_unavailable));
            if (!webview->navigate(page->href())) return platform::fail("Could not return to Zentrova. Try again.");
        }
        // Cleared only after the page or notice was accepted; an earlier failure leaves the view
        // pending, so the return can be tried again.
        navigation->pending_view.reset();
        if (const auto* back = std::get_if<desktop_state::ReturnToPage>(&target)) {
            if (!connection_view::has_mode_pair(back->url, "remoteError")) {
                navigation->last_remote_status.reset();
                new_epoch = !navigation->retained;
            }
        } else {
            new_epoch = !navigation->retained;
        }
        // From generation 7, returning to a plain page moves the counter to 8 and the monitor gets
        // 8; with a retained window or a remoteError page it stays at 7.
        if (new_epoch) ++navigation->navigation_generation;
        generation = navigation->navigation_generation;
    }
    // Called after the block has released the navigation lock, with the generation copied out
    // while it was held.
    local_gateway_monitor::restart_local_gateway_monitor(state, app, new_epoch, generation);
    return true;
}

}  // namespace zentrova_desktop::main_window
