// The registry of the windows that show Gateway documents: one entry per
// window label with its committed and pending documents, the tokens pages
// must present, the generations that let stale asynchronous work recognise
// itself, the Primary Gateway's target, the SSH tunnel a window holds, and
// the count of background work the exit thread waits for.
//
// One lock (`GatewayWindows::registry`) guards all of it. It is held only
// for short map work: never across an await, a main-thread post, a
// saved-Gateway store call, a tunnel start or a web-view call. Its poisoning
// is not fatal: operations answer the cancelled sentence, checks answer no.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include "gateway_windows/page_actions.hpp"
#include "korvi/app.hpp"
#include "operations/gateway_operation.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/sync.hpp"
#include "platform/url/url.hpp"
#include "profiles/saved_gateways.hpp"
#include "tunnel/ssh_tunnel.hpp"

namespace korvi {
class Tray;
}
namespace zentrova_desktop {
class DesktopState;
}  // namespace zentrova_desktop
namespace zentrova_desktop::desktop_state {
struct NavigationState;
}

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_window_changed =
    "This Gateway action was cancelled because the window or connection changed.";
inline constexpr std::string_view k_primary_id = "primary";

// The cancelled sentence as an error.
inline platform::Error window_changed() { return platform::Error(std::string(k_window_changed)); }
inline constexpr std::string_view k_settings_label = "gateway-settings";

// --- the records ---------------------------------------------------------------

// A selection waiting for a document: 0 nothing, 1 a select request stamped
// with its load sequence, 2 a selection a recovery interrupted.
struct CarryState {
    std::uint8_t tag = 0;
    std::uint64_t value = 0;
    friend bool operator==(const CarryState&, const CarryState&) = default;
};

enum class DocumentPhase { Created = 0, Attached = 1, Failed = 2 };

struct ActiveDocument {
    std::optional<std::uint64_t> expected_load;
    std::optional<CarryState> carry;
    std::string document_token;
    platform::url::Url base_url;
    platform::url::Url current_url;  // about:blank until the first load
    std::optional<std::string> granted_token;
    std::optional<platform::url::Url> target_url;
    std::optional<std::string> saved_revision;
    std::uint64_t ready_sequence = 0;
    bool primary_remote = false;
    DocumentPhase phase = DocumentPhase::Created;
    // What must end with this document (its page actions' turns, a dialog
    // one of them holds open) ends when the document goes.
    std::shared_ptr<DocumentLife> life = std::make_shared<DocumentLife>();
};

// The page that asked for a document: the ticket holds only while that page
// still has that document and that granted token.
struct SourcePage {
    std::string label;
    std::string document_token;
    std::string granted_token;
    friend bool operator==(const SourcePage&, const SourcePage&) = default;
};

// The ticket of one document of one window, handed to asynchronous work.
struct WindowDocument {
    std::string label;
    std::string window_token;
    std::string gateway_id;
    std::optional<SourcePage> source;
    std::optional<platform::url::Url> expected_url;
    std::optional<platform::url::Url> address;
    std::uint64_t generation = 0;
};

struct PendingDocument {
    std::optional<CarryState> carry;
    WindowDocument document;
    bool superseded = false;
};

// The ticket of one page load of an active document.
struct LoadTicket {
    std::string label;
    std::string window_token;
    std::string document_token;
    std::uint64_t sequence = 0;
    friend bool operator==(const LoadTicket&, const LoadTicket&) = default;
};

struct WindowEntry {
    WindowEntry();  // a fresh window token, Gateway "primary", generation 0
    WindowEntry(WindowEntry&&) = default;
    WindowEntry& operator=(WindowEntry&&) = default;

