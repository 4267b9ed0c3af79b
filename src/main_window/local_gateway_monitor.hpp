// The local-Gateway monitor: one thread per navigation epoch of the main
// window while it shows the local Gateway. It watches the service through the
// CLI, keeps the tray's status line current, shows the "stopped" or
// "reconnecting" page while the Gateway does not answer and the dashboard
// again once it does, and tells the user about new pairing requests.
//
// The thread never touches a window itself: every change of the main window
// is a main-thread step that it posts and waits for. It ends by itself once
// its epoch is over (quitting starts a new one).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"
#include "runtime/approvals.hpp"
#include "runtime/cli_location.hpp"
#include "runtime/cli_service.hpp"

namespace zentrova_desktop {
class DesktopState;
}

namespace zentrova_desktop::local_gateway_monitor {

// How often the monitor looks: a cycle while the Gateway answers, a
// recovery pass while it does not. Read from the managed state when there
// is one (tests shorten both), else these defaults.
struct MonitorTiming {
    std::chrono::milliseconds cycle{std::chrono::seconds(15)};
    std::chrono::milliseconds recovery{std::chrono::seconds(3)};
};

inline constexpr std::string_view k_notification_title = "Zentrova";

// Starts the detached monitor thread for `navigation_generation`; failing to
// start a thread is fatal.
void start_local_gateway_monitor(DesktopState& state, const korvi::AppHandle& app, const cli_location::LocalCli& cli,
                                 std::uint64_t navigation_generation);

// With `wanted` and a cached CLI, starts the monitor bound to `generation`.
void restart_local_gateway_monitor(DesktopState& state, const korvi::AppHandle& app, bool wanted,
                                   std::uint64_t generation);

// The thread body. Holds the desktop state and the timing for as long as it
// runs.
void monitor_local_gateway(std::shared_ptr<DesktopState> state, korvi::AppHandle app, cli_location::LocalCli cli,
                           std::uint64_t generation, std::shared_ptr<const MonitorTiming> timing);

// The monitor's epoch is still the main window's: same generation, no
// connection view, not held by a remote Gateway. False when the navigation
// lock is poisoned.
bool monitor_still_current(DesktopState& state, std::uint64_t generation);

// Puts the local dashboard back into the main window when the window still
// shows the "stopped" or "reconnecting" page of this epoch.
platform::Result<void> restore_local_dashboard(DesktopState& state, const korvi::AppHandle& app,
                                               const cli_location::LocalCli& cli,
                                               const cli_service::GatewayServiceStatus& status,
                                               std::uint64_t generation);

// Lists the pending approvals, hands their count to the tray and notifies
// the new ones while the main window is not focused. Failures are one line
// on standard error.
void poll_pending_approvals(DesktopState& state, const korvi::AppHandle& app, const cli_location::LocalCli& cli,
                            std::uint64_t generation);

// The dashboard's first-run model setup (firstRun 1 or explicit) or the
// custodian page during onboarding: pages the monitor must leave alone.
bool is_onboarding_url(const platform::url::Url& url);

// "{Node|Device} pairing request from {label} — open Zentrova to approve",
// plain text: the notification service escapes it for a server that shows
// body markup.
std::string approval_notification_body(const approvals::PendingApproval& approval);

// The entries of `listed` that were not in `known`, in list order and each id
// once; `known` becomes the ids of `listed`.
std::vector<approvals::PendingApproval> take_new_approvals(std::unordered_set<std::string>& known,
                                                           const std::vector<approvals::PendingApproval>& listed);

// Main-thread steps of the dashboard restore, run under the navigation lock.
// The check answers the main window's URL when it shows a restorable app
// page of `generation`, else none; the restore loads `dashboard` only when the
// window still shows `seen` in that epoch. "Main window is unavailable."
// without window "main".
platform::Result<std::optional<platform::url::Url>> dashboard_check_step(DesktopState& state,
                                                                         const korvi::AppHandle& app,
                                                                         std::uint64_t generation);
platform::Result<void> dashboard_restore_step(DesktopState& state, const korvi::AppHandle& app,
                                              std::uint64_t generation, const platform::url::Url& seen,
                                              const platform::url::Url& dashboard);

}  // namespace zentrova_desktop::local_gateway_monitor
