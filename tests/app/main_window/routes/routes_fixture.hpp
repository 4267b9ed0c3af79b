// The main window's dashboard routes in the real window shell: a fake
// Gateway that serves a dashboard, the bridged document the main window
// vouches for, and an operation host that records what is queued.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/desktop_state.hpp"
#include "core_app.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "main_window/main_window_routes.hpp"
#include "native_browser/native_browser_bridge.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "platform/async/oneshot.hpp"

namespace zentrova_desktop::routes_test {

inline constexpr const char* k_token = "bridge-token-7f3a";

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
        host = std::make_shared<core_test::RecordingHost>();
        queue = gateway_operation_queue::start_gateway_operation_worker(host);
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

    // The bridged document, ready (its load confirmed) unless `ready` says
    // it started loading again.
    void bridge(std::optional<native_browser_bridge::BridgedDocument> document, bool ready = true) {
        auto bridge_state = handle->state<native_browser_bridge::NativeBrowserBridgeState>();
        auto fields = bridge_state->fields.lock();
        fields->ready = document && ready;
        fields->document = std::move(document);
    }

    native_browser_bridge::BridgedDocument dashboard_document() const {
        return {gateway("/app/?session=main"), gateway("/app/"), k_token};
    }

    platform::Result<void> open_panel(const std::string& token, const std::string& panel) {
        auto [sender, receiver] = platform::async::OneShot<platform::Result<void>>::make();
        main_window_routes::open_device_settings_panel(*handle, token, panel, std::move(sender));
        auto answer = receiver.try_receive();
        EXPECT_TRUE(answer) << "no answer was sent";
        if (!answer) return platform::fail("no answer");
        return *answer;
    }

    std::unique_ptr<fake_gateway::FakeGateway> fake;
    std::shared_ptr<core_test::RecordingHost> host;
    std::shared_ptr<gateway_operation_queue::GatewayOperationQueue> queue;
};

}  // namespace zentrova_desktop::routes_test
