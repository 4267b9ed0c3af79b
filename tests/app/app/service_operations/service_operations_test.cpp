// The install, adopt-runtime and service-action bodies in the real window
// shell with the real application context. The bodies run on a plain thread,
// as on the operation worker, while the test turns the main loop; the CLI is
// the fake CLI, either directly or behind a test runtime whose executable
// hands every call to it, and staging and the installer are bound to
// fixtures so that nothing ever leaves the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app_commands.hpp"
#include "app/queued_operations.hpp"
#include "app/service_operations.hpp"
#include "connection/gateway_ws.hpp"
#include "context/app_context.hpp"
#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "core_app.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gui_pump.hpp"
#include "main_window/main_window_status.hpp"
#include "native_browser/native_browser.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "platform/crypto.hpp"
#include "runtime/cli_launcher.hpp"
#include "runtime_fixture.hpp"
#include "scoped_env.hpp"

namespace zentrova_desktop {
namespace {

namespace fs = std::filesystem;
namespace gq = gateway_operation_queue;
namespace so = service_operations;
using cli_installer::InstallChannel;
using cli_records::GatewayAction;
using nlohmann::json;
using runtime_selection::BundledRuntime;
using runtime_selection::RuntimeFlavor;
using test_support::eval;
using test_support::pump_until;
using ::testing::HasSubstr;

using core_test::off_main;
using core_test::RecordingHost;
using core_test::write_text;

// Calls the operation bodies directly, without going through the queue's worker. Each body
// receives the shared state, the app handle and, where it stages or installs, the services member,
// whose functions a test replaces to steer it. The staged and installs counters and the recorded
// CLI runs then show how far the body came. The queue is real, but its host merely records what it
// is given, so a queued operation is observed and not carried out.
class ServiceOperations : public ::testing::Test, protected core_test::CoreApp, protected core_test::CliSandbox {
protected:
    void SetUp() override {
        // The canonical form resolves symbolic links, so the paths derived from root and those an
        // installer resolves can be compared as they are.
        prepare(fs::canonical(runtime_fixture::fresh_dir("service-operations")));

        // The main page may call no command: its own start-up would queue
        // operations and move the selection on under the bodies.
        build({});
        // The client and the queue are managed before start, so both can be found through the
        // handle once the app runs. The test keeps its own pointers to read the target and the
        // selection.
        client = gateway_ws::new_gateway_client();
        handle->manage(client);
        host = std::make_shared<RecordingHost>();
        queue = gq::start_gateway_operation_worker(host);
        handle->manage(queue);
        start();

        // By default the app counts as carrying a jit runtime. Tests that need the dev channel to
        // get past the channel check replace this with an empty optional.
        services.embedded_flavor = [] { return std::optional<RuntimeFlavor>(RuntimeFlavor::jit); };
        services.stage_runtime = [this]() -> platform::Result<BundledRuntime> {
            ++staged;
            return make_runtime();
        };
        // Failing is deliberate: a body that reaches the installer unexpectedly is noticed by the
        // counter and by this sentence in its answer.
        services.install_cli = [this](InstallChannel) -> platform::Result<> {
            ++installs;
            return platform::fail("the installer must not run here");
        };
        services.verify_timing = {std::chrono::seconds(20), std::chrono::milliseconds(20)};
        services.reachability = {3, std::chrono::milliseconds(20)};
    }

    void TearDown() override { stop(); }

    fs::path state_dir() const { return root / "home" / ".zentrova"; }
    fs::path launcher() const { return state_dir() / "bin" / "zentrova"; }