    std::optional<std::uint64_t> primary_generation_seen;
    std::optional<ActiveDocument> active;
    std::optional<PendingDocument> pending;
    std::optional<CarryState> recovery;
    std::string window_token;
    std::string gateway_id;
    std::optional<std::string> deferred_notice;
    std::uint64_t generation = 0;
    // Killed and reaped whenever the registry lets go of it.
    std::optional<ssh_tunnel::SshTunnelProcess> tunnel;
    // Made hidden for a request, to be shown once its page is ready. While
    // it is still off screen and nothing will show it, closing it loses
    // nobody anything.
    bool made_hidden = false;
    // The page whose "open-window" made it (its granted token left out: the
    // page's reloads are the same page).
    std::optional<SourcePage> opened_by;
};

struct PrimaryGatewayTarget {
    PrimaryGatewayTarget(platform::url::Url url_, std::optional<std::string> detail_,
                         std::optional<std::string> connection_key_ = std::nullopt)
        : url(std::move(url_)), detail(std::move(detail_)), connection_key(std::move(connection_key_)) {}

    platform::url::Url url;
    std::optional<std::string> detail;
    // For a target of the app's own connection: a digest of the Gateway's
    // address and the credential it was given. A detail that changes while
    // this stays (the connection going up or down) is no new target.
    std::optional<std::string> connection_key;
    friend bool operator==(const PrimaryGatewayTarget& a, const PrimaryGatewayTarget& b) {
        return a.url.href() == b.url.href() && a.detail == b.detail;
    }
};

// The main window's own Gateway document as the windows sync sees it.
struct MainDocumentStatus {
    enum class Kind { Idle, SyncRequested, Awaiting, Settled };
    Kind kind = Kind::Idle;
    std::string window_token;     // Awaiting
    std::uint64_t generation = 0;  // Awaiting
    // Asked for again while Awaiting: the sync that settles it makes way for
    // one more instead.
    bool requested_again = false;
};

struct DiscoveredRegistration {
    std::string name;
    std::string url;
};

struct GatewayWindowsState {
    std::optional<PrimaryGatewayTarget> primary;
    std::uint64_t primary_generation = 0;
    std::optional<bool> primary_remote;
    std::optional<std::string> selected_gateway_id;
    MainDocumentStatus main_status;
    std::set<std::pair<std::string, std::string>> granted_origins;  // (web view label, origin)
    std::map<std::string, WindowEntry, std::less<>> windows;
    std::map<std::string, DiscoveredRegistration, std::less<>> discovered;
    std::uint64_t pending_work = 0;
    std::uint64_t load_sequence = 0;
    bool closing = false;
};

// A window tunnel on its way to being killed and waited for.
struct TunnelReaper;

// A "Gateways" submenu: the tray that holds it and the submenu's id.
struct GatewayMenu {
    std::weak_ptr<korvi::Tray> tray;
    std::string id;
};

class GatewayWindows {
public:
    explicit GatewayWindows(std::shared_ptr<saved_gateways::SavedGatewayStore> store) : store(std::move(store)) {}
    const std::shared_ptr<saved_gateways::SavedGatewayStore> store;

    // Every Gateways submenu built, refilled with each new snapshot. Taken
    // before the registry lock, never while holding it.
    platform::Guarded<std::vector<GatewayMenu>> gateway_menus{"Gateway menus"};

    platform::Guarded<GatewayWindowsState> registry{"Gateway windows"};
    // Woken whenever pending_work is lowered; used with the registry lock.
    std::condition_variable work_done;
    // The tunnels handed to the blocking pool to be killed and waited for,
    // until they are: an exit barrier that gives up stops them itself. A
    // leaf lock, never taken with the registry's.
    platform::Guarded<std::vector<std::weak_ptr<TunnelReaper>>> reapers{"Gateway window tunnels"};

