// `make run` on a fresh machine: the Makefile's own run recipe starts the
// program, with the environment that recipe gives it, in the test's fresh
// HOME; the first run's page sets the local Gateway up and, through its own
// "Start Gateway" button, reaches the development Gateway's dashboard in
// window "main".
//
// The recipe runs in a stand-in tree whose build/release holds this build's
// programs (the test build of the program, which starts as the program does
// and adds the control socket, and the development CLI), with the build step
// taken as done (`make -o release`). So PROGRAM_UNDER_TEST is make itself.
//
// The development Gateway is a service that outlives the program by design.
// A guard process stops it through the CLI, with the same HOME, when the test
// ends however it ends (a failed assertion, a crash, a kill), and kills it
// itself should the CLI's state be gone by then. It listens on a port the
// system picked, recorded in the CLI's state in this test's HOME, so tests
// running side by side never meet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "program_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using nlohmann::json;
using namespace std::chrono_literals;

using app_test::Program;
using test_support::read_file;
using test_support::temp_dir;
using test_support::wait_for;

fs::path home() {
    const char* value = std::getenv("HOME");
    return value ? value : "";
}

fs::path dev_gateway_state() { return home() / ".zentrova" / "dev-gateway"; }

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    ::close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

bool something_listens(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Running, and not a zombie that nobody reaps.
bool process_alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(") ");
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Waits on its standard input, which only this test holds open, while it
// notes the Gateway's pid from the CLI's state; at end of file (the test let
// go, or died) it runs `<cli> gateway stop` and, if the Gateway it noted
// still runs on this test's port, kills its group. Its exit status is the
// stop command's.
constexpr const char* k_guard_script = R"(
cli=$1 pidfile=$2 port=$3 pid=
while :; do
  read -r -t 0.2 _; waited=$?
  noted=$(cat -- "$pidfile" 2>/dev/null) && [[ -n $noted ]] && pid=$noted
  ((waited > 128)) || break
done
"$cli" gateway stop; stopped=$?
if [[ -n $pid ]] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- " --port $port "; then
  kill -KILL -- "-$pid" 2>/dev/null
  stopped=1
fi
exit $stopped
)";

class DevGatewayGuard {
public:
    explicit DevGatewayGuard(std::uint16_t port) {
        process::Command command;
        command.program = "/bin/bash";
        command.args = {"-c", k_guard_script, "dev-gateway-guard", DEV_CLI_PATH,
                        (dev_gateway_state() / "gateway.pid").string(), std::to_string(port)};
        command.stdin_mode = process::Stdio::pipe;
        // Out of the test's process group: what kills the test must not
        // take its guard along.
        command.new_process_group = true;
        auto child = process::spawn(command);
        if (child) m_child.emplace(std::move(*child));
    }
    ~DevGatewayGuard() { (void)stop(); }
    DevGatewayGuard(const DevGatewayGuard&) = delete;
    DevGatewayGuard& operator=(const DevGatewayGuard&) = delete;

    bool started() const { return m_child.has_value(); }

    // Stops the Gateway now: whether the CLI's stop succeeded.
    bool stop() {
        if (!m_child) return false;
        m_child->close_stdin();
        auto status = m_child->wait();
        return status && status->success();
    }

private:
    std::optional<process::Child> m_child;
};

std::string quoted(const std::string& text) { return json(text).dump(); }

// The page's button `id`, once it is shown and enabled with `label` in its
// text, is clicked; false when that did not happen within the bound.
bool click_when_shown(Program& program, const std::string& id, const std::string& label) {
    const std::string script = "(() => { const b = document.getElementById(" + quoted(id) +
                               "); if (!b || b.disabled || b.closest('.hidden') || !b.textContent.includes(" +
                               quoted(label) + ")) return false; b.click(); return true; })()";
    return wait_for([&] { return program.eval(script).value("ok", json()) == json(true); }, 90s);
}

std::string page_state(Program& program) {
    return program
        .eval("location.href + ' | ' + document.title + ' | ' + (document.getElementById('title') || {}).textContent"
              " + ' | ' + (document.getElementById('description') || {}).textContent")
        .dump();
}

// A tree that looks like this source tree after `make release` to the
// Makefile's run recipe.
fs::path stand_in_tree(const std::string& name, const fs::path& program) {
    const fs::path tree = temp_dir() / name;
    fs::create_directories(tree / "build" / "release" / "src");
    fs::create_directories(tree / "build" / "release" / "cli");
    fs::create_symlink(program, tree / "build" / "release" / "src" / "zentrova-desktop");
    fs::create_symlink(DEV_CLI_PATH, tree / "build" / "release" / "cli" / "zentrova");
    return tree;
}

