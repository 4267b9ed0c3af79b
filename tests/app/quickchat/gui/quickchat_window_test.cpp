// The Quick Chat window in the real window shell under Xvfb: the global
// shortcut pressed with xdotool opens it on the screen's monitor and a
// second press hides it through its page; the page's renderer session
// decides which visibility requests win; the compact and expanded sizes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_commands.hpp"
#include "connection/gateway_ws.hpp"
#include "context/app_context.hpp"
#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "core_app.hpp"
#include "gui_pump.hpp"
#include "korvi/command.hpp"
#include "korvi/services/global_shortcut.hpp"
#include "quickchat/quickchat.hpp"
#include "quickchat/quickchat_dashboard.hpp"
#include "quickchat/quickchat_shortcut.hpp"
#include "quickchat/quickchat_window.hpp"
#include "task_future.hpp"

namespace zentrova_desktop {
namespace {

using nlohmann::json;
using test_support::eval;
using test_support::pump_until;

// The app with the real context and its permissions (the page of window
// "quickchat" may call the Quick Chat commands), the Gateway connection
// without a target, Quick Chat's state, and the global shortcut on the test
// display with the handler the program gives it.
class QuickChatWindow : public ::testing::Test {
protected:
    void SetUp() override {
        app_context::AppContext context = app_context::build_app_context(app_context::compiled_asset_table());
        for (auto& window : context.shell.windows) window.create = false;
        korvi::Builder builder;
        builder.command_handler(&app_commands::dispatch_app_command);
        auto built = builder.build(std::move(context.shell));
        ASSERT_TRUE(built) << built.error().message;
        app.emplace(std::move(*built));
        handle.emplace(app->handle());
        auto runtime = platform::async::Runtime::start();
        ASSERT_TRUE(runtime);
        handle->manage(std::make_shared<app_runtime::AppRuntime>(app_runtime::AppRuntime{std::move(*runtime)}));
        auto page = platform::url::Url::parse("korvi://localhost/");
        ASSERT_TRUE(page);
        handle->manage(std::make_shared<DesktopState>(*page));
        handle->manage(gateway_ws::new_gateway_client());
        state = quickchat::new_quickchat_state(true);
        handle->manage(state);
        auto main = handle->main_thread();
        auto opened = korvi::GlobalShortcut::open(
            [weak = handle->weak(), state = state](const korvi::Accelerator& accelerator, korvi::ShortcutState key) {
                if (auto current = weak.lock()) quickchat::on_quickchat_shortcut(state, *current, accelerator, key);
            },
            [main](korvi::MainTask task) { (void)main.post(std::move(task)); });
        ASSERT_TRUE(opened) << opened.error().message;
        shortcuts = *opened;
        handle->manage(shortcuts);
        ASSERT_TRUE(app->start());
    }

    void TearDown() override {
        if (!app) return;
        core_test::stop_run_time(*handle);
        handle->exit(0);
        app->run_loop();
        app.reset();
    }

    void register_builtin() {
        ASSERT_TRUE(shortcuts->register_shortcut(quickchat_shortcut::k_builtin_accelerator));
        quickchat_shortcut::set_quickchat_shortcut_enabled(*state, true);
    }

    std::optional<korvi::Window> window() const { return handle->get_window(quickchat::k_quickchat_label); }
    bool visible() const {
        auto w = window();
        if (!w) return false;
        auto shown = w->is_visible();
        return shown && *shown;
    }
    // The page has run its start-up and shows (or hides) its content.
    bool page_shows(bool wanted) const {
        auto view = handle->get_webview(quickchat::k_quickchat_label);
        if (!view) return false;
        return eval(*view, "document.body.classList.contains('shown')") == json(wanted);
    }
    static void press_shortcut() { ASSERT_EQ(std::system("xdotool key ctrl+shift+space"), 0); }