    // Window "main"'s latest load through `load_gateway_page`. A load with a
    // Gateway id is the window's Gateway document; one without leaves it none.
    struct MainWindowLoad {
        std::string url;
        int kind = 0;
        std::optional<std::uint64_t> generation;  // the navigation epoch it was loaded in
        bool gateway_document = false;
        bool started = false;
        bool finished = false;
    };
    // The load, once, for its first Started (or Finished) event at `url`;
    // `generation_now` fills a generation that could not be read at load
    // time (the caller held the navigation lock). Nothing for other events.
    std::optional<MainWindowLoad> take_main_load_event(std::string_view url, bool started,
                                                       std::optional<std::uint64_t> generation_now);
    platform::Guarded<std::optional<MainWindowLoad>> main_load{"Gateway windows"};

    // The Gateway actions pages have under way or waiting, per window and
    // kind.
    PageActions page_actions;
};

using RegistryGuard = platform::Guard<GatewayWindowsState>;

std::shared_ptr<GatewayWindows> new_gateway_windows(std::shared_ptr<saved_gateways::SavedGatewayStore> store);

// --- addresses -------------------------------------------------------------------

// An http or https URL with a host and neither a user name nor a password.
bool is_http_url_without_credentials(const platform::url::Url& url);
// Same origin as `base` (a missing port is the scheme's default) and a path
// at or below the base's path with its trailing slashes removed.
bool url_is_within_base(const platform::url::Url& url, const platform::url::Url& base);
bool url_is_within_base(std::string_view url, const platform::url::Url& base);
// The app's Gateways page: korvi://localhost/gateways.html, nothing else.
bool is_gateways_page_url(const platform::url::Url& url);
// The base path as the page guards compare it: every trailing "/" removed.
std::string trimmed_base_path(const platform::url::Url& base);

// --- work that must end before exit -------------------------------------------------

// Raised for its life; dropping it lowers pending_work and wakes the exit
// thread.
class GatewayWorkGuard {
public:
    explicit GatewayWorkGuard(std::shared_ptr<GatewayWindows> windows) : m_windows(std::move(windows)) {}
    GatewayWorkGuard(GatewayWorkGuard&& other) noexcept : m_windows(std::move(other.m_windows)) {}
    GatewayWorkGuard& operator=(GatewayWorkGuard&&) = delete;
    ~GatewayWorkGuard();

private:
    std::shared_ptr<GatewayWindows> m_windows;
};

// Fails with the cancelled sentence once closing (or on a poisoned lock).
platform::Result<GatewayWorkGuard> begin_gateway_work(const std::shared_ptr<GatewayWindows>& windows);
platform::Result<GatewayWorkGuard> begin_gateway_work(const korvi::AppHandle& app);
// Kills (SIGKILL) and reaps the tunnel on the blocking pool, counted as work.
void reap_tunnel_process(const korvi::AppHandle& app, std::optional<ssh_tunnel::SshTunnelProcess> tunnel);
void reap_tunnel_process(const std::shared_ptr<GatewayWindows>& windows, const korvi::AppHandle* app,
                         std::optional<ssh_tunnel::SshTunnelProcess> tunnel);
// Makes the tunnel the window's own (reaping the one it replaces; none only
// reaps). Without an entry the tunnel is reaped and the answer is the
// cancelled sentence.
platform::Result<void> attach_tunnel_process(const korvi::AppHandle& app, std::string_view label,
                                             std::optional<ssh_tunnel::SshTunnelProcess> tunnel);
// The exit thread's barrier: returns once no work is pending, at once on a
// poisoned lock, or once `limit` has passed (none: no limit). Work still
// pending then is given up on, but not the tunnels the windows hold: those
// still waiting to be reaped, and any a window still has, are killed and
// waited for here. True when nothing was given up on.
bool shutdown_gateway_windows(GatewayWindows& windows,
                              std::optional<std::chrono::milliseconds> limit = std::nullopt);

// --- operations on the locked state --------------------------------------------------

// The label's entry, made with its defaults when missing.
WindowEntry& window_entry(GatewayWindowsState& state, std::string_view label);
const PendingDocument& begin_window_document(GatewayWindowsState& state, std::string_view label,
                                             std::string_view gateway_id, std::optional<SourcePage> source);
