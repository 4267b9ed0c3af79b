// The desktop program itself under Xvfb with private buses: start-up on the
// app page, the quit sequence and its exit status, the refused AOT test
// identifier, a failing context, the single instance and closing the main
// window.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_gateway/fake_gateway.hpp"
#include "program_harness.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using app_test::Program;
using app_test::quit_steps;
using app_test::temp_dir;

const std::vector<std::string> k_quit_order = {
    "begin",
    "wake desktop node",
    "stop keep-awake",
    "supersede navigation",
    "bump selection",
    "close tunnel state",
    "drain Gateway windows",
    "close Gateway connection",
    "shut down desktop node",
    "shut down keep-awake",
    "shut down SSH tunnel",
    "shut down Gateway windows",
    "end child processes",
    "exit allowed",
};

TEST(DesktopProgram, ShowsTheMainPageAndQuitsWithTheRequestedStatus) {
    Program program("start");
    ASSERT_TRUE(program.wait_for_app_page()) << program.stderr_text();
    json window = program.request({{"op", "window"}, {"label", "main"}});
    EXPECT_EQ(window.value("title", ""), "Zentrova");
    EXPECT_EQ(window.value("width", 0), 1080);
    EXPECT_EQ(window.value("height", 0), 720);
    EXPECT_TRUE(window.value("visible", false));

    // Two quit requests run one sequence. The second is refused while the
    // exit thread works and goes ahead once the exit is allowed, so the
    // status is the first request's or, when it came that late, its own.
    EXPECT_TRUE(program.request({{"op", "exit"}, {"code", 7}}).contains("ok"));
    program.request({{"op", "exit"}, {"code", 9}});
    auto status = program.wait_exit();
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_TRUE(status->code() == 7 || status->code() == 9) << program.stderr_text();
    EXPECT_EQ(quit_steps(program.stderr_text()), k_quit_order);
}

