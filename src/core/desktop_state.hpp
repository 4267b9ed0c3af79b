// The desktop-wide state of the application: one per process, managed by the
// window shell from the setup routine on. Lock order: the Gateway operation
// lock, then `navigation`, then the queue's selection lock; the CLI cache,
// the tray handle and the tunnel state are leaf locks. `navigation` is never
// held across a CLI run, a tunnel start or a wait for the main thread. The
// CLI lookup lock is the one lock held across a CLI run (the version check);
// it is never taken on the main thread, and only the CLI cache is taken
// under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "platform/error.hpp"
#include "platform/sync.hpp"
#include "platform/url/url.hpp"
#include "runtime/cli_location.hpp"
#include "runtime/cli_service.hpp"
#include "tunnel/ssh_tunnel_state.hpp"

namespace korvi {
class AppHandle;
}

namespace zentrova_desktop::tray_menu {
class TrayHandle;
}
namespace zentrova_desktop::native_browser {
class ChromeSetupWorker;
}

namespace zentrova_desktop::desktop_state {

// Where the connection view returns to: the page the main window showed
// (the app's own page or the local dashboard), the remote dashboard it
// showed, or nothing, when the window belongs to a saved Gateway that the
// Gateway windows registry shows.
struct ReturnToPage {
    platform::url::Url url;
};
struct ReturnToRemoteDashboard {
    platform::url::Url url;
};
struct ReturnWithoutPage {};
using ConnectionReturnTarget = std::variant<ReturnToPage, ReturnToRemoteDashboard, ReturnWithoutPage>;

// The connection view: where to return, the status to show there, and the
// epoch it opened in (a view of an earlier epoch is stale).
struct PendingConnectionView {
    ConnectionReturnTarget target;
    std::optional<cli_service::GatewayServiceStatus> status;
    std::uint64_t generation = 0;
};

struct NavigationState {
    std::optional<std::uint64_t> superseded_selection;
    std::optional<std::uint64_t> view_generation_marker;
    std::optional<PendingConnectionView> pending_view;
    std::optional<cli_service::GatewayServiceStatus> last_remote_status;
    std::uint64_t navigation_generation = 0;
    bool retained = false;
    // Set once the app has installed the CLI, until a bridged dashboard in
    // the main window has opened on its hand-over page: the onboarding page
    // when `onboarding` is set (the install was the automatic first-run
    // setup), else the model-setup settings page.
    bool first_run = false;
    bool onboarding = false;
};

// The CLI last found or installed, and how many times one was installed:
// a lookup that ran meanwhile then knows that its answer is older.
struct CliCache {
    std::optional<cli_location::LocalCli> cli;
    std::uint64_t installs = 0;
};

// A tunnel started off the main thread, waiting to be installed there; what
// is still in it afterwards is stopped by the starter, off the main thread.
struct PendingSshSlot {
    platform::Guarded<std::optional<ssh_tunnel::SshTunnelProcess>> child{"pending SSH"};
};

}  // namespace zentrova_desktop::desktop_state

namespace zentrova_desktop {

class DesktopState {
public:
    explicit DesktopState(platform::url::Url app_page_url);
    DesktopState(const DesktopState&) = delete;
    DesktopState& operator=(const DesktopState&) = delete;

    const platform::url::Url app_page_url;
    platform::Guarded<desktop_state::CliCache> cli_cache{"CLI mutex poisoned"};
    // Held by a lookup across its version check, so lookups never overlap;
    // the main thread never takes it.
    platform::Guarded<std::monostate> cli_lookup{"CLI lookup"};
    platform::Guarded<std::shared_ptr<native_browser::ChromeSetupWorker>> chrome_setup_slot{"Chrome setup"};
    platform::Guarded<desktop_state::NavigationState> navigation{"navigation"};
    // Held by an operation body for its whole run; the monitor only tries it.
    platform::Guarded<std::monostate> gateway_operation_lock{"Gateway operation"};
    platform::Guarded<std::unordered_set<std::string>> pending_approvals{"pending approval mutex poisoned"};
    platform::Guarded<std::shared_ptr<tray_menu::TrayHandle>> tray_handle{"tray mutex poisoned"};
    ssh_tunnel_state::SshTunnelState ssh_tunnel;
    std::atomic<bool> quitting{false};
    std::atomic<bool> exit_allowed{false};
};

}  // namespace zentrova_desktop

namespace zentrova_desktop::desktop_state {

// The kind of a lookup that found no CLI at all, as against one whose CLI
// could not be checked (that failure has no kind and says why).
inline constexpr std::string_view k_cli_not_found = "cli_not_found";

// The cached CLI while it is still launchable, or one found afresh (which
// then replaces the cache). Lookups run one at a time under the lookup lock;
// the cache lock is held only to read the cache and to publish the answer,
// never across the version check, so a step of the main thread that reads
// the cache never waits for a CLI. A CLI installed while the lookup ran
// wins over its answer. A failed lookup leaves the cache as it was and
// answers "Zentrova CLI not found" of kind k_cli_not_found, or the lookup's
// error text. Never on the main thread.
using CliLookup = platform::Result<cli_location::LocalCli>;
CliLookup with_cli_lock(DesktopState& state);

// A copy of the cached CLI, launchable or not; what main-thread steps read.
std::optional<cli_location::LocalCli> cached_cli(DesktopState& state);

// The CLI an install or a runtime switch ended up with replaces the cache.
void install_cli(DesktopState& state, cli_location::LocalCli cli);

// The reason a lookup gave, or none when it found no CLI: what the missing-CLI
// page shows as its detail.
std::optional<std::string> cli_lookup_reason(const platform::Error& error);

// A new navigation epoch without letting go of a retained remote Gateway.
// Does nothing when the lock is poisoned.
void supersede_navigation(DesktopState& state);

}  // namespace zentrova_desktop::desktop_state
