#include "app/setup_app.hpp"

#include <glib.h>
#include <malloc.h>

#include <atomic>

#include "app/app_events.hpp"
#include "app/blocking_tasks.hpp"
#include "app/deep_links.hpp"
#include "app/operation_host.hpp"
#include "app/service_operations.hpp"
#include "app/ssh_watchdog.hpp"
#include "app/tray_actions.hpp"
#include "connection/gateway_ws.hpp"
#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "core/quitting.hpp"
#include "desktop_node/desktop_bridge.hpp"
#include "desktop_node/desktop_node.hpp"
#include "desktop_node/native_device_settings.hpp"
#include "discovery/discovery_avahi.hpp"
#include "discovery/discovery_state.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gateway_windows/primary_target.hpp"
#include "gateway_windows/primary_window.hpp"
#include "keep_awake/keep_awake.hpp"
#include "keep_awake/sleep_bridge.hpp"
#include "korvi/services/dbus_thread.hpp"
#include "korvi/services/deep_links.hpp"
#include "main_window/main_page_commands.hpp"
#include "main_window/main_window.hpp"
#include "main_window/main_window_routes.hpp"
#include "main_window/navigation_policy.hpp"
#include "main_window/primary_gateway.hpp"
#include "main_window/remote_opening.hpp"
#include "native_browser/chrome_setup.hpp"
#include "native_browser/native_browser.hpp"
#include "native_browser/native_browser_surface.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "profiles/gateway_config.hpp"
#include "profiles/saved_gateways.hpp"
#include "quickchat/quickchat.hpp"
#include "quickchat/quickchat_dashboard.hpp"
#include "tray/tray_menu.hpp"
#include "updater/updater.hpp"
#include "window_chrome/window_chrome.hpp"

namespace zentrova_desktop::setup_app {

namespace {

// The application's one D-Bus thread, as the shell's services name it.
constexpr std::string_view k_dbus_thread_name = "zentrova-dbus";

// Start-up builds the context, the windows, the services and the tray, and
// frees much of what it used on the way; the allocator keeps those pages
// unless asked. Once the main window's first page has loaded, start-up's
// work is done: the pages it freed go back to the system, once per process,
// when the main loop is next idle.
void give_back_start_up_heap() {
    static std::atomic<bool> given{false};
    if (given.exchange(true)) return;
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer) -> gboolean {
            (void)malloc_trim(0);
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
}

void on_main_window_page_load(const korvi::AppHandle& app, korvi::WebView& webview, const std::string& url,
                              korvi::PageLoadEvent event, const std::optional<std::string>& bridge_token) {
    primary_gateway::on_main_window_page_event(app, webview, url, event, bridge_token);
    if (event == korvi::PageLoadEvent::Finished) give_back_start_up_heap();
}

// A named coroutine with a named job: g++ 12 destroys the parameters of a
// coroutine lambda, and temporaries inside a co_await expression, twice.
boost::asio::awaitable<void> prune_browser_storage(platform::async::Runtime* runtime,
                                                   std::shared_ptr<saved_gateways::SavedGatewayStore> store,
                                                   std::filesystem::path base) {
    auto prune_job = [store, base] { return store->delete_gateway_browser_storage(base); };
    auto pruned = co_await runtime->spawn_blocking(prune_job);
    if (!pruned) platform::log::line(pruned.error().message);
}

void start_browser_storage_pruning(const korvi::AppHandle& app,
                                   const std::shared_ptr<saved_gateways::SavedGatewayStore>& store) {
    auto data_dir = app.paths().app_data_dir();
    if (!data_dir) return;
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) return;
    const std::filesystem::path base = *data_dir / "gateway-profiles";
    (*runtime)->spawn(prune_browser_storage(*runtime, store, base));
}

}  // namespace

