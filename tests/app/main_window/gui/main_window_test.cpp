// The main page's commands and the main window's status, in the real window
// shell with the real application context: the page calls the commands
// through the bridge, a recording operation host shows what reaches the
// queue, and the status decisions run on a worker thread against the fake
// CLI while the test pumps the main loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app_commands.hpp"
#include "context/app_context.hpp"
#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "core/url_helpers.hpp"
#include "core_app.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gui_pump.hpp"
#include "main_window/connection_view.hpp"
#include "main_window/main_window.hpp"
#include "main_window/main_window_status.hpp"
#include "native_browser/native_browser.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "platform/crypto.hpp"
#include "scoped_env.hpp"

namespace zentrova_desktop {
namespace {

using test_support::eval;
using test_support::pump_until;
using core_test::off_main;
using core_test::RecordingHost;
using core_test::write_text;
using nlohmann::json;
namespace gq = gateway_operation_queue;

// Exercises the main window from two sides inside a running app. Command tests go through call(),
// which runs a script in the page and polls for the reply, and then look at what the recording
// host took from the queue. Status tests skip the page and call main_window_status on a worker
// thread, then compare the returned status with the address the window ends up at. Both sides meet
// in state->navigation, which is read and prepared under its lock, and in the queue's selection
// number. A lock guard has to be gone before the main loop is pumped again, because the code under
// test takes the same lock.
const std::vector<std::string> k_page_commands = {"bootstrap", "install_cli", "gateway_action",
                                                  "connect_remote_gateway", "close_connection_settings"};

// The UUID in the name keeps the directories of parallel or repeated runs apart, so no test meets
// another one's configuration or fake CLI. With TMPDIR unset the directory goes under /tmp.
// create_directories throws on failure, which ends the test before anything is built on a missing
// directory.
std::filesystem::path fresh_dir() {
    const char* tmp = std::getenv("TMPDIR");
    auto dir = std::filesystem::path(tmp ? tmp : "/tmp") / ("main-window-" + platform::crypto::uuid_v4());
    std::filesystem::create_directories(dir);
    return dir;
}

// Fixture for both groups of tests. Members used below but not declared here, such as state,
// handle, view, env and config_path, come from the two base classes; this class adds the host, the
// queue and the call from the page.
class MainWindow : public ::testing::Test, protected core_test::CoreApp, protected core_test::CliSandbox {
protected:
    // The order matters: the sandbox directory comes first, then the app, and the queue is handed
    // to the app before start(), because the page sends its first request as soon as it runs. A
    // failed ASSERT here makes gtest skip the test body but still run TearDown.
    void SetUp() override {
        prepare(fresh_dir());

        build(k_page_commands);
        host = std::make_shared<RecordingHost>();
        queue = gq::start_gateway_operation_worker(host);
        handle->manage(queue);
        start();
        // The page asks for the window's state once as it starts; the tests
        // count only what they send themselves.
        ASSERT_TRUE(pump_until([&] { return !host->taken().empty(); }));
        // This has to follow the wait. A start-up request arriving after the forget would be
        // counted as the test's own and break the checks on the size of taken().
        host->forget();
    }

    void TearDown() override { stop(); }

    static json rule(const std::vector<std::string>& args, const json& stdout_doc) {
        return core_test::cli_rule(args, {stdout_doc});
    }
    static json status_doc(bool loaded, const std::string& runtime, bool rpc_ok) {
        return core_test::cli_status_doc(loaded, runtime, rpc_ok);
    }
    // Calls a command from the page; {ok: JSON text} or {err: sentence}.
    json call(const std::string& command, const json& args) {
        // dump() turns the key into a quoted JavaScript literal, so it can be pasted into the
        // scripts below as it is. The counter makes it unique: the first bootstrap call of a test
        // is "bootstrap-1", and a later call of the same command cannot pick up that earlier
        // answer.
        const std::string key = json(command + "-" + std::to_string(++m_calls)).dump();
        // invoke() returns a promise, so the script parks the outcome in window.__answers and ends
        // with a plain true for eval. The answer is kept as JSON text because nlohmann::json sorts
        // object keys when it parses, which would hide the order the page received.
        eval(*view, "window.__answers = window.__answers || {};"
                    "window.__KORVI_INTERNALS__.invoke(" + json(command).dump() + ", " + args.dump() +
                    ").then(v => { window.__answers[" + key + "] = {ok: JSON.stringify(v)}; },"
                    " e => { window.__answers[" + key + "] = {err: String(e)}; }); true");
        // Stays null if the wait times out; contains("ok") is then false, so the caller's ASSERT
        // stops the test. The answer lives in the page's window object, so this works just for
        // commands that leave the page in place.
        json answer;
        EXPECT_TRUE(pump_until([&] {
            answer = eval(*view, "window.__answers[" + key + "] || null");
            return !answer.is_null();
        })) << command;
        return answer;
    }