    // A jit runtime whose executable hands every call to the fake CLI.
    BundledRuntime make_runtime(const std::optional<fs::path>& where = std::nullopt) {
        const fs::path dir = where.value_or(root / "runtime");
        // The files are written once per directory, so staging may be called repeatedly in a test
        // and hands out the same runtime.
        if (!fs::exists(dir / "bun")) {
            // The script drops "--no-install" together with the argument behind it, so
            // "--no-install entry.mjs gateway status" reaches the fake CLI as "gateway status".
            // FAKE_CLI_PATH must be a string literal, because it is joined to its neighbours at
            // compile time. With exec the fake CLI takes the shell's place, and its exit status is
            // the one the caller sees.
            write_text(dir / "bun",
                       "#!/bin/sh\n# A packaged runtime for tests: it runs the fake CLI.\n"
                       "if [ \"$1\" = \"--no-install\" ]; then shift 2; fi\nexec '" FAKE_CLI_PATH "' \"$@\"\n");
            ::chmod((dir / "bun").c_str(), 0755);
            // The script never reads this file; it exists so that the runtime's entry path points
            // at something real.
            write_text(dir / "entry.mjs", "// entry\n");
        }
        BundledRuntime runtime;
        runtime.bun = dir / "bun";
        runtime.entry = dir / "entry.mjs";
        runtime.flavor = RuntimeFlavor::jit;
        return runtime;
    }

    static json rule(const std::vector<std::string>& args, const std::vector<json>& stdout_docs) {
        return core_test::cli_rule(args, stdout_docs);
    }
    static json status_doc(bool loaded, const std::string& runtime, bool rpc_ok) {
        return core_test::cli_status_doc(loaded, runtime, rpc_ok);
    }
    // The url here is what the main window is expected to show after a start or a restart.
    static json dashboard_doc() {
        return {{"ok", true}, {"url", "http://127.0.0.1:9/"}, {"wsUrl", "ws://127.0.0.1:9"},
                {"browserUrl", "http://127.0.0.1:9/"}};
    }
    // The deep status of a machine where no service exists yet.
    static json absent_service_doc() {
        return {{"service", {{"loaded", false}, {"command", nullptr}, {"runtimeIntent", {{"status", "migrationPending"}}}}}};
    }
    // Looks at the first argument alone, so "setup" matches whatever options follow. The empty
    // check comes first because front on an empty vector is undefined.
    bool ran_cli_with(const std::string& first) const {
        for (const auto& run : cli_runs())
            if (!run.empty() && run.front() == first) return true;
        return false;
    }

    std::uint64_t selection() { return gq::current_selection(*queue); }
    // The lock is a temporary and is released at the end of the statement, so the value is a
    // snapshot. The same holds for has_target below.
    std::uint64_t navigation_generation() { return state->navigation.lock()->navigation_generation; }
    bool has_target() { return client->config.lock()->target.has_value(); }

    // The generation is read before the body starts, as a queued operation would carry it. A
    // bump_selection made while the body runs therefore leaves it with an outdated generation.
    queued_operations::OperationAnswer install(InstallChannel channel) {
        const auto generation = selection();
        return off_main([&] { return so::install(*state, *handle, channel, generation, services); });
    }

