// Runtime activation against our own CLI (which really reinstalls and runs
// the development Gateway through the runtime) and, for answers our CLI
// never gives, against the fake CLI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "activation_support.hpp"
#include "platform/process.hpp"
#include "runtime/runtime_activation.hpp"

namespace {

using namespace activation_test;
using namespace zentrova_desktop::runtime_activation;
namespace runtime_status = zentrova_desktop::runtime_status;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The first value limits the whole verification, the second is the pause between polls. A healthy
// service ends the polling early, so the generous limit costs time only when a test fails.
const VerifyTiming k_quick{std::chrono::seconds(60), std::chrono::milliseconds(100)};
// For tests in which nothing supersedes the activation: every checkpoint may go on.
const StillCurrent k_current = [] { return true; };

// The override and the runtime's executable both end in our CLI, so installs, pins and processes
// here are real, and a Gateway may be left running for TearDown() to kill.
class ActivationOurCli : public ActivationTest {
protected:
    void SetUp() override {
        ActivationTest::SetUp();
        env.set("ZENTROVA_DESKTOP_CLI", std::string(ZENTROVA_CLI_PATH));
        runtime = make_runtime(ZENTROVA_CLI_PATH);
    }
    // Runs our CLI directly, as a user would.
    json zentrova(const std::vector<std::string>& args) {
        // Judges only the JSON on stdout, not the exit code, so a refused command can be inspected
        // through its "ok" and "error". Output that is not JSON becomes a discarded value instead
        // of a parse exception.
        platform::process::Command command;
        command.program = ZENTROVA_CLI_PATH;
        command.args = args;
        auto out = platform::process::run_captured(command, {std::nullopt, std::chrono::minutes(2)});
        EXPECT_TRUE(out);
        return out ? json::parse(out->stdout_bytes, nullptr, false) : json();
    }
    BundledRuntime runtime;
};

TEST_F(ActivationOurCli, FreshActivationInstallsTheServiceOnTheRuntimeAndSetsUpTheTerminal) {
    // A fresh activation wants an absent service, and without this file the service does not count
    // as absent.
    write_service({{"installed", false}});
    install_managed_launcher(runtime);
    const auto launcher_before = runtime_test::read_file(state_dir() / "bin" / "zentrova");
    ASSERT_TRUE(runtime_status::service_absent(deep_status(runtime)));

    auto done = activate_bundled_runtime(cli(), runtime, k_current, k_quick);
    ASSERT_TRUE(done) << done.error().message;

    // Read again with probing, because runtime_is_healthy() also requires rpc.ok.
    const json status = deep_status(runtime, true);
    EXPECT_TRUE(runtime_is_healthy(status, runtime)) << status.dump(2);
    // The pin and the program that is really started are separate parts of the status; both must
    // name the new executable.
    EXPECT_EQ(status["service"]["runtimeIntent"]["pin"]["path"], runtime.bun.string());
    EXPECT_EQ(status["service"]["command"]["programArguments"][0], runtime.bun.string());
    const json terminal = json::parse(runtime_test::read_file(dev_dir() / "terminal-path.json"));
    EXPECT_EQ(terminal["launcher"], (state_dir() / "bin" / "zentrova").string());
    EXPECT_TRUE(fs::exists(dev_dir() / "baseline.json"));
    // The launcher is still the managed one of this runtime.
    auto launcher = zentrova_desktop::cli_launcher::read_runtime_launcher(state_dir() / "bin" / "zentrova").value();
    ASSERT_TRUE(launcher && launcher->launcher);
    // Activation handles the launcher too, so the file must still parse as a managed launcher and
    // point at the same runtime.
    EXPECT_EQ(launcher->launcher->runtime, runtime);
    EXPECT_NE(launcher_before, "");
}

// No service.json is written here, so the service is not reported as absent and the fresh
// activation must stop before its first write. The two missing files show that it did.
TEST_F(ActivationOurCli, FreshActivationOfAnExistingServiceChangesNothing) {
    auto refused = activate_bundled_runtime(cli(), runtime, k_current, k_quick);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, runtime_status::k_changed_text);
    EXPECT_FALSE(fs::exists(dev_dir() / "baseline.json"));
    EXPECT_FALSE(fs::exists(dev_dir() / "service.json"));
}