// The hooks take the application from the web view or the call, never
// hold it: the managed state they live in must not keep the application
// alive.
std::shared_ptr<gateway_windows::GatewayWindowServices> gateway_window_services() {
    auto services = std::make_shared<gateway_windows::GatewayWindowServices>();
    services->open_primary_gateway = &primary_gateway::open_primary_gateway;
    // Each page reaches the bridge with the token it was set up under, so a
    // page of an earlier document is never taken for the current one.
    services->main_page_load = [](korvi::WebView& webview, const std::string& url, korvi::PageLoadEvent event,
                                  const gateway_windows::MainPageLoad& page) {
        on_main_window_page_load(webview.app(), webview, url, event, page.bridge_token);
    };
    services->main_document_ready = [](korvi::WebView& webview, const gateway_windows::MainPageLoad& page) {
        primary_gateway::on_main_document_ready(webview.app(), webview, page.url, page.bridge_token);
    };
    services->bridged_document_token = [](const korvi::AppHandle& app) -> std::optional<std::string> {
        auto bridge = app.try_state<native_browser_bridge::NativeBrowserBridgeState>();
        if (!bridge) return std::nullopt;
        return native_browser_bridge::is_tracked_bridge_webview(*bridge);
    };
    services->reset_native_browser_bridge = [](const korvi::AppHandle& app) {
        if (auto bridge = app.try_state<native_browser_bridge::NativeBrowserBridgeState>()) {
            native_browser_bridge::reset_native_browser_bridge(*bridge, app);
        }
    };
    services->enable_native_browser = [](const korvi::AppHandle& app, const platform::url::Url& url, bool force)
        -> platform::Result<std::optional<std::string>> {
        auto bridge = app.try_state<native_browser_bridge::NativeBrowserBridgeState>();
        if (!bridge) return platform::fail("Native browser bridge is unavailable.");
        return native_browser_bridge::enable_native_browser(*bridge, app, url, force);
    };
    services->remove_browser_overlay = [](const korvi::WebView& webview) -> platform::Result<void> {
        native_browser_surface::post_remove_dashboard_browser_overlay(webview);
        return {};
    };
    services->gateway_control_script = [](const platform::url::Url& dashboard, const platform::url::Url& gateway,
                                          const remote_gateway::RemoteGatewayRequest& request) {
        return remote_opening::gateway_control_init_script(dashboard, gateway, request, true);
    };
    services->open_dashboard = &main_window::open_dashboard;
    return services;
}

void store_tray_handle(DesktopState& state, std::shared_ptr<tray_menu::TrayHandle> handle) {
    auto slot = state.tray_handle.lock();
    *slot = std::move(handle);
}

