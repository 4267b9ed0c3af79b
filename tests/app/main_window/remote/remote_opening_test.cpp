// A remote Gateway in the main window, end to end in the real window shell:
// the page's connect command goes through the queue and the real operation
// bodies to the fake Gateway on loopback, which serves the dashboard and the
// WebSocket. What the configuration file holds afterwards is checked each
// time: a refused or superseded connect leaves it alone, and one that fails
// after the save leaves it as the save made it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "app/app_commands.hpp"
#include "app/operation_host.hpp"
#include "connection/gateway_ws.hpp"
#include "context/app_context.hpp"
#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "core_app.hpp"
#include "dashboard_gateway.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gui_pump.hpp"
#include "main_window/main_page_commands.hpp"
#include "main_window/main_window_status.hpp"
#include "main_window/remote_opening.hpp"
#include "native_browser/native_browser.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "scoped_env.hpp"

namespace zentrova_desktop {
namespace {

using nlohmann::json;
using test_support::eval;
using test_support::pump_until;
using core_test::off_main;
namespace gq = gateway_operation_queue;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

class RemoteOpening : public ::testing::Test, protected remote_test::RemoteApp {
protected:
    void SetUp() override {
        start_remote("remote-opening", "<!doctype html><title>Dashboard</title><p>dashboard</p>");
    }
    void TearDown() override { stop_remote(); }

    platform::Result<nlohmann::ordered_json> connect(const json& args) {
        return off_main(
            [&] {
            return core_test::settle(*handle, main_page_commands::main_page_command(*handle, *view,
                                                                                      "connect_remote_gateway", args));
        });
    }

    std::string dashboard_url() const { return "http://127.0.0.1:" + std::to_string(fake->port()) + "/"; }

    // A direct opening of the fake Gateway that saves the configuration. It
    // brings its token, so the file's credentials are not read for it.
    platform::Result<cli_service::GatewayServiceStatus> open_direct() {
        remote_gateway::RemoteGatewayRequest request;
        request.transport = "direct";
        request.url = fake->url();
        request.token = platform::SecretString("shared-token");
        return off_main([&] {
            return remote_opening::navigate_main_window(*state, *handle, request, true, gq::current_selection(*queue),
                                                        std::nullopt);
        });
    }

    // Window "main" will not give up its page, so the dashboard never loads:
    // the opening's last step fails after the configuration was saved.
    // `meanwhile` runs first, as a CLI writing the file at that moment would.
    void refuse_dashboard_load(std::function<void()> meanwhile = {}) {
        auto services = std::make_shared<gateway_windows::GatewayWindowServices>();
        services->remove_browser_overlay = [meanwhile = std::move(meanwhile)](
                                               const korvi::WebView&) mutable -> platform::Result<void> {
            if (meanwhile) std::exchange(meanwhile, nullptr)();
            return platform::fail("the page would not let go");
        };
        handle->manage(services);
    }
};

TEST_F(RemoteOpening, ADirectConnectSavesLoadsTheDashboardAndConnects) {
    auto answer = connect({{"transport", "direct"}, {"url", fake->url()}});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["phase"], "remoteOpening");

    const json saved = json::parse(read_text(config_path));
    EXPECT_EQ(saved["gateway"]["mode"], "remote");
    EXPECT_EQ(saved["gateway"]["remote"]["url"], fake->url());

    EXPECT_TRUE(pump_until([&] { return main_url() == dashboard_url(); })) << main_url();
    EXPECT_TRUE(pump_until([&] { return client->current_state() == gateway_ws::GatewayConnectionState::Up; }))
        << "the connection never came up";
    EXPECT_TRUE(test_support::wait_for_page(*handle->get_webview("main"), "document.title === 'Dashboard'"))
        << "the dashboard itself never showed";
    EXPECT_GE(fake->connection_count(), 1u);
    // A direct Gateway is known by its URL, as stored device tokens are.
    EXPECT_EQ(client->config.lock()->target->key, fake->url());
    auto navigation = state->navigation.lock();
    EXPECT_TRUE(navigation->retained);
    ASSERT_TRUE(navigation->last_remote_status);
    EXPECT_EQ(navigation->last_remote_status->phase, "remoteOpening");
}

TEST_F(RemoteOpening, RefusedConnectsLeaveTheConfigurationAlone) {
    const std::string before = R"({"gateway":{"mode":"local"}})";
    std::ofstream(config_path) << before;

    struct Case {
        json args;
        std::string sentence;  // empty: any validation sentence
    };
    const Case cases[] = {
        {{{"transport", "direct"}}, "Enter the URL of your remote Gateway."},
        {{{"transport", "ftp"}, {"url", fake->url()}}, ""},
        {{{"transport", "direct"}, {"url", fake->url()}, {"token", "t"}, {"password", "p"}}, ""},
        {{{"transport", "ssh"}, {"sshTarget", "me@127.0.0.1"}, {"remotePort", 0}}, ""},
    };
    for (const auto& c : cases) {
        auto answer = connect(c.args);
        ASSERT_FALSE(answer) << c.args.dump();
        if (!c.sentence.empty()) {
            EXPECT_EQ(answer.error().message, c.sentence);
        }
        EXPECT_EQ(read_text(config_path), before) << c.args.dump();
        // The failure is remembered for the retry screen.
        EXPECT_EQ(state->navigation.lock()->last_remote_status->phase, "remoteError");
    }
    EXPECT_EQ(main_url(), "korvi://localhost/");
    EXPECT_EQ(fake->connection_count(), 0u);
}

TEST_F(RemoteOpening, APinnedCertificateOverPlainWebSocketIsRefused) {
    remote_gateway::RemoteGatewayRequest request;
    request.transport = "direct";
    request.url = fake->url();
    request.tlsFingerprint = std::string(64, 'a');
    auto answer = off_main([&] {
        return remote_opening::navigate_main_window(*state, *handle, request, true, gq::current_selection(*queue),
                                                    std::nullopt);
    });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message,
              "The desktop app cannot securely verify a pinned Gateway TLS certificate. Connect using Remote over SSH "
              "instead.");
    EXPECT_FALSE(std::filesystem::exists(config_path));
}