TEST_F(ActivationOurCli, AdoptionMovesARunningServiceOntoTheRuntime) {
    ASSERT_EQ(zentrova({"gateway", "start", "--json"})["ok"], true);
    // Kept so the end of the test can tell a real restart from a Gateway that merely reports the
    // new runtime.
    const auto old_pid = gateway_pid();
    ASSERT_TRUE(old_pid);
    // Plays the status shown to the user; adoption compares its own later read with it.
    const json status = deep_status(runtime);
    EXPECT_EQ(status["service"]["runtimeIntent"]["pin"]["runtime"], "node");

    auto done = adopt_bundled_runtime(cli(), runtime, status, k_current, k_quick);
    ASSERT_TRUE(done) << done.error().message;
    const json after = deep_status(runtime, true);
    EXPECT_TRUE(runtime_is_healthy(after, runtime)) << after.dump(2);
    // A new pid alone could mean two Gateways side by side, so the old process must be gone as
    // well.
    EXPECT_NE(gateway_pid(), old_pid);
    EXPECT_FALSE(process_alive(*old_pid));
}

TEST_F(ActivationOurCli, AdoptionRefusesAServiceWhosePinChangedSinceThePromptReadIt) {
    ASSERT_EQ(zentrova({"gateway", "start", "--json"})["ok"], true);
    // Taken before the reinstall below. That reinstall keeps the runtime "node" but still changes
    // the pin's identity, so comparing runtime names would miss it.
    const json prompt_status = deep_status(runtime);
    // Somebody reinstalls the service in between.
    ASSERT_EQ(zentrova({"gateway", "install", "--force", "--json", "--runtime", "node"})["ok"], true);

    auto refused = adopt_bundled_runtime(cli(), runtime, prompt_status, k_current, k_quick);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, runtime_status::k_changed_text);
    EXPECT_EQ(deep_status(runtime)["service"]["runtimeIntent"]["pin"]["runtime"], "node");

    // Our CLI itself refuses an install with a stale pin.
    const auto pin = runtime_status::expected_pin_json(runtime_status::read_expected_pin(prompt_status).value());
    const json stale = zentrova({"gateway", "install", "--force", "--json", "--runtime", "bun", "--runtime-path",
                                 runtime.bun.string(), "--expected-runtime-pin", pin});
    EXPECT_EQ(stale["ok"], false);
    EXPECT_THAT(stale["error"].get<std::string>(), HasSubstr("pin changed"));
}

// The still-current test turns false at its n-th question and stays false.
struct Checkpoint {
    // Counted from 1: with 4, the first three questions are answered true and the fourth is the
    // first to get false.
    int question;
    const char* where;
    bool installed;    // whether the service was reinstalled by then
    bool wrapped;      // whether the sentence comes inside the rollback advice
    bool succeeds;     // the cleanup's question never fails the activation
};

// GoogleTest finds this by argument lookup and prints the checkpoint's description; otherwise it
// would dump the struct's bytes.
void PrintTo(const Checkpoint& c, std::ostream* out) { *out << c.where; }

// Runs one fresh activation per checkpoint and checks how far it got by what is left on disk and
// in the service status.
class ActivationSuperseded : public ActivationOurCli, public ::testing::WithParamInterface<Checkpoint> {};

