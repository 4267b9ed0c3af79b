// The desktop node from its control operations to its CLI children: the
// supervisor's rules, and the run loop against the fake CLI, a CLI script of
// the test's own and the development CLI, with the saved-Gateway store in
// memory.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "connection/gateway_ws.hpp"
#include "context/app_context.hpp"
#include "desktop_node/desktop_node.hpp"
#include "desktop_node/desktop_node_launch.hpp"
#include "desktop_node/desktop_node_loop.hpp"
#include "desktop_node/native_device_settings.hpp"
#include "desktop_node_test_support.hpp"

namespace zentrova_desktop {
namespace {

using namespace std::chrono_literals;
using desktop_node::DesktopNodeSnapshot;
using desktop_node::Phase;
using desktop_node_test::FakeCli;
using gateway_target::GatewayTarget;
using Strings = std::vector<std::string>;

// Words that open the node's command line in these tests. Tests compare the complete argument
// list, so their order matters as much as their presence.
const Strings k_node_head = {
    "node", "run", "--commands", "desktop.stream", "--desktop-sharing", "--auth-from-env", "--parent-stdin"};

// Copies the head and appends `tail` in the order given, so one constant serves targets that
// differ in host, port, path and TLS.
Strings node_args(const Strings& tail) {
    Strings args = k_node_head;
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

const Strings k_local_node = node_args({"--host", "127.0.0.1", "--port", "18789", "--context-path", "/", "--no-tls"});
// Printed with exit code 1 by the rule in cli_basics(). Despite the failed exit, the node is
// expected to take an unset setting as sharing on.
const std::string k_unset =
    R"({"ok":false,"error":{"message":"Config path is valid but unset: desktop.host.enabled."}})";
// First line of the status after a node exits. The kept output follows after a newline, and that
// newline is there even when no output was kept.
const std::string k_exited =
    "Desktop sharing exited. Check the local CLI and Primary Gateway, then turn sharing off and on to retry.";

// Runs a real node against scripted CLI answers. A test normally writes the scenario with
// cli.answer(), calls start(), applies a gateway with point_at() and waits with settle(), because
// the work happens on the node's own thread and shows up later in its snapshot.
class DesktopNodeRun : public testing::Test {
protected:
    // `node` stays null when start() fails its assertion. Tests that shut the node down themselves
    // still pass through here, which is fine because a second shutdown repeats the stop.
    void TearDown() override {
        if (node) desktop_node::shutdown_desktop_node(*node);
    }

    // The CLI answers: its config file, and the sharing setting unset.
    std::vector<nlohmann::json> cli_basics() {
        // The order is relied on: other tests replace rules[0], the config file answer, or
        // rules[1], the sharing setting, by index.
        return {FakeCli::rule({"config", "file", "--json"}, {{"stdout", nlohmann::json{{"path", config_path}}.dump()}}),
                FakeCli::rule({"config", "get", "desktop.host.enabled", "--json"}, {{"stdout", k_unset}, {"exit", 1}})};
    }

    // The registry is written before the node starts, so its first read finds the preference. With
    // nullopt the key is left out altogether, which differs from a stored false. A failed
    // ASSERT_TRUE returns from this helper alone, not from the calling test.
    void start(std::optional<bool> stored_sharing) {
        item->secret = desktop_node_test::registry_with_sharing(stored_sharing);
        desktop_node::DesktopNodeHost host;
        host.context_dir = context_dir;
        // The callbacks capture shared pointers by value, so what they use stays alive for as long
        // as the node keeps them, even past the fixture.
        host.gateway_client = [c = client] { return c; };
        host.push_report = [p = pushes] { ++*p; };
        host.timing = desktop_node_test::short_timing();
        auto started = desktop_node::start_desktop_node(std::move(host), desktop_node_test::memory_store(item));
        ASSERT_TRUE(started) << started.error().message;
        node = *started;
    }

    // What the Gateway connection does when a Primary Gateway is applied.
    void point_at(std::optional<GatewayTarget> target) {
        // The guard is held to the end of the function, so the target and its generation change
        // together for whoever takes this lock. The target is copied here because the last line
        // moves it away.
        auto config = client->config.lock();
        config->target = target;
        // fetch_add returns the value before the addition, so the + 1 gives the node the
        // generation now in force.
        const auto generation = client->generation.fetch_add(1) + 1;
        desktop_node::set_desktop_node_gateway(*node, generation, std::move(target));
    }

    DesktopNodeSnapshot snapshot() { return desktop_node::desktop_node_snapshot(*node); }

    // Waits until the node shows `phase` with `status` (any status when
    // none is given) and answers the snapshot.
    DesktopNodeSnapshot settle(Phase phase, std::optional<std::string> status = {},
                               std::chrono::milliseconds bound = 20s) {
        // Declared outside the lambda so that the last snapshot survives a timeout, both for the
        // failure message and for the caller.
        DesktopNodeSnapshot seen;
        const bool reached = test_support::wait_for(
            [&] {
                seen = snapshot();
                // Phase and status come from one snapshot, so they belong together. An empty
                // `status` means "do not care"; a test that expects no status has to check
                // seen.status itself.
                return seen.phase == phase && (!status || seen.status == status);
            },
            bound);
        // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that
        // has a result. The caller goes on with the last snapshot seen.
        EXPECT_TRUE(reached) << "phase " << desktop_node::phase_word(seen.phase) << ", status "
                             << seen.status.value_or("(none)");
        return seen;
    }

    // Declared first, so its constructor has set the environment before a node can start, and it
    // is destroyed after the members below.
    FakeCli cli;
    // Has to be absolute, because the node refuses a relative config path reported by the CLI.
    std::string config_path = (test_support::temp_dir() / "zentrova.json").string();
    std::filesystem::path context_dir = test_support::temp_dir() / "desktop-node";
    // Shared with the store's backend, so a test can change the secret or make saving fail while
    // the node runs.
    std::shared_ptr<desktop_node_test::StoreItem> item = std::make_shared<desktop_node_test::StoreItem>();
    std::shared_ptr<gateway_ws::GatewayClient> client = gateway_ws::new_gateway_client();
    // Atomic because the node's report callback counts up while the test reads it.
    std::shared_ptr<std::atomic<int>> pushes = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<desktop_node::DesktopNode> node;
};

TEST_F(DesktopNodeRun, WithoutAStoredPreferenceTheCliDecides) {
    cli.answer(cli_basics());
    start(std::nullopt);
    // The phase is off although `enabled` is true: sharing is wanted, but there is no gateway to
    // run a node for.
    auto seen = settle(Phase::off, "Select a Primary Gateway to share this desktop.");
    EXPECT_EQ(seen.enabled, true);
    // The exact list also shows that no node command was run while the gateway was missing.
    EXPECT_EQ(cli.run_args(),
              (std::vector<Strings>{
                  {"--version"}, {"config", "file", "--json"}, {"config", "get", "desktop.host.enabled", "--json"}}));
    EXPECT_GT(*pushes, 0);
    // Nothing was stored on the CLI's word.
    EXPECT_EQ(*item->secret, desktop_node_test::registry_with_sharing(std::nullopt));
}

TEST_F(DesktopNodeRun, SharingStoredOffRunsNoCommand) {
    cli.answer(cli_basics());
    start(false);
    auto seen = settle(Phase::off);
    // Off is reached at once, so the pause leaves time for a stray command to appear. It spans
    // several of the short timings, such as the 50 ms pass wait.
    std::this_thread::sleep_for(200ms);
    seen = snapshot();
    EXPECT_EQ(seen.phase, Phase::off);
    EXPECT_FALSE(seen.status);
    EXPECT_EQ(seen.enabled, false);
    // Not even --version runs, so a stored "off" is settled without asking the CLI.
    EXPECT_TRUE(cli.runs().empty());
}

TEST_F(DesktopNodeRun, TheNodeRunsForThePrimaryGatewayWithItsOwnCommandLine) {
    test_support::ScopedEnv env;
    // Set before start() so that a child would inherit it if the launch did not remove it; the
    // check further down expects it gone.
    env.set("CF_ACCESS_CLIENT_SECRET", "cf-secret");
    const std::string fingerprint(64, 'b');
    // The address is split into these arguments: wss gives --tls, "/base" becomes the context
    // path, and the fingerprint is passed on unchanged.
    const Strings args = node_args({"--host", "gateway.test", "--port", "9443", "--context-path", "/base", "--tls",
                                    "--tls-fingerprint", fingerprint});
    auto rules = cli_basics();
    // The hanging run keeps the node alive, so the running phase holds while the test inspects it.
    rules.push_back(FakeCli::rule(args, {{"hang", true}}));
    cli.answer(rules);
    start(true);
    settle(Phase::off, "Select a Primary Gateway to share this desktop.");
    point_at(GatewayTarget::from("wss://gateway.test:9443/base", platform::SecretString("tok-1234"), std::nullopt,
                                 fingerprint));
    auto seen = settle(Phase::running);
    EXPECT_EQ(seen.status,
              "Desktop sharing is running for the Primary Gateway. Approve this computer's desktop "
              "capability there if requested.");
    EXPECT_EQ(seen.enabled, true);

    // The fake records a run when it has started.
    std::vector<nlohmann::json> runs;
    ASSERT_TRUE(test_support::wait_for(
        [&] {
            // Kept outside the lambda because the checks below read the same records; `run` refers
            // into this vector.
            runs = cli.runs();
            return !runs.empty() && runs.back()["args"] == args;
        },
        20s));
    const auto& run = runs.back();
    EXPECT_EQ(run["args"].get<Strings>(), args);
    const auto& environment = run["env"];
    EXPECT_EQ(environment.value("ZENTROVA_GATEWAY_TOKEN", ""), "tok-1234");
    // The fallback "(unset)" separates a missing variable from an empty one. Without a password
    // the variable must still be there, set to "".
    EXPECT_EQ(environment.value("ZENTROVA_GATEWAY_PASSWORD", "(unset)"), "");
    EXPECT_EQ(environment.value("ZENTROVA_NO_RESPAWN", ""), "1");
    EXPECT_EQ(environment.value("ZENTROVA_CONFIG_PATH", ""), config_path);
    EXPECT_EQ(environment.value("ZENTROVA_STATE_DIR", ""),
              desktop_node_launch::desktop_node_state_dir(context_dir, config_path, "wss://gateway.test:9443/base"));
    EXPECT_FALSE(environment.contains("CF_ACCESS_CLIENT_SECRET"));
    // The setup commands run with the plain CLI environment.
    EXPECT_FALSE(runs.front()["env"].contains("ZENTROVA_NO_RESPAWN"));

    // Quit: the node is stopped and the thread ends.
    desktop_node::shutdown_desktop_node(*node);
    // Shutdown publishes no new phase, so the snapshot keeps the last one shown before the stop.
    EXPECT_EQ(snapshot().phase, Phase::running);
}

TEST_F(DesktopNodeRun, AnExitedNodeShowsItsLastCleanLines) {
    struct Case {
        std::string output;
        std::string shown;
    };
    // Ten lines "1" to "10" keep the last six, 5 to 10. In the third case the tab and the escape
    // character are dropped, while the printable "[31m" after the escape stays.
    const Case cases[] = {
        // The token is hidden and the blank line is not kept.
        {"ready\nconnected with tok-1234 now\n\n   \n", k_exited + "\nready\nconnected with [redacted] now"},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", k_exited + "\n5\n6\n7\n8\n9\n10"},
        {"a\tb\x1b[31m\n", k_exited + "\nab[31m"},
        {"", k_exited + "\n"},
    };
    start(true);
    for (const auto& c : cases) {
        auto rules = cli_basics();
        rules.push_back(FakeCli::rule(k_local_node, {{"stdout", c.output}, {"exit", 3}}));
        cli.answer(rules);
        // Applying a gateway counts as a new request even when the address is the same, so the
        // node is launched again with this round's answers.
        point_at(GatewayTarget::from("ws://127.0.0.1:18789", platform::SecretString("tok-1234")));
        // The expected text differs from case to case, so the error left by the previous round
        // cannot satisfy this wait.
        auto seen = settle(Phase::error, c.shown);
        EXPECT_EQ(seen.enabled, true);
    }
}

TEST_F(DesktopNodeRun, ANewPrimaryGatewayReplacesTheRunningNode) {
    const Strings second = node_args({"--host", "127.0.0.1", "--port", "18790", "--context-path", "/", "--no-tls"});
    auto rules = cli_basics();
    rules.push_back(FakeCli::rule(k_local_node, {{"hang", true}}));
    rules.push_back(FakeCli::rule(second, {{"hang", true}}));
    cli.answer(rules);
    start(true);
    point_at(GatewayTarget::from("ws://127.0.0.1:18789"));
    settle(Phase::running);
    // Running can be shown before the fake has recorded its run. Without this wait the first node
    // might be replaced before its record is written, and the search below would not find it.
    ASSERT_TRUE(test_support::wait_for(
        [&] {
            auto args = cli.run_args();
            return !args.empty() && args.back() == k_local_node;
        },
        20s));
    point_at(GatewayTarget::from("ws://127.0.0.1:18790"));
    ASSERT_TRUE(test_support::wait_for(
        [&] {
            auto args = cli.run_args();
            return !args.empty() && args.back() == second;
        },
        20s));
    settle(Phase::running);
    // The CLI was checked again before the new node.
    auto args = cli.run_args();
    // The search for --version starts at the first node's run, so the check made before that node
    // does not count.
    const auto first = std::find(args.begin(), args.end(), k_local_node);
    ASSERT_NE(first, args.end());
    EXPECT_NE(std::find(first, args.end(), Strings{"--version"}), args.end());

    // No Primary Gateway: the node stops and sharing waits for one.
    point_at(std::nullopt);
    settle(Phase::off, "Select a Primary Gateway to share this desktop.");
}

TEST_F(DesktopNodeRun, TurningSharingOffCutsASetupCommandShort) {
    // The command notes in its trace that it has reached its hang.
    const auto trace = cli.root / "trace";
    auto rules = cli_basics();
    // The config file command hangs, which leaves the node in the middle of its setup, before a
    // node command is started.
    rules[0] = FakeCli::rule({"config", "file", "--json"}, {{"trace", trace.string()}, {"hang", true}});
    cli.answer(rules);
    start(true);
    ASSERT_TRUE(test_support::wait_for(
        [&] { return test_support::read_file(trace).find("end ") != std::string::npos; }, 20s));
    EXPECT_EQ(cli.run_args().back(), (Strings{"config", "file", "--json"}));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(desktop_node::set_desktop_sharing(*node, false));
    // The flag changes within the call itself, without waiting for the worker to stop the command.
    EXPECT_EQ(snapshot().enabled, false);
    // The setup limit is 20 s in short_timing(), so reaching off within 5 s shows that the command
    // was stopped by the request and did not simply run out of time.
    auto seen = settle(Phase::off, std::nullopt, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_FALSE(seen.status);
    EXPECT_EQ(seen.enabled, false);
    EXPECT_EQ(*item->secret, desktop_node_test::registry_with_sharing(false));
}

TEST_F(DesktopNodeRun, AnUnsavedPreferenceIsShownWhenSharingEndsUpOff) {
    auto rules = cli_basics();
    // Here the CLI itself says sharing is off, so with nothing stored the node settles on off.
    rules[1] = FakeCli::rule({"config", "get", "desktop.host.enabled", "--json"}, {{"stdout", "false\n"}});
    cli.answer(rules);
    start(std::nullopt);
    auto first = settle(Phase::off);
    EXPECT_EQ(first.enabled, false);

    // Turning on while the store refuses: accepted, the enabled flag kept,
    // and the CLI's "off" then shows the store's own sentence.
    item->save_error = platform::Error("The credential store is locked.");
    const auto before = snapshot();
    // The temporary guard is released at the end of the statement, before set_desktop_sharing()
    // needs the state.
    const auto requests_before = node->state->lock()->requests;
    ASSERT_TRUE(desktop_node::set_desktop_sharing(*node, true));
    {
        // The enclosing block drops the guard before settle(), which reads the same state and
        // waits for the worker to publish.
        auto state = node->state->lock();
        EXPECT_EQ(state->requests, requests_before + 1);
        // The worker may still publish the "off" it settled on once more, so
        // the revision has moved by at least the request's own step.
        EXPECT_GT(state->revision, before.revision);
        EXPECT_EQ(state->enabled, false);
    }
    auto on = settle(Phase::error, "The credential store is locked.");
    EXPECT_EQ(on.enabled, false);

    // Turning off while it refuses: off at once, and the notice says why
    // it may come back.
    ASSERT_TRUE(desktop_node::set_desktop_sharing(*node, false));
    EXPECT_EQ(snapshot().enabled, false);
    auto off =
        settle(Phase::error,
               "Desktop sharing is off for this run, but its preference could not be saved and may turn on after "
               "restart. The credential store is locked.");
    EXPECT_EQ(off.enabled, false);
}

TEST_F(DesktopNodeRun, FailedLaunchStepsShowTheirSentence) {
    struct Case {
        std::vector<nlohmann::json> rules;
        std::string shown;
    };
    // The first case fails at --version; the second gets past it and reports a relative path.
    // Neither reaches a node command.
    const Case cases[] = {
        {{FakeCli::rule({"--version"}, {{"exit", 1}})},
         "Install or update the local Zentrova CLI to prepare desktop sharing."},
        {{FakeCli::rule({"config", "file", "--json"}, {{"stdout", R"({"path":"zentrova.json"})"}})},
         "The local CLI did not report an absolute config path."},
    };
    start(true);
    for (const auto& c : cases) {
        cli.answer(c.rules);
        // Sharing is on already, but asking again makes a new request, and that sends the worker
        // through the launch steps with the new answers.
        ASSERT_TRUE(desktop_node::set_desktop_sharing(*node, true));
        auto seen = settle(Phase::error, c.shown);
        EXPECT_EQ(seen.enabled, true);
    }
    // A missing CLI.
    cli.env.set("ZENTROVA_DESKTOP_CLI", "/nonexistent/zentrova");
    ASSERT_TRUE(desktop_node::set_desktop_sharing(*node, true));
    settle(Phase::error, "Could not start desktop sharing: No such file or directory (os error 2)");
}

TEST_F(DesktopNodeRun, QuitStopsOnceAndThenLeavesWhatWillNotStop) {
    // A CLI of the test's own whose node leaves a process outside its
    // group that holds its output open.
    const auto outside_pid = test_support::temp_dir() / "outside.pid";
    // In the node branch, setsid moves the background shell to a session of its own, so a signal
    // to the node's group does not reach it, yet it inherits the output. `exec` keeps the pid that
    // was written to the file.
    const auto script = desktop_node_test::write_script(
        test_support::temp_dir() / "zentrova",
        "case \"$1\" in\n"
        "  --version) echo 'Zentrova 1.0.0' ;;\n"
        "  config) if [ \"$2\" = file ]; then echo '{\"path\":\"/tmp/zentrova.json\"}'; else echo true; fi ;;\n"
        "  node) setsid sh -c 'echo $$ > " +
            outside_pid.string() +
            "; exec sleep 30' & exec sleep 30 ;;\n"
            "esac\n");
    cli.env.set("ZENTROVA_DESKTOP_CLI", script.string());
    start(true);
    point_at(GatewayTarget::from("ws://127.0.0.1:18789"));
    settle(Phase::running);
    // Quitting before the file is written could stop the node before the outside process exists,
    // and its pid is needed for the cleanup.
    ASSERT_TRUE(test_support::wait_for([&] { return !test_support::read_file(outside_pid).empty(); }, 10s));
    const pid_t outside = std::stoi(test_support::read_file(outside_pid));

    const auto quit = std::chrono::steady_clock::now();
    desktop_node::shutdown_desktop_node(*node);
    const auto took = std::chrono::steady_clock::now() - quit;
    ::kill(outside, SIGKILL);
    // The open output makes shutdown wait out the full 1500 ms. The upper bound stays well below
    // the script's 30 s sleep, so it did not wait for that process to end.
    EXPECT_GE(took, desktop_node_test::short_timing().give_up_after);
    EXPECT_LT(took, 10s);
}

TEST_F(DesktopNodeRun, TheDevelopmentCliRunsANodeUntilItIsStopped) {
    const auto config = test_support::temp_dir() / "dev" / "zentrova.json";
    std::filesystem::create_directories(config.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // CLI is started.
    std::ofstream(config) << "{}";
    cli.env.set("ZENTROVA_DESKTOP_CLI", DEV_CLI_PATH).set("ZENTROVA_CONFIG_PATH", config.string());
    start(std::nullopt);
    settle(Phase::off, "Select a Primary Gateway to share this desktop.");
    point_at(GatewayTarget::from("ws://127.0.0.1:18789", platform::SecretString("dev-token")));
    auto seen = settle(Phase::running);
    EXPECT_EQ(seen.enabled, true);
    desktop_node::shutdown_desktop_node(*node);
}

// Calls the status setter directly, with no worker: a status carries the number of the request it
// belongs to and counts while that request is the newest.
TEST(DesktopNodeSupervisor, StatusOfAnOvertakenRequestIsDropped) {
    desktop_node::SharedNodeState state{"desktop node state"};
    state.lock()->requests = 6;
    int pushed = 0;
    const auto push = [&] { ++pushed; };
    // Request 5 is older than 6, so the revision, the text and the push count all stay as they
    // were.
    desktop_node::set_desktop_node_status(push, state, 5, {std::string("old"), Phase::error, true});
    EXPECT_EQ(state.lock()->revision, 0u);
    EXPECT_EQ(state.lock()->status, "Reading this computer's desktop sharing settings.");
    EXPECT_EQ(pushed, 0);
    // Number 6 matches, so the status is taken: the revision goes from 0 to 1, one push follows,
    // and the empty status clears the initial sentence.
    desktop_node::set_desktop_node_status(push, state, 6, {std::nullopt, Phase::off, false});
    EXPECT_EQ(state.lock()->revision, 1u);
    EXPECT_FALSE(state.lock()->status);
    EXPECT_EQ(pushed, 1);
}

TEST(DesktopNodeSupervisor, AfterStopNothingIsAccepted) {
    auto item = std::make_shared<desktop_node_test::StoreItem>();
    desktop_node::DesktopNodeHost host;
    host.timing = desktop_node_test::short_timing();
    auto node = desktop_node::start_desktop_node(host, desktop_node_test::memory_store(item));
    ASSERT_TRUE(node);
    desktop_node::shutdown_desktop_node(**node);
    // Read after the shutdown, so a change made by the stop itself does not disturb the
    // comparison.
    const auto requests = (*node)->state->lock()->requests;
    desktop_node::set_desktop_node_gateway(**node, 9, GatewayTarget::from("ws://127.0.0.1:1"));
    EXPECT_EQ((*node)->state->lock()->requests, requests);
    EXPECT_FALSE((*node)->state->lock()->gateway);
    auto refused = desktop_node::set_desktop_sharing(**node, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Zentrova is quitting.");
    // The refusal comes before the store is touched: the secret is still empty.
    EXPECT_FALSE(item->secret);
    // A second shutdown only repeats the stop.
    desktop_node::shutdown_desktop_node(**node);
}

TEST(DesktopNodeSupervisor, TheFirstReportIsOfANodeStillReading) {
    test_support::ScopedEnv env;
    // Removes a profile inherited from the environment, since the expected report has a null
    // profileName.
    env.set("ZENTROVA_PROFILE", std::nullopt);
    desktop_node::DesktopNode node;
    const auto report = native_device_settings::device_settings_report(desktop_node::desktop_node_snapshot(node));
    // Compares the serialized text, so the order of the keys is checked along with their values.
    EXPECT_EQ(report.dump(),
              R"({"contract":1,"revision":0,"device":{"platform":"linux","formFactor":"desktop","appVersion":")" +
                  std::string(app_context::app_version_text) + R"(","appBuild":")" +
                  std::string(app_context::app_version_text) +
                  R"(","profileName":null},"capabilities":{},"desktopSharing":{"state":"starting","detail":)"
                  R"("Reading this computer's desktop sharing settings."},"permissions":{"entries":[]},)"
                  R"("voice":{"supported":false,"wakeEnabled":false},)"
                  R"("browser":{"chromeSetupActions":["inspect","install","verify"]}})");
    // A node never started refuses changes.
    auto refused = desktop_node::set_desktop_sharing(node, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Desktop sharing is unavailable.");
}

}  // namespace
}  // namespace zentrova_desktop

namespace zentrova_desktop {
namespace {

TEST(DesktopNodeOutput, LinesKeptForTheExitMessageHideEverySecret) {
    const std::vector<platform::SecretString> secrets{platform::SecretString("tok-1234"),
                                                      platform::SecretString("pass-5678")};
    // 995 characters and the 10 of "[redacted]" make 1005. The limit of 1000 leaves five of the
    // replacement, "[reda".
    const std::string filler(995, 'f');
    struct Case {
        std::string text;
        bool cut;
        std::optional<std::string> kept;
    };
    // Control characters go before secrets are looked for, so a token split by \x01 and \x7f is
    // still found. "tok-12" is hidden when the line was cut, as the rest of the secret may have
    // followed, but kept when the line is complete. A line with nothing but blanks yields no
    // value.
    const Case cases[] = {
        {"token tok-1234 and pass-5678, tok-1234", false, "token [redacted] and [redacted], [redacted]"},
        {"\t tok\x01-12\x7f"
         "34\r",
         false, " [redacted]"},
        {"\xC2\x85"
         "caf\xC3\xA9",
         false, "caf\xC3\xA9"},
        // A line the reader cut ends with the start of a secret.
        {"header tok-12", true, "header [redacted]"},
        {"header tok-12", false, "header tok-12"},
        // The length limit applies after the replacement.
        {filler + "tok-1234", false, filler + "[reda"},
        {" \t ", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto kept = desktop_node_loop::clean_output_line({true, c.text, c.cut}, secrets);
        EXPECT_EQ(kept, c.kept) << c.text.substr(0, 40);
    }
}

}  // namespace
}  // namespace zentrova_desktop