    // The command's answer from the Quick Chat page: {ok: value} or {err: sentence}.
    json call(const std::string& command, const json& args) {
        auto view = handle->get_webview(quickchat::k_quickchat_label);
        EXPECT_TRUE(view);
        if (!view) return nullptr;
        const std::string key = json(command + args.dump()).dump();
        eval(*view, "window.__answers = window.__answers || {}; delete window.__answers[" + key +
                        "];"
                        "window.__KORVI__.core.invoke(" +
                        json(command).dump() + ", " + args.dump() +
                        ").then("
                        "v => { window.__answers[" +
                        key +
                        "] = {ok: v === undefined ? null : v}; },"
                        "e => { window.__answers[" +
                        key + "] = {err: String(e)}; }); true");
        json answer;
        EXPECT_TRUE(pump_until([&] {
            answer = eval(*view, "window.__answers[" + key + "] || null");
            return !answer.is_null();
        })) << command;
        return answer;
    }
    json session() {
        auto view = handle->get_webview(quickchat::k_quickchat_label);
        return eval(*view, "({sessionId: rendererSessionId, rendererEpoch})");
    }
    void show_and_wait() {
        quickchat::show_quickchat(*handle);
        ASSERT_TRUE(pump_until([&] { return visible() && page_shows(true); }));
    }

