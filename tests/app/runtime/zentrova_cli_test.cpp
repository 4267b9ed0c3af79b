// Our own CLI for real: it starts, reports and stops the development Gateway
// on the configured port, and the companion's operations work against it.
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "runtime/approvals.hpp"
#include "runtime/cli_service.hpp"
#include "runtime_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zentrova_desktop;
using runtime_test::free_port;
using runtime_test::process_alive;
using ::testing::HasSubstr;

// One plain HTTP GET on the loopback port: the whole answer, or empty.
std::string http_get(int port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A server that accepts but stays silent ends the read after ten seconds, and what has arrived
    // by then is returned.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // A refused connection leaves the answer empty, which is how the stop test sees that nothing
    // listens any more.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // "Connection: close" asks the server to end the stream after its answer; the read loop
        // below ends on that, not on a content length.
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void)!::write(fd, request.data(), request.size());
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

class ZentrovaCli : public runtime_test::FakeCliTest {
protected:
    void SetUp() override {
        // The base goes first: it creates `home` and selects the fake CLI, which the next line
        // replaces with the real one.
        FakeCliTest::SetUp();
        env.set("ZENTROVA_DESKTOP_CLI", std::string(ZENTROVA_CLI_PATH));
        port = free_port();
        // The file is deliberately not strict JSON: it has a comment, bare keys, single quotes and
        // trailing commas, so these tests also cover the lenient parsing. The space in the token
        // must survive up to the dashboard target.
        runtime_test::write_file(home / ".zentrova" / "zentrova.json",
                                 "{\n  // the development Gateway\n  gateway: {port: " + std::to_string(port) +
                                     ", auth: {token: 'tok 123'},},\n}\n");
    }
    // The negative pid signals the whole process group, which works because the Gateway leads its
    // own group, as the first test checks. After a clean stop there is no pid to read and nothing
    // is killed.
    void TearDown() override {
        // Whatever happened, the Gateway and its group go.
        if (auto pid = gateway_pid()) ::kill(-*pid, SIGKILL);
    }
    // The pid comes from the file under the private HOME, so a Gateway started elsewhere is never
    // picked up. Missing or empty means none; text that doesn't start with a number makes stol
    // throw.
    std::optional<pid_t> gateway_pid() const {
        const std::string text = runtime_test::read_file(home / ".zentrova" / "dev-gateway" / "gateway.pid");
        if (text.empty()) return std::nullopt;
        return static_cast<pid_t>(std::stol(text));
    }
    // Looked up anew on each call, so it follows the current environment; value() throws, and so
    // fails the test, when no CLI is found.
    cli_location::LocalCli cli() { return cli_location::find_cli().value(); }

    int port = 0;
};

TEST_F(ZentrovaCli, StartStopAndRestartBringTheDevelopmentGatewayUpAndDown) {
    // A Gateway that isn't running is a successful report with phase "stopped", not an error.
    auto before = cli_service::gateway_service_status(cli());
    ASSERT_TRUE(before) << before.error().message;
    EXPECT_EQ(before->phase, "stopped");
    EXPECT_EQ(before->service_program, std::string(FAKE_GATEWAY_PATH));

    auto started = cli_service::run_gateway_action(cli(), cli_records::GatewayAction::start);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->status, "Connected");
    EXPECT_TRUE(started->running);
    const auto first_pid = gateway_pid();
    ASSERT_TRUE(first_pid);
    // Equal ids mean that the Gateway leads its own process group; TearDown's group kill depends
    // on it.
    EXPECT_EQ(::getpgid(*first_pid), *first_pid);

    auto dashboard = cli_service::load_local_dashboard(cli(), *started);
    ASSERT_TRUE(dashboard) << dashboard.error().message;
    EXPECT_EQ(dashboard->browser_url, "http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(dashboard->target.url, "ws://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(dashboard->target.token);
    EXPECT_EQ(dashboard->target.token->expose(), "tok 123");
    const auto page = http_get(port, "/");
    EXPECT_THAT(page, HasSubstr("200 OK"));
    EXPECT_THAT(page, HasSubstr("Zentrova development Gateway"));

    auto restarted = cli_service::run_gateway_action(cli(), cli_records::GatewayAction::restart);
    ASSERT_TRUE(restarted) << restarted.error().message;
    EXPECT_TRUE(restarted->reachable);
    const auto second_pid = gateway_pid();
    ASSERT_TRUE(second_pid);
    // A new pid together with the end of the old process shows a real replacement, not a Gateway
    // that merely kept answering.
    EXPECT_NE(*second_pid, *first_pid);
    EXPECT_FALSE(process_alive(*first_pid));

    auto stopped = cli_service::run_gateway_action(cli(), cli_records::GatewayAction::stop);
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ(stopped->phase, "stopped");
    EXPECT_FALSE(process_alive(*second_pid));
    // Stopping must also clear the pid file, or a later reader would take a dead pid for a running
    // Gateway.
    EXPECT_FALSE(gateway_pid());
    EXPECT_EQ(http_get(port, "/"), "");

    // The dashboard is judged by the status passed in, so the stopped one gives an error rather
    // than an address.
    auto not_ready = cli_service::load_local_dashboard(cli(), *stopped);
    ASSERT_FALSE(not_ready);
    EXPECT_THAT(not_ready.error().message, HasSubstr("not running"));
}