TEST_P(ActivationSuperseded, StopsAtItsCheckpoint) {
    const Checkpoint& c = GetParam();
    write_service({{"installed", false}});
    install_managed_launcher(runtime);
    // The marker step would rewrite the launcher; a changed file shows it did.
    int questions = 0;
    // The counter only grows, so once the answer is false it stays false. For question 3 the
    // answers are true, true, false, false and so on.
    const StillCurrent still_current = [&] { return ++questions < c.question; };
    auto done = activate_bundled_runtime(cli(), runtime, still_current, k_quick);
    const json status = deep_status(runtime);
    // Questions 1 to 4 come before the installation and must leave the service absent; from 5 on
    // it is installed and stays so, as nothing is rolled back.
    EXPECT_EQ(runtime_status::service_absent(status), !c.installed) << c.where;
    // By the cleanup the activation has already succeeded, so a false answer there must not turn
    // it into an error.
    if (c.succeeds) {
        EXPECT_TRUE(done) << c.where << ": " << (done ? "" : done.error().message);
        return;
    }
    ASSERT_FALSE(done) << c.where;
    if (c.wrapped) {
        // Only the start is compared, because the advice that follows names the runtime and path
        // to go back to.
        EXPECT_THAT(done.error().message,
                    StartsWith("Bundled runtime activation failed: " + std::string(k_superseded_text) + "\n"))
            << c.where;
        EXPECT_THAT(done.error().message, HasSubstr("To install with Node manually, run:\n")) << c.where;
    } else {
        EXPECT_EQ(done.error().message, k_superseded_text) << c.where;
    }
    // Question 1 guards the terminal setup, so its file exists from question 2 on. Question 2
    // guards the baseline in the same way, so that file exists from question 3 on.
    EXPECT_EQ(fs::exists(dev_dir() / "terminal-path.json"), c.question > 1) << c.where;
    EXPECT_EQ(fs::exists(dev_dir() / "baseline.json"), c.question > 2) << c.where;
}

// Only question 5 gets the rollback advice: it is asked inside the verification that follows the
// install. Question 6 also finds the service installed but returns the bare sentence. Adding or
// moving a checkpoint in the activation shifts these numbers.
INSTANTIATE_TEST_SUITE_P(EachCheckpoint, ActivationSuperseded,
                         ::testing::Values(Checkpoint{1, "terminal PATH setup", false, false, false},
                                           Checkpoint{2, "before the baseline", false, false, false},
                                           Checkpoint{3, "start of the apply step", false, false, false},
                                           Checkpoint{4, "before the installation", false, false, false},
                                           Checkpoint{5, "start of the verification", true, true, false},
                                           Checkpoint{6, "before the launcher marker", true, false, false},
                                           Checkpoint{7, "start of the cleanup", true, false, true}),
                         [](const ::testing::TestParamInfo<Checkpoint>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // number is used rather than the description with its spaces.
                             return "Question" + std::to_string(info.param.question);
                         });

// --- against the fake CLI -------------------------------------------------------

const std::vector<std::string> k_no_probe{"gateway", "status", "--deep", "--json", "--no-probe"};
// The fake CLI matches whole argument lists, so the missing --no-probe is what separates
// verification polls from the plain reads before the install.
const std::vector<std::string> k_probe{"gateway", "status", "--deep", "--json"};

// The common starting point: a healthy-looking Node service, whose pin r1/d1, port 18789 and
// --allow-unconfigured flag feed the install arguments. Tests copy it and change single fields.
json running_node_service() {
    return json::parse(R"({
      "service": {
        "loaded": true,
        "command": {"programArguments": ["/opt/node/bin/node", "/opt/zentrova/entry.js", "gateway", "--allow-unconfigured"]},
        "runtime": {"status": "running", "pid": 4242},
        "targetRole": "target",
        "runtimeIntent": {"status": "known", "revision": "r1", "definition": "d1",
                          "pin": {"runtime": "node", "path": "/opt/node/bin/node"}},
        "definitionMutation": "writable", "launcherOverridden": false, "revision": "svc-7"
      },
      "config": {"mismatch": false, "daemon": {"path": "/etc/zentrova/daemon.json"}},
      "gateway": {"port": 18789}
    })");
}

// Scripts the CLI's answers rule by rule, which allows broken output, endless starting and changes
// between two reads.
class ActivationFakeCli : public ActivationTest {
protected:
    void SetUp() override {
        ActivationTest::SetUp();
        runtime = make_runtime(runtime_test::fake_cli_program());
        // An empty file is enough, since the tests only check that its path is passed on in the
        // environment.
        runtime_test::write_file(root / "runtime" / "libsqlite3.so", "");
        runtime.sqlite = root / "runtime" / "libsqlite3.so";
    }
    // Built with the production function so that the fake's rule matches the command adoption
    // really runs. The exact arguments have their own test below.
    std::vector<std::string> install_args() const {
        return install_arguments(runtime, running_node_service()).value();
    }
    // The status as it would read after the install. The listener's pid 4242 equals the service's
    // pid, so the port belongs to the service, and rpc.ok = false is the one thing that keeps a
    // running service unhealthy.
    json on_runtime(json status, bool running = true) const {
        status["service"]["command"]["programArguments"][0] = runtime.bun.string();
        status["service"]["runtimeIntent"]["pin"] = {{"runtime", "bun"}, {"path", runtime.bun.string()}};
        status["service"]["runtime"]["status"] = running ? "running" : "stopped";
        status["port"] = {{"port", 18789}, {"status", "busy"}, {"listeners", json::array({{{"pid", 4242}}})}};
        status["rpc"] = {{"ok", false}};
        return status;
    }
    // Each comparison adds 0 or 1, so only calls with exactly these arguments count.
    int runs_of(const std::vector<std::string>& args) const {
        int n = 0;
        for (const auto& r : records()) n += r["args"] == args;
        return n;
    }
    BundledRuntime runtime;
};