void abandon_window_document(GatewayWindowsState& state, const WindowDocument& document);
bool window_document_matches(const GatewayWindowsState& state, const WindowDocument& document);
std::optional<LoadTicket> load_ticket_for(const GatewayWindowsState& state, std::string_view label,
                                          std::string_view document_token);
bool load_ticket_matches(const GatewayWindowsState& state, const LoadTicket& ticket);
std::optional<LoadTicket> fail_window_document(GatewayWindowsState& state, std::string_view label,
                                               std::string_view document_token);
void retire_awaited_main_document(GatewayWindowsState& state);
void retire_main_document(GatewayWindowsState& state);
void forget_awaited_main_document(GatewayWindowsState& state);
bool shows_current_primary(const WindowEntry& entry, std::uint64_t generation);

// What a load signal of a document web view means for the registry: kinds 0
// started, 1 finished, 2 failed. The ticket of a finished or failed load
// that still matches (a failure marks the document Failed first); nothing
// for a start or for a load that no longer counts.
enum class LoadEventKind { Started = 0, Finished = 1, Failed = 2 };
std::optional<LoadTicket> record_load_event(GatewayWindowsState& state, std::string_view label,
                                            std::string_view document_token, LoadEventKind kind);

// The load signals of one document web view as the registry hears them: a
// load's start clears an earlier failure; a failure is heard unless WebKit
// only cancelled the load (a newer load took over, a policy changed), and a
// load that failed is never heard to finish.
struct LoadSignals {
    bool failed = false;
    bool finished = false;
};
std::optional<LoadEventKind> load_event_for(LoadSignals& signals, korvi::PageLoadEvent event);
std::optional<LoadEventKind> load_event_for(LoadSignals& signals, const korvi::LoadFailure& failure);

// What the load handlers of one document web view hold; `after_ready` runs
// once per ready delivery, with the document web view.
using AfterReady = std::function<void(korvi::WebView&)>;
struct WindowLoadContext {
    korvi::AppHandle app;
    std::string label;
    std::string document_token;
    std::shared_ptr<LoadSignals> signals = std::make_shared<LoadSignals>();
    std::shared_ptr<const AfterReady> after_ready = std::make_shared<const AfterReady>();
};

// What the main window's page handling is told of the page that
// `load_gateway_page` built the web view for.
struct MainPageLoad {
    std::string url;  // the address the caller asked for
    int kind = 0;     // 1: the remote dashboard
    // The Gateway document the page is, when it is one.
    std::optional<std::string> document_token;
    // The token of the document the native browser bridge served when the
    // load was set up.
    std::optional<std::string> bridge_token;
};

// What the layers above lend the Gateway windows, managed by the setup
// routine; a missing member leaves its step out. The report of a Primary
// Gateway that failed in a window (the main window's error page, or a
// desktop notification): without it a failed Primary document is only
// abandoned. The main window's page handling, which every page that
// `load_gateway_page` builds reports its loads to (a Gateway document's
// about:blank excepted), and which hears once per ready delivery that the
// main window's Gateway document is ready. And the native browser bridge of
// the main window: its document's token, its reset, its script for a
// dashboard, and the overlay of browser tabs a page must leave before it
// closes. The native control script of a saved Gateway's document, for
// its dashboard, Gateway address and connection: without it the document
// gets the native sign-in's page script alone. And the local dashboard in
// the main window, which reports its own failures, for a dashboard asked
// for while there is no Primary target.
struct GatewayWindowServices {
    std::function<platform::Result<void>(const korvi::AppHandle& app, std::string_view label,
                                         std::string_view message, bool bring_forward)>
        open_primary_gateway;
    std::function<void(korvi::WebView& webview, const std::string& url, korvi::PageLoadEvent event,
                       const MainPageLoad& page)>
        main_page_load;
    std::function<void(korvi::WebView& webview, const MainPageLoad& page)> main_document_ready;
    std::function<std::optional<std::string>(const korvi::AppHandle& app)> bridged_document_token;
    std::function<void(const korvi::AppHandle& app)> reset_native_browser_bridge;
    std::function<platform::Result<std::optional<std::string>>(const korvi::AppHandle& app,
                                                                const platform::url::Url& url, bool force)>
        enable_native_browser;
    std::function<platform::Result<void>(const korvi::WebView& webview)> remove_browser_overlay;
    std::function<platform::Result<std::string>(const platform::url::Url& dashboard_url,
                                                const platform::url::Url& gateway_url,
                                                const remote_gateway::RemoteGatewayRequest& request)>
        gateway_control_script;
    std::function<void(const korvi::AppHandle& app)> open_dashboard;
};
// Main thread. A start of a new top-level document of an attached document
// records the move (`url` is where it went), then awaits its end; a
// finished load hands its ticket to the ready delivery, a failed one to the
// failure report.
void on_gateway_window_event(const WindowLoadContext& context, LoadEventKind kind, std::string_view url);

