// The window flows in the real shell: a saved Gateway opening in a window of
// its own (hidden until its page is ready), reused when asked to focus, a new
// window that gets no document closed again, the tunnel of a refused commit
// stopped, the recovery page told of a second failure; the Primary
// Gateway's window, which keeps its page while the connection only goes up
// and down; and the main window following the saved selection or returning
// to the Primary Gateway.
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <unistd.h>

#include "core/connection_app.hpp"
#include "test_files.hpp"
#include "documents_fixture.hpp"
#include "gateway_windows/document_loading.hpp"
#include "gateway_windows/main_window_preparation.hpp"
#include "gateway_windows/primary_target.hpp"
#include "gateway_windows/primary_window.hpp"
#include "gateway_windows/window_opening.hpp"
#include "gateway_windows/windows_sync.hpp"
#include "native_auth_support.hpp"

namespace zentrova_desktop::gateway_windows {
namespace {

namespace fs = std::filesystem;

const fs::path k_fake_ssh = fs::path(ZENTROVA_TEST_DATA_DIR) / "support" / "sshd" / "fake-ssh";

// The processes of ours that run the stand-in ssh.
std::vector<pid_t> fake_ssh_children() {
    std::vector<pid_t> found;
    for (const auto& dir : fs::directory_iterator("/proc")) {
        const std::string name = dir.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const std::string text = test_support::read_file(dir.path() / "stat");
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != ::getpid()) continue;
        const std::string args = test_support::read_file(dir.path() / "cmdline");
        if (args.find("fake-ssh") != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

class WindowFlows : public Documents {
protected:
    // The task on the run time, with the main loop turning until it ends.
    platform::Result<void> run(boost::asio::awaitable<platform::Result<void>> task,
                               const std::function<void()>& each_turn = {}) {
        auto future = test_support::spawn_for_future(**app_runtime::app_runtime(*handle), std::move(task));
        EXPECT_TRUE(pump_until([&] {
            if (each_turn) each_turn();
            return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        return future.get();
    }

    std::string save(const std::string& name, remote_gateway::RemoteGatewayRequest request) {
        auto saved = store->save_saved_gateway(name, std::nullopt, request);
        EXPECT_TRUE(saved) << saved.error().message;
        return saved ? saved->id : std::string();
    }

    std::string save_direct(const std::string& name, const fake_gateway::FakeGateway& server) {
        remote_gateway::RemoteGatewayRequest request;
        request.transport = "direct";
        request.url = "ws://127.0.0.1:" + std::to_string(server.port());
        return save(name, request);
    }

    // Saves the Gateway served by `other` as `id`, selects it in the store
    // and asks for a windows sync, until "main" shows its dashboard.
    void show_selected_saved_gateway_in_main(std::string& id) {
        id = save_direct("Other Gateway", *other);
        ASSERT_TRUE(store->select_saved_gateway(id));
        request_gateway_windows_sync(*handle);
        const std::string saved_page = dashboard("/", other.get());
        ASSERT_TRUE(wait_for_page(view("main"), "location.href === " + json(saved_page).dump() +
                                                    " && window.readies && window.readies.length === 1"));
    }

    // A saved SSH Gateway served by the stand-in ssh in `mode`.
    std::string save_ssh(const std::string& name, const std::string& mode) {
        auto settings = std::make_shared<ssh_tunnel::TunnelSettings>();
        settings->ssh_program = k_fake_ssh;
        settings->ready_deadline = std::chrono::milliseconds(5000);
        handle->manage(settings);
        ::setenv("ZENTROVA_FAKE_SSH_MODE", mode.c_str(), 1);
        remote_gateway::RemoteGatewayRequest request;
        request.transport = "ssh";
        request.sshTarget = name + "@gateway.invalid";
        return save(name, request);
    }

    std::vector<std::string> gateway_labels() const {
        std::vector<std::string> labels;
        for (auto& label : handle->window_labels()) {
            if (label.starts_with("gateway-")) labels.push_back(label);
        }
        return labels;
    }

    static GatewayWindowTarget target(GatewayWindowTarget::Kind kind) {
        GatewayWindowTarget chosen;
        chosen.kind = kind;
        return chosen;
    }

    std::string title(const std::string& label) {
        auto window = handle->get_window(label);
        const char* text = window ? gtk_window_get_title(window->gtk_window()) : nullptr;
        return text ? text : "";
    }

    bool visible(const std::string& label) {
        auto window = handle->get_window(label);
        return window && window->is_visible().value_or(false);
    }

    // Window "main" on the app's own page, hidden.
    void open_main_window() {
        korvi::WindowRecord record;
        record.label = "main";
        record.width = 640;
        record.height = 420;
        record.visible = false;
        korvi::WebViewSettings settings;
        settings.url = "korvi://localhost/index.html";
        ASSERT_TRUE(handle->create_window(record, std::move(settings)));
        ASSERT_TRUE(pump_until([&] { return handle->get_webview("main").has_value(); }));
        ASSERT_TRUE(wait_for_page(view("main"), "document.readyState === 'complete'"));
    }

    std::shared_ptr<GatewayWindowServices> bridge_services() {
        auto services = std::make_shared<GatewayWindowServices>();
        services->enable_native_browser = [](const korvi::AppHandle&, const Url&, bool) {
            return platform::Result<std::optional<std::string>>(std::string("window.bridged = true;"));
        };
        handle->manage(services);
        return services;
    }
};

TEST_F(WindowFlows, SavedGatewaysOpenInWindowsOfTheirOwn) {
    const std::string id = save_direct("Team Gateway", *gateway);
    using Kind = GatewayWindowTarget::Kind;

    // A new window: hidden and of the Gateway window's size while its
    // document loads, shown once its page is ready.
    std::optional<bool> shown_at_first;
    std::optional<korvi::Size> size_at_first;
    auto opened = run(open_gateway_window(*handle, id, std::nullopt, target(Kind::NewWindow)), [&] {
        auto labels = gateway_labels();
        if (shown_at_first || labels.empty()) return;
        shown_at_first = visible(labels[0]);
        size_at_first = handle->get_window(labels[0])->inner_size().value_or(korvi::Size{});
    });
    ASSERT_TRUE(opened) << opened.error().message;
    auto labels = gateway_labels();
    ASSERT_EQ(labels.size(), 1u);
    const std::string label = labels[0];
    EXPECT_EQ(label.size(), 44u);
    EXPECT_EQ(shown_at_first, false);
    EXPECT_EQ(size_at_first, (korvi::Size{1100, 780}));
    EXPECT_EQ(title(label), "Team Gateway — Zentrova");
    ASSERT_TRUE(wait_for_page(view(label), "window.readies && window.readies.length === 1"));
    ASSERT_TRUE(pump_until([&] { return visible(label); }));
    EXPECT_EQ(eval(view(label), "window.__ZENTROVA_NATIVE_GATEWAYS__.currentId"), id);
    EXPECT_EQ(windows->registry.lock()->windows.at(label).gateway_id, id);
    // The ready page made it the store's selection.
    ASSERT_TRUE(pump_until([&] { return store->cached_registry() && store->cached_registry()->selected == id; }));

    // Asked to focus, the window that shows it comes forward as it is.
    eval(view(label), "window.marker = 'kept', 0");
    ASSERT_TRUE(run(open_gateway_window(*handle, id, std::nullopt, target(Kind::FocusOrNew))));
    EXPECT_EQ(gateway_labels(), labels);
    EXPECT_EQ(eval(view(label), "window.marker"), "kept");

    // A Gateway nobody knows opens nothing.
    auto unknown = run(open_gateway_window(*handle, "manual-none", std::nullopt, target(Kind::NewWindow)));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "That Gateway is no longer available.");
    EXPECT_EQ(gateway_labels(), labels);

    // A load that fails before anything was committed closes the new window.
    const std::string refused = save_ssh("refused", "silent-exit");
    auto failed = run(open_gateway_window(*handle, refused, std::nullopt, target(Kind::NewWindow)));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("SSH"), std::string::npos) << failed.error().message;
    ASSERT_TRUE(pump_until([&] { return gateway_labels() == labels; }));
    EXPECT_EQ(windows->registry.lock()->windows.size(), 1u);
}

TEST_F(WindowFlows, ARefusedCommitStopsItsTunnelAndTheRecoveryPageHearsOfAnotherFailure) {
    const fs::path mark = fs::temp_directory_path() / ("fake-ssh-mark-" + std::to_string(::getpid()));
    fs::remove(mark);
    ::setenv("ZENTROVA_FAKE_SSH_MARK", mark.c_str(), 1);
    const std::string ssh = save_ssh("chatty", "chatty");

    // A document whose window the shell does not have: it resolves, its
    // tunnel starts, and the commit refuses it.
    WindowDocument ticket;
    {
        auto locked = windows->registry.lock();
        ticket = begin_window_document(*locked, "gateway-gone", ssh, std::nullopt).document;
    }
    auto future = test_support::spawn_for_future(**app_runtime::app_runtime(*handle), load_window_document(*handle, ticket));
    // The main loop stands still meanwhile, so the commit cannot have run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((fake_ssh_children().empty() || !fs::exists(mark)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(fake_ssh_children().size(), 1u);
    ASSERT_TRUE(pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    auto loaded = future.get();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, k_window_changed);
    ASSERT_TRUE(pump_until([] { return fake_ssh_children().empty(); }));
    EXPECT_FALSE(windows->registry.lock()->windows.at("gateway-gone").pending);

    // A saved Gateway that cannot be reached ends on the recovery page, in
    // the window made for it.
    remote_gateway::RemoteGatewayRequest closed;
    closed.transport = "direct";
    {
        fake_gateway::FakeGateway gone(fake_gateway::Options{false, 0, {}, {}});
        closed.url = "ws://127.0.0.1:" + std::to_string(gone.port());
    }
    const std::string id = save("Unreachable", closed);
    ASSERT_TRUE(run(open_gateway_window(*handle, id, std::nullopt, target(GatewayWindowTarget::Kind::NewWindow))));
    auto labels = gateway_labels();
    ASSERT_EQ(labels.size(), 1u);
    const std::string label = labels[0];
    ASSERT_TRUE(wait_for_page(view(label), "location.href === 'korvi://localhost/gateways.html' && "
                                           "document.readyState === 'complete' && window.__ZENTROVA_GATEWAY_RECOVERY__"));
    EXPECT_EQ(eval(view(label), "window.__ZENTROVA_GATEWAY_RECOVERY__"),
              json({{"id", id}, {"error", std::string(k_load_failed)}}));

    // Trying it again from there fails otherwise: the page is told, not
    // rebuilt.
    auto recovery = view(label);
    WebKitWebView* shown = recovery.webkit_view();
    eval(recovery, "addEventListener('zentrova:gateway-recovery', e => window.heard = e.detail), 0");
    ASSERT_TRUE(store->remove_saved_gateway(id));
    GatewayWindowTarget again;
    again.kind = GatewayWindowTarget::Kind::InWindow;
    again.label = label;
    auto retried = run(open_gateway_window(*handle, id, std::nullopt, again));
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().message, "That saved Gateway no longer exists.");
    ASSERT_TRUE(wait_for_page(recovery, "window.heard !== undefined"));
    const json detail{{"id", id}, {"error", "That saved Gateway no longer exists."}};
    EXPECT_EQ(eval(recovery, "window.heard"), detail);
    EXPECT_EQ(eval(recovery, "window.__ZENTROVA_GATEWAY_RECOVERY__"), detail);
    EXPECT_EQ(view(label).webkit_view(), shown);
    EXPECT_EQ(gateway_labels(), labels);
}

TEST_F(WindowFlows, ThePrimaryWindowKeepsItsPageWhileTheConnectionGoesUpAndDown) {
    native_auth_testing::LiveClient live("ws://127.0.0.1:" + std::to_string(gateway->port()));
    live.client->started = true;  // no connect loop: the test moves the connection
    handle->manage(live.client);
    handle->manage(connection_windows_hook(*handle));
    auto services = bridge_services();
    int dashboards = 0;
    services->open_dashboard = [&](const korvi::AppHandle&) { ++dashboards; };
    const std::string dashboard_url = dashboard("/");

    // Without a Primary target Quick Chat's dashboard is the local one.
    ASSERT_TRUE(show_primary_gateway_dashboard(*handle));
    EXPECT_EQ(dashboards, 1);
    EXPECT_TRUE(gateway_labels().empty());

    auto published = publish_primary_target(*windows, *handle, *Url::parse(dashboard_url), std::nullopt, true);
    ASSERT_TRUE(published);
    ASSERT_TRUE(open_primary_gateway_window(*handle, std::nullopt));
    auto labels = gateway_labels();
    ASSERT_EQ(labels.size(), 1u);
    const std::string label = labels[0];
    EXPECT_EQ(title(label), "Primary Gateway — Zentrova");
    EXPECT_TRUE(visible(label));
    ASSERT_TRUE(wait_for_page(view(label), "window.readies && window.readies.length === 1"));
    EXPECT_EQ(eval(view(label), "window.__ZENTROVA_NATIVE_CONTROL_AUTH__.token"), "shared-token");
    eval(view(label), "(() => { const i = document.createElement('input'); document.body.append(i); "
                      "i.value = 'typed'; })(), 0");
    const auto generation = windows->registry.lock()->primary_generation;

    // Down and up again: the page is told, not reloaded.
    auto publish = [&](gateway_ws::GatewayConnectionState state, std::optional<std::string> notice = std::nullopt) {
        gateway_ws::publish_gateway_state(live.client, connection_app::connection_app(*handle), state, notice,
                                          live.client->generation.load());
    };
    publish(gateway_ws::GatewayConnectionState::Down);
    ASSERT_TRUE(wait_for_page(view(label), "window.__ZENTROVA_NATIVE_CONTROL_AUTH__.token === undefined"));
    live.client->config.lock()->native_control_grant = device_proof::NativeControlGrant{
        {device_proof::ConnectAuth::Kind::Token, platform::SecretString("shared-token")}, {"operator.read"}};
    publish(gateway_ws::GatewayConnectionState::Up);
    ASSERT_TRUE(wait_for_page(view(label), "window.__ZENTROVA_NATIVE_CONTROL_AUTH__.token === 'shared-token'"));
    EXPECT_EQ(eval(view(label), "document.querySelector('input').value"), "typed");
    EXPECT_EQ(eval(view(label), "window.readies.length"), 1);
    {
        auto locked = windows->registry.lock();
        EXPECT_EQ(locked->primary_generation, generation);
        EXPECT_FALSE(locked->windows.at(label).pending);
    }

    // Asked for a page of the Primary Gateway, the same window goes there.
    const std::string session = dashboard("/chat?session=main");
    ASSERT_TRUE(open_primary_gateway_window(*handle, *Url::parse(session)));
    EXPECT_EQ(gateway_labels(), labels);
    ASSERT_TRUE(wait_for_page(view(label), "location.href === " + json(session).dump() +
                                               " && window.readies && window.readies.length === 1"));
    auto elsewhere = open_primary_gateway_window(*handle, *Url::parse(dashboard("/", other.get())));
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().message, "This session no longer belongs to the Primary Gateway.");
    ASSERT_TRUE(show_primary_gateway_dashboard(*handle));
    EXPECT_EQ(dashboards, 1);
    EXPECT_EQ(gateway_labels(), labels);

    // Another credential is another Gateway for the page: it loads anew,
    // where it stood.
    eval(view(label), "window.left = true, 0");
    live.client->config.lock()->target->token = platform::SecretString("another-secret");
    publish(gateway_ws::GatewayConnectionState::Down, std::string("Reconnecting."));
    ASSERT_TRUE(pump_until([&] { return windows->registry.lock()->primary_generation == generation + 1; }));
    ASSERT_TRUE(wait_for_page(view(label), "!window.left && window.readies && window.readies.length === 1 && "
                                           "location.pathname === '/chat'"));
}

TEST_F(WindowFlows, TheMainWindowFollowsTheSavedSelectionOrReturnsToThePrimaryGateway) {
    bridge_services();
    ASSERT_NO_FATAL_FAILURE(open_main_window());
    const auto primary = *Url::parse(dashboard("/app/"));
    ASSERT_TRUE(publish_primary_target(*windows, *handle, primary, std::nullopt, false));

    // No saved Gateway selected: "main" comes back to the Primary Gateway.
    request_gateway_windows_sync(*handle);
    ASSERT_TRUE(wait_for_page(view("main"), "location.href === " + json(primary.href()).dump() +
                                                " && window.readies && window.readies.length === 1"));
    EXPECT_EQ(eval(view("main"), "window.bridged"), true);
    {
        auto locked = windows->registry.lock();
        EXPECT_EQ(locked->windows.at("main").gateway_id, "primary");
        EXPECT_EQ(locked->main_status.kind, MainDocumentStatus::Kind::Settled);
    }

    // A selection queued later takes "main" over.
    std::string id;
    ASSERT_NO_FATAL_FAILURE(show_selected_saved_gateway_in_main(id));
    EXPECT_EQ(eval(view("main"), "window.__ZENTROVA_NATIVE_GATEWAYS__.currentId"), id);
    ASSERT_TRUE(pump_until(
        [&] { return windows->registry.lock()->main_status.kind == MainDocumentStatus::Kind::Settled; }));
    EXPECT_EQ(windows->registry.lock()->windows.at("main").gateway_id, id);

    // While "main" shows the saved Gateway, the Primary Gateway's dashboard
    // does not take it over, bridged or not; bridged, it is still the new
    // Primary target.
    desktop_state::NavigationState navigation;
    navigation.first_run = true;
    WebKitWebView* page = view("main").webkit_view();
    const auto moved = *Url::parse(dashboard("/moved/"));
    ASSERT_TRUE(prepare_gateway_window(*state, *handle, navigation, moved, false, false, false));
    EXPECT_NE(windows->registry.lock()->primary->url.href(), moved.href());
    ASSERT_TRUE(prepare_gateway_window(*state, *handle, navigation, moved, false, true, false));
    EXPECT_EQ(windows->registry.lock()->primary->url.href(), moved.href());
    EXPECT_EQ(view("main").webkit_view(), page);
    EXPECT_EQ(windows->registry.lock()->windows.at("main").gateway_id, id);
    EXPECT_TRUE(navigation.first_run);
}

// The first bridged dashboard after the CLI was installed opens on its
// hand-over page, once; a dashboard the bridge already serves in "main" is
// only sent on, unless forced; a plain dashboard waits while "main" has a
// document pending.
TEST_F(WindowFlows, PreparingTheMainWindowHandsOverOnceAndKeepsTheServedDocument) {
    auto services = bridge_services();
    std::vector<bool> forced;
    services->enable_native_browser = [&](const korvi::AppHandle&, const Url&, bool force) {
        forced.push_back(force);
        // As the bridge does while it serves the dashboard.
        if (!force) return platform::Result<std::optional<std::string>>(std::nullopt);
        return platform::Result<std::optional<std::string>>(std::string("window.bridged = true;"));
    };
    ASSERT_NO_FATAL_FAILURE(open_main_window());
    const auto primary = *Url::parse(dashboard("/app/"));
    desktop_state::NavigationState navigation;
    navigation.first_run = true;
    navigation.onboarding = true;
    navigation.view_generation_marker = 4;

    ASSERT_TRUE(prepare_gateway_window(*state, *handle, navigation, primary, true, true, false));
    const std::string onboarding_page = dashboard("/app/custodian?onboarding=1");
    ASSERT_TRUE(wait_for_page(view("main"), "location.href === " + json(onboarding_page).dump() +
                                                " && window.bridged && window.readies && window.readies.length === 1"));
    EXPECT_EQ(forced, std::vector<bool>{true});
    EXPECT_FALSE(navigation.first_run);
    EXPECT_FALSE(navigation.onboarding);
    EXPECT_FALSE(navigation.view_generation_marker);
    EXPECT_EQ(windows->registry.lock()->windows.at("main").active->base_url.href(), primary.href());
    EXPECT_TRUE(visible("main"));

    // Again: the same page goes to the dashboard itself.
    WebKitWebView* page = view("main").webkit_view();
    ASSERT_TRUE(prepare_gateway_window(*state, *handle, navigation, primary, false, true, false));
    ASSERT_TRUE(wait_for_page(view("main"), "location.href === " + json(primary.href()).dump() +
                                                " && document.readyState === 'complete'"));
    EXPECT_EQ(view("main").webkit_view(), page);
    // Forced: a page of its own.
    ASSERT_TRUE(prepare_gateway_window(*state, *handle, navigation, primary, false, true, true));
    ASSERT_TRUE(wait_for_page(view("main"), "window.bridged && window.readies && window.readies.length === 1"));
    EXPECT_NE(view("main").webkit_view(), page);
    EXPECT_EQ(forced, (std::vector<bool>{true, false, true}));

    // With a document pending for "main", a plain dashboard changes nothing.
    page = view("main").webkit_view();
    {
        auto locked = windows->registry.lock();
        begin_window_document(*locked, "main", "primary", std::nullopt);
    }
    ASSERT_TRUE(prepare_gateway_window(*state, *handle, navigation, *Url::parse(dashboard("/plain/")), false, false,
                                       false));
    EXPECT_EQ(view("main").webkit_view(), page);
    EXPECT_TRUE(windows->registry.lock()->windows.at("main").pending);
}

// A bridged load that fails brings the app page back, answers the load's
// sentence and leaves the hand-over due for the next time.
TEST_F(WindowFlows, AFailedBridgedLoadShowsTheAppPageAndKeepsTheHandOverDue) {
    auto services = bridge_services();
    services->remove_browser_overlay = [](const korvi::WebView&) -> platform::Result<void> {
        return platform::fail("the overlay is stuck");
    };
    ASSERT_NO_FATAL_FAILURE(open_main_window());
    desktop_state::NavigationState navigation;
    navigation.first_run = true;
    navigation.onboarding = false;
    navigation.view_generation_marker = 4;
    auto prepared =
        prepare_gateway_window(*state, *handle, navigation, *Url::parse(dashboard("/app/")), true, true, false);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message, "Could not detach the native browser surface: the overlay is stuck");
    EXPECT_TRUE(navigation.first_run);
    EXPECT_FALSE(navigation.onboarding);
    EXPECT_EQ(navigation.view_generation_marker, 4u);
    EXPECT_EQ(*view("main").url(), state->app_page_url.href());
    EXPECT_FALSE(visible("main"));
}

// The Primary Gateway's dashboard comes while the windows sync holds "main"
// to read the store: the dashboard goes in, the sync's late second step
// changes nothing, and the sync plans again once the dashboard is ready, so
// the saved selection still takes "main" over.
TEST_F(WindowFlows, ThePrimaryDashboardTakesTheMainWindowFromASyncReadingTheStore) {
    bridge_services();
    ASSERT_NO_FATAL_FAILURE(open_main_window());
    const std::string id = save_direct("Other Gateway", *other);
    ASSERT_TRUE(store->select_saved_gateway(id));

    std::optional<WindowDocument> plan;
    {
        auto locked = windows->registry.lock();
        mark_gateway_windows_sync_requested(*locked);
        plan = begin_initial_selection(*locked, *Url::parse(*view("main").url()));
    }
    ASSERT_TRUE(plan);
    const auto primary = *Url::parse(dashboard("/app/"));
    desktop_state::NavigationState navigation;
    ASSERT_TRUE(prepare_gateway_window(*state, *handle, navigation, primary, false, true, false));
    {
        auto locked = windows->registry.lock();
        const WindowEntry& main = locked->windows.at("main");
        ASSERT_TRUE(main.active);
        EXPECT_EQ(main.active->base_url.href(), primary.href());
        EXPECT_FALSE(main.pending);
        EXPECT_EQ(locked->main_status.kind, MainDocumentStatus::Kind::SyncRequested);
    }
    auto late = apply_initial_selection(*handle, std::optional<std::string>(id), *plan);
    ASSERT_TRUE(late) << late.error().message;
    EXPECT_FALSE(*late);
    EXPECT_EQ(windows->registry.lock()->windows.at("main").gateway_id, "primary");

    const std::string saved_page = dashboard("/", other.get());
    ASSERT_TRUE(wait_for_page(view("main"), "location.href === " + json(saved_page).dump() +
                                                " && window.readies && window.readies.length === 1"));
    ASSERT_TRUE(pump_until(
        [&] { return windows->registry.lock()->main_status.kind == MainDocumentStatus::Kind::Settled; }));
    EXPECT_EQ(windows->registry.lock()->windows.at("main").gateway_id, id);
}

// The user takes "main" from a saved Gateway back to the Primary Gateway
// while a windows sync is already asked for. Its ready delivery clears the
// store's selection, which a busy keyring writes slowly; the sync it then
// runs must read the selection after that write, or it would put the saved
// Gateway back over the user's choice.
TEST_F(WindowFlows, ASyncAfterASwitchToThePrimaryReadsTheSelectionTheSwitchWrote) {
    bridge_services();
    ASSERT_NO_FATAL_FAILURE(open_main_window());
    // A Primary dashboard that takes a while to load, as over a slow link.
    const auto primary = *Url::parse(dashboard("/slow/"));
    ASSERT_TRUE(publish_primary_target(*windows, *handle, primary, std::nullopt, false));
    std::string id;
    ASSERT_NO_FATAL_FAILURE(show_selected_saved_gateway_in_main(id));
    ASSERT_TRUE(pump_until(
        [&] { return windows->registry.lock()->main_status.kind == MainDocumentStatus::Kind::Settled; }));

    store_save_delay_ms->store(1500);
    real_messages = true;
    const std::string token = eval(view("main"), "window.readies[0].token").get<std::string>();
    // The page that asks is replaced by the Primary Gateway's: its answer
    // goes with it.
    const json args{{"message", {{"type", "select"}, {"id", "primary"}}}, {"token", token}};
    eval(view("main"), "__KORVI_INTERNALS__.invoke('gateway_request', " + args.dump() + "), 0");
    ASSERT_TRUE(pump_until([&] {
        auto locked = windows->registry.lock();
        const WindowEntry& main = locked->windows.at("main");
        return main.gateway_id == "primary" && main.active && !main.active->granted_token;
    }));
    // A sync asked for while the Primary dashboard loads (a queued
    // operation's, say), whose own task already found "main" busy: it waits
    // for the ready delivery.
    mark_gateway_windows_sync_requested(*windows->registry.lock());
    ASSERT_TRUE(wait_for_page(view("main"), "location.href === " + json(primary.href()).dump() +
                                                " && window.readies && window.readies.length === 1"));
    // Until the ready delivery's write has stored the cleared selection
    // (the store publishes its registry once the write is done), the sync
    // has not begun to read the selection it is about to change. The status
    // is read before the registry, so a sync that rightly began after the
    // write is never taken for an early one, however slowly this loop turns.
    bool planned_early = false;
    ASSERT_TRUE(pump_until([&] {
        const bool awaiting = windows->registry.lock()->main_status.kind == MainDocumentStatus::Kind::Awaiting;
        const auto registry = store->cached_registry();
        const bool written = registry && !registry->selected;
        planned_early = planned_early || (awaiting && !written);
        return written;
    }));
    EXPECT_FALSE(planned_early) << "the sync read the selection before the switch wrote it";
    ASSERT_TRUE(pump_until(
        [&] { return windows->registry.lock()->main_status.kind == MainDocumentStatus::Kind::Settled; }));
    // Past the slow write and whatever a sync would load after it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    pump_until([&] { return std::chrono::steady_clock::now() >= until; });
    EXPECT_EQ(windows->registry.lock()->windows.at("main").gateway_id, "primary");
    EXPECT_EQ(*view("main").url(), primary.href());
    auto selected = store->selected_saved_gateway_id();
    ASSERT_TRUE(selected) << selected.error().message;
    EXPECT_FALSE(*selected);
}

// A flow gives up on a main thread that does not answer within the reply
// bound, and its step is withdrawn: once the main thread turns again, the
// window the step would have made for nobody does not appear.
TEST_F(WindowFlows, AStepTheFlowGaveUpOnNeverActs) {
    handle->manage(std::make_shared<korvi::MainThreadReplyTiming>(std::chrono::milliseconds(300)));
    const std::string id = save_direct("Team Gateway", *gateway);
    const auto before = gateway_labels();
    GatewayWindowTarget target;
    target.kind = GatewayWindowTarget::Kind::NewWindow;
    auto opened = test_support::spawn_for_future(**app_runtime::app_runtime(*handle),
                                                 open_gateway_window(*handle, id, std::nullopt, target));
    // The main thread is busy (this test holds it) past the bound.
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto answer = opened.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, k_window_changed);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    pump_until([&] { return std::chrono::steady_clock::now() >= until; });
    EXPECT_EQ(gateway_labels(), before);
    for (const auto& [label, entry] : windows->registry.lock()->windows) {
        EXPECT_FALSE(entry.pending) << label << " holds a document nothing loads";
    }
}

// A page's actions on the Primary Gateway, whose dashboard loads slowly
// enough for the page to act again meanwhile: each "open-window" makes a
// window hidden until its page is ready, and the page's "select" of its own
// window outdates that window's stamp.
class PageOpenedWindows : public WindowFlows {
protected:
    void SetUp() override {
        WindowFlows::SetUp();
        real_messages = true;
        ASSERT_TRUE(publish_primary_target(*windows, *handle, *Url::parse(dashboard("/slow/")), std::nullopt, false));
        page.emplace(open_loaded_window("gateway-source", dashboard("/")));
        ASSERT_TRUE(wait_for_page(*page, "window.readies && window.readies.length === 1"));
        token = eval(*page, "window.readies[0].token").get<std::string>();
    }