// Starts with a newline because it follows the error sentence. Runtime and path come from the old
// pin, and the wording is that of an adoption; a fresh activation speaks of installing with Node.
const std::string k_adopt_advice_tail =
    "\nNo automatic rollback was performed. To select the previous runtime manually, run:\n"
    "zentrova gateway install --force --runtime node --runtime-path '/opt/node/bin/node'";

TEST_F(ActivationFakeCli, AServiceThatNeverBecomesHealthyEndsAtTheDeadlineWithRollbackAdvice) {
    // One rule for each stage in order: the second read before the install, the install itself,
    // and the verification polls.
    scenario({rule(k_no_probe, {json_answer(running_node_service())}),
              rule(install_args(), {json_answer({{"ok", true}})}),
              rule(k_probe, {json_answer(on_runtime(running_node_service()))})});
    auto done = adopt_bundled_runtime(cli(), runtime, running_node_service(), k_current,
                                      {std::chrono::milliseconds(500), std::chrono::milliseconds(50)});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "Bundled runtime activation failed: " + std::string(k_unhealthy_text) +
                                        k_adopt_advice_tail);
    // The install ran with the runtime's library and the pin of the status.
    for (const auto& r : records()) {
        if (r["args"] != install_args()) continue;
        EXPECT_EQ(r["env"]["ZENTROVA_SQLITE_LIBRARY"], runtime.sqlite->string());
    }
    // Also makes sure the loop above had a record to check, as it would pass without one.
    EXPECT_EQ(runs_of(install_args()), 1);
}

TEST_F(ActivationFakeCli, VerificationPollsUntilTheServiceIsHealthy) {
    json healthy = on_runtime(running_node_service());
    healthy["rpc"]["ok"] = true;
    const json starting = on_runtime(running_node_service());
    // The answers of a rule are used in order: two polls see rpc.ok = false and the third sees
    // true.
    scenario({rule(k_no_probe, {json_answer(running_node_service())}),
              rule(install_args(), {json_answer({{"ok", true}})}),
              rule(k_probe, {json_answer(starting), json_answer(starting), json_answer(healthy)})});
    auto done = adopt_bundled_runtime(cli(), runtime, running_node_service(), k_current, k_quick);
    ASSERT_TRUE(done) << done.error().message;
    // Exactly three: polling neither gives up on an unhealthy answer nor goes on after a healthy
    // one.
    EXPECT_EQ(runs_of(k_probe), 3);
}

TEST_F(ActivationFakeCli, APausedServiceEndsAnAdoptionsVerificationAtOnce) {
    scenario({rule(k_no_probe, {json_answer(running_node_service())}),
              rule(install_args(), {json_answer({{"ok", true}})}),
              rule(k_probe, {json_answer(on_runtime(running_node_service(), false))})});
    // With ten minutes allowed, polling on would stall the test; a stopped service has to end the
    // verification at the first poll.
    auto done = adopt_bundled_runtime(cli(), runtime, running_node_service(), k_current,
                                      {std::chrono::minutes(10), std::chrono::milliseconds(50)});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "Bundled runtime activation failed: " + std::string(k_unhealthy_text) +
                                        k_adopt_advice_tail);
    EXPECT_EQ(runs_of(k_probe), 1);
}

