// The main window's page-load hooks and a Primary Gateway whose document
// failed to load, in the real window shell. The main window gets the app's
// own page-load handler; the fake Gateway serves the dashboard and can hold
// back its script, so that a load is seen started but not yet finished.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app/setup_app.hpp"
#include "core_app.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gateway_windows/window_pages.hpp"
#include "gui_pump.hpp"
#include "main_window/connection_view.hpp"
#include "main_window/main_window.hpp"
#include "main_window/main_window_status.hpp"
#include "main_window/primary_gateway.hpp"
#include "native_browser/native_browser.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "platform/crypto.hpp"
#include "stderr_capture.hpp"

namespace zentrova_desktop {
namespace {

using test_support::pump_until;
namespace gq = gateway_operation_queue;
namespace pg = primary_gateway;

using test_support::capture_stderr;

class PrimaryGateway : public ::testing::Test, protected core_test::CoreApp {
protected:
    void SetUp() override {
        fake = std::make_unique<fake_gateway::FakeGateway>(fake_gateway::Options{
            .tls = false, .port = 0, .script = {},
            .http = [this](const std::string&, const std::string& target) -> std::optional<fake_gateway::HttpAnswer> {
                if (target == "/slow.js") {
                    // Held back (within a bound) while a test looks at the
                    // load: the document has started, but it cannot finish
                    // before its script has come.
                    for (int i = 0; hold_answer.load() && i < 1200; ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                    return fake_gateway::HttpAnswer{200, "text/javascript", "void 0;"};
                }
                return fake_gateway::HttpAnswer{
                    200, "text/html; charset=utf-8",
                    "<!doctype html><title>Dashboard</title><p>dashboard</p><script src=\"/slow.js\"></script>"};
            }});
        build_with_page_load_handler();
        queue = gq::start_gateway_operation_worker(std::make_shared<core_test::RecordingHost>());
        handle->manage(queue);
        bridge = handle->state<native_browser_bridge::NativeBrowserBridgeState>();
        windows = handle->state<gateway_windows::GatewayWindows>();
        app_page = main_url();
    }

    void TearDown() override {
        hold_answer = false;
        if (state) state->quitting = true;
        stop();
        fake.reset();
    }

    // CoreApp's app, except that window "main" is created here with the
    // app's own page-load handler.
    void build_with_page_load_handler() {
        build({});
        // Every page that replaces it gets the same handler from here.
        handle->manage(setup_app::gateway_window_services());
        ASSERT_TRUE(app->start());
        // The fixture's window has no page-load handler; replace it.
        if (auto window = handle->get_window("main")) {
            ASSERT_TRUE(window->destroy());
            ASSERT_TRUE(pump_until([&] { return !handle->get_window("main"); }));
        }
        korvi::WindowRecord record;
        for (const auto& r : handle->context().windows) {
            if (r.label == "main") record = r;
        }
        record.create = true;
        record.width = 320;
        record.height = 240;
        korvi::WebViewSettings settings;
        settings.url = record.url;
        settings.on_page_load = pg::main_window_page_load_handler(*handle);
        ASSERT_TRUE(handle->create_window(record, std::move(settings)));
        ASSERT_TRUE(pump_until([&] {
            view = handle->get_webview("main");
            return view.has_value();
        }));
        ASSERT_TRUE(pump_until([&] {
            return test_support::eval(*view, "location.origin + '|' + document.readyState") ==
                   nlohmann::json("korvi://localhost|complete");
        }));
    }

    std::string dashboard_url() const { return "http://127.0.0.1:" + std::to_string(fake->port()) + "/"; }

    // Each tracked document has a token of its own, as the bridge gives it.
    void track_in_bridge(const std::string& url) {
        auto fields = bridge->fields.lock();
        fields->document = native_browser_bridge::BridgedDocument{url, url, platform::crypto::uuid_v4()};
    }

    // The remote dashboard holds the main window in a new epoch, as a
    // remote opening leaves it just before the dashboard loads.
    std::uint64_t hold_for_remote_dashboard() {
        auto navigation = state->navigation.lock();
        ++navigation->navigation_generation;
        navigation->retained = true;
        navigation->view_generation_marker = navigation->navigation_generation;
        navigation->pending_view.reset();
        return navigation->navigation_generation;
    }

    // Loads the dashboard as the remote opening does: on the main thread
    // with the navigation lock held.
    void load_dashboard(int kind, std::optional<std::string> gateway_id) {
        auto url = platform::url::Url::parse(dashboard_url());
        ASSERT_TRUE(url);
        auto navigation = state->navigation.lock();
        auto loaded = gateway_windows::load_gateway_page(*handle, *url, std::nullopt, kind, std::move(gateway_id));
        ASSERT_TRUE(loaded) << loaded.error().message;
    }

    // Runs the loop until the idle work queued before this call has run
    // (idle work runs in the order it was queued).
    void drain_idle() {
        bool reached = false;
        handle->main_thread().idle_once([&] { reached = true; });
        ASSERT_TRUE(pump_until([&] { return reached; }));
    }

    bool load_finished() {
        auto load = windows->main_load.lock();
        return *load && (*load)->finished;
    }

    std::optional<std::string> last_phase() {
        auto navigation = state->navigation.lock();
        if (!navigation->last_remote_status) return std::nullopt;
        return navigation->last_remote_status->phase;
    }

    std::unique_ptr<fake_gateway::FakeGateway> fake;
    std::shared_ptr<gq::GatewayOperationQueue> queue;
    std::shared_ptr<native_browser_bridge::NativeBrowserBridgeState> bridge;
    std::shared_ptr<gateway_windows::GatewayWindows> windows;
    std::string app_page;
    std::atomic<bool> hold_answer{false};
};

TEST_F(PrimaryGateway, RemoteDashboardGoesFromOpeningToDashboard) {
    hold_for_remote_dashboard();
    track_in_bridge(dashboard_url());
    hold_answer = true;
    load_dashboard(1, "primary");
    // Started, not finished: the idle hook has set "remoteOpening".
    ASSERT_TRUE(pump_until([&] { return last_phase() == std::optional<std::string>("remoteOpening"); }));
    EXPECT_FALSE(load_finished());
    hold_answer = false;
    ASSERT_TRUE(pump_until([&] { return last_phase() == std::optional<std::string>("remoteDashboard"); }));
    auto navigation = state->navigation.lock();
    EXPECT_EQ(*navigation->last_remote_status, main_window_status::remote_dashboard_status());
    EXPECT_EQ(navigation->last_remote_status->status, "Remote Gateway");
}

TEST_F(PrimaryGateway, RemoteErrorSurvivesTheDashboardLoad) {
    hold_for_remote_dashboard();
    track_in_bridge(dashboard_url());
    {
        auto navigation = state->navigation.lock();
        navigation->last_remote_status = main_window_status::remote_error_status("The tunnel closed.");
    }
    load_dashboard(1, "primary");
    ASSERT_TRUE(pump_until([&] { return load_finished(); }));
    // The started hook's idle was queued before the finish.
    ASSERT_NO_FATAL_FAILURE(drain_idle());
    auto navigation = state->navigation.lock();
    EXPECT_EQ(*navigation->last_remote_status, main_window_status::remote_error_status("The tunnel closed."));
}

TEST_F(PrimaryGateway, LoadOfAStaleEpochOrAnUntrackedDocumentChangesNothing) {
    struct Case {
        const char* name;
        bool track_other;   // the bridge tracks a newer document
        bool newer_epoch;   // the epoch moved on after the load began
    };
    for (const Case& c : {Case{"untracked", true, false}, Case{"stale epoch", false, true}}) {
        SCOPED_TRACE(c.name);
        const auto generation = hold_for_remote_dashboard();
        track_in_bridge(dashboard_url());
        {
            auto navigation = state->navigation.lock();
            navigation->last_remote_status.reset();
        }
        hold_answer = true;
        load_dashboard(1, "primary");
        // The page was set up under the token of the document tracked then.
        if (c.track_other) track_in_bridge(dashboard_url() + "newer");
        if (c.newer_epoch) {
            // Wait until the load has started (it then carries its epoch).
            ASSERT_TRUE(pump_until([&] {
                auto load = windows->main_load.lock();
                return *load && (*load)->started;
            }));
            auto navigation = state->navigation.lock();
            navigation->navigation_generation = generation + 1;
            navigation->view_generation_marker = generation + 1;
        }
        hold_answer = false;
        ASSERT_TRUE(pump_until([&] { return load_finished(); }));
        ASSERT_NO_FATAL_FAILURE(drain_idle());
        if (c.track_other) {
            EXPECT_EQ(last_phase(), std::nullopt);
        } else {
            // The start belonged to the epoch it began in; the finish does not.
            EXPECT_NE(last_phase(), std::optional<std::string>("remoteDashboard"));
        }
    }
}

TEST_F(PrimaryGateway, FinishedGatewayDocumentReleasesTheConnectionView) {
    struct Case {
        const char* name;
        std::optional<std::string> gateway_id;
        bool tracked;
        bool released;
    };
    const Case cases[] = {
        {"Gateway document", "primary", true, true},
        {"page without a Gateway", std::nullopt, true, false},
        {"document the bridge does not track", "primary", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t generation = 0;
        {
            auto navigation = state->navigation.lock();
            navigation->retained = false;
            navigation->pending_view.reset();
            ASSERT_TRUE(connection_view::claim_window_connection(*navigation, 0, desktop_state::ReturnWithoutPage{}));
            navigation->pending_view->status = main_window_status::remote_error_status("held");
            navigation->last_remote_status = main_window_status::remote_opening_status();
            generation = navigation->navigation_generation;
        }
        {
            auto fields = bridge->fields.lock();
            fields->document.reset();
        }
        // A fresh URL per case, so the web view really loads again.
        auto url = platform::url::Url::parse(dashboard_url() + "?case=" + std::to_string(generation));
        ASSERT_TRUE(url);
        if (c.tracked) track_in_bridge(url->href());
        {
            auto navigation = state->navigation.lock();
            auto loaded = gateway_windows::load_gateway_page(*handle, *url, std::nullopt, 0, c.gateway_id);
            ASSERT_TRUE(loaded) << loaded.error().message;
        }
        ASSERT_TRUE(pump_until([&] { return load_finished(); }));
        auto navigation = state->navigation.lock();
        EXPECT_EQ(!navigation->pending_view.has_value(), c.released);
        EXPECT_EQ(!navigation->last_remote_status.has_value(), c.released);
        EXPECT_EQ(navigation->navigation_generation, generation);
        navigation->pending_view.reset();
    }
}

TEST_F(PrimaryGateway, MainWindowFailureShowsConnectionSettingsThenTheError) {
    hold_for_remote_dashboard();
    const auto expected = main_window_status::remote_error_status(std::string(pg::k_primary_load_failed));
    ASSERT_TRUE(pg::open_primary_gateway(*handle, "main", pg::k_primary_load_failed, true));
    EXPECT_TRUE(main_url_becomes(app_page + "?mode=connectionSettings")) << main_url();
    {
        auto navigation = state->navigation.lock();
        ASSERT_TRUE(navigation->pending_view);
        EXPECT_EQ(navigation->pending_view->status, expected);
        EXPECT_EQ(navigation->last_remote_status, expected);
        EXPECT_EQ(navigation->pending_view->generation, navigation->navigation_generation);
    }
    {
        auto fields = bridge->fields.lock();
        EXPECT_FALSE(fields->document);
    }
    auto back = main_window::return_from_connection_settings(*state, *handle);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(*back);
    EXPECT_TRUE(main_url_becomes(app_page + "?mode=remoteError")) << main_url();
    auto navigation = state->navigation.lock();
    EXPECT_EQ(navigation->last_remote_status, expected);
}

TEST_F(PrimaryGateway, OtherWindowFailureStoresTheStatusAndNotifiesOnce) {
    const auto expected = main_window_status::remote_error_status(std::string(pg::k_primary_load_failed));
    enum class Before { nothing, remote_dashboard, connection_view };
    struct Case {
        const char* name;
        Before before;
    };
    for (const Case& c : {Case{"no view", Before::nothing}, Case{"remote dashboard", Before::remote_dashboard},
                          Case{"connection view", Before::connection_view}}) {
        SCOPED_TRACE(c.name);
        {
            auto navigation = state->navigation.lock();
            connection_view::start_navigation_epoch(*navigation);
            navigation->last_remote_status.reset();
            if (c.before == Before::remote_dashboard) {
                navigation->retained = true;
                navigation->view_generation_marker = navigation->navigation_generation;
                navigation->last_remote_status = main_window_status::remote_dashboard_status();
            }
            if (c.before == Before::connection_view) {
                ASSERT_TRUE(
                    connection_view::claim_window_connection(*navigation, 0, desktop_state::ReturnWithoutPage{}));
            }
        }
        const std::string shown = main_url();
        std::string written = capture_stderr([&] {
            EXPECT_TRUE(pg::open_primary_gateway(*handle, "gateway-primary", pg::k_primary_load_failed, false));
        });
        const std::string line = std::string(pg::k_primary_unavailable_title) + ": " +
                                 std::string(pg::k_primary_load_failed);
        EXPECT_EQ(written.find(line), written.rfind(line)) << written;
        EXPECT_NE(written.find(line), std::string::npos) << written;
        pump_until([] { return false; }, 1);
        EXPECT_EQ(main_url(), shown);

        auto navigation = state->navigation.lock();
        switch (c.before) {
            case Before::nothing:
                EXPECT_EQ(navigation->last_remote_status, expected);
                break;
            case Before::remote_dashboard:
                EXPECT_EQ(navigation->last_remote_status, main_window_status::remote_dashboard_status());
                break;
            case Before::connection_view:
                ASSERT_TRUE(navigation->pending_view);
                EXPECT_EQ(navigation->pending_view->status, expected);
                EXPECT_EQ(navigation->last_remote_status, std::nullopt);
                break;
        }
    }
}

TEST_F(PrimaryGateway, QuittingDoesNothing) {
    state->quitting = true;
    const std::string shown = main_url();
    for (const char* label : {"main", "gateway-primary"}) {
        SCOPED_TRACE(label);
        std::string written = capture_stderr([&] {
            EXPECT_TRUE(pg::open_primary_gateway(*handle, label, pg::k_primary_load_failed, true));
        });
        EXPECT_EQ(written.find("Primary Gateway unavailable"), std::string::npos);
        pump_until([] { return false; }, 1);
        EXPECT_EQ(main_url(), shown);
        auto navigation = state->navigation.lock();
        EXPECT_FALSE(navigation->pending_view);
        EXPECT_FALSE(navigation->last_remote_status);
    }
}

}  // namespace
}  // namespace zentrova_desktop
