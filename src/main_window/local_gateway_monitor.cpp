/*
 * Runs a polling loop in a thread bound to one navigation generation. Each cycle sleeps, tries the
 * operation lock and asks the CLI for the service status. A reachable Gateway leads to a dashboard
 * restore and a poll of the approvals; otherwise a status page is shown and a faster recovery loop
 * takes over, which either returns to the cycles or ends the thread. The generation kept under the
 * navigation lock is what stops a superseded thread, so it is compared again after sleeps and
 * inside the main-thread steps.
 */
#include "main_window/local_gateway_monitor.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "connection/gateway_ws.hpp"
#include "core/connection_app.hpp"
#include "core/desktop_state.hpp"
#include "core/main_thread_dispatch.hpp"
#include "core/url_helpers.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "main_window/connection_view.hpp"
#include "main_window/main_window.hpp"
#include "main_window/main_window_status.hpp"
#include "notify/notify.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"
#include "tray/tray_menu.hpp"

namespace zentrova_desktop::local_gateway_monitor {

namespace {

using approvals::ApprovalKind;
using approvals::PendingApproval;
using cli_service::GatewayServiceStatus;
using cli_location::LocalCli;
using platform::url::Url;

// How long a sleeping monitor goes without looking whether its epoch is
// over, so that a superseded one does not linger for a whole cycle.
constexpr std::chrono::milliseconds k_check_slice{200};

using OperationHold = std::optional<platform::Guard<std::monostate>>;

// The operation lock when it is free at once. Held or poisoned: none, and the
// caller skips its turn without a word.
OperationHold try_operation_lock(DesktopState& state) {
    if (state.gateway_operation_lock.poisoned()) return std::nullopt;
    return state.gateway_operation_lock.try_lock();
}

// False once the epoch is over or the event loop no longer takes work: a
// monitor of a loop that has ended has nothing left to show.
bool still_wanted(DesktopState& state, const korvi::AppHandle& app, std::uint64_t generation) {
    if (state.quitting.load() || !monitor_still_current(state, generation)) return false;
    // The empty task does nothing and nobody waits for it; only the answer whether the loop
    // accepted it matters.
    return app.main_thread().post([] {});
}

// Sleeps `total` in slices; false as soon as the epoch is over.
bool sleep_while_current(DesktopState& state, std::uint64_t generation, std::chrono::milliseconds total) {
    // A fixed deadline on the steady clock keeps the slices from adding up to more than the total
    // through their own delays. A total of 500 ms sleeps about 200, 200 and 100 ms. A total of
    // zero returns true without a look at the epoch.
    const auto deadline = std::chrono::steady_clock::now() + total;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, k_check_slice));
        if (state.quitting.load() || !monitor_still_current(state, generation)) return false;
    }
}

// The service status, or the "Reconnecting" stand-in when the query failed:
// a failed query is an unreachable Gateway, not an error.
GatewayServiceStatus query_status(const LocalCli& cli) {
    auto status = cli_service::gateway_service_status(cli);
    if (status) return std::move(*status);
    // The phase makes mode_for choose the reconnecting page, and the error's text lives on as the
    // detail.
    GatewayServiceStatus failed;
    failed.status = "Reconnecting";
    failed.phase = "reconnecting";
    failed.detail = status.error().message;
    failed.installed = true;
    return failed;
}

// Only the exact phase "stopped" gets the stopped page; every other phase, an unknown one
// included, counts as reconnecting.
std::string_view mode_for(std::string_view phase) {
    return phase == "stopped" ? url_helpers::k_mode_stopped : url_helpers::k_mode_reconnecting;
}

// The user is on a first-run page of the dashboard in window "main".
bool user_is_onboarding(const korvi::AppHandle& app) {
    // Whatever is missing, be it the window, its view or a readable URL, counts as not onboarding,
    // so the monitor goes on to show its status page.
    if (!app.get_window(windows::k_main_label)) return false;
    auto view = app.get_webview(windows::k_main_label);
    if (!view) return false;
    auto text = view->url();
    if (!text) return false;
    auto url = Url::parse(*text);
    return url && is_onboarding_url(*url);
}

// Window "main"'s current URL, read on the main thread.
platform::Result<Url> main_window_current_url(const korvi::AppHandle& app) {
    // Here a missing window or view is an error, not a plain "no" as in user_is_onboarding; both
    // dashboard steps pass it on to their caller.
    if (!app.get_window(windows::k_main_label)) return platform::fail(std::string(main_window::k_main_unavailable));
    auto view = app.get_webview(windows::k_main_label);
    if (!view) return platform::fail(std::string(main_window::k_main_unavailable));
    auto text = view->url();
    if (!text) return std::unexpected(text.error());
    auto url = Url::parse(*text);
    if (!url) return std::unexpected(url.error());
    return *url;
}