TEST_F(ActivationFakeCli, InstallAnswersAreCheckedAndWrappedInTheAdvice) {
    // "ok" must be the boolean true, so the string "true" fails like false does. For a failing
    // exit, stderr is appended without its newline: "disk full\n" becomes ": disk full".
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"stdout", "done"}}, "Gateway install returned invalid JSON."},
        {json_answer({{"ok", false}}), "Gateway runtime installation did not succeed."},
        {json_answer({{"ok", "true"}}), "Gateway runtime installation did not succeed."},
        {{{"stderr", "disk full\n"}, {"exit", 1}}, "Gateway runtime installation failed: disk full"},
    };
    for (const auto& [answer, error] : cases) {
        scenario({rule(k_no_probe, {json_answer(running_node_service())}), rule(install_args(), {answer})});
        auto done = adopt_bundled_runtime(cli(), runtime, running_node_service(), k_current, k_quick);
        ASSERT_FALSE(done) << error;
        EXPECT_EQ(done.error().message, "Bundled runtime activation failed: " + error + k_adopt_advice_tail);
        // A failed install must not reach the verification.
        EXPECT_EQ(runs_of(k_probe), 0) << error;
    }
}

TEST_F(ActivationFakeCli, TheSecondReadMustShowTheSameServiceAsTheFirst) {
    // Each entry changes one field, and each alone must be enough to refuse. Together they cover
    // the pin, the service's own revision, the config file and the port.
    const std::vector<std::pair<std::string, json>> changes = {
        {"/service/runtimeIntent/revision", "r2"},
        {"/service/runtimeIntent/definition", "d2"},
        {"/service/revision", "svc-8"},
        {"/config/daemon/path", "/etc/zentrova/other.json"},
        {"/gateway/port", 18790},
    };
    for (const auto& [pointer, value] : changes) {
        json second = running_node_service();
        second[json::json_pointer(pointer)] = value;
        scenario({rule(k_no_probe, {json_answer(second)})});
        auto done = adopt_bundled_runtime(cli(), runtime, running_node_service(), k_current, k_quick);
        ASSERT_FALSE(done) << pointer;
        // The bare sentence without advice: nothing was installed yet, so there is nothing to go
        // back from.
        EXPECT_EQ(done.error().message, runtime_status::k_changed_text) << pointer;
    }
    // A port that disappears counts as a change too, not as an unknown to be ignored.
    json without_port = running_node_service();
    without_port["gateway"].erase("port");
    scenario({rule(k_no_probe, {json_answer(without_port)})});
    EXPECT_EQ(adopt_bundled_runtime(cli(), runtime, running_node_service(), k_current, k_quick).error().message,
              runtime_status::k_changed_text);
    EXPECT_EQ(runs_of(install_args()), 0);
}

TEST_F(ActivationFakeCli, FreshActivationReadsTheIntentStatusBeforeTheBaseline) {
    // Turns the running service into an absent one: not loaded, no command, stopped, and a known
    // intent whose definition is null.
    json absent = running_node_service();
    absent["service"]["loaded"] = false;
    absent["service"].erase("command");
    absent["service"]["runtime"] = {{"status", "stopped"}};
    absent["service"]["runtimeIntent"] = {{"status", "known"}, {"revision", "r0"}, {"definition", nullptr}};
    const std::vector<std::string> baseline{"setup", "--baseline", "--json"};

    // The discarded value is a marker for the loop, which then erases the status. This covers an
    // unknown word, a wrong type and a missing field.
    for (const json& intent : std::vector<json>{json("unknown"), json(7), json(json::value_t::discarded)}) {
        json status = absent;
        if (intent.is_discarded()) status["service"]["runtimeIntent"].erase("status");
        else status["service"]["runtimeIntent"]["status"] = intent;
        scenario({rule(k_no_probe, {json_answer(status)}), rule(baseline, {json_answer({{"ok", true}})})});
        auto done = activate_bundled_runtime(cli(), runtime, k_current, k_quick);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, runtime_status::k_old_cli_text);
        // The intent has to be rejected before the baseline, which would already write to the
        // user's setup.
        EXPECT_EQ(runs_of(baseline), 0);
    }

    // A pending migration skips the first check; the apply step's own check
    // still wants a known pin.
    json pending = absent;
    pending["service"]["runtimeIntent"]["status"] = "migrationPending";
    scenario({rule(k_no_probe, {json_answer(pending)}), rule(baseline, {json_answer({{"ok", true}})})});
    auto done = activate_bundled_runtime(cli(), runtime, k_current, k_quick);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, runtime_status::k_old_cli_text);
    // Shows where it failed: the first check let the baseline run, and the same sentence then came
    // from the later check.
    EXPECT_EQ(runs_of(baseline), 1);

    const std::vector<std::pair<json, std::string>> baselines = {
        {{{"stdout", "ok"}}, "Baseline setup returned invalid JSON."},
        {json_answer({{"ok", false}}), "Baseline setup did not succeed."},
        {{{"stderr", "no config\n"}, {"exit", 2}}, "Baseline setup failed: no config"},
    };
    for (const auto& [answer, error] : baselines) {
        scenario({rule(k_no_probe, {json_answer(absent)}), rule(baseline, {answer})});
        // Baseline errors come back unwrapped, unlike install errors, because the service has not
        // been touched at this point.
        EXPECT_EQ(activate_bundled_runtime(cli(), runtime, k_current, k_quick).error().message, error);
    }
}