    std::optional<korvi::App> app;
    std::optional<korvi::AppHandle> handle;
    std::shared_ptr<quickchat::QuickChatState> state;
    std::shared_ptr<korvi::GlobalShortcut> shortcuts;
};

TEST_F(QuickChatWindow, TheShortcutShowsQuickChatAndASecondPressHidesIt) {
    ASSERT_NO_FATAL_FAILURE(register_builtin());
    press_shortcut();
    ASSERT_TRUE(pump_until([&] { return visible() && page_shows(true); })) << "the first press shows Quick Chat";
    EXPECT_FALSE(state->hidden.load());

    auto w = window();
    ASSERT_TRUE(w);
    EXPECT_EQ(*w->inner_size(), (korvi::Size{640, 152}));
    // The test screen is 1280 by 1024: centred, 22 % down (225.28).
    EXPECT_EQ(*w->outer_position(), (korvi::Position{320, 225}));
    EXPECT_FALSE(*w->is_decorated());

    press_shortcut();
    ASSERT_TRUE(pump_until([&] { return !visible(); })) << "the second press hides it through the page";
    // The page's command marks the state once the window has gone.
    EXPECT_TRUE(pump_until([&] { return state->hidden.load(); }));
    EXPECT_TRUE(window()) << "a hidden Quick Chat keeps its window";

    press_shortcut();
    EXPECT_TRUE(pump_until([&] { return visible() && page_shows(true); })) << "and a third shows it again";
}

TEST_F(QuickChatWindow, ASwitchedOffShortcutOrAReleaseDoesNothing) {
    ASSERT_TRUE(shortcuts->register_shortcut(quickchat_shortcut::k_builtin_accelerator));
    // Registered, but not (or no longer) switched on in Quick Chat's state.
    press_shortcut();
    pump_until([] { return false; }, 1);
    EXPECT_FALSE(window());
    quickchat_shortcut::set_quickchat_shortcut_enabled(*state, true);
    quickchat::on_quickchat_shortcut(state, *handle, *korvi::parse_accelerator("CmdOrCtrl+Shift+Space"),
                                     korvi::ShortcutState::Released);
    pump_until([] { return false; }, 1);
    EXPECT_FALSE(window());
}

TEST_F(QuickChatWindow, AHideThenADelayedOlderActivateLeavesQuickChatHidden) {
    ASSERT_NO_FATAL_FAILURE(show_and_wait());
    const json page = session();
    ASSERT_TRUE(page.is_object()) << page.dump();
    const json id = page["sessionId"];
    const json epoch = page["rendererEpoch"];

    EXPECT_EQ(call("quickchat_hide", {{"sessionId", id}, {"rendererEpoch", epoch}, {"generation", 5}}),
              json({{"ok", true}}));
    EXPECT_FALSE(visible());
    EXPECT_TRUE(state->hidden.load());
    EXPECT_EQ(call("quickchat_activate", {{"sessionId", id}, {"rendererEpoch", epoch}, {"generation", 4}}),
              json({{"ok", false}}));
    EXPECT_FALSE(visible());
    EXPECT_EQ(call("quickchat_hide", {{"sessionId", id}, {"rendererEpoch", epoch}, {"generation", 5}}),
              json({{"ok", true}}))
        << "the same generation is applied again";
    EXPECT_EQ(call("quickchat_activate", {{"sessionId", "someone else"}, {"rendererEpoch", epoch}, {"generation", 9}}),
              json({{"ok", false}}));

    // An older page instance is not admitted, and changes nothing.
    EXPECT_EQ(call("quickchat_ready", {{"sessionId", "older"}, {"rendererEpoch", 1}}), json({{"ok", false}}));
    EXPECT_EQ(call("quickchat_ready", {{"sessionId", "older"}, {"rendererEpoch", epoch}}), json({{"ok", false}}));
    // The current one asking again hears the current visibility.
    EXPECT_EQ(call("quickchat_ready", {{"sessionId", id}, {"rendererEpoch", epoch}}), json({{"ok", false}}));

    EXPECT_EQ(call("quickchat_activate", {{"sessionId", id}, {"rendererEpoch", epoch}, {"generation", 6}}),
              json({{"ok", true}}));
    EXPECT_TRUE(visible());
    EXPECT_EQ(call("quickchat_ready", {{"sessionId", id}, {"rendererEpoch", epoch}}), json({{"ok", true}}));
}

boost::asio::awaitable<bool> on_blocking_pool(platform::async::Runtime* runtime) {
    auto job = [] { return true; };
    co_return co_await runtime->spawn_blocking(std::move(job));
}

// The page's hides wait for the main thread, whose GTK work they need, and
// for one another; with the main thread held, many of them (twice as many
// as the blocking pool has threads) hold no blocking thread meanwhile, and
// work that needs one still runs. Once the main thread turns, they are
// applied one after another.
TEST_F(QuickChatWindow, RendererStepsWaitingForTheMainThreadHoldNoBlockingThread) {
    ASSERT_NO_FATAL_FAILURE(show_and_wait());
    const json page = session();
    ASSERT_TRUE(page.is_object()) << page.dump();
    auto runtime = app_runtime::app_runtime(*handle);
    ASSERT_TRUE(runtime);
    // Called as the shell calls the dispatcher, on the main thread, which
    // then stays with this test until the pool has answered.
    const std::size_t count = 2 * (*runtime)->blocking_count();
    for (std::size_t i = 0; i < count; ++i) {
        korvi::Invoke call;
        call.command = "quickchat_hide";
        call.args = {{"sessionId", page["sessionId"]}, {"rendererEpoch", page["rendererEpoch"]}, {"generation", 10 + i}};
        call.window_label = std::string(quickchat::k_quickchat_label);
        call.webview_label = std::string(quickchat::k_quickchat_label);
        call.runtime = handle->runtime();
        ASSERT_TRUE(app_commands::dispatch_app_command(call));
    }
    auto pool = test_support::spawn_for_future(**runtime, on_blocking_pool(*runtime));
    ASSERT_EQ(pool.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the hides waiting for the main thread held every blocking thread";
    EXPECT_TRUE(pool.get());
    EXPECT_TRUE(visible()) << "a hide ran without the main thread";

    ASSERT_TRUE(pump_until([&] { return !visible(); }));
    EXPECT_TRUE(state->hidden.load());
    // The last of them was applied: an activate older than it is stale.
    EXPECT_EQ(call("quickchat_activate", {{"sessionId", page["sessionId"]},
                                          {"rendererEpoch", page["rendererEpoch"]},
                                          {"generation", 10 + count - 2}}),
              json({{"ok", false}}));
}

TEST_F(QuickChatWindow, RendererArgumentsAreChecked) {
    ASSERT_NO_FATAL_FAILURE(show_and_wait());
    const std::string invalid_session = "Quick Chat renderer session is invalid.";
    EXPECT_EQ(call("quickchat_ready", {{"sessionId", std::string(129, 'x')}, {"rendererEpoch", 99}}),
              json({{"err", invalid_session}}));
    EXPECT_EQ(call("quickchat_ready", {{"sessionId", "  "}, {"rendererEpoch", 99}}), json({{"err", invalid_session}}));
    EXPECT_EQ(call("quickchat_ready", {{"sessionId", "fine"}, {"rendererEpoch", 0}}),
              json({{"err", "Quick Chat renderer epoch is invalid."}}));
    EXPECT_EQ(call("quickchat_hide", {{"sessionId", ""}, {"rendererEpoch", 0}, {"generation", 1}}),
              json({{"err", invalid_session}}));
    const json wrong = call("quickchat_ready", {{"sessionId", 7}, {"rendererEpoch", 9}});
    ASSERT_TRUE(wrong.contains("err")) << wrong.dump();
    EXPECT_NE(wrong["err"].get<std::string>().find("invalid args `sessionId` for command `quickchat_ready`"),
              std::string::npos);
    EXPECT_TRUE(visible()) << "refused calls change nothing";
}

TEST_F(QuickChatWindow, ExpandedAndCompactSizesStayPlacedOnTheMonitor) {
    ASSERT_NO_FATAL_FAILURE(show_and_wait());
    auto w = window();
    auto view = handle->get_webview(quickchat::k_quickchat_label);
    ASSERT_TRUE(view);
    const auto sized = [&](int height) {
        return pump_until([&] { return *w->inner_size() == korvi::Size{640, height}; });
    };
    // The page's own state sizes the window: each resize makes it send its
    // layout again, which brings the window to the height that state asks
    // for. So the reply area opens and closes as a reply opens and closes it.
    eval(*view, "startReply({runId: 'run', gatewayGeneration, sessionKey: 'main'}, 'Hello', true), 0");
    EXPECT_TRUE(sized(520));
    EXPECT_EQ(*w->outer_position(), (korvi::Position{320, 225}));
    eval(*view, "toggleReply(), 0");
    EXPECT_TRUE(sized(152));
    EXPECT_EQ(*w->outer_position(), (korvi::Position{320, 225}));
    // The command itself, asked for what the page shows.
    EXPECT_EQ(call("quickchat_set_expanded", {{"expanded", false}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(sized(152));

    // A hide leaves it compact for the next showing.
    eval(*view, "toggleReply(), 0");
    EXPECT_TRUE(sized(520));
    quickchat::show_quickchat(*handle);
    ASSERT_TRUE(pump_until([&] { return !visible(); }));
    EXPECT_TRUE(sized(152));
}

TEST_F(QuickChatWindow, TheShortcutCommandsAnswerFromTheState) {
    ASSERT_NO_FATAL_FAILURE(register_builtin());
    ASSERT_NO_FATAL_FAILURE(show_and_wait());
    EXPECT_EQ(call("quickchat_shortcut", json::object()),
              json({{"ok", {{"supported", true}, {"enabled", true}, {"accelerator", "CmdOrCtrl+Shift+Space"}}}}));
    const json changed = call("quickchat_set_shortcut", {{"accelerator", "Ctrl+Alt+KeyK"}});
    EXPECT_EQ(changed, json({{"ok", {{"supported", true}, {"enabled", true}, {"accelerator", "Ctrl+Alt+KeyK"}}}}));
    EXPECT_TRUE(shortcuts->is_registered(*korvi::parse_accelerator("Ctrl+Alt+KeyK")));
    EXPECT_FALSE(shortcuts->is_registered(*korvi::parse_accelerator("Ctrl+Shift+Space")));
    EXPECT_EQ(call("quickchat_set_shortcut", {{"accelerator", "CmdOrCtrl+N"}}),
              json({{"err", "Shortcut \"CmdOrCtrl+N\" is reserved for New Session in the main window."}}));
    EXPECT_EQ(call("quickchat_set_shortcut", {{"accelerator", nullptr}}),
              json({{"ok", {{"supported", true}, {"enabled", true}, {"accelerator", "CmdOrCtrl+Shift+Space"}}}}));
    EXPECT_TRUE(shortcuts->is_registered(*korvi::parse_accelerator("Ctrl+Shift+Space")));
}

TEST_F(QuickChatWindow, AgentsNeedTheConnectionAndTheDashboardStepRunsOnTheMainThread) {
    ASSERT_NO_FATAL_FAILURE(show_and_wait());
    EXPECT_EQ(call("quickchat_agents", json::object()), json({{"err", "Gateway unreachable — retrying"}}));
    EXPECT_EQ(call("quickchat_identity", json::object()), json({{"err", "Gateway unreachable — retrying"}}));

    int shown = 0;
    bool on_main = false;
    handle->manage(std::make_shared<quickchat::QuickChatDashboard>(
        quickchat::QuickChatDashboard{[&](const korvi::AppHandle& app) -> platform::Result<void> {
            on_main = app.is_main_thread();
            if (++shown == 1) return {};
            return platform::fail("This Gateway action was cancelled because the window or connection changed.");
        }}));
    EXPECT_EQ(call("quickchat_show_dashboard", json::object()), json({{"ok", nullptr}}));
    EXPECT_TRUE(on_main);
    EXPECT_EQ(call("quickchat_show_dashboard", json::object()),
              json({{"err", "This Gateway action was cancelled because the window or connection changed."}}));
    EXPECT_TRUE(visible()) << "Quick Chat stays open";
}

}  // namespace
}  // namespace zentrova_desktop
