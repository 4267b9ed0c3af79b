// Quick Chat on a display of two monitors (the primary one on the left, a
// smaller one on its right): it opens on the monitor under the pointer,
// neither on the primary one nor on the one that held it last time.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <ostream>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/app_commands.hpp"
#include "connection/gateway_ws.hpp"
#include "context/app_context.hpp"
#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "core_app.hpp"
#include "gui_pump.hpp"
#include "korvi/command.hpp"
#include "quickchat/quickchat.hpp"
#include "quickchat/quickchat_window.hpp"
#include "x11_heads.hpp"

namespace korvi {
// Failures read as positions.
inline void PrintTo(const Position& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
}  // namespace korvi

namespace zentrova_desktop {
namespace {

using nlohmann::json;
using test_support::eval;
using test_support::pump_until;

// 1024 by 768 (primary) at the origin, 640 by 600 to its right.
const std::vector<test_support::Head> k_heads = {{1024, 768}, {640, 600}};

class QuickChatMonitors : public ::testing::Test {
protected:
    void SetUp() override {
        // Before the app opens the display, so that it finds both monitors.
        heads.emplace(k_heads);
        ASSERT_EQ(heads->error(), "");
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
        ASSERT_TRUE(app->start());
        ASSERT_EQ(gdk_display_get_n_monitors(gdk_display_get_default()), 2) << "the display shows one monitor";
    }

    void TearDown() override {
        if (!app) return;
        core_test::stop_run_time(*handle);
        handle->exit(0);
        app->run_loop();
        app.reset();
    }

    bool visible() const {
        auto w = handle->get_window(quickchat::k_quickchat_label);
        if (!w) return false;
        auto shown = w->is_visible();
        return shown && *shown;
    }
    bool page_shows() const {
        auto view = handle->get_webview(quickchat::k_quickchat_label);
        return view && eval(*view, "document.body.classList.contains('shown')") == json(true);
    }
    // Shows Quick Chat with the pointer at (x, y) and answers where it went.
    std::optional<korvi::Position> open_with_pointer_at(int x, int y) {
        heads->move_pointer(x, y);
        quickchat::show_quickchat(*handle);
        EXPECT_TRUE(pump_until([&] { return visible() && page_shows(); }));
        auto w = handle->get_window(quickchat::k_quickchat_label);
        if (!w) return std::nullopt;
        auto position = w->outer_position();
        return position ? std::optional(*position) : std::nullopt;
    }
    // A second show while it is shown hides it through its page.
    void hide() {
        quickchat::show_quickchat(*handle);
        ASSERT_TRUE(pump_until([&] { return !visible(); }));
    }

    std::optional<test_support::X11Heads> heads;
    std::optional<korvi::App> app;
    std::optional<korvi::AppHandle> handle;
    std::shared_ptr<quickchat::QuickChatState> state;
};

TEST_F(QuickChatMonitors, OpensOnTheMonitorUnderThePointer) {
    // On the right-hand monitor, not the primary one: 640 wide leaves it no
    // room across, and 22 % of its 600 is 132.
    EXPECT_EQ(open_with_pointer_at(1300, 400), (korvi::Position{1024, 132}));
    ASSERT_NO_FATAL_FAILURE(hide());

    // Back on the primary monitor, though the window was last on the other:
    // centred in 1024 (192) and 22 % of 768 down (168.96).
    EXPECT_EQ(open_with_pointer_at(100, 700), (korvi::Position{192, 169}));
    ASSERT_NO_FATAL_FAILURE(hide());

    // Either side of the line where the two meet.
    EXPECT_EQ(open_with_pointer_at(1024, 0), (korvi::Position{1024, 132}));
    ASSERT_NO_FATAL_FAILURE(hide());
    EXPECT_EQ(open_with_pointer_at(1023, 0), (korvi::Position{192, 169}));
}

}  // namespace
}  // namespace zentrova_desktop