TEST_F(ZentrovaCli, PendingApprovalsComeFromItsState) {
    // With no state files yet, the list is empty and still a success.
    EXPECT_TRUE(approvals::list_pending_approvals(cli()).value().empty());
    // No Gateway is started in this test: the two files alone supply the requests, one for a node
    // and one for a device.
    runtime_test::write_file(home / ".zentrova" / "dev-gateway" / "nodes-pending.json",
                             R"([{"requestId":"n1","nodeId":"pi","displayName":"Kitchen Pi"}])");
    runtime_test::write_file(home / ".zentrova" / "dev-gateway" / "devices.json",
                             R"({"pending":[{"requestId":"d1","deviceId":"dev-1"}],"paired":[]})");
    auto list = approvals::list_pending_approvals(cli());
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 2u);
    // The node request comes first and the device request second, and the node's display name
    // becomes its label.
    EXPECT_EQ((*list)[0].label, "Kitchen Pi");
    EXPECT_EQ((*list)[1].kind, approvals::ApprovalKind::Device);
}

TEST_F(ZentrovaCli, VersionAndUnknownCommands) {
    EXPECT_TRUE(cli_location::cli_version_matches(cli(), "0.1.0-dev"));
    auto unknown = cli_run::run_cli_output(cli(), {"frobnicate"});
    // The result holds although the command failed: a non-zero exit is reported in the status,
    // with its message on stderr.
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->status.success());
    EXPECT_THAT(unknown->stderr_bytes, HasSubstr("unknown command"));
}

TEST(FakeGatewayDashboard, ServesThePageBesideTheSocket) {
    platform::process::Command command;
    command.program = FAKE_GATEWAY_PATH;
    command.args = {"--dashboard"};
    // The Gateway prints its address on stdout, and the port is learned from there.
    command.stdout_mode = platform::process::Stdio::pipe;
    command.new_process_group = true;
    auto child = platform::process::spawn(command);
    ASSERT_TRUE(child) << child.error().message;
    auto out = child->take_stdout();
    std::string line;
    // Reads one byte at a time up to the first newline, which is enough to know the address while
    // the Gateway keeps running. If the output ends early, the check below fails on the partial
    // line.
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    ASSERT_THAT(line, HasSubstr("ws://127.0.0.1:"));
    const int port = std::stoi(line.substr(line.rfind(':') + 1));
    const auto page = http_get(port, "/");
    EXPECT_THAT(page, HasSubstr("200 OK"));
    EXPECT_THAT(page, HasSubstr("text/html"));
    EXPECT_THAT(page, HasSubstr("not the product's Gateway"));
    EXPECT_THAT(http_get(port, "/health"), HasSubstr("{\"ok\":true}"));
    EXPECT_THAT(http_get(port, "/elsewhere"), HasSubstr("404"));
    (void)child->kill(SIGTERM);
    // Reaps the child after SIGTERM; only the wait itself must succeed, the exit status isn't
    // checked.
    ASSERT_TRUE(child->wait());
}

}  // namespace
