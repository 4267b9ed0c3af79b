// The main window's navigation policy in the real window shell: pages that
// ask for new windows (window.open and target=_blank links, through
// WebKit's own new-window request), desktop panel activations against a
// Gateway connection whose route the test controls, with a fake Gateway
// serving the dashboard, and the SSH tunnel start's supersession test.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_commands.hpp"
#include "app/app_events.hpp"
#include "connection/gateway_ws.hpp"
#include "context/app_context.hpp"
#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "core/quitting.hpp"
#include "core_app.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gui_pump.hpp"
#include "korvi/services/opener.hpp"
#include "main_window/main_window.hpp"
#include "main_window/navigation_policy.hpp"
#include "main_window/remote_opening.hpp"
#include "native_browser/native_browser.hpp"
#include "navigation_policy_fixture.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "updater/updater.hpp"

namespace zentrova_desktop {
namespace {

using test_support::eval;
using test_support::pump_until;
using navigation_policy_test::NavigationPolicy;
using nlohmann::json;
namespace gq = gateway_operation_queue;
namespace np = navigation_policy;

// --- new windows ------------------------------------------------------------

TEST_F(NavigationPolicy, NewWindowsReachTheSystemHandlerOnlyForPlainWebAddresses) {
    struct Case {
        std::string url;
        std::optional<std::string> launched;  // what the system handler is asked to open
    };
    const std::vector<Case> cases = {
        {"https://sign-in.example.com/oauth?state=a%20b#frag", "https://sign-in.example.com/oauth?state=a%20b#frag"},
        {"http://example.org/login", "http://example.org/login"},
        {"HTTPS://Example.COM/Path", "https://example.com/Path"},
        {"https://user@example.com/", std::nullopt},
        {"https://user:secret@example.com/", std::nullopt},
        {"https://:secret@example.com/", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"javascript:void(0)", std::nullopt},
        {"mailto:someone@example.com", std::nullopt},
        {"zentrova://open?x=1", std::nullopt},
        {"ftp://example.com/file", std::nullopt},
        {"data:text/html,<p>hi</p>", std::nullopt},
        {"about:blank", std::nullopt},
    };
    const std::string before = main_url();
    for (const bool link : {false, true}) {
        for (const auto& c : cases) {
            // Links to other schemes never become new-window requests from
            // this page (WebKit deals with them first); window.open covers
            // them.
            if (link && c.url.rfind("http", 0) != 0 && c.url.rfind("HTTP", 0) != 0) continue;
            SCOPED_TRACE((link ? "target=_blank link " : "window.open ") + c.url);
            const std::size_t already = launches->taken().size();
            const std::string open_one =
                link ? "(u => { const a = document.createElement('a'); a.href = u; a.target = '_blank';"
                       " document.body.appendChild(a); a.click(); a.remove(); })"
                     : "(u => { window.__opened = window.open(u); })";
            // The request under test, then a plain address that marks when
            // WebKit has delivered it: requests reach the handler in order.
            const std::string marker = "https://marker.example/" + std::to_string(already);
            eval(*view, open_one + "(" + json(c.url).dump() + "); true");
            eval(*view, open_one + "(" + json(marker).dump() + "); true");
            ASSERT_TRUE(pump_until([&] {
                auto uris = launches->taken();
                return std::find(uris.begin() + static_cast<std::ptrdiff_t>(already), uris.end(), marker) !=
                       uris.end();
            })) << "the new-window request never reached the handler";
            std::vector<std::string> wanted;
            if (c.launched) wanted.push_back(*c.launched);
            wanted.push_back(marker);
            auto uris = launches->taken();
            EXPECT_EQ(std::vector<std::string>(uris.begin() + static_cast<std::ptrdiff_t>(already), uris.end()),
                      wanted);
        }
    }
    EXPECT_EQ(handle->window_labels(), std::vector<std::string>{"main"}) << "no in-app window may open";
    EXPECT_FALSE(handle->get_webview("main-1").has_value());
    EXPECT_EQ(eval(*view, "window.__opened === null"), json(true)) << "the page sees a refused window";
    EXPECT_EQ(main_url(), before) << "the main window stays where it was";
}

TEST_F(NavigationPolicy, AFailingSystemHandlerIsReportedAndStillOpensNothing) {
    launches->fail = true;
    testing::internal::CaptureStderr();
    eval(*view, "window.open('https://sign-in.example.com/'); true");
    const bool reached = pump_until([&] { return !launches->taken().empty(); });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reached);
    EXPECT_NE(err.find("Could not open the external sign-in page.\n"), std::string::npos) << err;
    EXPECT_EQ(handle->window_labels(), std::vector<std::string>{"main"});
}

// --- activation -------------------------------------------------------------

TEST_F(NavigationPolicy, AStaleRouteChangesNothingWhateverTheAction) {
    const auto stale = point_at("ws://127.0.0.1:1/");
    const auto current = point_at("ws://127.0.0.1:2/");
    ASSERT_NE(stale, current);
    const std::string before = main_url();
    const auto epoch = generation();
    for (const std::string action : {"quit", "session", "dashboard", "quickchat", "updates"}) {
        SCOPED_TRACE(action);
        auto answer = activate(stale, action, "main");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, "Desktop Gateway changed; refresh before trying again.");
    }
    EXPECT_FALSE(state->quitting.load());
    EXPECT_EQ(generation(), epoch);
    EXPECT_EQ(main_url(), before);
    EXPECT_TRUE(launches->taken().empty());
}