    std::shared_ptr<gateway_ws::GatewayClient> client;
    std::shared_ptr<RecordingHost> host;
    std::shared_ptr<gq::GatewayOperationQueue> queue;
    so::RuntimeServices services;
    // Atomic because the bodies raise the counters on their own thread while the test reads them
    // on the main one.
    std::atomic<int> staged{0};
    std::atomic<int> installs{0};
};

// --- install -------------------------------------------------------------------

TEST_F(ServiceOperations, OtherChannelsAreRefusedBeforeAnyLockOrFileWhileTheAppCarriesARuntime) {
    // The test holds the operation lock: a body that took it would never
    // answer.
    auto held = state->gateway_operation_lock.lock();
    for (const auto channel : {InstallChannel::beta, InstallChannel::dev}) {
        // A plain async thread in place of off_main: nothing turns the main loop here, so the
        // refusal must come without its help as well as without the lock.
        auto answer = std::async(std::launch::async, [&] {
            return so::install(*state, *handle, channel, selection(), services);
        });
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto result = answer.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, service_operations::k_channel_refused_text);
    }
    // Staging would be the first step to leave anything on disk, so a count of zero and a missing
    // state directory together show that the refusal came before both.
    EXPECT_EQ(staged.load(), 0);
    EXPECT_FALSE(fs::exists(state_dir()));
}

TEST_F(ServiceOperations, WithoutAUsableRuntimeTheDevChannelGoesOnToStaging) {
    // An empty flavor means there is no carried runtime to protect, so the dev channel passes the
    // check that refused it in the test above.
    services.embedded_flavor = [] { return std::optional<RuntimeFlavor>(); };
    services.stage_runtime = [this]() -> platform::Result<BundledRuntime> {
        ++staged;
        return platform::fail("This build has no embedded runtime.");
    };
    auto result = install(InstallChannel::dev);
    ASSERT_FALSE(result);
    // The staging error comes back word for word, and the count of one shows that the body got
    // that far and did not try again.
    EXPECT_EQ(result.error().message, "This build has no embedded runtime.");
    EXPECT_EQ(staged.load(), 1);
}

TEST_F(ServiceOperations, AnUnusableCliInPlaceIsRefusedAndNothingIsInstalled) {
    // Staging is the real one, from a fixture tree: it comes before the
    // lookup, the installer never runs.
    auto fixture = runtime_fixture::make_fixture(root / "fixture");
    // The fixture is captured by reference and has to outlive every install call below, which it
    // does as a local of the test.
    services.stage_runtime = [this, &fixture] {
        ++staged;
        return packaged_runtime::install_embedded_runtime(fixture.resolver(), state_dir(), fixture.source());
    };
    struct Case {
        std::string name;
        std::function<void()> arrange;
        bool launcher_afterwards;
    };
    // The cases build on each other: the override set by the first two stays in the environment
    // until the third clears it. Only then is the launcher inside the state directory the one that
    // is looked at, and it is written without execute permission.
    const Case cases[] = {
        {"override names a missing program",
         [&] { env.set("ZENTROVA_DESKTOP_CLI", (root / "missing-cli").string()); }, false},
        {"override names a program that fails",
         [&] {
             write_text(root / "failing-cli", "#!/bin/sh\nexit 9\n");
             ::chmod((root / "failing-cli").c_str(), 0755);
             env.set("ZENTROVA_DESKTOP_CLI", (root / "failing-cli").string());
         },
         false},
        {"a launcher that does not start",
         [&] {
             env.set("ZENTROVA_DESKTOP_CLI", std::nullopt);
             write_text(launcher(), "not a program\n");
             ::chmod(launcher().c_str(), 0644);
         },
         true},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto result = install(InstallChannel::stable);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message, service_operations::k_launcher_unavailable_text) << c.name;
        // For the two override cases this shows that no launcher was created; for the last one,
        // that the unusable launcher was left where it was.
        EXPECT_EQ(fs::exists(launcher()), c.launcher_afterwards) << c.name;
    }
    EXPECT_EQ(installs.load(), 0);
    // One staging per case, although each is refused: the runtime is staged before the CLI is
    // looked up. It stays on disk afterwards, while the CLI cache stays empty.
    EXPECT_EQ(staged.load(), 3);
    EXPECT_FALSE(runtime_fixture::entries_named(state_dir() / "tools" / "desktop-runtime", "").empty());
    EXPECT_FALSE(state->cli_cache.lock()->cli.has_value());
}

TEST_F(ServiceOperations, ACliInPlaceSkipsTheInstallerAndANewerOperationStopsTheActivation) {
    use_fake_cli();
    // Every CLI run answers the status of a machine without a service, so
    // the first setup step after the check fails on its answer.
    cli_answers({}, absent_service_doc());
    struct Case {
        bool newer_operation;
    };
    for (const auto c : {Case{false}, Case{true}}) {
        // Clears the recorded runs between the rounds. The first round does run "setup", and its
        // record would otherwise fail the check of the second.
        fs::remove(record_path);
        // Bound anew in each round, because the lambda refers to the loop's own case.
        services.stage_runtime = [&]() -> platform::Result<BundledRuntime> {
            ++staged;
            // The bump happens during staging, after install has read its generation, so the body
            // finds itself outdated when it comes to the activation.
            if (c.newer_operation) gq::bump_selection(*queue);
            return make_runtime();
        };
        auto result = install(InstallChannel::stable);
        ASSERT_FALSE(result);
        if (c.newer_operation) {
            EXPECT_EQ(result.error().message, runtime_activation::k_superseded_text);
            EXPECT_FALSE(ran_cli_with("setup"));
        } else {
            // This round fails too, but on the CLI's answer. The recorded "setup" run proves that
            // the activation had begun, which the superseded round never reaches.
            EXPECT_NE(result.error().message, runtime_activation::k_superseded_text);
            EXPECT_TRUE(ran_cli_with("setup")) << result.error().message;
        }
    }
    EXPECT_EQ(installs.load(), 0);
    EXPECT_FALSE(state->cli_cache.lock()->cli.has_value());
}