    json act(const std::string& type) { return request(*page, {{"type", type}, {"id", "primary"}}, token); }

    // The Gateway windows made for requests.
    std::vector<std::string> opened() const {
        std::vector<std::string> labels;
        for (const auto& label : gateway_labels()) {
            if (label != "gateway-source" && !label.starts_with("gateway-fill-")) labels.push_back(label);
        }
        return labels;
    }

    std::optional<korvi::WebView> page;
    std::string token;
};

const json k_done = json{{"ok", nullptr}};

TEST_F(PageOpenedWindows, AWindowNothingWillShowIsClosedWhenItsLoadEndsOrAnotherIsMade) {
    // Opened, then outdated by the page's selection: once its page has
    // loaded, the window goes without ever being shown.
    ASSERT_EQ(act("open-window"), k_done);
    auto labels = opened();
    ASSERT_EQ(labels.size(), 1u);
    const std::string first = labels[0];
    ASSERT_EQ(act("select"), k_done);
    bool ever_shown = false;
    ASSERT_TRUE(pump_until([&] {
        ever_shown = ever_shown || visible(first);
        return !handle->get_window(first);
    }));
    EXPECT_FALSE(ever_shown);
    EXPECT_FALSE(windows->registry.lock()->windows.contains(first));

    // Another like it, still loading and holding a tunnel, goes with its
    // tunnel as soon as a window is made for anyone else; that window, the
    // latest selection, is shown once ready.
    ASSERT_EQ(act("open-window"), k_done);
    labels = opened();
    ASSERT_EQ(labels.size(), 1u);
    const std::string second = labels[0];
    ASSERT_EQ(act("select"), k_done);
    platform::process::Command sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"600"};
    sleeper.new_process_group = true;
    auto child = platform::process::spawn(sleeper);
    ASSERT_TRUE(child) << child.error().message;
    const pid_t tunnel_pid = child->pid();
    auto tunnel = ssh_tunnel::SshTunnelProcess::adopt(std::move(*child));
    ASSERT_TRUE(tunnel) << tunnel.error().message;
    ASSERT_TRUE(attach_tunnel_process(*handle, second, std::move(*tunnel)));
    {
        auto locked = windows->registry.lock();
        const WindowEntry& entry = locked->windows.at(second);
        ASSERT_TRUE(entry.active && !entry.active->granted_token) << "the window is no longer loading";
    }
    ASSERT_TRUE(run(open_gateway_window(*handle, "primary", std::nullopt, target(GatewayWindowTarget::Kind::NewWindow))));
    EXPECT_FALSE(handle->get_window(second));
    EXPECT_FALSE(windows->registry.lock()->windows.contains(second));
    EXPECT_TRUE(pump_until([&] { return ::kill(tunnel_pid, 0) != 0; })) << "the window's tunnel is still running";
    labels = opened();
    ASSERT_EQ(labels.size(), 1u);
    ASSERT_NE(labels[0], second);
    EXPECT_TRUE(pump_until([&] { return visible(labels[0]); }));
}