TEST_F(NavigationPolicy, APoisonedRouteOrConfigurationIsReportedNotFatal) {
    const auto route = point_at("ws://127.0.0.1:1/");
    auto poison = [](auto& guarded) {
        guarded.set_poison_handler([](std::string_view) {});
        try {
            auto held = guarded.lock();
            throw 1;
        } catch (int) {
        }
        ASSERT_TRUE(guarded.poisoned());
    };
    poison(client->config);
    for (const std::string action : {"quit", "session", "dashboard"}) {
        auto answer = activate(route, action, "main");
        ASSERT_FALSE(answer) << action;
        EXPECT_EQ(answer.error().message, "Gateway route unavailable") << action;
    }
    EXPECT_FALSE(state->quitting.load());
}

TEST_F(NavigationPolicy, SessionRequestsThatCannotBeShownAnswerWhy) {
    const std::string before = main_url();

    auto none = activate(point_at(std::nullopt), "session", "main");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Select a Gateway in the desktop app first.");

    const auto route = point_at("ws://127.0.0.1:9/");
    for (const std::string agent : {"", "   "}) {
        auto global = activate(route, "session", "global", agent);
        ASSERT_FALSE(global) << "[" << agent << "]";
        EXPECT_EQ(global.error().message, "Choose the global session's agent.");
    }

    {
        // A connection view of an earlier epoch no longer owns the window.
        auto navigation = state->navigation.lock();
        navigation->pending_view = desktop_state::PendingConnectionView{
            desktop_state::ReturnWithoutPage{}, std::nullopt, navigation->navigation_generation};
        ++navigation->navigation_generation;
    }
    auto stale_view = activate(route, "session", "main");
    ASSERT_FALSE(stale_view);
    EXPECT_EQ(stale_view.error().message, "This window is no longer available.");
    state->navigation.lock()->pending_view.reset();

    state->quitting.store(true);
    auto quitting = activate(route, "session", "main");
    ASSERT_FALSE(quitting);
    EXPECT_EQ(quitting.error().message, "This window is no longer available.");

    EXPECT_EQ(main_url(), before) << "nothing in the main window changed";
}

TEST_F(NavigationPolicy, ASessionOpensInTheDashboardAndReleasesTheConnectionView) {
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    fake_gateway::Options options;
    options.http = [&](const std::string&, const std::string& target) -> std::optional<fake_gateway::HttpAnswer> {
        std::lock_guard lock(seen_mutex);
        seen.push_back(target);
        return fake_gateway::HttpAnswer{200, "text/html; charset=utf-8", "<!doctype html><title>dash</title>"};
    };
    fake_gateway::FakeGateway gateway(options);
    const std::string origin = "http://127.0.0.1:" + std::to_string(gateway.port());
    const auto route = point_at(gateway.url());

    {
        // The connection settings are open, in the current epoch.
        auto navigation = state->navigation.lock();
        navigation->pending_view = desktop_state::PendingConnectionView{
            desktop_state::ReturnWithoutPage{}, std::nullopt, navigation->navigation_generation};
    }
    const auto epoch = generation();

    auto opened = activate(route, "session", "agent:main:room 1");
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(main_url_becomes(origin + "/chat?session=agent%3Amain%3Aroom+1")) << main_url();
    EXPECT_FALSE(state->navigation.lock()->pending_view.has_value()) << "the connection view was released";
    EXPECT_EQ(generation(), epoch);
    EXPECT_TRUE(pump_until([&] {
        std::lock_guard lock(seen_mutex);
        return std::find(seen.begin(), seen.end(), "/chat?session=agent%3Amain%3Aroom+1") != seen.end();
    })) << "now at " << main_url() << ", the Gateway saw " << [&] {
        std::lock_guard lock(seen_mutex);
        std::string all;
        for (const auto& target : seen) all += target + " ";
        return all;
    }();

    // The global session goes to its agent's chat.
    auto global = activate(route, "session", "global", "ops");
    ASSERT_TRUE(global) << global.error().message;
    EXPECT_TRUE(main_url_becomes(origin + "/chat/ops")) << main_url();
}

