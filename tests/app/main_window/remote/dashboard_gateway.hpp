// What the remote tests share: the fake Gateway they connect to (it answers
// the agents and configuration the connection asks for, and serves a
// dashboard page beside its WebSocket), and the app around it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/operation_host.hpp"
#include "connection/gateway_ws.hpp"
#include "core_app.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "platform/crypto.hpp"
#include "scoped_env.hpp"

namespace zentrova_desktop::remote_test {

inline std::unique_ptr<fake_gateway::FakeGateway> dashboard_gateway(std::string page) {
    return std::make_unique<fake_gateway::FakeGateway>(fake_gateway::Options{
        .tls = false, .port = 0, .script = fake_gateway::Script::with_one_agent(),
        .http = [page = std::move(page)](const std::string&,
                                         const std::string&) -> std::optional<fake_gateway::HttpAnswer> {
            return fake_gateway::HttpAnswer{200, "text/html; charset=utf-8", page};
        }});
}

// The app with a private home and configuration file, the fake Gateway
// serving `page`, the Gateway connection and the app's own operation worker.
class RemoteApp : protected core_test::CoreApp {
protected:
    void start_remote(const std::string& name, std::string page) {
        const char* tmp = std::getenv("TMPDIR");
        root = std::filesystem::path(tmp ? tmp : "/tmp") / (name + "-" + platform::crypto::uuid_v4());
        std::filesystem::create_directories(root / "home");
        config_path = root / "zentrova.json";
        env.set("HOME", (root / "home").string())
            .set("ZENTROVA_CONFIG_PATH", config_path.string())
            .set("ZENTROVA_STATE_DIR", std::nullopt);

        fake = dashboard_gateway(std::move(page));

        build({});
        client = gateway_ws::new_gateway_client();
        handle->manage(client);
        queue = gateway_operation_queue::start_gateway_operation_worker(
            std::make_shared<operation_host::DesktopOperationHost>(*handle));
        handle->manage(queue);
        start();
    }

    void stop_remote() {
        if (state) state->quitting = true;
        stop();
        fake.reset();
    }

    std::filesystem::path root, config_path;
    test_support::ScopedEnv env;
    std::unique_ptr<fake_gateway::FakeGateway> fake;
    std::shared_ptr<gateway_ws::GatewayClient> client;
    std::shared_ptr<gateway_operation_queue::GatewayOperationQueue> queue;
};

}  // namespace zentrova_desktop::remote_test