// --- pure parts --------------------------------------------------------------

TEST(ActivationInstallArguments, TakeThePinPortAndFlagsFromTheStatus) {
    // An aot runtime needs no entry here, and its flavor becomes the runtime name "standalone".
    BundledRuntime aot;
    aot.bun = "/rt/zentrova";
    aot.flavor = RuntimeFlavor::aot;
    const json status = running_node_service();
    // The expected pin is one argument holding compact JSON, compared as text, so the order of its
    // keys matters as well.
    EXPECT_EQ(install_arguments(aot, status).value(),
              (std::vector<std::string>{"gateway", "install", "--force", "--json", "--runtime", "standalone",
                                        "--runtime-path", "/rt/zentrova", "--expected-runtime-pin",
                                        R"({"revision":"r1","definition":"d1"})", "--port", "18789",
                                        "--allow-unconfigured"}));
    // A port that is negative, fractional, a string or null drops the whole --port option instead
    // of failing the install.
    for (const json& port : {json(-1), json(1.5), json("18789"), json(nullptr)}) {
        json s = status;
        s["gateway"]["port"] = port;
        const auto args = install_arguments(aot, s).value();
        EXPECT_EQ(std::count(args.begin(), args.end(), "--port"), 0) << port;
    }
    // Zero is the lower edge: it is a valid non-negative integer and is passed on.
    json zero = status;
    zero["gateway"]["port"] = 0;
    EXPECT_THAT(install_arguments(aot, zero).value(), ::testing::Contains("0"));
    json plain = status;
    // The flag must match as a whole, so the "=1" form does not count, and the number 3 among the
    // arguments must be skipped without an exception.
    plain["service"]["command"]["programArguments"] = json::array({"/opt/node/bin/node", "--allow-unconfigured=1", 3});
    EXPECT_THAT(install_arguments(aot, plain).value(), ::testing::Not(::testing::Contains("--allow-unconfigured")));
    // Without a known pin there is nothing to guard the install with, so no arguments are produced
    // at all.
    json no_pin = status;
    no_pin["service"]["runtimeIntent"]["status"] = "migrationPending";
    EXPECT_EQ(install_arguments(aot, no_pin).error().message, runtime_status::k_old_cli_text);
}

class ActivationHealth : public ActivationTest {};