TEST_F(ServiceOperations, AMissingCliIsInstalledAndLinkedBeforeTheActivation) {
    // Without a carried flavor the dev channel is allowed. As no fake CLI is set up either, the
    // lookup finds nothing and the installer has its turn.
    services.embedded_flavor = [] { return std::optional<RuntimeFlavor>(); };
    cli_answers({}, absent_service_doc());
    // The installer links only to a runtime inside the installation.
    const auto runtime = make_runtime(state_dir() / "tools" / "desktop-runtime" / "test");
    services.stage_runtime = [&]() -> platform::Result<BundledRuntime> { return runtime; };
    // The bundled installer links the launcher to the runtime; the user
    // queues something else while it runs.
    services.install_cli = [&](InstallChannel channel) -> platform::Result<> {
        ++installs;
        EXPECT_EQ(channel, InstallChannel::dev);
        cli_installer::InstallerHost installer;
        installer.app_version = "0.1.0";
        installer.embedded_runtime = [&](const fs::path&) {
            return platform::Result<std::optional<cli_installer::EmbeddedRuntime>>(
                cli_installer::EmbeddedRuntime{runtime, *runtime.entry});
        };
        // This is the real bundled installer, working in the test's state directory with the
        // runtime supplied above. The bump comes after it returns, so the launcher is already
        // linked when the operation becomes outdated.
        auto done = cli_installer::run_bundled_installer(installer, channel, state_dir(), "main", false);
        gq::bump_selection(*queue);
        return done;
    };
    auto result = install(InstallChannel::dev);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, runtime_activation::k_superseded_text);
    EXPECT_EQ(installs.load(), 1);
    auto linked = cli_launcher::read_runtime_launcher(launcher());
    // Three things can be absent in turn: the read may fail, there may be no launcher file, or the
    // file may not be one that names a runtime. All are checked before the dereference below.
    ASSERT_TRUE(linked && *linked && (*linked)->launcher);
    EXPECT_EQ((*linked)->launcher->runtime.bun, runtime.bun);
    // The link survives, but the activation stops before its first setup step because of the newer
    // selection.
    EXPECT_FALSE(ran_cli_with("setup"));
}

// --- first run -------------------------------------------------------------------

TEST_F(ServiceOperations, TheFirstRunSetupAppliesOnlyToAnUnsetMachine) {
    // Nothing configured and nothing saved: the setup applies.
    auto decision = queued_operations::decide_first_run_setup(*handle);
    // The decision is either a yes or no, or the text of a failure to read the settings; get on
    // the wrong alternative would throw.
    ASSERT_TRUE(std::holds_alternative<bool>(decision));
    EXPECT_TRUE(std::get<bool>(decision));

    struct Case {
        std::string phase;
        queued_operations::FirstRunDecision decision;
        std::optional<std::string> setup_error;
    };
    // A true decision alone starts nothing: with the phase "stopped" it is passed over. A text
    // decision is handed on as the setup_error of the answer, and false leaves the status as it
    // came. The string is spelled out so that the variant takes its text alternative.
    const Case cases[] = {
        {"stopped", true, std::nullopt},                       // a Gateway is there: nothing to set up
        {"missingCli", std::string("Could not read the Gateway settings."), "Could not read the Gateway settings."},
        {"unconfigured", false, std::nullopt},                 // the user has chosen before
    };
    for (const auto& c : cases) {
        auto status = main_window_status::make_state_notice(c.phase, "Status", std::nullopt);
        auto answer = off_main(
            [&] { return queued_operations::complete_first_run(*state, *handle, selection(), status, c.decision); });
        ASSERT_TRUE(answer) << c.phase;
        // The phase given in the status must come back unchanged in all three cases.
        EXPECT_EQ(answer->phase, c.phase);
        EXPECT_EQ(answer->setup_error, c.setup_error) << c.phase;
    }
    EXPECT_TRUE(cli_runs().empty()) << "none of these runs the CLI";
    EXPECT_EQ(installs.load(), 0);

    // Once a configuration file exists, the setup never applies again.
    configure({{"gateway", {{"mode", "local"}}}});
    decision = queued_operations::decide_first_run_setup(*handle);
    ASSERT_TRUE(std::holds_alternative<bool>(decision));
    EXPECT_FALSE(std::get<bool>(decision));
}

