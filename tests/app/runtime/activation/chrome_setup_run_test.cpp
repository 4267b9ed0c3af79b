// The Chrome extension setup run: what each way a CLI can end turns into,
// its limits, its private output file, and the process group it stops.
#include <chrono>
#include <thread>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/chrome_setup_run.hpp"
#include "runtime_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zentrova_desktop::chrome_setup_run;
using Kind = zentrova_desktop::cli_location::CliError::Kind;
using nlohmann::json;

// Shared by the fake CLI's rules and the runs, so the expected and the passed arguments cannot
// drift apart.
const std::vector<std::string> k_args{"browser", "extension", "setup", "--action", "inspect", "--json", "--wait-ms",
                                      "1000"};

// The plain spawner handed to run_chrome_setup. The run takes it as a parameter, which lets a
// later test count spawns or refuse them.
platform::Result<platform::process::Child> start(const platform::process::Command& command) {
    return platform::process::spawn(command);
}

// The state letter follows the command name, which stands in parentheses and may itself hold
// spaces or brackets, so the search runs from the end. In "42 (a b) S 1" the last ") " is at index
// 7 and the letter at 9. A zombie counts as dead: it has ended and merely waits to be reaped.
bool alive(pid_t pid) {
    const std::string stat = runtime_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(") ");
    return !stat.empty() && close != std::string::npos && stat[close + 2] != 'Z';
}

class ActivationChromeSetup : public runtime_test::FakeCliTest {
protected:
    void SetUp() override {
        FakeCliTest::SetUp();
        // The run's temporary files go to a directory of the test's own, so whatever it leaves
        // behind shows up in leftovers(). The base set-up has to come first, since root and env
        // are inherited.
        tmp = root / "tmp";
        fs::create_directories(tmp);
        env.set("TMPDIR", tmp.string());
    }
    // Resolved anew on each call, so a test can point ZENTROVA_DESKTOP_CLI at another program and
    // the next run uses it.
    zentrova_desktop::cli_location::LocalCli cli() { return zentrova_desktop::cli_location::resolve_cli_path().value(); }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp)) names.push_back(entry.path().filename().string());
        return names;
    }
    fs::path tmp;
};

// One way for the CLI to end. `message` is compared just when `kind` is set; a success is compared
// with the JSON in the answer's stdout.
struct RunCase {
    const char* name;
    json answer;
    ChromeSetupLimits limits;
    std::optional<Kind> kind;  // none: success
    std::string message;
};

TEST_F(ActivationChromeSetup, EachEndingHasItsKindAndMessage) {
    // The two sets differ in the time limit alone: 60 seconds keeps it out of the way of the other
    // cases, 300 milliseconds lets the hanging CLI be stopped quickly.
    ChromeSetupLimits small{std::chrono::seconds(60), 1024, std::chrono::milliseconds(10)};
    ChromeSetupLimits hurried{std::chrono::milliseconds(300), 1024, std::chrono::milliseconds(10)};
    // A JSON string of 1022 letters and two quotes is 1024 bytes, just at the limit. The larger
    // one is 1048574 + 2 = 1048576 bytes, one MiB, and runs under the default limits.
    const std::string exact = "\"" + std::string(1022, 'a') + "\"";
    const std::string exact_mib = "\"" + std::string(1048574, 'm') + "\"";
    // A failed exit or a signal outweighs valid JSON on stdout. The cases one byte over add a
    // space, which JSON allows after a value, so size alone can be what refuses them.
    const std::vector<RunCase> cases = {
        {"json", {{"stdout", R"({"ok":true,"installed":false})"}, {"stderr", "noise\n"}}, small, std::nullopt, ""},
        {"exactly the limit", {{"stdout", exact}}, small, std::nullopt, ""},
        {"exactly one MiB", {{"stdout", exact_mib}}, {}, std::nullopt, ""},
        {"empty", {{"stdout", ""}}, small, Kind::InvalidJson, std::string(k_no_result_text)},
        {"not json", {{"stdout", "Installed the extension.\n"}}, small, Kind::InvalidJson, std::string(k_no_result_text)},
        {"json then failure", {{"stdout", R"({"ok":true})"}, {"exit", 1}}, small, Kind::Exited, std::string(k_failed_text)},
        {"signal", {{"stdout", R"({"ok":true})"}, {"signal", 9}}, small, Kind::Exited, std::string(k_failed_text)},
        {"one byte over", {{"stdout", exact + " "}}, small, Kind::InvalidJson, std::string(k_too_much_output_text)},
        {"one byte over a MiB", {{"stdout", exact_mib + " "}}, {}, Kind::InvalidJson,
         std::string(k_too_much_output_text)},
        {"hang", {{"hang", true}}, hurried, Kind::Exited, std::string(k_timed_out_text)},
    };
    for (const auto& c : cases) {
        scenario({rule(k_args, {c.answer})});
        auto result = run_chrome_setup(cli(), k_args, start, c.limits);
        if (!c.kind) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().message;
            EXPECT_EQ(*result, json::parse(c.answer["stdout"].get<std::string>())) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().kind, *c.kind) << c.name;
            EXPECT_EQ(result.error().message, c.message) << c.name;
        }
        // Checked after successes and failures alike: the output file must be gone whichever way
        // the run ended.
        EXPECT_THAT(leftovers(), ::testing::IsEmpty()) << c.name;
    }
}

