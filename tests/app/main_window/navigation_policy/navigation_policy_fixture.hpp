// The main window's navigation policy in the real window shell: a system
// URL handler that records what it is asked to open, a Gateway connection
// whose route the case points, and an operation queue that runs nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_events.hpp"
#include "connection/gateway_ws.hpp"
#include "core/desktop_state.hpp"
#include "core/quitting.hpp"
#include "core_app.hpp"
#include "korvi/services/opener.hpp"
#include "main_window/navigation_policy.hpp"
#include "no_operations.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "platform/async/oneshot.hpp"

namespace zentrova_desktop::navigation_policy_test {

using app_test::NoOperations;

// Stands for the system's URL handler: records what it is asked to start.
struct LaunchRecord {
    // Held by the opener callback while it appends to the list and reads the failure switch, and
    // by the reader while it copies.
    std::mutex mutex;
    std::vector<std::string> uris;
    // When set, a launch is still recorded and only then reported as failed, so a case can check
    // both the attempt and the error.
    bool fail = false;

    // Returns a copy and clears nothing: a second call gives the earlier URIs again.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return uris;
    }
};

class NavigationPolicy : public ::testing::Test, protected core_test::CoreApp {
protected:
    // Everything the window's hooks may look up is handed to the application handle before the
    // start call.
    void SetUp() override {
        build({}, MainWindow::FromTest);
        // The callback holds its own shared pointer to the record, not the fixture, so the record
        // lives as long as the opener does.
        handle->manage(std::make_shared<korvi::Opener>([launches = launches](const std::string& uri)
                                                           -> platform::Result<void> {
            std::lock_guard lock(launches->mutex);
            launches->uris.push_back(uri);
            if (launches->fail) return platform::fail("no handler");
            return {};
        }));
        client = gateway_ws::new_gateway_client();
        handle->manage(client);
        handle->manage(std::make_shared<quitting::QuitSequence>(quitting::QuitSequence{&app_events::begin_quit}));
        queue = gateway_operation_queue::start_gateway_operation_worker(std::make_shared<NoOperations>());
        handle->manage(queue);
        // The handle is captured by value, which leaves the new-window hook independent of the
        // fixture's own member.
        start([app = *handle](korvi::WebViewSettings& settings) {
            settings.on_new_window = [app](korvi::WebView& webview, const korvi::NavigationRequest& request) {
                return navigation_policy::open_external_sign_in(app, webview, request);
            };
        });
    }

    void TearDown() override {
        stop();
    }

    // The Gateway the connection is pointed at, as a route change would.
    std::uint64_t point_at(std::optional<std::string> url) {
        {
            auto config = client->config.lock();
            if (url) {
                config->target = gateway_target::GatewayTarget::from(*url);
            } else {
                // Without a URL the connection has no target at all, yet the route number below
                // still advances.
                config->target.reset();
            }
        }
        // The addition returns the old number, so one is added to get the current route: from 4
        // the counter goes to 5 and 5 is returned, making route - 1 a stale route. The target is
        // already in place when the number changes.
        return client->generation.fetch_add(1) + 1;
    }

    platform::Result<void> activate(std::uint64_t route, std::string action, std::string session = {},
                                    std::string agent = {}) {
        auto [sender, receiver] = platform::async::OneShot<platform::Result<void>>::make();
        navigation_policy::run_activate_request(
            *handle, {route, std::move(action), std::move(session), std::move(agent), std::move(sender)});
        // This does not wait, so the answer is found only if the request replied before returning.
        auto answer = receiver.try_receive();
        EXPECT_TRUE(answer) << "the reply must be sent before the request returns";
        // The expectation above does not stop the case; this return keeps an empty answer from
        // being dereferenced.
        if (!answer) return platform::fail("no reply");
        return *answer;
    }

    std::uint64_t generation() { return state->navigation.lock()->navigation_generation; }

    // Created with the fixture, so it already exists when the opener callback copies the pointer.
    std::shared_ptr<LaunchRecord> launches = std::make_shared<LaunchRecord>();
    std::shared_ptr<gateway_ws::GatewayClient> client;
    std::shared_ptr<gateway_operation_queue::GatewayOperationQueue> queue;
};

}  // namespace zentrova_desktop::navigation_policy_test
