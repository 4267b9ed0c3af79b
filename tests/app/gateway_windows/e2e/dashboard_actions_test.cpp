// A remote Gateway's dashboard that, on every "zentrova:gateway-ready" it
// receives, asks for windows of the Primary Gateway ("open-window") and
// selects the Primary Gateway in its own window ("select"). Each selection
// outdates the stamp of the window opened just before it, so nothing shows
// that window; its page, once ready, asks again. The main window's
// dashboard is loaded again and again, and throughout, the program's
// windows and web processes stay within a few of the windows on screen.
// The program is still alive at the end, and SIGTERM ends it through its
// quit sequence, with no child left behind.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_gateway/fake_gateway.hpp"
#include "page_calls.hpp"
#include "program_harness.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using app_test::ChatLog;
using app_test::Program;
using app_test::send_from_quick_chat;
using app_test::quit_steps;
using test_support::read_file;
using test_support::temp_dir;
using test_support::wait_for;

// Counts its ready events, and posts `each` of both actions on every one.
std::string dashboard_page(int each) {
    return "<!doctype html><title>Dashboard</title><script>"
           "window.readies = 0;"
           "addEventListener('zentrova:gateway-ready', () => {"
           "  window.readies += 1;"
           "  const gateways = window.webkit.messageHandlers.zentrovaGateways;"
           "  for (let i = 0; i < " +
           std::to_string(each) +
           "; i++) {"
           "    gateways.postMessage({type: 'open-window', id: 'primary'});"
           "    gateways.postMessage({type: 'select', id: 'primary'});"
           "  }"
           "});</script>";
}