TEST_F(ActivationChromeSetup, ALongRunningOutputFloodIsStoppedBeforeItEnds) {
    // A CLI that never stops printing: the size check, not the time limit,
    // must end it.
    const std::string flood = root / "flood.sh";
    runtime_test::write_file(flood, "#!/bin/sh\nwhile :; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; done\n");
    ::chmod(flood.c_str(), 0755);
    env.set("ZENTROVA_DESKTOP_CLI", flood);
    // The script has no end of its own, so one of the limits must stop it. With five minutes
    // allowed, the error about too much output shows it was the 4096 bytes.
    auto result = run_chrome_setup(cli(), k_args, start, {std::chrono::minutes(5), 4096, std::chrono::milliseconds(10)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::InvalidJson);
    EXPECT_EQ(result.error().message, k_too_much_output_text);
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(ActivationChromeSetup, TheChildGetsTheArgumentsAndNoRespawnAndNothingOfItsGroupOutlivesTheRun) {
    scenario({rule(k_args, {{{"stdout", "[1]"}}})});
    ASSERT_EQ(run_chrome_setup(cli(), k_args, start).value(), json::array({1}));
    const auto runs = records();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["args"], k_args);
    EXPECT_EQ(runs[0]["env"]["ZENTROVA_NO_RESPAWN"], "1");

    // A CLI that leaves a helper behind in its group.
    const auto pid_file = root / "helper.pid";
    const std::string script = root / "leaves-helper.sh";
    // The helper's own output goes to /dev/null, so it does not hold the script's stdout open. Its
    // pid is written before the answer is printed, so the file is there once the run has
    // succeeded.
    runtime_test::write_file(script, "#!/bin/sh\nsleep 1000 >/dev/null 2>&1 &\necho $! > '" + pid_file.string() +
                                         "'\necho '{\"ok\":true}'\n");
    ::chmod(script.c_str(), 0755);
    env.set("ZENTROVA_DESKTOP_CLI", script);
    ASSERT_EQ(run_chrome_setup(cli(), k_args, start).value(), json({{"ok", true}}));
    const pid_t helper = std::stoi(runtime_test::read_file(pid_file));
    // A stopped process may take a moment to vanish, hence the polling. The bound of 30 seconds is
    // far below the helper's sleep of 1000, so the helper cannot have ended by itself.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (alive(helper) && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(helper));
}

TEST_F(ActivationChromeSetup, FailuresBeforeTheChildRuns) {
    // The CLI would answer with valid JSON, so a run that got as far as the child would succeed
    // and fail the test.
    scenario({rule(k_args, {{{"stdout", "{}"}}})});
    int spawned = 0;
    auto counting = [&](const platform::process::Command& command) {
        ++spawned;
        return start(command);
    };

    // Preparing the output comes before spawning: with no directory to put it in, the counting
    // spawner is not called.
    env.set("TMPDIR", (root / "no-such-dir").string());
    auto unprepared = run_chrome_setup(cli(), k_args, counting);
    ASSERT_FALSE(unprepared);
    EXPECT_EQ(unprepared.error().kind, Kind::Run);
    EXPECT_EQ(unprepared.error().message,
              "Could not prepare Chrome setup output: No such file or directory (os error 2)");
    EXPECT_EQ(spawned, 0);
    env.set("TMPDIR", tmp.string());

    // This spawner counts and then refuses. Its message must come through unchanged, and nothing
    // may stay in the temporary directory though no child ran.
    auto refused = run_chrome_setup(cli(), k_args, [&](const platform::process::Command&) {
        ++spawned;
        return platform::Result<platform::process::Child>(platform::fail("Zentrova is quitting."));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Run);
    EXPECT_EQ(refused.error().message, "Zentrova is quitting.");
    EXPECT_EQ(spawned, 1);
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());

    // A state directory that cannot go on PATH: the command is never built.
    env.set("HOME", (root / "odd:home").string());
    auto unbuilt = run_chrome_setup(zentrova_desktop::cli_location::resolve_cli_path().value(), k_args, counting);
    ASSERT_FALSE(unbuilt);
    EXPECT_EQ(unbuilt.error().kind, Kind::Environment);
    EXPECT_EQ(spawned, 1);
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

}  // namespace
