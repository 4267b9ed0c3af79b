// The local-Gateway monitor in the real window shell with the real
// application context, against the fake CLI (whose answers the tests switch
// between calls) and a fake Gateway that serves the dashboard pages. The
// monitor's intervals are shortened through its managed timing; the tests
// wait for what the CLI was asked and what the main window shows, never for
// a time.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "connection/gateway_ws.hpp"
#include "core/desktop_state.hpp"
#include "core/url_helpers.hpp"
#include "core_app.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "gui_pump.hpp"
#include "main_window/connection_view.hpp"
#include "main_window/local_gateway_monitor.hpp"
#include "main_window/main_window_status.hpp"
#include "platform/crypto.hpp"
#include "scoped_env.hpp"
#include "stderr_capture.hpp"
#include "test_files.hpp"

namespace zentrova_desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eval;
using test_support::pump_until;
using test_support::ScopedEnv;
using test_support::wait_for_page;

const std::vector<std::string> k_status_args = {"gateway", "status", "--json"};
const std::vector<std::string> k_devices_args = {"devices", "list", "--json"};

fs::path fresh_dir() {
    const char* tmp = std::getenv("TMPDIR");
    auto dir = fs::path(tmp ? tmp : "/tmp") / ("monitor-" + platform::crypto::uuid_v4());
    fs::create_directories(dir);
    return dir;
}

json stopped_doc() { return core_test::cli_status_doc(true, "stopped", false); }
json unreachable_doc() { return core_test::cli_status_doc(true, "running", false); }
json connected_doc() { return core_test::cli_status_doc(true, "running", true); }

class Monitor : public ::testing::Test, protected core_test::CoreApp {
protected:
    void SetUp() override {
        root = fresh_dir();
        scenario_path = root / "scenario.json";
        record_path = root / "record.jsonl";
        fs::create_directories(root / "home");
        env.set("HOME", (root / "home").string())
            .set("ZENTROVA_CONFIG_PATH", (root / "zentrova.json").string())
            .set("ZENTROVA_STATE_DIR", std::nullopt)
            .set("APPDIR", std::nullopt)
            .set("ZENTROVA_DESKTOP_CLI", FAKE_CLI_PATH)
            .set("FAKE_CLI_OLD", std::nullopt)
            .set("FAKE_CLI_RECORD", record_path.string())
            .set("FAKE_CLI_SCENARIO", scenario_path.string());
        answer({});

        gateway = std::make_unique<fake_gateway::FakeGateway>(fake_gateway::Options{
            .tls = false, .port = 0, .script = {},
            .http = [](const std::string&, const std::string& target) -> std::optional<fake_gateway::HttpAnswer> {
                return fake_gateway::HttpAnswer{200, "text/html; charset=utf-8",
                                                "<!doctype html><title>Dashboard</title><p>" + target + "</p>"};
            }});

        // The main page may call no command: its own start-up would queue
        // operations of its own.
        build({});
        client = gateway_ws::new_gateway_client();
        handle->manage(client);
        timing = std::make_shared<local_gateway_monitor::MonitorTiming>(
            local_gateway_monitor::MonitorTiming{std::chrono::milliseconds(300), std::chrono::milliseconds(100)});
        handle->manage(timing);
        timing_holders = timing.use_count();
        start();
        app_page = main_url();
    }

    void TearDown() override {
        // A new epoch ends every monitor at its next check.
        desktop_state::supersede_navigation(*state);
        EXPECT_TRUE(monitors_ended());
        stop();
        gateway.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // The fake CLI's answers from now on. Written beside and renamed, so that
    // a CLI run never reads half a file.
    void answer(const std::vector<json>& rules) {
        const fs::path next = scenario_path.string() + ".next";
        core_test::write_text(next, json({{"rules", rules}}).dump());
        fs::remove(scenario_path.string() + ".count");
        fs::rename(next, scenario_path);
    }
    static json rule(const std::vector<std::string>& args, const json& doc) { return core_test::cli_rule(args, {doc}); }
    static json failing(const std::vector<std::string>& args) {
        return {{"args", args}, {"answers", json::array({{{"stderr", "status query failed\n"}, {"exit", 1}}})}};
    }
    json dashboard_rule(const std::string& path = "/") const {
        return rule({"dashboard", "--json", "--no-open"},
                    {{"ok", true}, {"url", dashboard_url(path)}, {"wsUrl", "ws://127.0.0.1:9"},
                     {"browserUrl", dashboard_url(path)}});
    }
    std::string dashboard_url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(gateway->port()) + path;
    }

