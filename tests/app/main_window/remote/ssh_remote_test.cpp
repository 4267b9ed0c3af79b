// A remote Gateway over an SSH tunnel, end to end: the connect command goes
// through the queue and the real OpenSSH client to an sshd on loopback,
// which forwards to the fake Gateway. The tunnel's child is then killed
// twice: the watchdog reopens it once, and shows the second loss.
//
// OpenSSH reads the running user's own configuration, whatever HOME says,
// so the test runs in a mount namespace of its own where the system client
// configuration is the test sshd's and the user's ~/.ssh is hidden.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <dirent.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/operation_host.hpp"
#include "app/ssh_watchdog.hpp"
#include "connection/gateway_ws.hpp"
#include "core/desktop_state.hpp"
#include "core_app.hpp"
#include "dashboard_gateway.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "gui_pump.hpp"
#include "main_window/main_page_commands.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "platform/crypto.hpp"
#include "scoped_env.hpp"
#include "test_files.hpp"
#include "tunnel_test_support.hpp"

namespace zentrova_desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::pump_until;
namespace gq = gateway_operation_queue;

// Before any thread starts: a private mount namespace for this process.
const bool g_private_mounts = [] {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

// The OpenSSH children whose command line forwards `local_port`.
std::vector<pid_t> tunnel_children(std::uint16_t local_port) {
    std::vector<pid_t> found;
    const std::string forward = "127.0.0.1:" + std::to_string(local_port) + ":";
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string line = test_support::read_file(entry.path() / "cmdline");
        if (line.find("ssh") != std::string::npos && line.find(forward) != std::string::npos) {
            found.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return found;
}

class SshRemote : public ::testing::Test, protected remote_test::RemoteApp {
protected:
    void SetUp() override {
        if (!g_private_mounts) GTEST_SKIP() << "no private mount namespace for the SSH client's configuration";
        ASSERT_EQ(sshd.error(), "") << "sshd on loopback is needed for this test";
        ASSERT_EQ(::mount(sshd.config().c_str(), "/etc/ssh/ssh_config", nullptr, MS_BIND, nullptr), 0)
            << "could not give the SSH client the test configuration";
        if (const passwd* user = ::getpwuid(::getuid())) {
            const fs::path own = fs::path(user->pw_dir) / ".ssh";
            if (fs::exists(own)) {
                ASSERT_EQ(::mount("tmpfs", own.c_str(), "tmpfs", 0, nullptr), 0);
            }
        }

        start_remote("ssh-remote", "<!doctype html><title>Dashboard</title><p>over SSH</p>");
        watchdog = std::thread(ssh_watchdog::watch_ssh_tunnel, state, *handle);
    }

    void TearDown() override {
        if (state) {
            state->quitting = true;
            state->ssh_tunnel.mark_tunnel_state_closing();
        }
        if (watchdog.joinable()) watchdog.join();
        if (state) state->ssh_tunnel.stop_ssh_tunnel();
        stop_remote();
    }

    std::optional<cli_service::GatewayServiceStatus> last_status() {
        return state->navigation.lock()->last_remote_status;
    }

    tunnel_test::Sshd sshd;
    std::thread watchdog;
};

TEST_F(SshRemote, TheTunnelReachesTheGatewayIsReopenedOnceAndTheSecondLossIsShown) {
    const json request = {{"transport", "ssh"},
                          {"sshTarget", ::getpwuid(::getuid())->pw_name + std::string("@127.0.0.1:") +
                                            std::to_string(sshd.port())},
                          {"remotePort", fake->port()}};
    auto answer = core_test::off_main(
        [&] {
        return core_test::settle(*handle, main_page_commands::main_page_command(*handle, *view,
                                                                                  "connect_remote_gateway", request));
    });
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["phase"], "remoteOpening");

    // The dashboard comes through the forward, on a local port of its own.
    ASSERT_TRUE(pump_until([&] { return main_url().starts_with("http://127.0.0.1:"); })) << main_url();
    const auto local = platform::url::Url::parse(main_url());
    ASSERT_TRUE(local && local->port());
    EXPECT_NE(*local->port(), fake->port());
    EXPECT_TRUE(pump_until([&] { return client->current_state() == gateway_ws::GatewayConnectionState::Up; }))
        << "the connection never came up through the tunnel";
    // The connection knows the Gateway by its SSH target and remote port, not
    // by the tunnel's loopback URL, which another Gateway may come out at.
    EXPECT_EQ(client->config.lock()->target->key, "ssh://" + std::string(::getpwuid(::getuid())->pw_name) +
                                                      "@127.0.0.1:" + std::to_string(sshd.port()) + "/" +
                                                      std::to_string(fake->port()));
    const auto connections = fake->connection_count();

    // First loss: one reopen, on the same local port, and the connection
    // comes back through it.
    auto children = tunnel_children(*local->port());
    ASSERT_EQ(children.size(), 1u);
    ASSERT_EQ(::kill(children.front(), SIGKILL), 0);
    ASSERT_TRUE(pump_until([&] {
        auto status = last_status();
        return status && status->phase == "remoteOpening" && status->status == "Remote Gateway";
    })) << "the tunnel was not reopened";
    auto reopened = tunnel_children(*local->port());
    ASSERT_EQ(reopened.size(), 1u);
    EXPECT_NE(reopened.front(), children.front());
    EXPECT_TRUE(pump_until([&] { return fake->connection_count() > connections; }))
        << "the connection did not come back through the new tunnel";

    // Second loss: shown, not reopened.
    ASSERT_EQ(::kill(reopened.front(), SIGKILL), 0);
    ASSERT_TRUE(pump_until([&] {
        auto status = last_status();
        return status && status->phase == "remoteError";
    }));
    const auto status = *last_status();
    EXPECT_EQ(status.status, "Remote connection unavailable");
    EXPECT_EQ(status.detail, "The SSH connection closed again. Open Connection Settings to retry or edit it.");
    // Nothing is reopened after the second loss.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(tunnel_children(*local->port()).empty());
}

}  // namespace
}  // namespace zentrova_desktop