// --- operations of the application ---------------------------------------------------

void retire_window_document(GatewayWindows& windows, const korvi::AppHandle& app, std::string_view label);
// Called when the window is destroyed.
void forget_gateway_window(GatewayWindows& windows, const korvi::Window& window, std::string_view label);
void forget_gateway_window(GatewayWindows& windows, const korvi::AppHandle& app, std::string_view label);
void close_gateway_window(GatewayWindows& windows, const korvi::AppHandle& app, std::string_view label);
// At quit: closing set, every entry taken out and its tunnel reaped.
void drain_gateway_windows(GatewayWindows& windows, const korvi::AppHandle& app);

// Whether `url` is a page window `label` may show as its document.
bool is_window_document_url(GatewayWindows& windows, std::string_view label, std::string_view url);
// The granted token check of a page's request: (label, document token,
// token), or the cancelled sentence.
struct AuthorizedPage {
    std::string label;
    std::string document_token;
    std::string token;
};
platform::Result<AuthorizedPage> authorize_page_token(GatewayWindows& windows, const korvi::WebView& webview,
                                                      std::string_view token);
// Offers `url` to the registry's document of the window; false when it
// holds none.
platform::Result<bool> navigate_gateway_document(GatewayWindows& windows, const korvi::Window& window,
                                                 const platform::url::Url& url);
std::optional<std::string> window_deferred_notice(GatewayWindows& windows, std::string_view label);
// Whether any saved Gateway exists, or the store's error. Blocking.
platform::Result<bool> has_saved_gateways(GatewayWindows& windows);
void request_gateway_windows_sync(const korvi::AppHandle& app);
void schedule_gateway_windows_sync(const korvi::AppHandle& app);
void schedule_native_gateways_publish(const korvi::AppHandle& app);
void refresh_window_document(const korvi::AppHandle& app, std::string_view label);
platform::Result<void> enable_edge_resize(const korvi::Window& window);

// --- the main window's page loads ------------------------------------------------------

void on_window_navigation(const korvi::Window& window, std::string_view url, bool started);
bool handle_gateway_menu_event(const korvi::AppHandle& app, std::string_view item_id);

// Main thread. Records a discovered Gateway (replacing an earlier record of
// the identifier); fails when the registry's lock is unusable.
platform::Result<void> register_discovered_gateway(GatewayWindows& windows, std::string id, std::string name,
                                                   std::string url);
// Shows the Gateway `id` in the window that shows it, or in a new window of
// its own; a task of the run time that ends once the window has its
// document or the open failed.
boost::asio::awaitable<platform::Result<void>> open_gateway_window(korvi::AppHandle app, std::string id);

// Shows `text` as a Gateway notice in the window: in its document when the
// page holds a token, else deferred to its next token, and on the app's own
// pages at once. Any thread.
void publish_window_script(const korvi::AppHandle& app, std::string_view label, std::string_view text);