    std::size_t runs_of(const std::vector<std::string>& args) const {
        std::ifstream in(record_path);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            // The fake CLI may still be appending its newest record: a line
            // without its newline (so not yet whole) does not count.
            if (in.eof()) break;
            if (!line.empty() && json::parse(line)["args"] == json(args)) ++n;
        }
        return n;
    }
    // Until the CLI has been asked `more` further times for `args`.
    bool asked_more(const std::vector<std::string>& args, std::size_t more) {
        const std::size_t target = runs_of(args) + more;
        return pump_until([&] { return runs_of(args) >= target; }, 120);
    }

    std::uint64_t generation() { return state->navigation.lock()->navigation_generation; }

    // The monitor of the current epoch, with the CLI as the app finds it.
    void start_monitor() {
        auto cli = desktop_state::with_cli_lock(*state);
        ASSERT_TRUE(cli);
        local_gateway_monitor::start_local_gateway_monitor(*state, *handle, *cli, generation());
    }
    // Every monitor thread holds the timing while it runs.
    bool monitors_ended() { return pump_until([&] { return timing.use_count() == timing_holders; }, 120); }

    std::string mode_page(std::string_view mode) { return url_helpers::append_mode_query(*state, mode).href(); }

    // Until `url` is the main window's loaded document (not just the URL it
    // is about to load).
    bool shows(const std::string& url) {
        return main_url_becomes(url) &&
               wait_for_page(*view, "document.readyState === 'complete' && location.href === " + json(url).dump());
    }
    // The document now in the main window gets a mark that a reload loses.
    void mark_document(const std::string& url, int mark) {
        ASSERT_TRUE(shows(url));
        eval(*view, "window.__monitorMark = " + std::to_string(mark) + "; true");
    }
    json document_mark() { return eval(*view, "window.__monitorMark === undefined ? null : window.__monitorMark"); }

    std::optional<std::string> target_url() {
        auto config = client->config.lock();
        if (!config->target) return std::nullopt;
        return config->target->url;
    }

    fs::path root, scenario_path, record_path;
    ScopedEnv env;
    std::unique_ptr<fake_gateway::FakeGateway> gateway;
    std::shared_ptr<gateway_ws::GatewayClient> client;
    std::shared_ptr<local_gateway_monitor::MonitorTiming> timing;
    long timing_holders = 0;
    std::string app_page;
};

TEST_F(Monitor, FailingStatusQueryShowsReconnecting) {
    answer({failing(k_status_args)});
    start_monitor();
    EXPECT_TRUE(main_url_becomes(mode_page("reconnecting")));
    // It keeps trying while the query fails.
    EXPECT_TRUE(asked_more(k_status_args, 2));
}

TEST_F(Monitor, StoppedGatewayShowsOneStoppedPageAndAKeyChangeOneReconnectingPage) {
    answer({rule(k_status_args, stopped_doc())});
    start_monitor();
    mark_document(mode_page("stopped"), 1);
    ASSERT_TRUE(asked_more(k_status_args, 4));
    EXPECT_EQ(main_url(), mode_page("stopped"));
    EXPECT_EQ(document_mark(), json(1)) << "the stopped page was loaded again";

    answer({rule(k_status_args, unreachable_doc())});
    mark_document(mode_page("reconnecting"), 2);
    ASSERT_TRUE(asked_more(k_status_args, 4));
    EXPECT_EQ(main_url(), mode_page("reconnecting"));
    EXPECT_EQ(document_mark(), json(2)) << "the reconnecting page was loaded again";
}

TEST_F(Monitor, RecoveryShowsTheDashboardAndPointsTheConnectionAtIt) {
    answer({rule(k_status_args, stopped_doc())});
    start_monitor();
    ASSERT_TRUE(main_url_becomes(mode_page("stopped")));
    EXPECT_EQ(target_url(), std::nullopt);

    answer({rule(k_status_args, connected_doc()), dashboard_rule()});
    ASSERT_TRUE(main_url_becomes(dashboard_url()));
    EXPECT_EQ(target_url(), std::optional<std::string>("ws://127.0.0.1:9"));
    // Back in its cycles the monitor leaves the dashboard where it is.
    ASSERT_TRUE(asked_more(k_status_args, 2));
    EXPECT_EQ(main_url(), dashboard_url());
}