// The program's children that are web processes.
std::vector<pid_t> web_processes(pid_t program) {
    std::vector<pid_t> found;
    for (const auto& dir : fs::directory_iterator("/proc")) {
        const std::string name = dir.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const std::string text = read_file(dir.path() / "stat");
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        // The kernel keeps 15 characters of "WebKitWebProcess".
        if (parent == program && text.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

bool process_exists(pid_t pid) {
    const std::string text = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    if (text.empty()) return false;
    const auto close = text.rfind(')');
    // A child nobody has reaped yet is gone all the same.
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

struct Census {
    std::size_t windows = 0;
    std::size_t visible = 0;
    std::size_t web_processes = 0;
};

class DashboardActions : public ::testing::TestWithParam<int> {
protected:
    Census census() {
        Census counted;
        const json listed = program->request({{"op", "windows"}});
        for (const json& window : listed.value("ok", json::array())) {
            ++counted.windows;
            if (window.value("visible", false)) ++counted.visible;
        }
        const auto processes = web_processes(program->pid());
        counted.web_processes = processes.size();
        seen.insert(processes.begin(), processes.end());
        return counted;
    }

    // What is off screen may exceed what was off screen at the start by a
    // few: a window on its way to being shown or closed, and the web
    // process the toolkit keeps ready for the next view.
    bool within_bounds(const Census& now) {
        const std::size_t on_screen_since = now.visible > start.visible ? now.visible - start.visible : 0;
        const bool bounded = now.windows <= start.windows + on_screen_since + k_slack &&
                             now.web_processes <= start.web_processes + on_screen_since + k_slack;
        peak_windows = std::max(peak_windows, now.windows);
        peak_processes = std::max(peak_processes, now.web_processes);
        if (!bounded) {
            over = "windows " + std::to_string(now.windows) + " (on screen " + std::to_string(now.visible) +
                   "), web processes " + std::to_string(now.web_processes) + "; at the start windows " +
                   std::to_string(start.windows) + " (on screen " + std::to_string(start.visible) +
                   "), web processes " + std::to_string(start.web_processes);
        }
        return bounded;
    }

    static constexpr std::size_t k_slack = 4;
    std::unique_ptr<Program> program;
    Census start;
    std::set<pid_t> seen;
    std::size_t peak_windows = 0;
    std::size_t peak_processes = 0;
    std::string over;
};

TEST_P(DashboardActions, PageActionsOnEveryLoadLeaveNoHiddenWindowsBehind) {
    const int each = GetParam();
    auto served = std::make_shared<std::atomic<int>>(0);
    // Until the program has been counted with its dashboard on screen, the
    // dashboard only counts its ready events.
    auto acting = std::make_shared<std::atomic<bool>>(false);
    const std::string quiet = dashboard_page(0);
    const std::string busy = dashboard_page(each);
    auto chats = std::make_shared<ChatLog>();
    auto script = fake_gateway::Script::with_one_agent();
    script.responder = [chats](const std::string& method, const json& params) { return (*chats)(method, params); };
    fake_gateway::FakeGateway gateway(fake_gateway::Options{
        .tls = false,
        .port = 0,
        .script = script,
        .http = [served, acting, quiet, busy](const std::string&,
                                              const std::string& target) -> std::optional<fake_gateway::HttpAnswer> {
            if (target != "/" && !target.starts_with("/?")) return std::nullopt;
            served->fetch_add(1);
            return fake_gateway::HttpAnswer{200, "text/html; charset=utf-8", acting->load() ? busy : quiet};
        }});

    const auto dir = temp_dir() / ("dashboard-actions-" + std::to_string(each));
    fs::create_directories(dir);
    const auto config = dir / "zentrova.json";
    std::ofstream(config) << json{{"gateway", {{"mode", "remote"}, {"remote", {{"url", gateway.url()}, {"transport", "direct"}}}}}}.dump();

    program = std::make_unique<Program>("dashboard-actions-" + std::to_string(each), std::vector<std::string>{},
                                        std::vector<std::pair<std::string, std::string>>{
                                            {"ZENTROVA_CONFIG_PATH", config.string()}});
    const std::string dashboard = "http://127.0.0.1:" + std::to_string(gateway.port()) + "/";
    ASSERT_TRUE(program->wait_for_location([&](const std::string& url) { return url.starts_with(dashboard); }))
        << program->location() << program->stderr_text();
    const auto main_ready = [&] { return program->eval("window.readies >= 1").value("ok", json()) == true; };
    ASSERT_TRUE(wait_for(main_ready, 60s)) << "the dashboard never received its ready event\n" << program->stderr_text();
    // What the program holds with its dashboard on screen.
    start = census();
    acting->store(true);

    // The main window's dashboard, loaded again: every load posts its
    // actions, and the loads the Gateway serves for the windows they open
    // come on top. Counted in loads of the main window, not in time.
    constexpr int k_main_loads = 12;
    for (int load = 1; load <= k_main_loads && over.empty(); ++load) {
        const json reloaded = program->eval("window.leaving = true; location.reload(); true");
        ASSERT_TRUE(reloaded.contains("ok")) << reloaded.dump();
        const int before = served->load();
        const auto loaded = [&] {
            if (!within_bounds(census())) return true;
            return served->load() > before &&
                   program->eval("!window.leaving && window.readies >= 1").value("ok", json()) == true;
        };
        ASSERT_TRUE(wait_for(loaded, 90s)) << "load " << load << " of the main window never became ready at "
                                           << program->location() << " ("
                                           << program->eval("JSON.stringify({leaving: window.leaving, readies: "
                                                            "window.readies, state: document.readyState})")
                                                  .dump()
                                           << "), " << served->load() << " loads served before " << before << "\n"
                                           << program->request({{"op", "windows"}}).dump() << "\n"
                                           << program->stderr_text();
        // The windows this load's actions open have their own loads; the
        // next load of the main window comes once they have been served,
        // or once the Gateway has served nothing new for a while.
        int last = served->load();
        int quiet_rounds = 0;
        wait_for(
            [&] {
                if (!within_bounds(census())) return true;
                const int now = served->load();
                quiet_rounds = now == last ? quiet_rounds + 1 : 0;
                last = now;
                return quiet_rounds >= 40;
            },
            60s);
    }
    EXPECT_TRUE(over.empty()) << "the dashboard's actions piled up windows: " << over << "\nafter "
                              << served->load() << " loads served";
    std::cout << "peak windows " << peak_windows << ", peak web processes " << peak_processes << ", loads served "
              << served->load() << std::endl;

    // Still alive: Quick Chat, opened as a desktop panel opens it, sends to
    // the Gateway; and SIGTERM ends it through its own quit sequence.
    ASSERT_TRUE(program->eval("1 + 1").value("ok", json()) == 2) << program->stderr_text();
    EXPECT_EQ(send_from_quick_chat(*program, *chats, "after the actions"), "") << program->stderr_text();
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    auto status = program->wait_exit(60s);
    ASSERT_TRUE(status) << "the program did not end after SIGTERM\n" << program->stderr_text();
    EXPECT_EQ(status->code(), 128 + SIGTERM);
    const auto steps = quit_steps(program->stderr_text());
    ASSERT_FALSE(steps.empty()) << program->stderr_text();
    EXPECT_EQ(steps.back(), "exit allowed") << program->stderr_text();
    // No web process it started outlives it.
    EXPECT_TRUE(wait_for(
        [&] {
            for (pid_t pid : seen) {
                if (process_exists(pid)) return false;
            }
            return true;
        },
        30s));
}

INSTANTIATE_TEST_SUITE_P(ActionsPerLoad, DashboardActions, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "OpenAnd" + std::to_string(info.param) + "Select";
                         });

}  // namespace