// What recover tells monitor_local_gateway: go on with the normal cycles, or return and so end the
// thread.
enum class Recovery { back_to_cycles, ended };

// Recovery passes: the first at once, then one per recovery interval, until
// the Gateway answers again or the monitor has to end.
Recovery recover(DesktopState& state, const korvi::AppHandle& app, LocalCli& cli, std::uint64_t generation,
                 const MonitorTiming& timing, bool onboarding, std::string last_key) {
    // A continue in the body also clears first, so a pass that was skipped or failed is followed
    // by a full recovery interval, not by an immediate retry.
    for (bool first = true;; first = false) {
        if (!first && !sleep_while_current(state, generation, timing.recovery)) return Recovery::ended;
        if (!still_wanted(state, app, generation)) return Recovery::ended;
        // The hold belongs to one pass. It is released at the end of the loop body, so other
        // operations can take the lock while the next pass sleeps.
        auto held = try_operation_lock(state);
        if (!held) continue;

        // The CLI may have gone since the last pass. The parameter is a reference to the caller's
        // copy, so a newly found CLI also serves the cycles after the recovery.
        if (!cli.is_available()) {
            auto found = desktop_state::with_cli_lock(state);
            if (!found) {
                // The monitor ends either way: without a CLI it has nothing
                // left to watch, whether or not the page could be shown.
                (void)main_window_status::show_missing_cli_state(
                    state, app, desktop_state::cli_lookup_reason(found.error()), false, generation);
                return Recovery::ended;
            }
            cli = std::move(*found);
        }

        auto status = query_status(cli);
        tray_menu::refresh_tray_status(state, status);
        if (status.reachable) {
            auto dashboard = cli_service::load_local_dashboard(cli, status);
            // A reachable Gateway whose dashboard can't be loaded yet isn't recovered: the next
            // pass starts again with a new status query.
            if (!dashboard) continue;
            // A missing connection is a programming error, not a condition.
            (void)app.state<gateway_ws::GatewayClient>();
            // Stands before the onboarding test, so the connection is pointed at the Gateway even
            // when the page is left alone.
            connection_app::point_gateway_connection(app, main_window_status::local_gateway_target(dashboard->target));
            if (onboarding) {
                tray_menu::refresh_tray_status(state, dashboard->service_status);
                return Recovery::back_to_cycles;
            }
            auto url = Url::parse(dashboard->browser_url);
            if (!url) continue;
            // Three outcomes: an error leaves the work to the next pass, false ends the monitor,
            // and true completes the recovery.
            auto shown = main_window_status::show_app_page(state, app, std::move(*url), false, generation, true);
            if (!shown) continue;
            if (!*shown) return Recovery::ended;
            tray_menu::refresh_tray_status(state, dashboard->service_status);
            return Recovery::back_to_cycles;
        }

        // last_key starts as the phase whose page the caller has just dealt with, so the page is
        // loaded again only on a change. After "stopped", further "stopped" passes leave it alone
        // and the first "reconnecting" one replaces it. Phases are compared, not modes: two
        // different phases that share the reconnecting page still cause a new load.
        if (!onboarding && status.phase != last_key) {
            auto shown = main_window_status::show_app_page(
                state, app, url_helpers::append_mode_query(state, mode_for(status.phase)), false, generation, false);
            if (shown && !*shown) return Recovery::ended;
            last_key = status.phase;
        }
    }
}

}  // namespace

void start_local_gateway_monitor(DesktopState&, const korvi::AppHandle& app, const cli_location::LocalCli& cli,
                                 std::uint64_t navigation_generation) {
    // The thread needs a share in the state's ownership, which the reference parameter can't give,
    // so it is fetched from the app.
    auto desktop = app.state<DesktopState>();
    std::shared_ptr<const MonitorTiming> timing = app.try_state<MonitorTiming>();
    if (!timing) timing = std::make_shared<const MonitorTiming>();
    // Without a name, and not joined: it ends by itself once its epoch is over.
    auto thread = platform::spawn_thread(
        platform::ThreadOptions{},
        [desktop = std::move(desktop), app, cli, navigation_generation, timing = std::move(timing)]() mutable {
            // The lambda is mutable so that its captures can be moved into the body's parameters,
            // which then own them for the whole run.
            monitor_local_gateway(std::move(desktop), std::move(app), std::move(cli), navigation_generation,
                                  std::move(timing));
        });
    if (!thread) platform::fatal("failed to spawn thread");
    thread->detach();
}