std::vector<std::string> make_run(const fs::path& tree, std::vector<std::string> variables = {}) {
    std::vector<std::string> args = {"-s", "--no-print-directory", "-C", tree.string(),
                                     "-f", ZENTROVA_SOURCE_DIR "/Makefile", "-o", "release", "run"};
    args.insert(args.end(), variables.begin(), variables.end());
    return args;
}

// The whole first run, as a new user takes it: the page sets the local
// Gateway up by itself, "Start Gateway" on the stopped Gateway's page starts
// the development Gateway, and its dashboard is what window "main" shows.
// The Gateway keeps running after the program quits, until the CLI stops it.
TEST(MakeRunRoad, AFirstRunReachesTheDevelopmentGatewaysDashboard) {
    ASSERT_FALSE(home().empty());
    ASSERT_FALSE(fs::exists(home() / ".zentrova")) << "the HOME is not fresh";
    const std::uint16_t port = free_port();
    ASSERT_NE(port, 0);
    fs::create_directories(dev_gateway_state());
    std::ofstream(dev_gateway_state() / "service.json") << json{{"port", port}}.dump() << "\n";
    DevGatewayGuard guard(port);
    ASSERT_TRUE(guard.started());

    const fs::path tree = stand_in_tree("make-run-tree", DESKTOP_UNDER_TEST);
    // Make's own flags of a make that runs this test are not the caller's.
    Program program("make-run", make_run(tree), {{"MAKEFLAGS", ""}});

    // Nothing is configured and a CLI answers, so the page's own start sets
    // the local Gateway up and shows it stopped; no choice is asked for.
    ASSERT_TRUE(wait_for(
        [&] {
            return program.eval("document.getElementById('title').textContent").value("ok", json()) ==
                   "Zentrova is standing by";
        },
        90s))
        << page_state(program) << program.stderr_text();
    ASSERT_TRUE(click_when_shown(program, "primary-action", "Start Gateway")) << page_state(program);

    const std::string dashboard = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_TRUE(wait_for(
        [&] {
            return program.eval("location.href + ' | ' + document.readyState + ' | ' + document.title")
                       .value("ok", json()) == dashboard + " | complete | Zentrova development Gateway";
        },
        90s))
        << page_state(program) << program.stderr_text();
    const std::string recorded = read_file(dev_gateway_state() / "gateway.pid");
    ASSERT_FALSE(recorded.empty()) << "the development CLI recorded no Gateway";
    const auto gateway = static_cast<pid_t>(std::stol(recorded));

    program.request({{"op", "exit"}, {"code", 0}});
    auto status = program.wait_exit();
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(status->code(), 0) << program.stderr_text();
    EXPECT_TRUE(process_alive(gateway)) << "the development Gateway ended with the program";
    EXPECT_TRUE(something_listens(port));

    EXPECT_TRUE(guard.stop()) << "`zentrova gateway stop` failed";
    EXPECT_TRUE(wait_for([&] { return !process_alive(gateway); }, 5s));
    EXPECT_FALSE(something_listens(port));
}

// The CLI the run recipe hands the program: the development CLI of its own
// tree, unless the caller chose one, in the environment or on make's command
// line; an empty choice is a choice too.
TEST(MakeRunRoad, TheCallersOwnCliStands) {
    const fs::path reporter = temp_dir() / "report-cli";
    std::ofstream(reporter) << "#!/bin/sh\nprintf '%s' \"${ZENTROVA_DESKTOP_CLI-(unset)}\"\n";
    fs::permissions(reporter, fs::perms::owner_all);
    const fs::path tree = stand_in_tree("make-run-reporter", reporter);

    struct Case {
        const char* name;
        std::optional<std::string> environment;
        std::vector<std::string> variables;
        std::string wanted;
    };
    const std::vector<Case> cases = {
        {"nothing chosen", std::nullopt, {}, (tree / "build/release/cli/zentrova").string()},
        {"the environment's", "/opt/mine/zentrova", {}, "/opt/mine/zentrova"},
        {"an empty one", "", {}, ""},
        {"make's command line", "/opt/mine/zentrova", {"ZENTROVA_DESKTOP_CLI=/opt/line/zentrova"},
         "/opt/line/zentrova"},
    };
    for (const auto& c : cases) {
        process::Command command;
        command.program = ZENTROVA_GNU_MAKE;
        command.args = make_run(tree, c.variables);
        command.environment.set("MAKEFLAGS", "");
        if (c.environment) {
            command.environment.set("ZENTROVA_DESKTOP_CLI", *c.environment);
        } else {
            command.environment.unset("ZENTROVA_DESKTOP_CLI");
        }
        auto ran = process::run_captured(command);
        ASSERT_TRUE(ran) << c.name << ": " << ran.error().message;
        EXPECT_TRUE(ran->status.success()) << c.name << ": " << ran->stderr_bytes;
        EXPECT_EQ(ran->stdout_bytes, c.wanted) << c.name;
    }
}

}  // namespace