TEST_F(Monitor, CycleRestoresTheDashboardOverItsOwnOfflinePage) {
    answer({rule(k_status_args, connected_doc()), dashboard_rule()});
    // The window shows the reconnecting page of this epoch, as after a
    // failed operation; the next cycle finds the Gateway answering again.
    ASSERT_TRUE(view->navigate(mode_page("reconnecting")));
    ASSERT_TRUE(shows(mode_page("reconnecting")));
    start_monitor();
    EXPECT_TRUE(main_url_becomes(dashboard_url()));
}

TEST_F(Monitor, OnboardingPageIsNeverNavigatedAway) {
    const std::string onboarding = dashboard_url("/settings/model-setup?firstRun=explicit");
    ASSERT_TRUE(view->navigate(onboarding));
    mark_document(onboarding, 7);
    answer({rule(k_status_args, stopped_doc())});
    start_monitor();
    ASSERT_TRUE(asked_more(k_status_args, 3));
    EXPECT_EQ(main_url(), onboarding);

    answer({rule(k_status_args, connected_doc()), dashboard_rule()});
    // The connection still follows the Gateway, and the cycles go on.
    ASSERT_TRUE(pump_until([&] { return target_url().has_value(); }, 120));
    ASSERT_TRUE(asked_more(k_status_args, 2));
    EXPECT_EQ(main_url(), onboarding);
    EXPECT_EQ(document_mark(), json(7));
}

TEST_F(Monitor, HeldOperationLockSkipsTheCycle) {
    answer({rule(k_status_args, stopped_doc())});
    {
        auto held = state->gateway_operation_lock.lock();
        start_monitor();
        // Several cycles' worth of turns with the lock held: none may ask.
        pump_until([] { return false; }, 2);
        EXPECT_EQ(runs_of(k_status_args), 0u);
    }
    // Released, the next cycle asks.
    EXPECT_TRUE(asked_more(k_status_args, 1));
}

TEST_F(Monitor, StaleEpochEndsTheMonitor) {
    answer({rule(k_status_args, stopped_doc())});
    start_monitor();
    ASSERT_TRUE(main_url_becomes(mode_page("stopped")));
    ASSERT_TRUE(asked_more(k_status_args, 1));
    desktop_state::supersede_navigation(*state);
    ASSERT_TRUE(monitors_ended());
    const std::size_t asked = runs_of(k_status_args);
    pump_until([] { return false; }, 1);
    EXPECT_EQ(runs_of(k_status_args), asked);
}

TEST_F(Monitor, MissingCliDuringRecoveryShowsTheMissingCliPageAndEnds) {
    answer({rule(k_status_args, stopped_doc())});
    start_monitor();
    ASSERT_TRUE(main_url_becomes(mode_page("stopped")));
    // The CLI is gone and the cached one no longer starts.
    env.set("ZENTROVA_DESKTOP_CLI", (root / "missing-cli").string());
    state->cli_cache.lock()->cli->mark_unavailable();
    EXPECT_TRUE(main_url_becomes(mode_page("error")));
    EXPECT_TRUE(monitors_ended());
}