// The page commands of Gateway documents and of the Gateways manager, as
// tasks of the run time.
boost::asio::awaitable<platform::Result<nlohmann::json>> handle_gateway_page_message(korvi::AppHandle app,
                                                                                     korvi::WebView caller,
                                                                                     nlohmann::json message,
                                                                                     std::string token);
// Main thread, with the navigation lock held: the Primary Gateway's page at
// `url` goes into window "main". With the native browser bridge (`bridge`;
// `force` makes the bridge take it as a new document) it becomes the Primary
// Gateway's document, once the Primary target is published (and only while
// "main" is free for it), and the first one after the CLI was installed
// opens on the dashboard's onboarding or model-setup page; without, an
// ordinary page, and only while "main" shows the Primary Gateway. `show`
// shows the main window after. A failed load brings the app page back and
// answers the load's sentence.
platform::Result<void> prepare_gateway_window(DesktopState& state, const korvi::AppHandle& app,
                                              desktop_state::NavigationState& navigation,
                                              const platform::url::Url& url, bool show, bool bridge, bool force);
// Main thread: the main window's Gateway notice on the connection settings
// page.
platform::Result<void> show_gateway_notice(const korvi::AppHandle& app);

// What the registry answers when the connection's dashboard becomes the
// Primary target: the script to inject with its document (the connection's
// native control script when it can be built), and whether "main" is free
// to load it now. Other windows of the Primary Gateway follow by
// themselves.
struct MainDocument {
    std::string script;
    bool load_now = true;
};
platform::Result<MainDocument> set_main_gateway_document(GatewayWindows& windows, const korvi::AppHandle& app,
                                                         const platform::url::Url& dashboard_url, std::string script,
                                                         bool from_connection);

boost::asio::awaitable<platform::Result<nlohmann::json>> gateway_profile_request(korvi::AppHandle app,
                                                                                 korvi::WebView caller,
                                                                                 nlohmann::json message);

// Window "main" has no entry, or an entry of the Primary Gateway that
// neither shows the recovery page nor waits for a pending document.
bool main_window_is_idle_primary(GatewayWindows& windows);
// Whether the document a window staged is still in place, still asked for
// by its page and still shown as planned, and its saved Gateway unchanged.
// Any thread; the main thread reads the store's last known registry only.
bool is_current_saved_gateway(const korvi::AppHandle& app, const gateway_operation::GatewayWindowRecord& window);
// The record of a staged document and the saved Gateway as it was read.
gateway_operation::GatewayWindowRecord staged_window_record(const WindowDocument& document,
                                                            const saved_gateways::SavedGateway& saved);
// Whether the ticket's window still shows the address it was planned on,
// and the page that asked for it still holds its document and token. Reads
// web views, never with the registry lock held.
bool plan_still_shown(const korvi::AppHandle& app, GatewayWindows& windows, const WindowDocument& document);
// Main thread. Shows the Primary Gateway's dashboard in the window that
// shows it (refreshed when stale) or in a new one, moved to `url` when given
// (which must lie within the Primary Gateway's base), and brings it forward.
// A failure after the window was chosen is also a notice in "main".
platform::Result<void> open_primary_gateway_window(const korvi::AppHandle& app,
                                                   const std::optional<platform::url::Url>& url);
// Opens, or shows and focuses, the Gateways manager window.
platform::Result<void> gateway_settings_window(const korvi::AppHandle& app);
// Main thread. True when "main" needs nothing more from the caller: it
// shows another Gateway, a recovery page or a pending document, or its ready
// document of the current remote Primary target was reloaded in place, or
// the plain dashboard page it was last given was, while it still shows that
// origin; false when the caller reloads it its own way.
platform::Result<bool> reload_main_primary_document(GatewayWindows& windows, const korvi::AppHandle& app);

}  // namespace zentrova_desktop::gateway_windows