void restart_local_gateway_monitor(DesktopState& state, const korvi::AppHandle& app, bool wanted,
                                   std::uint64_t generation) {
    if (!wanted) return;
    // Called on the main thread: a copy under the cache's short lock, which
    // no lookup holds across its CLI run.
    auto cli = desktop_state::cached_cli(state);
    if (!cli) return;
    start_local_gateway_monitor(state, app, *cli, generation);
}

void monitor_local_gateway(std::shared_ptr<DesktopState> state, korvi::AppHandle app, cli_location::LocalCli cli,
                           std::uint64_t generation, std::shared_ptr<const MonitorTiming> timing) {
    for (;;) {
        // Sleeping first means that a new monitor makes its first query one full cycle after its
        // start, 15 s by default. Each continue below comes back to this sleep.
        if (!sleep_while_current(*state, generation, timing->cycle)) return;
        if (!still_wanted(*state, app, generation)) return;
        auto held = try_operation_lock(*state);
        // While another operation holds the lock, the status is likely to be in flux; this cycle
        // is given up and the next one tries again.
        if (!held) continue;

        auto status = query_status(cli);
        if (status.reachable) {
            tray_menu::refresh_tray_status(*state, status);
            // A failed restore is only logged. The page stays as it is, so the next cycle can try
            // the same restore again.
            auto restored = restore_local_dashboard(*state, app, cli, status, generation);
            if (!restored) {
                platform::log::line({"Could not restore the local dashboard: ", restored.error().message});
            }
            // Listing the approvals runs without the operation lock, so a slow answer there
            // doesn't hold up other operations.
            held.reset();
            poll_pending_approvals(*state, app, cli, generation);
            continue;
        }

        // Read once and handed to recover, so one outage is treated the same way from its first
        // page to its last.
        const bool onboarding = user_is_onboarding(app);
        if (!onboarding) {
            auto shown = main_window_status::show_app_page(
                *state, app, url_helpers::append_mode_query(*state, mode_for(status.phase)), false, generation, false);
            // Only an answer of false ends the thread. An error showing the page still leads into
            // recovery, since the Gateway has to be watched either way.
            if (shown && !*shown) return;
        }
        tray_menu::refresh_tray_status(*state, status);
        // recover takes this same lock anew for every pass, so it must be given back first; kept
        // here, it would make those passes skip their turn.
        held.reset();
        if (recover(*state, app, cli, generation, *timing, onboarding, status.phase) == Recovery::ended) return;
    }
}

bool monitor_still_current(DesktopState& state, std::uint64_t generation) {
    // The lock is gone again when the answer is returned, so true can be out of date at once. Work
    // that depends on the epoch repeats the check under the lock, as the two dashboard steps do.
    auto navigation = state.navigation.lock_or("navigation");
    if (!navigation) return false;
    const desktop_state::NavigationState& now = **navigation;
    return now.navigation_generation == generation && !now.pending_view && !now.retained;
}

// Works in three parts: a check on the main thread, the dashboard lookup through the CLI on the
// calling thread, and a second main-thread step that loads the page. The window may have moved on
// during the lookup, so the URL seen first goes along and is compared again.
platform::Result<void> restore_local_dashboard(DesktopState& state, const korvi::AppHandle& app,
                                               const cli_location::LocalCli& cli,
                                               const cli_service::GatewayServiceStatus& status,
                                               std::uint64_t generation) {
    auto* desktop = &state;
    auto seen = main_thread_dispatch::run_on_main_thread_and_wait(
        app, [desktop, app, generation] { return dashboard_check_step(*desktop, app, generation); });
    if (!seen) return std::unexpected(seen.error());
    // No URL means there is nothing to restore, which is a success. This early return spares a
    // normal cycle the dashboard lookup.
    if (!*seen) return {};

    auto dashboard = cli_service::load_local_dashboard(cli, status);
    if (!dashboard) return std::unexpected(dashboard.error());
    auto url = Url::parse(dashboard->browser_url);
    if (!url) return platform::fail("The Gateway returned an invalid URL.");
    return main_thread_dispatch::run_on_main_thread_and_wait(
        app, [desktop, app, generation, seen = std::move(**seen), url = *url] {
            return dashboard_restore_step(*desktop, app, generation, seen, url);
        });
}