    // Read at the moment of the call. Inside an off_main lambda that is on the worker, right
    // before the decision under test uses the number.
    std::uint64_t selection() { return gq::current_selection(*queue); }

    // Shared with the queue's worker. Tests change host->answer to choose the outcome of later
    // operations and read taken() to see what arrived.
    std::shared_ptr<RecordingHost> host;
    std::shared_ptr<gq::GatewayOperationQueue> queue;

private:
    int m_calls = 0;
};

// --- the commands --------------------------------------------------------------

TEST_F(MainWindow, BootstrapFlagsChooseTheOperationKind) {
    struct Case {
        json args;
        // Position of the expected alternative in the operation variant, compared with index().
        // Reordering the variant's alternatives changes these numbers.
        std::size_t kind;
    };
    // Missing, false and null flags mean the same and give kind 0. When both flags are true
    // remoteRetry wins: the last row expects 4, not the 1 that explicitLocal gives alone.
    const Case cases[] = {
        {json::object(), 0},
        {{{"explicitLocal", false}, {"connectionSettings", false}, {"remoteRetry", false}}, 0},
        {{{"explicitLocal", nullptr}, {"connectionSettings", nullptr}, {"remoteRetry", nullptr}}, 0},
        {{{"explicitLocal", true}}, 1},
        {{{"remoteRetry", true}}, 4},
        {{{"explicitLocal", true}, {"remoteRetry", true}}, 4},
    };
    for (const auto& c : cases) {
        // Clears the previous row's operation, so that exactly one entry is left to check for this
        // row.
        host->forget();
        const json answer = call("bootstrap", c.args);
        ASSERT_TRUE(answer.contains("ok")) << c.args.dump() << answer.dump();
        const auto taken = host->taken();
        ASSERT_EQ(taken.size(), 1u) << c.args.dump();
        EXPECT_EQ(taken.front().index(), c.kind) << c.args.dump();
    }
}

TEST_F(MainWindow, StatusAnswersKeepTheirKeyOrderAndLeaveOutAnAbsentSetupError) {
    json answer = call("gateway_action", {{"action", "restart"}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    // Compared as text on purpose, since this pins the key order and shows that setupError is left
    // out when it is not set, whereas detail stays as null.
    EXPECT_EQ(answer["ok"], R"({"phase":"connected","installed":false,"running":false,"reachable":false,)"
                            R"("status":"Connected","detail":null})");
    auto status =
        main_window_status::make_state_notice("missingCli", "CLI required", "Install the Zentrova CLI to continue.");
    status.setup_error = "Download failed";
    // From here on the host answers with this status, which carries a setup error; the key must
    // then appear in the page's answer.
    host->answer = status;
    answer = call("install_cli", {{"channel", "beta"}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(json::parse(answer["ok"].get<std::string>())["setupError"], "Download failed");

    // Both commands since SetUp are here in the order they were sent. std::get throws if an entry
    // is of another kind, which fails the test.
    const auto taken = host->taken();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(std::get<gateway_operation::ServiceActionOperation>(taken[0]).action, cli_records::GatewayAction::restart);
    EXPECT_EQ(std::get<gateway_operation::InstallOperation>(taken[1]).channel, cli_installer::InstallChannel::beta);

    // A failed operation rejects the promise with the bare sentence, without a prefix or an error
    // object around it.
    host->answer = platform::fail("Gateway service is starting.");
    EXPECT_EQ(call("gateway_action", {{"action", "start"}}), json({{"err", "Gateway service is starting."}}));
}

TEST_F(MainWindow, ArgumentsOutsideTheirRangeAreRefusedBeforeTheQueue) {
    // Covers an unknown word, a wrong letter case, a wrong JSON type, ports outside the range
    // (70000 is above 65535, -1 below 0) and a missing transport. Port 0 is not in the table
    // because the command lets it through, as the next test shows.
    const std::pair<std::string, json> refused[] = {
        {"install_cli", {{"channel", "nightly"}}},
        {"install_cli", {{"channel", "Stable"}}},
        {"gateway_action", {{"action", "reload"}}},
        {"gateway_action", {{"action", 1}}},
        {"connect_remote_gateway", {{"transport", "direct"}, {"remotePort", 70000}}},
        {"connect_remote_gateway", {{"transport", "direct"}, {"remotePort", -1}}},
        {"connect_remote_gateway", {{"url", "wss://x"}}},
        {"connect_remote_gateway", {{"transport", "direct"}, {"token", 5}}},
    };
    for (const auto& [command, args] : refused) {
        const json answer = call(command, args);
        ASSERT_TRUE(answer.contains("err")) << command << args.dump();
        EXPECT_NE(answer["err"].get<std::string>().find("invalid args"), std::string::npos) << answer.dump();
    }
    // Nothing was taken, so the refusals came from reading the arguments and not from the
    // operation.
    EXPECT_TRUE(host->taken().empty());
}

// The command does not judge the request: port 0 arrives as 0 and is not turned into "no port". A
// null url and a tlsFingerprint that was not sent both arrive as empty optionals.
TEST_F(MainWindow, ConnectRemotePassesTheRequestAsGiven) {
    const json answer = call("connect_remote_gateway", {{"transport", "ssh"},
                                                        {"url", nullptr},
                                                        {"sshTarget", "me@box"},
                                                        {"token", "t0k"},
                                                        {"password", "pw"},
                                                        {"remotePort", 0}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const auto taken = host->taken();
    ASSERT_EQ(taken.size(), 1u);
    const auto& request = std::get<gateway_operation::ConnectRemoteOperation>(taken[0]).request;
    EXPECT_EQ(request.transport, "ssh");
    EXPECT_FALSE(request.url);
    EXPECT_EQ(request.sshTarget, "me@box");
    // Checked with ASSERT because the next two lines dereference both values.
    ASSERT_TRUE(request.token && request.password);
    EXPECT_EQ(request.token->expose(), "t0k");
    EXPECT_EQ(request.password->expose(), "pw");
    EXPECT_EQ(request.remotePort, 0);
    EXPECT_FALSE(request.tlsFingerprint);
}

TEST_F(MainWindow, ConnectionSettingsPathSubmitsNothingAndPicksTheViewsStatus) {
    configure({{"gateway", {{"mode", "remote"}, {"remote", {{"url", "wss://gw.example.ts.net"}}}}}});
    // All three flags are set to show that connectionSettings wins: the answer describes the saved
    // connection, and neither the local start nor the retry reaches the queue. The saved url comes
    // back normalised, with a slash at the end.
    json answer = call("bootstrap", {{"explicitLocal", true}, {"connectionSettings", true}, {"remoteRetry", true}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(json::parse(answer["ok"].get<std::string>()),
              json::parse(R"({"remote":{"transport":"direct","url":"wss://gw.example.ts.net/","sshTarget":null,)"
                          R"("remotePort":null},"detail":null})"));
    EXPECT_TRUE(host->taken().empty());
    {
        auto navigation = state->navigation.lock();
        ASSERT_TRUE(navigation->pending_view);
        EXPECT_TRUE(std::holds_alternative<desktop_state::ReturnToPage>(navigation->pending_view->target));
    }
    // The page stays: the calling page already shows the editor.
    EXPECT_EQ(main_url(), "korvi://localhost/");

    struct Case {
        std::optional<cli_service::GatewayServiceStatus> in_view;
        std::optional<cli_service::GatewayServiceStatus> last_remote;
        json detail;
    };
    // This status has a detail but is not a remote error, so its text must not show up in the
    // editor.
    auto reconnecting = main_window_status::make_state_notice("reconnecting", "Reconnecting", "held by the view");
    auto without_detail = main_window_status::remote_error_status("x");
    without_detail.detail.reset();
    // The view's own status is looked at first, and the last remote status counts just when the
    // view has none. Whichever is chosen gives its detail only as a remote error. In the second
    // row the view holds "reconnecting", so the answer is null and does not fall back to "older".
    const Case cases[] = {
        {main_window_status::remote_error_status("refused by the view"),
         main_window_status::remote_error_status("older"), "refused by the view"},
        {reconnecting, main_window_status::remote_error_status("older"), nullptr},
        {std::nullopt, main_window_status::remote_error_status("the last one"), "the last one"},
        {std::nullopt, without_detail, nullptr},
        {std::nullopt, reconnecting, nullptr},
    };
    for (const auto& c : cases) {
        {
            auto navigation = state->navigation.lock();
            // The first bootstrap call of this test opened the view, so it can be dereferenced
            // here. The guard's block ends before call(), which pumps the loop while the command
            // needs this lock.
            navigation->pending_view->status = c.in_view;
            navigation->last_remote_status = c.last_remote;
        }
        answer = call("bootstrap", {{"connectionSettings", true}});
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        EXPECT_EQ(json::parse(answer["ok"].get<std::string>())["detail"], c.detail);
    }

    // Without a configuration file there is no saved connection, and the editor gets a null remote
    // instead of an error.
    std::filesystem::remove(config_path);
    answer = call("bootstrap", {{"connectionSettings", true}});
    EXPECT_EQ(json::parse(answer["ok"].get<std::string>())["remote"], nullptr);
}

TEST_F(MainWindow, LeavingTheConnectionSettings) {
    // No connection view has been opened yet, so there is no page to return to and the command
    // answers with an error sentence.
    EXPECT_EQ(call("close_connection_settings", json::object()),
              json({{"err", "The previous page is unavailable. Retry or edit the connection."}}));

    ASSERT_TRUE(eval(*view, "location.replace('korvi://localhost/?mode=reconnecting'); true").is_boolean());
    ASSERT_TRUE(main_url_becomes("korvi://localhost/?mode=reconnecting"));
    {
        auto navigation = state->navigation.lock();
        // With a remote error on record, the way back leads to the remoteError page, although the
        // window is at ?mode=reconnecting when the settings open.
        navigation->last_remote_status = main_window_status::remote_error_status("refused");
    }
    ASSERT_TRUE(call("bootstrap", {{"connectionSettings", true}}).contains("ok"));
    {
        auto navigation = state->navigation.lock();
        const auto& page = std::get<desktop_state::ReturnToPage>(navigation->pending_view->target);
        EXPECT_EQ(page.url.href(), "korvi://localhost/?mode=remoteError");
    }
    // A second entry keeps the first target.
    ASSERT_TRUE(call("bootstrap", {{"connectionSettings", true}}).contains("ok"));
    std::uint64_t before = 0;
    {
        auto navigation = state->navigation.lock();
        EXPECT_EQ(std::get<desktop_state::ReturnToPage>(navigation->pending_view->target).url.href(),
                  "korvi://localhost/?mode=remoteError");
        before = navigation->navigation_generation;
    }
    // The page that asked is replaced before the answer could reach it.
    eval(*view, "window.__KORVI_INTERNALS__.invoke('close_connection_settings', {}); true");
    // call() would not do here: loading the new page drops the window object in which it looks for
    // the answer. The address is the proof that the command worked.
    ASSERT_TRUE(main_url_becomes("korvi://localhost/?mode=remoteError"));
    auto navigation = state->navigation.lock();
    EXPECT_FALSE(navigation->pending_view);
    // Back to the remote error: same epoch, the status stays.
    EXPECT_EQ(navigation->navigation_generation, before);
    EXPECT_TRUE(navigation->last_remote_status);
}

// --- the status decisions ------------------------------------------------------

TEST_F(MainWindow, WithoutGatewaySettingsThePageStaysAndTheFirstRunPhaseIsAnswered) {
    // Neither settings nor a CLI exist yet, so the phase is missingCli. Once the fake CLI and an
    // empty gateway section are there, the same call answers unconfigured. In both cases the page
    // stays at its plain address, since the first-run screens are part of it.
    auto shown =
        off_main([&] { return main_window_status::show_main_window_state(*state, *handle, false, selection()); });
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(shown->phase, "missingCli");
    EXPECT_EQ(shown->status, "CLI required");

    use_fake_cli();
    configure({{"gateway", json::object()}});
    shown = off_main([&] { return main_window_status::show_main_window_state(*state, *handle, false, selection()); });
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(main_window_status::service_status_json(*shown).dump(),
              R"({"phase":"unconfigured","installed":false,"running":false,"reachable":false,)"
              R"("status":"Setup required","detail":"Choose where your Zentrova Gateway should run."})");
    EXPECT_EQ(main_url(), "korvi://localhost/");
}

TEST_F(MainWindow, ServiceStatesLoadTheirModeOrTheDashboard) {
    // With a gateway mode saved, this is no longer a first run: the same missingCli phase now
    // loads a page with its mode in the address.
    configure({{"gateway", {{"mode", "local"}}}});
    // Settings but no CLI.
    auto shown =
        off_main([&] { return main_window_status::show_main_window_state(*state, *handle, false, selection()); });
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(shown->phase, "missingCli");
    EXPECT_TRUE(main_url_becomes("korvi://localhost/?mode=missingCli"));

    use_fake_cli();
    struct Case {
        json status;
        std::string page;
        std::string phase;
    };
    // The status "starting" is shown as reconnecting, so phase and page follow the decision and
    // not the CLI's own word.
    const Case cases[] = {
        {status_doc(true, "stopped", false), "korvi://localhost/?mode=stopped", "stopped"},
        {status_doc(true, "starting", false), "korvi://localhost/?mode=reconnecting", "reconnecting"},
    };
    for (const auto& c : cases) {
        cli_answers({rule({"gateway", "status", "--json"}, c.status)});
        shown =
            off_main([&] { return main_window_status::show_main_window_state(*state, *handle, false, selection()); });
        ASSERT_TRUE(shown) << shown.error().message;
        EXPECT_EQ(shown->phase, c.phase);
        EXPECT_TRUE(main_url_becomes(c.page)) << main_url();
    }

    // A running gateway with a working RPC needs a second CLI run, since the address to open comes
    // from the dashboard command.
    cli_answers({rule({"gateway", "status", "--json"}, status_doc(true, "running", true)),
                 rule({"dashboard", "--json", "--no-open"},
                      {{"ok", true}, {"url", "http://127.0.0.1:9/"}, {"wsUrl", "ws://127.0.0.1:9"},
                       {"browserUrl", "http://127.0.0.1:9/"}})});
    shown = off_main([&] { return main_window_status::show_main_window_state(*state, *handle, false, selection()); });
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(shown->phase, "connected");
    EXPECT_TRUE(main_url_becomes("http://127.0.0.1:9/")) << main_url();
}

TEST_F(MainWindow, ACliLookupErrorIsAnsweredAndNothingShown) {
    configure({{"gateway", {{"mode", "local"}}}});
    // Pointing the variable at a file that does not exist is an error of its own. It is not
    // reported as the missingCli phase, and forcing the local gateway makes no difference.
    env.set("ZENTROVA_DESKTOP_CLI", (root / "missing-cli").string());
    for (const bool force_local : {false, true}) {
        auto shown = off_main(
            [&] { return main_window_status::show_main_window_state(*state, *handle, force_local, selection()); });
        ASSERT_FALSE(shown);
        EXPECT_FALSE(shown.error().message.empty());
        EXPECT_EQ(main_url(), "korvi://localhost/");
    }
}

TEST_F(MainWindow, AConfiguredRemoteGatewayIsOpenedWithoutTheCli) {
    // The fake CLI is installed so that a run would be recorded; the empty list below then shows
    // that the remote path does without it. The saved ws address is opened as http.
    use_fake_cli();
    configure({{"gateway", {{"mode", "remote"}, {"remote", {{"url", "ws://127.0.0.1:9"}}}}}});
    auto shown =
        off_main([&] { return main_window_status::show_main_window_state(*state, *handle, false, selection()); });
    EXPECT_EQ(cli_runs().size(), 0u);
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(shown->phase, "remoteOpening");
    EXPECT_TRUE(main_url_becomes("http://127.0.0.1:9/")) << main_url();
}

// The fourth argument of show_app_page decides. While the window is retained or a connection view
// is open, a call with false returns a successful result holding false and leaves the page alone.
// A call with true loads the page and clears the view.
TEST_F(MainWindow, AHeldWindowIsOnlyTakenOver) {
    const auto stopped = url_helpers::append_mode_query(*state, "stopped");
    {
        auto navigation = state->navigation.lock();
        navigation->retained = true;
    }
    auto shown = off_main(
        [&] { return main_window_status::show_app_page(*state, *handle, stopped, false, std::nullopt, false); });
    ASSERT_TRUE(shown);
    EXPECT_FALSE(*shown);
    {
        auto navigation = state->navigation.lock();
        navigation->retained = false;
        navigation->pending_view =
            desktop_state::PendingConnectionView{desktop_state::ReturnWithoutPage{}, std::nullopt, 0};
    }
    shown = off_main(
        [&] { return main_window_status::show_app_page(*state, *handle, stopped, false, std::nullopt, false); });
    EXPECT_FALSE(*shown);
    EXPECT_EQ(main_url(), "korvi://localhost/");

    shown = off_main(
        [&] { return main_window_status::show_app_page(*state, *handle, stopped, true, std::nullopt, false); });
    ASSERT_TRUE(shown);
    EXPECT_TRUE(*shown);
    EXPECT_TRUE(main_url_becomes(stopped.href()));
    auto navigation = state->navigation.lock();
    EXPECT_FALSE(navigation->pending_view);
    EXPECT_FALSE(navigation->retained);
    // The count is 1 after two refused calls and one takeover, which fits one step for a page
    // shown and none for a refusal.
    EXPECT_EQ(navigation->navigation_generation, 1u);
}

TEST_F(MainWindow, ShowAppPageRefusesAPassedEpochAndQuitting) {
    const auto page = url_helpers::append_mode_query(*state, "error");
    // The 7 is the navigation generation the caller expects. The fresh window is at another one,
    // so the page is refused although nothing holds the window.
    auto shown = off_main([&] { return main_window_status::show_app_page(*state, *handle, page, false, 7, false); });
    EXPECT_FALSE(*shown);
    // Quitting is stronger than a takeover: the call below passes true and is still refused.
    state->quitting = true;
    shown =
        off_main([&] { return main_window_status::show_app_page(*state, *handle, page, true, std::nullopt, false); });
    EXPECT_FALSE(*shown);
    EXPECT_EQ(main_url(), "korvi://localhost/");
    // Put back before TearDown, so that stop() does not run with the flag this test has set.
    state->quitting = false;
}

TEST_F(MainWindow, RemoteErrorsGoWhereTheWindowsStateSays) {
    // Superseded by a connection view that opened under this selection.
    const auto first = selection();
    {
        auto navigation = state->navigation.lock();
        navigation->superseded_selection = first;
    }
    auto stored = off_main(
        [&] { return main_window_status::show_remote_error(*state, *handle, "refused", first, std::nullopt); });
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->phase, "remoteError");
    EXPECT_EQ(stored->detail, "refused");
    // The status is returned to the caller but not stored, since this selection was marked as
    // superseded.
    EXPECT_FALSE(state->navigation.lock()->last_remote_status);

    // A later selection is current: the status becomes the last one.
    gq::bump_selection(*queue);
    stored = off_main(
        [&] { return main_window_status::show_remote_error(*state, *handle, "refused", selection(), std::nullopt); });
    EXPECT_EQ(state->navigation.lock()->last_remote_status, *stored);

    // A stale selection stores nothing.
    {
        auto navigation = state->navigation.lock();
        navigation->last_remote_status.reset();
    }
    // Taken before the bump, so the call below works with a selection that is no longer current.
    // It still returns a status, but must leave last_remote_status empty.
    const auto stale = selection();
    gq::bump_selection(*queue);
    stored =
        off_main([&] { return main_window_status::show_remote_error(*state, *handle, "late", stale, std::nullopt); });
    ASSERT_TRUE(stored);
    EXPECT_FALSE(state->navigation.lock()->last_remote_status);

    // An open view of the current epoch receives it.
    {
        auto navigation = state->navigation.lock();
        // The view gets the current generation, which makes it the receiver: the status goes into
        // the view and last_remote_status stays empty.
        navigation->pending_view = desktop_state::PendingConnectionView{
            desktop_state::ReturnWithoutPage{}, std::nullopt, navigation->navigation_generation};
    }
    stored = off_main([&] {
        return main_window_status::show_remote_error(*state, *handle, "into the view", selection(), std::nullopt);
    });
    auto navigation = state->navigation.lock();
    ASSERT_TRUE(navigation->pending_view->status);
    EXPECT_EQ(navigation->pending_view->status->detail, "into the view");
    EXPECT_FALSE(navigation->last_remote_status);
}

TEST_F(MainWindow, OperationErrorShowsTheErrorPage) {
    // The lambda returns true just so that off_main has a value to hand back; the result is seen
    // in the window's address.
    off_main([&] {
        main_window_status::show_operation_error(*state, *handle);
        return true;
    });
    EXPECT_TRUE(main_url_becomes("korvi://localhost/?mode=error"));
}

}  // namespace
}  // namespace zentrova_desktop
