// The program with a remote Gateway's dashboard in window "main" that asks
// for the Chrome extension setup many more times than the program has
// blocking threads, all at once, while the CLI's setup run does not end
// until the test lets it. The program must go on answering the commands
// that need a blocking thread, take a few of the setups in turn and tell the
// page to try the others again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include "fake_gateway/fake_gateway.hpp"
#include "platform/async/runtime.hpp"
#include "program_harness.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using app_test::Program;
using test_support::read_file;
using test_support::temp_dir;
using test_support::wait_for;

// As many threads as the blocking pool may start (the run time's default).
unsigned blocking_threads() { return static_cast<unsigned>(platform::async::k_default_blocking_threads); }

// The dashboard's requests beyond the one under way that wait their turn.
constexpr std::size_t k_waiting = 4;
constexpr std::string_view k_busy = "Chrome setup is still busy with earlier requests. Try again when they have finished.";

std::vector<std::string> setup_args(const std::string& action) {
    return {"browser", "extension", "setup", "--action", action, "--json", "--wait-ms", "1000"};
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Calls the device-settings command from the page itself, with the page's
// bridge token, and leaves the answer in window.__answers[<key>], where
// <key> is a script expression.
std::string device_settings_call(const json& message, const std::string& key) {
    const std::string slot = "window.__answers[" + key + "]";
    return "(window.__answers = window.__answers || {}, " + slot +
           " = null, window.__KORVI_INTERNALS__.invoke('native_device_settings_request', {message: " +
           message.dump() + ", token: window.__ZENTROVA_NATIVE_BROWSER_TOKEN__}).then(v => " + slot +
           " = {ok: v}, e => " + slot + " = {err: String(e)}), true)";
}

// Once the bridge says it is ready, the document asks for `count` setups at
// once, straight through the command rather than through the adapter (which
// would send them one after another).
std::string flooding_page(unsigned count) {
    return "<!doctype html><title>Dashboard</title><p>setups</p><script>"
           "addEventListener('zentrova:native-browser-ready', () => {"
           "  if (window.__flooded) return;"
           "  window.__flooded = true;"
           "  for (let i = 0; i < " +
           std::to_string(count) + "; i++) " +
           device_settings_call({{"type", "chrome-extension-setup"}, {"action", "inspect"}}, "'setup-' + i") +
           ";"
           "});</script>";
}

TEST(ChromeSetupFlood, ADashboardAskingForManySetupsAtOnceLeavesTheBlockingPoolFree) {
    const unsigned count = 2 * blocking_threads();
    const std::string page = flooding_page(count);
    // Only the first document floods: the counts below are of one document's
    // requests.
    auto served = std::make_shared<std::atomic<int>>(0);
    fake_gateway::FakeGateway gateway(fake_gateway::Options{
        .tls = false,
        .port = 0,
        .script = fake_gateway::Script::with_one_agent(),
        .http = [page, served](const std::string&,
                               const std::string& target) -> std::optional<fake_gateway::HttpAnswer> {
            if (target != "/" && !target.starts_with("/?")) return std::nullopt;
            const bool first = served->fetch_add(1) == 0;
            return fake_gateway::HttpAnswer{200, "text/html; charset=utf-8",
                                            first ? page : std::string("<!doctype html><title>Dashboard</title>")};
        }});

    const auto dir = temp_dir() / "chrome-setup-flood";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto config = dir / "zentrova.json";
    std::ofstream(config) << json{{"gateway", {{"mode", "remote"}, {"remote", {{"url", gateway.url()}, {"transport", "direct"}}}}}}.dump();
    // Every dashboard setup run waits for this file; start-up's own check
    // answers at once.
    const auto trace = dir / "trace";
    const auto release = dir / "release";
    const json inspected = {{"ok", true}, {"action", "inspect"}};
    std::ofstream(dir / "scenario.json")
        << json{{"rules",
                 json::array({{{"args", setup_args("install")}, {"answers", json::array({{{"stdout", "{}"}}})}},
                              {{"args", setup_args("inspect")},
                               {"answers", json::array({{{"stdout", inspected.dump()},
                                                         {"trace", trace.string()},
                                                         {"wait_for", release.string()}}})}}})}}
               .dump();
    // A setup run left waiting ends with the test, whatever becomes of it.
    struct Release {
        fs::path path;
        ~Release() { std::ofstream(path) << "done"; }
    } released{release};

    Program program("chrome-setup-flood", {},
                    {{"ZENTROVA_CONFIG_PATH", config.string()},
                     {"ZENTROVA_DESKTOP_CLI", FAKE_CLI_PATH},
                     {"FAKE_CLI_SCENARIO", (dir / "scenario.json").string()},
                     {"FAKE_CLI_VERSION", APP_VERSION}});
    const std::string dashboard = "http://127.0.0.1:" + std::to_string(gateway.port()) + "/";
    ASSERT_TRUE(program.wait_for_location([&](const std::string& url) { return url.starts_with(dashboard); }))
        << program.location() << program.stderr_text();
    ASSERT_TRUE(wait_for([&] { return program.eval("window.__flooded === true").value("ok", json()) == true; }, 60s))
        << "the dashboard never heard that the bridge is ready\n"
        << program.stderr_text();
    ASSERT_TRUE(wait_for([&] { return !lines_of(trace).empty(); }, 60s))
        << "no setup run started\n"
        << program.stderr_text();

    // A command that needs a blocking thread answers while the first setup
    // still runs and the others wait.
    program.eval(device_settings_call({{"type", "status"}}, "'status'"));
    json status;
    ASSERT_TRUE(wait_for(
        [&] {
            status = program.eval("window.__answers.status").value("ok", json());
            return status.is_object();
        },
        60s))
        << "the status request got no answer while the setups waited\n"
        << program.stderr_text();
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    EXPECT_EQ(status["ok"].value("contract", 0), 1) << status.dump();
    EXPECT_EQ(lines_of(trace).size(), 1u) << "a setup run ended before the status was answered, or runs overlapped";

    // One under way, a few waiting, and every other request refused.
    const std::string answers = "JSON.stringify(Array.from({length: " + std::to_string(count) +
                                "}, (_, i) => window.__answers['setup-' + i]))";
    const auto read_setups = [&] {
        const json text = program.eval(answers).value("ok", json());
        return text.is_string() ? json::parse(text.get<std::string>(), nullptr, false) : json();
    };
    const auto answered = [](const json& setups) {
        return std::count_if(setups.begin(), setups.end(), [](const json& a) { return a.is_object(); });
    };
    json setups;
    ASSERT_TRUE(wait_for(
        [&] {
            setups = read_setups();
            return setups.is_array() && answered(setups) >= static_cast<long>(count - 1 - k_waiting);
        },
        60s))
        << setups.dump();
    for (const json& setup : setups) {
        if (setup.is_object()) {
            EXPECT_EQ(setup, (json{{"err", k_busy}}));
        }
    }
    EXPECT_EQ(answered(setups), static_cast<long>(count - 1 - k_waiting)) << setups.dump();
    EXPECT_EQ(lines_of(trace).size(), 1u);

    // Let the runs end: those that took their turn answer the CLI's result,
    // one run after another.
    std::ofstream(release) << "go";
    ASSERT_TRUE(wait_for(
        [&] {
            setups = read_setups();
            return setups.is_array() && answered(setups) == static_cast<long>(count);
        },
        120s))
        << setups.dump() << "\n"
        << program.stderr_text();
    const long ran = std::count(setups.begin(), setups.end(), json{{"ok", inspected}});
    EXPECT_EQ(ran, static_cast<long>(1 + k_waiting)) << setups.dump();
    const auto traced = lines_of(trace);
    ASSERT_EQ(traced.size(), 2 * (1 + k_waiting));
    for (std::size_t i = 0; i < traced.size(); i += 2) {
        EXPECT_TRUE(traced[i].starts_with("begin ")) << traced[i];
        EXPECT_EQ(traced[i + 1], "end " + traced[i].substr(6)) << "runs overlapped";
    }

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    auto exited = program.wait_exit(30s);
    ASSERT_TRUE(exited) << "the program did not end after SIGTERM\n" << program.stderr_text();
    EXPECT_EQ(exited->code(), 128 + SIGTERM);
}

}  // namespace