platform::Result<void> setup_app(korvi::AppHandle app, std::shared_ptr<quickchat::QuickChatState> quickchat,
                                 bool x11_session) {
    // 1-3: the configuration path, the one saved-Gateway store, and the
    // clean-up of the browser storage of Gateways that are gone.
    auto config_path = gateway_config::resolve_config_path();
    if (!config_path) return std::unexpected(config_path.error());
    const std::filesystem::path store_path(platform::text::decode_utf8_lossy(config_path->string()));
    auto store = std::make_shared<saved_gateways::SavedGatewayStore>(store_path);
    start_browser_storage_pruning(app, store);

    // 4-6: the Gateway windows and the native browser.
    app.manage(gateway_windows::new_gateway_windows(store));
    app.manage(gateway_window_services());
    // The connection tells the Gateway windows of each state it publishes.
    app.manage(gateway_windows::connection_windows_hook(app));
    app.manage(std::make_shared<native_browser::NativeBrowserState>());
    app.manage(std::make_shared<native_browser_bridge::NativeBrowserBridgeState>());
    app.manage(std::make_shared<native_browser_bridge::NativeBrowserBridgeHooks>(
        native_browser_bridge::NativeBrowserBridgeHooks{&native_device_settings::push_native_device_settings}));

    // 7-8: the main window's record, then the desktop state.
    std::optional<korvi::WindowRecord> main_record;
    for (const auto& record : app.context().windows) {
        if (record.label == windows::k_main_label) main_record = record;
    }
    if (!main_record) platform::fatal("korvi.conf.json must define the main window");
    auto page_url = platform::url::Url::parse(k_app_page_url);
    if (!page_url) platform::fatal("the app page URL must parse");
    auto state = std::make_shared<DesktopState>(*page_url);
    app.manage(state);
    // The parts below the app reach the quit sequence through this.
    app.manage(std::make_shared<quitting::QuitSequence>(quitting::QuitSequence{&app_events::begin_quit}));

    // 9-10: the main window on the app page, with its handlers.
    korvi::WebViewSettings settings;
    settings.url = std::string(k_app_page_url);
    if (auto script = window_chrome::native_desktop_init_script(std::nullopt, true); !script.empty()) {
        settings.init_scripts.push_back(std::move(script));
    }
    settings.on_page_load = [app](korvi::WebView& webview, const std::string& url, korvi::PageLoadEvent event) {
        on_main_window_page_load(app, webview, url, event, std::nullopt);
    };
    settings.on_new_window = [app](korvi::WebView& webview, const korvi::NavigationRequest& request) {
        return navigation_policy::open_external_sign_in(app, webview, request);
    };
    auto window = app.create_window(*main_record, std::move(settings));
    if (!window) return std::unexpected(window.error());
    if (auto gesture = window_chrome::attach_edge_resize_gesture(*window); !gesture) {
        return std::unexpected(gesture.error());
    }

    // 11-14: the Gateway connection, the desktop node, the sleep bridge and
    // the operation worker.
    app.manage(gateway_ws::new_gateway_client());
    auto node = desktop_node::start_desktop_node(app, store);
    if (!node) return platform::fail("Could not start desktop sharing: " + node.error().message);
    app.manage(*node);
    app.manage(sleep_bridge::start_sleep_bridge(app));
    app.manage(gateway_operation_queue::start_gateway_operation_worker(
        std::make_shared<operation_host::DesktopOperationHost>(app)));

    // 15: deep links, those of this start and those opened later.
    if (auto links = app.try_state<korvi::DeepLinks>()) {
        links->listen([app](const std::vector<std::string>& urls) { deep_links::open_review(app, urls); });
        auto start_urls = links->start_urls();
        if (!start_urls.empty()) deep_links::open_review(app, start_urls);
        if (auto registered = links->register_all(); !registered) {
            platform::log::line({"Deep-link registration unavailable: ", registered.error().message});
        }
    }

    // 16-18. While avahi-daemon is known not to be on the system bus, the
    // main page's poll is answered the last start's failure without a
    // blocking start every two seconds; the watch's notices arrive on the
    // D-Bus thread.
    std::function<bool()> avahi_unreachable;
    if (auto dbus = korvi::shared_dbus_thread(app, std::string(k_dbus_thread_name))) {
        auto presence = discovery_avahi::AvahiPresence::watch(
            [thread = *dbus](std::function<void()> task) { thread->run_and_wait(std::move(task)); });
        avahi_unreachable = [presence] { return presence->known_absent(); };
    }
    app.manage(std::make_shared<discovery_state::DiscoveryState>(&discovery_avahi::create_avahi_browser,
                                                                 std::move(avahi_unreachable)));
    app.manage(quickchat);
    // Quick Chat's dashboard button: the Primary Gateway's window, or the
    // tray's Open Dashboard while there is no Primary target.
    app.manage(std::make_shared<quickchat::QuickChatDashboard>(
        quickchat::QuickChatDashboard{&gateway_windows::show_primary_gateway_dashboard}));
    auto updater_state = std::make_shared<updater::UpdaterState>();
    updater_state->set_menu_refresh(&tray_menu::refresh_update_menu);
    app.manage(updater_state);

    // 19-20: the tray and keep-awake.
    auto tray = tray_actions::build_tray_menu(app, state, x11_session);
    if (!tray) return std::unexpected(tray.error());
    store_tray_handle(*state, std::move(*tray));
    // Weak: the worker must not keep the app alive once it has quit.
    auto report_keep_awake = [weak = app.weak()](keep_awake::KeepAwakeStatus status) {
        if (auto live = weak.lock()) tray_actions::update_keep_awake_menu_item(*live, std::move(status));
    };
    auto keep_awake = keep_awake::start_keep_awake(store, app, std::move(report_keep_awake));
    if (!keep_awake) return platform::fail("Could not start idle-sleep control: " + keep_awake.error().message);
    app.manage(*keep_awake);

    // 21-22: the shell has no application menu on this desktop, so there is
    // no Gateways menu to append; the tray's items still reach the handler.

    // 23-25: the desktop bridge, the SSH tunnel watchdog and the first
    // Chrome setup check.
    auto bridge_hooks = std::make_shared<desktop_bridge::DesktopBridgeHooks>();
    bridge_hooks->activate = [](const korvi::AppHandle& handle, desktop_bridge::DesktopActivation activation,
                                platform::async::OneShotSender<platform::Result<void>> reply) {
        navigation_policy::run_activate_request(
            handle, {activation.generation, std::move(activation.action), std::move(activation.session_key),
                     std::move(activation.agent_id), std::move(reply)});
    };
    bridge_hooks->show_quickchat = &quickchat::show_quickchat;
    bridge_hooks->set_tray_visible = [state](const korvi::AppHandle&, bool visible) {
        tray_menu::set_tray_visible(*state, visible);
    };
    app.manage(bridge_hooks);
    auto settings_hooks = std::make_shared<native_device_settings::DeviceSettingsHooks>();
    settings_hooks->apply_desktop_sharing = [](const korvi::AppHandle& handle, std::uint64_t generation, bool on) {
        return blocking_tasks::set_desktop_sharing_for_document(handle, generation, on);
    };
    settings_hooks->open_panel = [](const korvi::AppHandle& handle, std::string token, std::string panel,
                                    platform::async::OneShotSender<platform::Result<void>> reply) {
        main_window_routes::open_device_settings_panel(handle, token, panel, std::move(reply));
    };
    app.manage(settings_hooks);
    desktop_node::start_desktop_bridge(app);
    ssh_watchdog::start_ssh_watchdog(state, app);
    auto chrome = std::make_shared<chrome_setup::ChromeSetupSettings>();
    chrome->installer_host = &service_operations::app_installer_host;
    app.manage(chrome);
    chrome_setup::schedule_chrome_setup(*state, app, std::nullopt, false);
    return {};
}

}  // namespace zentrova_desktop::setup_app