TEST_F(NavigationPolicy, ARetainedRemoteGatewayGetsTheSessionInPlace) {
    fake_gateway::Options options;
    options.http = [](const std::string&, const std::string&) -> std::optional<fake_gateway::HttpAnswer> {
        return fake_gateway::HttpAnswer{200, "text/html; charset=utf-8", "<!doctype html><title>remote</title>"};
    };
    fake_gateway::FakeGateway gateway(options);
    const auto route = point_at(gateway.url());
    state->navigation.lock()->retained = true;

    auto opened = activate(route, "session", "main");
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(main_url_becomes("http://127.0.0.1:" + std::to_string(gateway.port()) + "/chat?session=main"));
    EXPECT_TRUE(state->navigation.lock()->retained) << "the remote Gateway still holds the window";
}

TEST_F(NavigationPolicy, OtherActionsGoToTheBridgesRouteHandling) {
    // "updates" starts an update run, which the program's setup gives its
    // state; here a run already in progress makes it end at once.
    auto updates = std::make_shared<updater::UpdaterState>();
    updates->busy->store(true);
    handle->manage(updates);
    const auto route = point_at("ws://127.0.0.1:1/");
    for (const std::string action : {"dashboard", "quickchat", "updates", "something-else"}) {
        (void)activate(route, action);
    }
    EXPECT_FALSE(state->quitting.load());
}

TEST_F(NavigationPolicy, QuitStartsTheQuitSequenceOnce) {
    std::mutex steps_mutex;
    std::vector<std::string> steps;
    auto quit = std::make_shared<app_events::QuitSettings>();
    quit->observer = [&](std::string_view step) {
        std::lock_guard lock(steps_mutex);
        steps.emplace_back(step);
    };
    handle->manage(quit);
    auto count = [&](std::string_view step) {
        std::lock_guard lock(steps_mutex);
        return std::count(steps.begin(), steps.end(), std::string(step));
    };
    const auto route = point_at("ws://127.0.0.1:1/");
    const auto epoch = generation();

    auto first = activate(route, "quit");
    EXPECT_TRUE(first) << first.error().message;
    auto second = activate(route, "quit");
    EXPECT_TRUE(second) << second.error().message;

    EXPECT_TRUE(state->quitting.load());
    EXPECT_TRUE(pump_until([&] { return count("exit allowed") > 0; }));
    EXPECT_EQ(count("begin"), 1);
    EXPECT_GT(generation(), epoch) << "quitting starts a new navigation epoch";
}

// A quit whose exit steps hang (here the tunnel's shutdown waits for a lease
// that is never let go) ends at the deadline of its settings, with the status
// it was asked for.
TEST_F(NavigationPolicy, AQuitThatHangsEndsAtItsDeadline) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto settings = std::make_shared<app_events::QuitSettings>();
            settings->deadline = std::chrono::milliseconds(300);
            handle->manage(settings);
            auto lease = state->ssh_tunnel.acquire_tunnel_lease();
            if (!lease) std::_Exit(90);
            if (!activate(point_at("ws://127.0.0.1:1/"), "quit")) std::_Exit(91);
            (void)pump_until([] { return false; }, 30);
            std::_Exit(92);
        },
        ::testing::ExitedWithCode(0),
        "Zentrova could not finish quitting in time; stopped [0-9]+ child process\\(es\\) and exited\\.");
}

// --- the SSH tunnel start's supersession test -------------------------------

TEST_F(NavigationPolicy, TheTunnelStartGivesUpOnceTheMainWindowMovesOn) {
    const std::uint64_t selection = 7;
    auto test_for = [&](std::optional<gateway_operation::GatewayWindowRecord> window = std::nullopt) {
        return remote_opening::tunnel_supersession_test(state, *handle, std::move(window), generation(), selection);
    };

    auto fresh = test_for();
    EXPECT_FALSE(fresh());
    EXPECT_FALSE(fresh()) << "asking again changes nothing";

    state->navigation.lock()->superseded_selection = selection + 1;
    EXPECT_FALSE(fresh()) << "another selection was superseded, not ours";
    state->navigation.lock()->superseded_selection = selection;
    EXPECT_TRUE(fresh()) << "our selection was superseded by navigation";
    state->navigation.lock()->superseded_selection.reset();
    EXPECT_FALSE(fresh());

    // A new epoch, even one that shows the same Gateway.
    desktop_state::supersede_navigation(*state);
    EXPECT_TRUE(fresh());
    auto after = test_for();
    EXPECT_FALSE(after());

    // A captured window that no longer stages its document is not current.
    gateway_operation::GatewayWindowRecord gone;
    gone.label = "gateway-a";
    gone.gateway_id = gone.saved_id = "manual-a";
    EXPECT_TRUE(test_for(gone)());

    state->quitting.store(true);
    EXPECT_TRUE(after());
}

}  // namespace
}  // namespace zentrova_desktop