TEST_F(ActivationHealth, EveryConditionMatters) {
    // The executable is never run; it has to exist because paths to it are resolved.
    const BundledRuntime runtime = make_runtime("/bin/true");
    fs::create_symlink(runtime.bun, root / "runtime" / "bun-link");
    // BUN is replaced by the real path below. Listener 77 is the service itself and 78 counts as
    // its own through its ppid 77.
    json healthy = json::parse(R"({
      "service": {"loaded": true, "command": {"programArguments": ["BUN", "gateway"]},
                  "runtime": {"status": "running", "pid": 77}, "targetRole": "target",
                  "runtimeIntent": {"pin": {"runtime": "bun", "path": "BUN"}}},
      "gateway": {"port": 1234},
      "port": {"port": 1234, "status": "busy", "listeners": [{"pid": 77}, {"pid": 78, "ppid": 77}]},
      "rpc": {"ok": true}
    })");
    healthy["service"]["command"]["programArguments"][0] = runtime.bun.string();
    healthy["service"]["runtimeIntent"]["pin"]["path"] = runtime.bun.string();
    ASSERT_TRUE(runtime_is_healthy(healthy, runtime));

    const std::string dir = (root / "runtime").string();
    // Program and pin paths follow different rules. The program may be a symlink to the
    // executable, so bun-link passes. The pin path may differ only in spelling, so "/./bun" passes
    // and bun-link fails. An empty listener list is accepted, but a foreign pid such as 99, an
    // entry that is not an object or a list of the wrong type is not.
    const std::vector<std::tuple<std::string, json, bool>> cases = {
        {"/service/runtime/pid", 0, false},
        {"/service/runtime/pid", "77", false},
        {"/port/port", 0, false},
        {"/service/command/programArguments/0", dir + "//bun", true},
        {"/service/command/programArguments/0", dir + "/bun-link", true},
        {"/service/command/programArguments/0", dir + "/missing", false},
        {"/service/command/programArguments", json::array(), false},
        {"/service/runtimeIntent/pin/runtime", "standalone", false},
        {"/service/runtimeIntent/pin/path", dir + "/./bun", true},
        {"/service/runtimeIntent/pin/path", dir + "/bun-link", false},
        {"/service/loaded", false, false},
        {"/service/targetRole", "standby", false},
        {"/service/runtime/status", "stopped", false},
        {"/port/status", "free", false},
        {"/gateway/port", 1235, false},
        {"/port/listeners", json::array(), true},
        {"/port/listeners", json::array({{{"pid", 99}}}), false},
        {"/port/listeners", json::array({77}), false},
        {"/port/listeners", json::object(), false},
        {"/rpc/ok", false, false},
    };
    for (const auto& [pointer, value, expected] : cases) {
        // Starts from the healthy status every time, so a false result is due to this one change.
        json s = healthy;
        s[json::json_pointer(pointer)] = value;
        EXPECT_EQ(runtime_is_healthy(s, runtime), expected) << pointer << " = " << value;
    }
}

TEST(ActivationRollbackAdvice, NamesThePreviousRuntime) {
    const std::string head = "Bundled runtime activation failed: boom\nNo automatic rollback was performed. ";
    json status = running_node_service();
    // The first argument marks a fresh activation and selects the "install with Node" wording; the
    // command below it is the same.
    EXPECT_EQ(runtime_rollback_advice(true, status, "boom"),
              head + "To install with Node manually, run:\n"
                     "zentrova gateway install --force --runtime node --runtime-path '/opt/node/bin/node'");

    // Without an intent, the runtime is taken from the program: a file named bun gives "bun". The
    // quote in the path is closed, escaped and reopened, so it's becomes 'it'\''s' in the shell.
    json bun_program = status;
    bun_program["service"].erase("runtimeIntent");
    bun_program["service"]["command"]["programArguments"][0] = "/home/u/it's/bun";
    EXPECT_EQ(runtime_rollback_advice(false, bun_program, "boom"),
              head + "To select the previous runtime manually, run:\n"
                     "zentrova gateway install --force --runtime bun --runtime-path '/home/u/it'\\''s/bun'");

    // With nothing known the advice falls back to Node and leaves out the path.
    EXPECT_EQ(runtime_rollback_advice(false, json::object(), "boom"),
              head + "To select the previous runtime manually, run:\nzentrova gateway install --force --runtime node");

    // A path with a line break is left out, as it would split the command to be pasted. The odd
    // runtime name is quoted into a single word, so the shell does not run its second half.
    json unquotable = status;
    unquotable["service"]["runtimeIntent"]["pin"]["path"] = "/opt/a\nb";
    unquotable["service"]["runtimeIntent"]["pin"]["runtime"] = "bun; rm -rf ~";
    EXPECT_EQ(runtime_rollback_advice(false, unquotable, "boom"),
              head + "To select the previous runtime manually, run:\nzentrova gateway install --force --runtime "
                     "'bun; rm -rf ~'");
}

}  // namespace