// The CLI's version check can be slow (a cold start, a home directory on the
// network): a lookup waiting for it holds up no main-thread step, such as
// the monitor's restart that every page load of window "main" makes.
TEST_F(Monitor, AMainThreadStepDoesNotWaitForASlowCliLookup) {
    const fs::path trace = root / "version.trace";
    answer({{{"args", {"--version"}}, {"answers", json::array({{{"trace", trace.string()}, {"sleep", 600}}})}}});
    std::thread lookup([&] { (void)desktop_state::with_cli_lock(*state); });
    std::string begun;
    ASSERT_TRUE(pump_until([&] { return (begun = test_support::read_file(trace)).ends_with("\n"); }, 120))
        << "the lookup did not run the version check";
    const pid_t cli = std::stoi(begun.substr(begun.find(' ') + 1));

    // Should the step wait for the lookup, ending the CLI ends the lookup and
    // with it the wait, late.
    std::atomic<bool> stepped{false};
    std::atomic<bool> cli_ended{false};
    std::thread rescue([&] {
        for (int i = 0; i < 600 && !stepped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cli_ended = true;
        ::kill(cli, SIGKILL);
    });
    local_gateway_monitor::restart_local_gateway_monitor(*state, *handle, true, generation());
    const bool waited = cli_ended.load();
    stepped = true;
    rescue.join();
    lookup.join();
    EXPECT_FALSE(waited) << "the main-thread step waited for the CLI's version check";
}

// --- pending approvals ----------------------------------------------------------

class MonitorApprovals : public Monitor {
protected:
    json approval_rules(const json& nodes, const json& devices) {
        return json::array({rule(k_status_args, connected_doc()), dashboard_rule(),
                            rule({"nodes", "pending", "--json"}, nodes),
                            rule(k_devices_args, {{"pending", devices}, {"paired", json::array()}})});
    }
    void answer_approvals(const json& nodes, const json& devices) {
        answer(approval_rules(nodes, devices).get<std::vector<json>>());
    }
    static std::size_t occurrences(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
        return n;
    }
    // Until `polls` further polls have finished: a poll is over once the
    // next one has begun.
    bool polls_finished(std::size_t polls) { return asked_more(k_devices_args, polls + 1); }

    void hide_main_window() {
        auto window = handle->get_window("main");
        ASSERT_TRUE(window);
        ASSERT_TRUE(window->hide());
        ASSERT_TRUE(pump_until([&] { return !window->is_focused().value_or(true); }));
    }
};

const json k_kitchen = {{"requestId", "n1"}, {"nodeId", "node-1"}, {"displayName", "Kitchen <Pi> & \"Co\""}};
const json k_phone = {{"requestId", "d1"}, {"deviceId", "dev-1"}, {"displayName", "Tom's phone"}};
const json k_laptop = {{"requestId", "d2"}, {"deviceId", "laptop"}};

const std::string k_kitchen_line =
    "Zentrova: Node pairing request from Kitchen <Pi> & \"Co\" \xE2\x80\x94 open Zentrova to approve\n";
const std::string k_phone_line =
    "Zentrova: Device pairing request from Tom's phone \xE2\x80\x94 open Zentrova to approve\n";
const std::string k_laptop_line = "Zentrova: Device pairing request from laptop \xE2\x80\x94 open Zentrova to approve\n";

TEST_F(MonitorApprovals, EachNewRequestIsNotifiedOnceWhileTheWindowIsNotFocused) {
    hide_main_window();
    answer_approvals(json::array({k_kitchen}), json::array({k_phone, k_phone}));
    test_support::StderrCapture capture;
    start_monitor();
    ASSERT_TRUE(polls_finished(3));
    // A new request joins the known ones.
    answer_approvals(json::array({k_kitchen}), json::array({k_phone, k_laptop}));
    ASSERT_TRUE(polls_finished(3));
    // An outage: no poll, so the known requests stay known.
    answer({rule(k_status_args, stopped_doc())});
    ASSERT_TRUE(main_url_becomes(mode_page("stopped")));
    answer_approvals(json::array({k_kitchen}), json::array({k_phone, k_laptop}));
    ASSERT_TRUE(main_url_becomes(dashboard_url()));
    ASSERT_TRUE(polls_finished(2));
    const std::string text = capture.finish();
    EXPECT_EQ(occurrences(text, k_kitchen_line), 1u) << text;
    EXPECT_EQ(occurrences(text, k_phone_line), 1u) << text;
    EXPECT_EQ(occurrences(text, k_laptop_line), 1u) << text;
    EXPECT_EQ(occurrences(text, "pairing request"), 3u) << text;
    // Notified in list order, nodes first.
    EXPECT_LT(text.find(k_kitchen_line), text.find(k_phone_line));
}

TEST_F(MonitorApprovals, RequestThatVanishesAndReturnsIsNotifiedAgain) {
    hide_main_window();
    answer_approvals(json::array(), json::array({k_laptop}));
    test_support::StderrCapture capture;
    start_monitor();
    ASSERT_TRUE(polls_finished(2));
    answer_approvals(json::array(), json::array());
    ASSERT_TRUE(polls_finished(2));
    answer_approvals(json::array(), json::array({k_laptop}));
    ASSERT_TRUE(polls_finished(2));
    const std::string text = capture.finish();
    EXPECT_EQ(occurrences(text, k_laptop_line), 2u) << text;
}

TEST_F(MonitorApprovals, FocusedWindowGetsNoNotification) {
    auto window = handle->get_window("main");
    ASSERT_TRUE(window);
    ASSERT_TRUE(pump_until([&] { return window->is_focused().value_or(false); }));
    answer_approvals(json::array({k_kitchen}), json::array({k_phone}));
    test_support::StderrCapture capture;
    start_monitor();
    ASSERT_TRUE(polls_finished(3));
    const std::string text = capture.finish();
    EXPECT_EQ(occurrences(text, "pairing request"), 0u) << text;
    // The requests were still seen.
    EXPECT_EQ(*state->pending_approvals.lock(), (std::unordered_set<std::string>{"n1", "d1"}));
}

TEST_F(MonitorApprovals, FailedPollIsOneLineAndTheMonitorGoesOn) {
    answer({rule(k_status_args, connected_doc()), dashboard_rule()});
    test_support::StderrCapture capture;
    start_monitor();
    ASSERT_TRUE(asked_more(k_status_args, 3));
    const std::string text = capture.finish();
    EXPECT_GE(occurrences(text, "Could not poll pending approvals: "), 2u) << text;
}

// --- the dashboard check and restore steps ---------------------------------------

TEST_F(Monitor, DashboardRestoreLoadsOnlyWhatTheCheckSaw) {
    struct Case {
        const char* name;
        const char* page;
        // Between the check and the restore: the user goes elsewhere, or the
        // epoch passes.
        const char* navigate_to;
        bool new_epoch;
        bool restored;
    };
    // Each case starts on a page other than the one the case before ended
    // on: a load of the URL already shown would leave the old document
    // standing until it commits, and `shows` would take it for the new one.
    const Case cases[] = {
        {"page unchanged", "reconnecting", nullptr, false, true},
        {"user navigated away", "stopped", "/elsewhere", false, false},
        {"user opened the other offline page", "reconnecting", "mode:stopped", false, false},
        {"epoch passed", "reconnecting", nullptr, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string page = mode_page(c.page);
        ASSERT_TRUE(view->navigate(page));
        ASSERT_TRUE(shows(page));
        const auto epoch = generation();
        auto seen = local_gateway_monitor::dashboard_check_step(*state, *handle, epoch);
        ASSERT_TRUE(seen) << seen.error().message;
        ASSERT_TRUE(seen->has_value());
        EXPECT_EQ((*seen)->href(), page);

        std::string after = page;
        if (c.navigate_to) {
            const std::string where(c.navigate_to);
            after = where.starts_with("mode:") ? mode_page(where.substr(5)) : dashboard_url(where);
            ASSERT_TRUE(view->navigate(after));
            ASSERT_TRUE(shows(after));
        }
        if (c.new_epoch) desktop_state::supersede_navigation(*state);
        auto dashboard = platform::url::Url::parse(dashboard_url("/?case=" + std::string(c.page)));
        ASSERT_TRUE(dashboard);
        ASSERT_TRUE(local_gateway_monitor::dashboard_restore_step(*state, *handle, epoch, **seen, *dashboard));
        if (c.restored) {
            EXPECT_TRUE(shows(dashboard->href()));
        } else {
            // A load started by the step would already be the view's URL.
            EXPECT_EQ(main_url(), after);
            EXPECT_TRUE(shows(after));
        }
    }
}

TEST_F(Monitor, DashboardCheckFindsNothingToRestore) {
    struct Case {
        const char* name;
        std::string page;
        bool connection_view;
        bool retained;
    };
    const Case cases[] = {
        {"app page without a mode", app_page, false, false},
        {"app page in another mode", mode_page("error"), false, false},
        {"a dashboard", dashboard_url(), false, false},
        {"connection view open", mode_page("stopped"), true, false},
        {"held by a remote Gateway", mode_page("reconnecting"), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(view->navigate(c.page));
        ASSERT_TRUE(shows(c.page));
        {
            auto navigation = state->navigation.lock();
            if (c.connection_view) {
                navigation->pending_view = desktop_state::PendingConnectionView{
                    desktop_state::ReturnWithoutPage{}, std::nullopt, navigation->navigation_generation};
            }
            navigation->retained = c.retained;
        }
        auto seen = local_gateway_monitor::dashboard_check_step(*state, *handle, generation());
        ASSERT_TRUE(seen) << seen.error().message;
        EXPECT_FALSE(seen->has_value());
        auto navigation = state->navigation.lock();
        navigation->pending_view.reset();
        navigation->retained = false;
    }
    // And a quitting desktop restores nothing.
    ASSERT_TRUE(view->navigate(mode_page("stopped")));
    ASSERT_TRUE(shows(mode_page("stopped")));
    state->quitting = true;
    auto seen = local_gateway_monitor::dashboard_check_step(*state, *handle, generation());
    state->quitting = false;
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->has_value());
}

}  // namespace
}  // namespace zentrova_desktop