void poll_pending_approvals(DesktopState& state, const korvi::AppHandle& app, const cli_location::LocalCli& cli,
                            std::uint64_t generation) {
    auto listed = approvals::list_pending_approvals(cli);
    if (!listed) {
        platform::log::line({"Could not poll pending approvals: ", listed.error().message});
        return;
    }
    // The listing takes time in which the epoch can end. Returning before the known ids are
    // touched leaves the new entries to be found as new by a later monitor.
    if (!monitor_still_current(state, generation)) return;

    std::vector<PendingApproval> fresh;
    std::size_t count = 0;
    {
        // The count is copied out so that this lock and the tray's are taken one after the other,
        // never nested.
        auto known = state.pending_approvals.lock();
        fresh = take_new_approvals(*known, *listed);
        count = known->size();
    }
    {
        auto tray = state.tray_handle.lock();
        // Runs even without new entries, so the tray's count also falls when requests have been
        // dealt with.
        if (*tray) tray_menu::set_tray_pending_approvals(**tray, count);
    }

    if (fresh.empty()) return;
    auto window = app.get_window(windows::k_main_label);
    if (!window) return;
    auto focused = window->is_focused();
    // Unknown focus is treated like focus: no notification. The ids are already in the known set
    // by now, so an entry skipped here isn't announced by the next poll either.
    if (!focused || *focused) return;
    for (const auto& approval : fresh) {
        notify::show_desktop_notification(app, std::string(k_notification_title), approval_notification_body(approval));
    }
}

bool is_onboarding_url(const platform::url::Url& url) {
    // Trailing slashes are cut and only the end of the path is compared, so both "/custodian/" and
    // "/base/custodian" match.
    std::string_view path = url.pathname();
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // The first pair of a name decides: "firstRun=0&firstRun=1" yields "0" and is no onboarding
    // page.
    const auto first_value = [&](std::string_view key) -> std::optional<std::string> {
        for (const auto& pair : url.query_pairs()) {
            if (pair.name == key) return pair.value;
        }
        return std::nullopt;
    };
    if (path.ends_with("/settings/model-setup")) {
        auto first_run = first_value("firstRun");
        return first_run && (*first_run == "1" || *first_run == "explicit");
    }
    if (path.ends_with("/custodian")) {
        auto onboarding = first_value("onboarding");
        if (!onboarding) return false;
        std::string lowered = *onboarding;
        // Lowers ASCII letters only, whatever the locale, so "Yes" and "TRUE" count. The firstRun
        // values above are compared as they stand.
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
    }
    return false;
}

std::string approval_notification_body(const approvals::PendingApproval& approval) {
    const std::string_view kind = approval.kind == ApprovalKind::Node ? "Node" : "Device";
    return std::string(kind) + " pairing request from " + approval.label +
           " \u2014 open Zentrova to approve";
}

// With known {a, b} and listed b, c, c the result is a single c, and known becomes {b, c}. As a is
// forgotten, it would be new again if it were listed later.
std::vector<approvals::PendingApproval> take_new_approvals(std::unordered_set<std::string>& known,
                                                           const std::vector<approvals::PendingApproval>& listed) {
    std::unordered_set<std::string> now;
    std::vector<PendingApproval> fresh;
    for (const auto& approval : listed) {
        if (!now.insert(approval.request_id).second) continue;
        if (!known.contains(approval.request_id)) fresh.push_back(approval);
    }
    known = std::move(now);
    return fresh;
}

platform::Result<std::optional<platform::url::Url>> dashboard_check_step(DesktopState& state,
                                                                         const korvi::AppHandle& app,
                                                                         std::uint64_t generation) {
    // Held to the end of the step, so the epoch can't change between reading the URL and judging
    // it.
    auto navigation = state.navigation.lock();
    auto current = main_window_current_url(app);
    if (!current) return std::unexpected(current.error());
    if (state.quitting.load()) return std::optional<Url>();
    // There is no earlier URL to compare with yet, so the current one stands in for both.
    if (!connection_view::shows_restorable_app_page(*navigation, generation, state.app_page_url, *current, *current)) {
        return std::optional<Url>();
    }
    return std::optional<Url>(std::move(*current));
}

platform::Result<void> dashboard_restore_step(DesktopState& state, const korvi::AppHandle& app,
                                              std::uint64_t generation, const platform::url::Url& seen,
                                              const platform::url::Url& dashboard) {
    // The same guard covers the second check and the load. prepare_gateway_window is given the
    // locked navigation state, so the guard must live until it returns.
    auto navigation = state.navigation.lock();
    auto current = main_window_current_url(app);
    if (!current) return std::unexpected(current.error());
    if (state.quitting.load()) return {};
    if (!connection_view::shows_restorable_app_page(*navigation, generation, state.app_page_url, seen, *current)) {
        // The window has moved on since the check. That is no failure: the user's page is left
        // alone and nothing is logged.
        return {};
    }
    return gateway_windows::prepare_gateway_window(state, app, *navigation, dashboard, false, true, false);
}

}  // namespace zentrova_desktop::local_gateway_monitor
