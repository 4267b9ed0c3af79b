// Window operations that need a window manager (openbox under Xvfb):
// maximize, minimize, decorations, size, monitors, and the resize and focus
// events they cause. The windows hold no web view, so no WebKit process runs.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "korvi/app.hpp"
#include "gui_pump.hpp"

namespace {

using test_support::pump_until;

struct Events {
    std::vector<korvi::Size> resized;
    std::vector<std::pair<std::string, bool>> focus;
};

TEST(WindowManager, StatesSizesMonitorsAndEvents) {
    auto events = std::make_shared<Events>();
    korvi::Builder builder;
    builder.on_window_event([events](korvi::Window& window, const korvi::WindowEvent& event) {
        if (event.kind == korvi::WindowEvent::Kind::Resized) events->resized.push_back(event.size);
        if (event.kind == korvi::WindowEvent::Kind::Focused) events->focus.emplace_back(window.label(), event.focused);
    });
    korvi::Context context;
    context.identifier = "org.zentrova.korvi.wmtest";
    auto app = builder.build(std::move(context));
    ASSERT_TRUE(app) << app.error().message;
    ASSERT_TRUE(app->start());
    korvi::AppHandle handle = app->handle();

    korvi::WindowRecord record;
    record.label = "first";
    record.width = 300;
    record.height = 200;
    record.min_width = 200;
    record.min_height = 150;
    auto first = handle.create_window_without_webview(record);
    ASSERT_TRUE(first);
    ASSERT_TRUE(pump_until([&] { return first->is_focused().value_or(false); }));
    ASSERT_TRUE(pump_until([&] { return !events->focus.empty(); }));
    EXPECT_EQ(events->focus.back(), (std::pair<std::string, bool>{"first", true}));

    ASSERT_TRUE(first->maximize());
    ASSERT_TRUE(pump_until([&] { return first->is_maximized().value_or(false); }));
    ASSERT_TRUE(pump_until([&] { return !events->resized.empty() && events->resized.back().width > 300; }));
    ASSERT_TRUE(first->unmaximize());
    ASSERT_TRUE(pump_until([&] { return !first->is_maximized().value_or(true); }));

    ASSERT_TRUE(first->set_size({350, 250}));
    ASSERT_TRUE(pump_until([&] { return first->inner_size().value_or(korvi::Size{}) == korvi::Size{350, 250}; }));
    ASSERT_TRUE(first->set_size({50, 50}));  // below the minimum size
    ASSERT_TRUE(pump_until([&] { return first->inner_size().value_or(korvi::Size{}).width == 200; }));
    EXPECT_EQ(first->inner_size()->height, 150);

    EXPECT_TRUE(first->is_decorated().value_or(false));
    ASSERT_TRUE(first->set_decorations(false));
    EXPECT_FALSE(first->is_decorated().value_or(true));

    auto primary = first->primary_monitor();
    ASSERT_TRUE(primary && *primary);
    EXPECT_EQ((*primary)->size, (korvi::Size{1280, 1024}));
    EXPECT_EQ((*primary)->scale_factor, 1);
    auto current = first->current_monitor();
    ASSERT_TRUE(current && *current);
    EXPECT_EQ((*current)->size, (*primary)->size);
    auto cursor = first->monitor_from_cursor();
    ASSERT_TRUE(cursor && *cursor);

    // Another window takes the focus; the first one hears that it lost it.
    record.label = "second";
    auto second = handle.create_window_without_webview(record);
    ASSERT_TRUE(second);
    ASSERT_TRUE(pump_until([&] { return second->is_focused().value_or(false); }));
    ASSERT_TRUE(pump_until([&] {
        return std::find(events->focus.begin(), events->focus.end(), std::pair<std::string, bool>{"first", false}) !=
               events->focus.end();
    }));

    ASSERT_TRUE(first->minimize());
    ASSERT_TRUE(pump_until([&] { return first->is_minimized().value_or(false); }));
    ASSERT_TRUE(first->unminimize());
    ASSERT_TRUE(pump_until([&] { return !first->is_minimized().value_or(true); }));

    // present() brings a minimized window, and a hidden one, back with the focus.
    ASSERT_TRUE(first->minimize());
    ASSERT_TRUE(pump_until([&] { return first->is_minimized().value_or(false); }));
    ASSERT_TRUE(first->present());
    ASSERT_TRUE(pump_until([&] {
        return !first->is_minimized().value_or(true) && first->is_focused().value_or(false);
    }));
    ASSERT_TRUE(first->hide());
    ASSERT_TRUE(pump_until([&] { return !first->is_visible().value_or(true); }));
    ASSERT_TRUE(first->present());
    ASSERT_TRUE(pump_until([&] { return first->is_visible().value_or(false) && first->is_focused().value_or(false); }));

    // From a plain thread the same operations wait for the main thread.
    std::optional<platform::Result<bool>> visible;
    std::thread worker([&] { visible = first->is_visible(); });
    ASSERT_TRUE(pump_until([&] { return visible.has_value(); }));
    worker.join();
    EXPECT_EQ(visible->value_or(false), true);

    handle.exit(0);
    EXPECT_EQ(app->run_loop(), 0);
}

}  // namespace
