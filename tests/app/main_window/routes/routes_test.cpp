// The main window's dashboard routes in the real window shell: device
// settings requests from a bridged dashboard document that a fake Gateway
// serves, and the open-dashboard step with a recording operation host.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "core/desktop_state.hpp"
#include "core_app.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "gui_pump.hpp"
#include "main_window/main_window.hpp"
#include "main_window/main_window_routes.hpp"
#include "native_browser/native_browser.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "stderr_capture.hpp"

namespace zentrova_desktop {
namespace {

using core_test::RecordingHost;
using test_support::pump_until;
namespace gq = gateway_operation_queue;

constexpr const char* k_token = "bridge-token-7f3a";

using test_support::StderrCapture;

class Routes : public ::testing::Test, protected core_test::CoreApp {
protected:
    void SetUp() override {
        fake = std::make_unique<fake_gateway::FakeGateway>(fake_gateway::Options{
            .tls = false, .port = 0, .script = {},
            .http = [](const std::string&, const std::string&) -> std::optional<fake_gateway::HttpAnswer> {
                return fake_gateway::HttpAnswer{200, "text/html; charset=utf-8",
                                                "<!doctype html><title>Dashboard</title><p>dashboard</p>"};
            }});
        build({});
        host = std::make_shared<RecordingHost>();
        queue = gq::start_gateway_operation_worker(host);
        handle->manage(queue);
        start();
    }

    void TearDown() override {
        if (state) state->quitting = false;
        stop();
        fake.reset();
    }

    std::string gateway(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(fake->port()) + path;
    }

    // The main window on a page of the fake Gateway.
    void show_gateway_page(const std::string& path) {
        const std::string url = gateway(path);
        ASSERT_TRUE(view->navigate(url));
        ASSERT_TRUE(main_url_becomes(url));
    }

    void bridge(std::optional<native_browser_bridge::BridgedDocument> document) {
        auto bridge_state = handle->state<native_browser_bridge::NativeBrowserBridgeState>();
        bridge_state->fields.lock()->document = std::move(document);
    }

    native_browser_bridge::BridgedDocument dashboard_document() const {
        return {gateway("/app/?session=main"), gateway("/app/"), k_token};
    }

    platform::Result<void> open_panel(const std::string& token, const std::string& panel) {
        auto [sender, receiver] = platform::async::OneShot<platform::Result<void>>::make();
        open_device_settings_panel(*handle, token, panel, std::move(sender));
        auto answer = receiver.try_receive();
        EXPECT_TRUE(answer) << "no answer was sent";
        if (!answer) return platform::fail("no answer");
        return *answer;
    }

    std::unique_ptr<fake_gateway::FakeGateway> fake;
    std::shared_ptr<RecordingHost> host;
    std::shared_ptr<gq::GatewayOperationQueue> queue;
};

// --- device settings -----------------------------------------------------------

TEST_F(Routes, DeviceSettingsOpenTheRouteOfTheBridgedDocument) {
    struct Case {
        const char* panel;
        const char* path;
    };
    const Case cases[] = {{"ai-setup", "/app/settings/model-setup"},
                          {"permissions", "/app/settings/device/permissions"}};
    for (const auto& c : cases) {
        show_gateway_page("/app/?session=main");
        bridge(dashboard_document());
        auto opened = open_panel(k_token, c.panel);
        ASSERT_TRUE(opened) << c.panel << ": " << opened.error().message;
        EXPECT_TRUE(main_url_becomes(gateway(c.path))) << c.panel << " shows " << main_url();
    }
}

TEST_F(Routes, DeviceSettingsRefuseADocumentTheMainWindowNoLongerVouchesFor) {
    struct Case {
        const char* name;
        const char* page;  // where the main window is
        std::optional<native_browser_bridge::BridgedDocument> document;
        std::string token;
    };
    auto document = dashboard_document();
    auto tokenless = document;
    tokenless.token.clear();
    const Case cases[] = {
        {"nothing bridged", "/app/", std::nullopt, k_token},
        {"another token", "/app/", document, "bridge-token-7f3b"},
        {"a prefix of the token", "/app/", document, "bridge-token"},
        {"the token and more", "/app/", document, std::string(k_token) + "x"},
        {"no token at all", "/app/", tokenless, ""},
        {"moved out of the base", "/other/", document, k_token},
        {"a sibling path", "/application/", document, k_token},
    };
    for (const auto& c : cases) {
        show_gateway_page(c.page);
        bridge(c.document);
        auto opened = open_panel(c.token, "ai-setup");
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().message, k_settings_document_changed) << c.name;
        EXPECT_EQ(main_url(), gateway(c.page)) << c.name;
    }
}

TEST_F(Routes, DeviceSettingsPassOnWhatTheGatewaysManagerAnswers) {
    show_gateway_page("/app/");
    bridge(dashboard_document());
    auto opened = open_panel(k_token, "gateways");
    ASSERT_FALSE(opened);
    // The registry's own sentence, unchanged; the dashboard stays.
    EXPECT_EQ(opened.error().message, "Could not open Gateway settings.");
    EXPECT_EQ(main_url(), gateway("/app/"));

    auto unknown = open_panel(k_token, "AI-SETUP");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, k_panel_unsupported);
    EXPECT_EQ(main_url(), gateway("/app/"));
}