// The local road with the fake CLI: a stopped Gateway gives the stopped
// page, and "Start Gateway" on it opens the dashboard.
TEST(DesktopProgram, AStoppedLocalGatewayCanBeStartedFromThePage) {
    const auto dir = temp_dir() / "local-road";
    std::filesystem::create_directories(dir);
    const auto config = dir / "zentrova.json";
    std::ofstream(config) << R"({"gateway":{"mode":"local"}})";
    const json stopped = {{"service", {{"loaded", true}, {"runtime", {{"status", "stopped"}}}}}};
    const json running = {{"service", {{"loaded", true}, {"runtime", {{"status", "running"}}}}}, {"rpc", {{"ok", true}}}};
    // The Gateway that the CLI reports once started serves the dashboard.
    fake_gateway::FakeGateway gateway(fake_gateway::Options{
        .tls = false,
        .port = 0,
        .script = {},
        .http = [](const std::string&, const std::string&) -> std::optional<fake_gateway::HttpAnswer> {
            return fake_gateway::HttpAnswer{200, "text/html; charset=utf-8", "<!doctype html><title>Dashboard</title>"};
        }});
    const std::string dashboard_url = "http://127.0.0.1:" + std::to_string(gateway.port()) + "/";
    const json dashboard = {{"ok", true}, {"url", dashboard_url}, {"wsUrl", gateway.url()},
                            {"browserUrl", dashboard_url}};
    const json scenario = {
        {"rules",
         {{{"args", {"gateway", "status", "--json"}},
           {"answers", {{{"stdout", stopped.dump() + "\n"}}, {{"stdout", running.dump() + "\n"}}}}},
          {{"args", {"gateway", "start", "--json"}}, {"answers", {{{"stdout", R"({"ok":true})" "\n"}}}}},
          {{"args", {"dashboard", "--json", "--no-open"}}, {"answers", {{{"stdout", dashboard.dump() + "\n"}}}}}}}};
    std::ofstream(dir / "scenario.json") << scenario.dump();

    Program program("local-road", {},
                    {{"ZENTROVA_CONFIG_PATH", config.string()},
                     {"ZENTROVA_DESKTOP_CLI", FAKE_CLI_PATH},
                     {"FAKE_CLI_SCENARIO", (dir / "scenario.json").string()}});
    const auto page_is = [&](const std::string& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (program.eval("location.href").value("ok", json()) == wanted) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    ASSERT_TRUE(page_is("korvi://localhost/?mode=stopped")) << program.stderr_text();
    const auto title_is = [&](const std::string& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (program.eval("document.getElementById('title').textContent").value("ok", json()) == wanted) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    ASSERT_TRUE(title_is("Zentrova is standing by"));
    program.eval("document.getElementById('primary-action').click(); true");
    EXPECT_TRUE(page_is(dashboard_url))
        << program.eval("document.getElementById('description').textContent").dump() << program.stderr_text();

    program.request({{"op", "exit"}, {"code", 0}});
    EXPECT_TRUE(program.wait_exit());
}

TEST(DesktopProgram, AFirstRunWithNothingConfiguredTriesTheInstallAndShowsWhyItFailed) {
    // No configuration, no saved Gateway and no CLI anywhere: the first
    // selection runs the CLI install at once. A test build carries no
    // packaged runtime for the installer, so the install fails, and the page
    // offers the choice of Gateway with the reason.
    const auto dir = temp_dir() / "first-run";
    std::filesystem::create_directories(dir / "home");
    Program program("first-run", {},
                    {{"ZENTROVA_CONFIG_PATH", (dir / "zentrova.json").string()},
                     {"HOME", (dir / "home").string()},
                     {"PATH", "/usr/bin:/bin"}});
    const auto description_has = [&](const std::string& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < deadline) {
            const json text = program.eval("document.getElementById('description').textContent").value("ok", json());
            if (text.is_string() && text.get<std::string>().find(wanted) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    EXPECT_TRUE(description_has("This build has no embedded runtime."))
        << program.eval("location.href + ' | ' + document.getElementById('title').textContent + ' | ' + "
                        "document.getElementById('description').textContent").dump()
        << program.stderr_text();
    EXPECT_EQ(program.eval("document.getElementById('title').textContent").value("ok", json()),
              "Where should your assistant live?");
    EXPECT_FALSE(std::filesystem::exists(dir / "zentrova.json")) << "a failed first run configures nothing";

    program.request({{"op", "exit"}, {"code", 0}});
    EXPECT_TRUE(program.wait_exit());
}

TEST(DesktopProgram, ClosingTheMainWindowHidesIt) {
    Program program("close");
    ASSERT_TRUE(program.wait_for_app_page()) << program.stderr_text();
    program.request({{"op", "close"}, {"label", "main"}});
    EXPECT_TRUE(program.wait_for_window([](const json& w) {
        return w.value("exists", false) && !w.value("visible", true);
    }));
    program.request({{"op", "exit"}, {"code", 5}});
    auto status = program.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 5) << program.stderr_text();
}

TEST(DesktopProgram, ASecondStartShowsTheFirstInstanceAndEnds) {
    Program first("first");
    ASSERT_TRUE(first.wait_for_app_page()) << first.stderr_text();
    first.request({{"op", "hide"}, {"label", "main"}});
    ASSERT_TRUE(first.wait_for_window([](const json& w) { return !w.value("visible", true); }));

    Program second("second", {"zentrova://dashboard/anything?x=1#y"}, {}, false);
    auto second_status = second.wait_exit();
    ASSERT_TRUE(second_status) << "the second start did not end";
    EXPECT_EQ(second_status->code(), 0) << second.stderr_text();
    EXPECT_TRUE(first.wait_for_window([](const json& w) { return w.value("visible", false); }));

    first.request({{"op", "exit"}, {"code", 0}});
    ASSERT_TRUE(first.wait_exit());
}

TEST(DesktopProgram, TheAotTestIdentifierIsRefusedBeforeAnyDisplayIsOpened) {
    // Without a display a program that reached X11 or GTK would fail
    // differently; this one must stop at the identifier.
    Program program("aot", {}, {{"ZENTROVA_TEST_CONTEXT", "aot"}, {"DISPLAY", ""}}, false);
    auto status = program.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 1);
    EXPECT_NE(program.stderr_text().find("AOT test app isolation failed: The AOT test profile and app identifier must "
                                         "be built together."),
              std::string::npos)
        << program.stderr_text();
}

TEST(DesktopProgram, AFailingContextThreadEndsWithStatus101) {
    Program program("context", {}, {{"ZENTROVA_TEST_CONTEXT", "fail"}}, false);
    auto status = program.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 101);
    EXPECT_NE(program.stderr_text().find("the generated Korvi `Context` panicked during creation"), std::string::npos);
}

}  // namespace