TEST_F(RemoteOpening, ASupersededConnectChangesNothingOnDisk) {
    remote_gateway::RemoteGatewayRequest request;
    request.transport = "direct";
    request.url = fake->url();

    // Superseded by the connection settings that opened under its selection.
    const auto selection = gq::current_selection(*queue);
    state->navigation.lock()->superseded_selection = selection;
    auto answer = off_main(
        [&] { return remote_opening::navigate_main_window(*state, *handle, request, true, selection, std::nullopt); });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "The connection was superseded by navigation.");
    state->navigation.lock()->superseded_selection.reset();

    // A newer operation took the selection before the main-thread step.
    gq::bump_selection(*queue);
    answer = off_main(
        [&] { return remote_opening::navigate_main_window(*state, *handle, request, true, selection, std::nullopt); });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Another connection is now using this window.");

    EXPECT_FALSE(std::filesystem::exists(config_path));
    EXPECT_EQ(main_url(), "korvi://localhost/");
    EXPECT_FALSE(state->navigation.lock()->retained);
}

TEST_F(RemoteOpening, WithoutPersistTheFileIsUntouched) {
    remote_gateway::RemoteGatewayRequest request;
    request.transport = "direct";
    request.url = fake->url();
    auto answer = off_main([&] {
        return remote_opening::navigate_main_window(*state, *handle, request, false, gq::current_selection(*queue),
                                                    std::nullopt);
    });
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_FALSE(std::filesystem::exists(config_path));
    EXPECT_TRUE(pump_until([&] { return main_url() == dashboard_url(); })) << main_url();
}

// The file is the CLI's as much as ours: a failed opening leaves it as the
// save made it, whatever its size.
TEST_F(RemoteOpening, AFailedDashboardStepLeavesALargeConfigurationAsTheSaveMadeIt) {
    // Past any bound a copy of it might have been read with (16 MiB).
    const std::string blob((16u << 20) + 1024, 'x');
    std::ofstream(config_path) << json{{"gateway", {{"mode", "local"}}}, {"tools", {{"blob", blob}}}}.dump();
    refuse_dashboard_load();

    auto answer = open_direct();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Could not open the remote Gateway. Try connecting again.");
    ASSERT_TRUE(std::filesystem::exists(config_path));
    const json saved = json::parse(read_text(config_path));
    EXPECT_EQ(saved["gateway"]["mode"], "remote");
    EXPECT_EQ(saved["gateway"]["remote"]["url"], fake->url());
    EXPECT_TRUE(saved["tools"]["blob"] == blob) << "the rest of the file did not survive";
}

TEST_F(RemoteOpening, AFailedDashboardStepKeepsWhatTheCliWroteAfterTheSave) {
    std::ofstream(config_path) << R"({"gateway":{"mode":"local"}})";
    bool wrote = false;
    refuse_dashboard_load([&] {
        json now = json::parse(read_text(config_path));
        now["agents"] = {{"defaults", {{"model", "written-by-the-cli"}}}};
        platform::fs::AtomicWriteOptions options;
        options.mode = 0600;
        wrote = platform::fs::write_file_atomic(config_path, now.dump(), options).has_value();
    });

    auto answer = open_direct();
    ASSERT_FALSE(answer);
    ASSERT_TRUE(wrote);
    const json saved = json::parse(read_text(config_path));
    EXPECT_EQ(saved["gateway"]["mode"], "remote");
    EXPECT_EQ(saved["gateway"]["remote"]["url"], fake->url());
    EXPECT_EQ(saved["agents"]["defaults"]["model"], "written-by-the-cli");
}

TEST(ControlScript, OwnFormDefinesTheSettingsOnlyWithinTheBase) {
    remote_gateway::RemoteGatewayRequest request;
    request.transport = "ssh";
    request.token = platform::SecretString("tok");
    const auto gateway = *platform::url::Url::parse("ws://127.0.0.1:5000/");
    const auto at_path = *platform::url::Url::parse("http://127.0.0.1:5000/ui///");
    auto script = remote_opening::gateway_control_init_script(at_path, gateway, request, false);
    ASSERT_TRUE(script);
    EXPECT_NE(script->find("const base = \"/ui\";"), std::string::npos) << *script;
    EXPECT_NE(script->find("\"token\":\"tok\""), std::string::npos);
    EXPECT_NE(script->find("\"password\":null"), std::string::npos);
    const auto at_root = *platform::url::Url::parse("http://127.0.0.1:5000/");
    script = remote_opening::gateway_control_init_script(at_root, gateway, request, false);
    EXPECT_NE(script->find("const base = \"/\";"), std::string::npos) << *script;
}

}  // namespace
}  // namespace zentrova_desktop