// --- service actions -------------------------------------------------------------

TEST_F(ServiceOperations, StartAndRestartOpenTheDashboardAndStopLeavesTheStoppedPage) {
    use_fake_cli();
    const json ok = {{"ok", true}};
    // The four status answers follow the order of the actions below: running for the start,
    // stopped for each of the two stops, running for the restart. An action added to the test
    // needs its answer at the matching place in this list.
    cli_answers({rule({"gateway", "start", "--json"}, {ok}), rule({"gateway", "restart", "--json"}, {ok}),
                 rule({"gateway", "stop", "--json", "--force"}, {ok}),
                 rule({"gateway", "status", "--json"},
                      {status_doc(true, "running", true), status_doc(true, "stopped", false),
                       status_doc(true, "stopped", false), status_doc(true, "running", true)}),
                 rule({"dashboard", "--json", "--no-open"}, {dashboard_doc()})});
    auto act = [&](GatewayAction action) {
        return off_main([&] { return so::service_action(*state, *handle, action, services); });
    };

    auto started = act(GatewayAction::start);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->phase, "connected");
    EXPECT_TRUE(main_url_becomes("http://127.0.0.1:9/")) << main_url();
    EXPECT_TRUE(has_target());

    // Twice: the second finds the service stopped already. An open
    // connection view of the running epoch does not keep the page.
    for (int round = 0; round < 2; ++round) {
        std::uint64_t before = 0;
        {
            // The inner block gives the navigation lock back before the stop is run, as the body
            // has to change the same record. The pending view is stamped with the generation just
            // read, so it counts as belonging to the present epoch.
            auto navigation = state->navigation.lock();
            before = navigation->navigation_generation;
            navigation->pending_view =
                desktop_state::PendingConnectionView{desktop_state::ReturnWithoutPage{}, std::nullopt, before};
        }
        auto stopped = act(GatewayAction::stop);
        ASSERT_TRUE(stopped) << stopped.error().message;
        EXPECT_EQ(stopped->phase, "stopped");
        EXPECT_TRUE(main_url_becomes("korvi://localhost/?mode=stopped")) << main_url();
        EXPECT_FALSE(has_target());
        // Taken after the wait for the address, because that wait turns the main loop, and code
        // run there may need this lock. It is released at the end of the round.
        auto navigation = state->navigation.lock();
        // The stop must both move the generation on and drop the view, so nothing left from the
        // running epoch can bring the old page back.
        EXPECT_GT(navigation->navigation_generation, before);
        EXPECT_FALSE(navigation->pending_view);
    }

    // The restart begins from the stopped page with no target, so the dashboard address and the
    // target must have been set again by this action.
    auto restarted = act(GatewayAction::restart);
    ASSERT_TRUE(restarted) << restarted.error().message;
    EXPECT_TRUE(main_url_becomes("http://127.0.0.1:9/")) << main_url();
    EXPECT_TRUE(has_target());
}