TEST_F(PageOpenedWindows, APageAskingAgainForTheWindowItWaitsForGetsThatWindow) {
    ASSERT_EQ(act("open-window"), k_done);
    const auto labels = opened();
    ASSERT_EQ(labels.size(), 1u);
    ASSERT_EQ(act("select"), k_done);
    // Asked for again while it loads: no second window, and the window,
    // the page's latest wish, is shown once its page is ready.
    ASSERT_EQ(act("open-window"), k_done);
    EXPECT_EQ(opened(), labels);
    ASSERT_TRUE(wait_for_page(view(labels[0]), "window.readies && window.readies.length === 1"));
    EXPECT_TRUE(pump_until([&] { return visible(labels[0]); }));
    EXPECT_EQ(opened(), labels);
}

TEST_F(PageOpenedWindows, RequestsCannotOpenGatewayWindowsPastTheirCeiling) {
    // With the page's own window, the ceiling is reached.
    for (std::size_t i = 1; i < k_max_gateway_windows; ++i) {
        korvi::WindowRecord record;
        record.label = "gateway-fill-" + std::to_string(i);
        record.visible = false;
        ASSERT_TRUE(handle->create_window_without_webview(record));
    }
    const json refused{{"err", std::string(k_too_many_windows)}};
    EXPECT_EQ(act("open-window"), refused);
    auto from_menu = run(open_gateway_window(*handle, "primary", std::nullopt, target(GatewayWindowTarget::Kind::NewWindow)));
    ASSERT_FALSE(from_menu);
    EXPECT_EQ(from_menu.error().message, k_too_many_windows);
    EXPECT_TRUE(opened().empty());
    // Its own window still takes a selection.
    EXPECT_EQ(act("select"), k_done);

    // One closed, one more may open.
    ASSERT_TRUE(handle->get_window("gateway-fill-1")->destroy());
    ASSERT_TRUE(pump_until([&] { return !handle->get_window("gateway-fill-1"); }));
    EXPECT_EQ(act("open-window"), k_done);
    EXPECT_EQ(opened().size(), 1u);
}

}  // namespace
}  // namespace zentrova_desktop::gateway_windows