TEST_F(Routes, DeviceSettingsWithoutTheMainWindow) {
    bridge(dashboard_document());
    auto window = handle->get_window("main");
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->destroy());
    ASSERT_TRUE(pump_until([&] { return !handle->get_window("main"); }));
    auto opened = open_panel(k_token, "ai-setup");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, k_settings_main_unavailable);
}

// --- the main window's own document -------------------------------------------

TEST_F(Routes, OwnDocumentWhileQuittingOrRetained) {
    struct Case {
        bool quitting;
        bool retained;
        bool own;
    };
    const Case cases[] = {{true, false, true}, {false, true, true}, {true, true, true}, {false, false, false}};
    for (const auto& c : cases) {
        state->quitting = c.quitting;
        state->navigation.lock()->retained = c.retained;
        auto own = main_window_has_own_document(*state, *handle);
        ASSERT_TRUE(own) << own.error().message;
        EXPECT_EQ(*own, c.own) << "quitting " << c.quitting << ", retained " << c.retained;
    }
    state->quitting = false;
    state->navigation.lock()->retained = false;
}

// --- the open-dashboard step ---------------------------------------------------

TEST_F(Routes, DashboardReturnsFromTheConnectionSettings) {
    const std::string page = gateway("/local/");
    const auto before = gq::current_selection(*queue);
    {
        auto navigation = state->navigation.lock();
        auto url = platform::url::Url::parse(page);
        ASSERT_TRUE(url);
        navigation->pending_view = PendingConnectionView{ReturnToPage{*url}, std::nullopt,
                                                         navigation->navigation_generation};
    }
    open_dashboard(*handle);
    EXPECT_TRUE(main_url_becomes(page)) << main_url();
    EXPECT_FALSE(state->navigation.lock()->pending_view);
    // Back on the recorded page, nothing more is chosen.
    EXPECT_EQ(gq::current_selection(*queue), before);
    EXPECT_TRUE(host->taken().empty());
}

TEST_F(Routes, DashboardSelectsOnlyWhenTheWindowHasNothingOfItsOwn) {
    const auto start = gq::current_selection(*queue);
    open_dashboard(*handle);
    ASSERT_TRUE(pump_until([&] { return !host->taken().empty(); }));
    EXPECT_EQ(gq::current_selection(*queue), start + 1);
    auto taken = host->taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(gateway_operation::operation_kind(taken.front()), 0u);

    // A remote Gateway holding the window, or quitting, keeps it as it is.
    state->navigation.lock()->retained = true;
    EXPECT_EQ(run_open_dashboard_step(*handle), std::nullopt);
    state->navigation.lock()->retained = false;
    state->quitting = true;
    EXPECT_EQ(run_open_dashboard_step(*handle), std::nullopt);
    state->quitting = false;
    EXPECT_EQ(gq::current_selection(*queue), start + 1);
}

TEST_F(Routes, DashboardShowsTheFailureOfAStaleConnectionView) {
    const auto before = gq::current_selection(*queue);
    const std::string shown = main_url();
    {
        auto navigation = state->navigation.lock();
        auto url = platform::url::Url::parse(gateway("/local/"));
        ASSERT_TRUE(url);
        navigation->pending_view = PendingConnectionView{ReturnToPage{*url}, std::nullopt,
                                                         navigation->navigation_generation + 1};
    }
    StderrCapture capture;
    auto failure = run_open_dashboard_step(*handle);
    const std::string written = capture.finish();
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "The previous page is no longer available.");
    EXPECT_NE(written.find("The previous page is no longer available.\n"), std::string::npos) << written;
    EXPECT_NE(written.find("Zentrova: The previous page is no longer available.\n"), std::string::npos) << written;
    // The view stays for a later attempt, and nothing is queued.
    EXPECT_TRUE(state->navigation.lock()->pending_view);
    EXPECT_EQ(gq::current_selection(*queue), before);
    EXPECT_EQ(main_url(), shown);
}

}  // namespace
}  // namespace zentrova_desktop