TEST_F(ServiceOperations, ServiceActionFailuresAreAnswered) {
    // No fake CLI is in place yet, so this call fails at the lookup. The second call below gets
    // further and fails on what the CLI says.
    auto missing = off_main([&] { return so::service_action(*state, *handle, GatewayAction::start, services); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Zentrova CLI not found");

    use_fake_cli();
    // The CLI reports the failure in its JSON with ok set to false, and the error text must reach
    // the user unchanged.
    cli_answers({rule({"gateway", "start", "--json"}, {json{{"ok", false}, {"error", "Port 18789 is busy."}}})});
    auto refused = off_main([&] { return so::service_action(*state, *handle, GatewayAction::start, services); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Port 18789 is busy.");
    // A refused start leaves the main window on its own page.
    EXPECT_EQ(main_url(), "korvi://localhost/");
}

// --- adopt runtime -------------------------------------------------------------

TEST_F(ServiceOperations, AdoptionNeedsTheLocalGateway) {
    configure({{"gateway", {{"mode", "remote"}, {"remote", {{"url", "wss://gw.example.ts.net"}}}}}});
    use_fake_cli();
    // The CLI is resolved after use_fake_cli, since value needs a location to be there. The mode
    // "remote" in the configuration is what makes the body refuse.
    gateway_operation::AdoptRuntimeOperation payload{cli_location::resolve_cli_path().value(), absent_service_doc()};
    const auto generation = selection();
    auto result = off_main([&] { return so::adopt_bundled_runtime(*state, *handle, payload, generation, services); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, runtime_adoption::k_select_local_text);
    // Neither staging nor a CLI run happened, so the check of the mode comes before any work.
    EXPECT_EQ(staged.load(), 0);
    EXPECT_TRUE(cli_runs().empty());
}

TEST_F(ServiceOperations, TheConfirmationQueuesTheAdoptionOnlyWhenConfirmedAndNotQuitting) {
    use_fake_cli();
    const auto cli = cli_location::resolve_cli_path().value();
    gateway_operation::AdoptRuntimeOperation payload{cli, json{{"captured", 1}}};
    const auto before = selection();
    // The dialog callback is called directly with the user's answer. A refusal and a confirmation
    // while quitting must both leave the selection alone, which is compared after the two
    // together.
    service_operations::adopt_runtime_dialog_callback(*handle, payload)(false);
    state->quitting = true;
    service_operations::adopt_runtime_dialog_callback(*handle, payload)(true);
    state->quitting = false;
    EXPECT_EQ(selection(), before);

    service_operations::adopt_runtime_dialog_callback(*handle, payload)(true);
    // The worker hands the operation to the host on its own thread, so the test waits until it
    // shows up.
    ASSERT_TRUE(pump_until([&] { return !host->taken().empty(); }));
    const auto taken = host->taken();
    ASSERT_EQ(taken.size(), 1u);
    // The kind is asserted before std::get, which would throw on any other alternative.
    ASSERT_EQ(taken.front().index(), gateway_operation::k_adopt_runtime_kind);
    const auto& queued = std::get<gateway_operation::AdoptRuntimeOperation>(taken.front());
    EXPECT_EQ(queued.cli.program, cli.program);
    // The captured document travels with the operation unchanged, so the body sees the state the
    // user confirmed.
    EXPECT_EQ(queued.captured, payload.captured);
    // Queuing raises the selection by exactly one, which makes operations of an earlier generation
    // outdated.
    EXPECT_EQ(selection(), before + 1);
}

// The check has two independent conditions, taken one at a time: quitting makes even the newest
// operation outdated and clearing it restores the answer, while a bump ends the old generation for
// good and makes the new one current.
TEST_F(ServiceOperations, AnOperationStaysCurrentUntilANewerOneOrQuitting) {
    const auto generation = selection();
    EXPECT_TRUE(service_operations::operation_still_current(*state, *handle, generation));
    state->quitting = true;
    EXPECT_FALSE(service_operations::operation_still_current(*state, *handle, generation));
    state->quitting = false;
    gq::bump_selection(*queue);
    EXPECT_FALSE(service_operations::operation_still_current(*state, *handle, generation));
    EXPECT_TRUE(service_operations::operation_still_current(*state, *handle, selection()));
}

}  // namespace
}  // namespace zentrova_desktop
