// Window state under a real window manager (openbox on Xvfb): a window's
// size and position saved in one run come back in the next, a maximized
// window keeps the normal geometry it had before, and through the
// application builder the state at exit is written and wins over the
// shell's own show in the next run. Loops run until the window
// system reports the expected state; the limit only stops a hung case.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "korvi/app.hpp"
#include "korvi/services/window_state.hpp"

namespace {

namespace fs = std::filesystem;

bool pump_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        g_usleep(10000);
    }
    return true;
}

GtkWidget* widget(GtkWindow* window) { return reinterpret_cast<GtkWidget*>(window); }

// GTK counts a window as mapped as soon as it asks for it. Until the window
// manager has placed its frame and mapped it, the server reports passing
// positions: first the one the program asked for, then the corner of the new
// frame while the window is reparented into it. Only the map event from the
// window manager says the frame is in place.
gboolean on_map_event(GtkWidget* mapped, GdkEvent*, gpointer) {
    g_object_set_data(reinterpret_cast<GObject*>(mapped), "placed-by-wm", GINT_TO_POINTER(1));
    return FALSE;
}

// A new window that notes when the window manager has mapped it.
GtkWindow* new_window() {
    auto* window = reinterpret_cast<GtkWindow*>(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_signal_connect(widget(window), "map-event",
                     reinterpret_cast<GCallback>(reinterpret_cast<void (*)()>(on_map_event)), nullptr);
    return window;
}

bool managed(GtkWindow* window) { return g_object_get_data(reinterpret_cast<GObject*>(window), "placed-by-wm"); }

// The geometry the window has once the window manager has placed it.
bool has_geometry(GtkWindow* window, int width, int height, int x, int y) {
    if (!managed(window)) return false;
    int w = 0, h = 0, px = 0, py = 0;
    gtk_window_get_size(window, &w, &h);
    gtk_window_get_position(window, &px, &py);
    return w == width && h == height && px == x && py == y;
}

class WindowStateGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        file = fs::path(tmp ? tmp : "/tmp") / ::testing::UnitTest::GetInstance()->current_test_info()->name() /
               korvi::window_state_file_name;
        fs::remove_all(file.parent_path());
    }
    fs::path file;
};

TEST_F(WindowStateGui, SizeAndPositionAreRestoredOnTheNextRun) {
    {
        korvi::WindowStateStore store(file, korvi::window_state_all, {"quickchat"});
        ASSERT_TRUE(store.load());
        GtkWindow* window = new_window();
        gtk_window_set_default_size(window, 300, 200);
        gtk_widget_show(widget(window));
        gtk_window_move(window, 130, 90);
        gtk_window_resize(window, 640, 480);
        ASSERT_TRUE(pump_until([&] { return has_geometry(window, 640, 480, 130, 90); }));
        store.capture("main", window);
        store.capture("quickchat", window);
        ASSERT_TRUE(store.save());
        gtk_widget_destroy(widget(window));
    }
    korvi::WindowStateStore store(file, korvi::window_state_all, {"quickchat"});
    ASSERT_TRUE(store.load());
    EXPECT_FALSE(store.get("quickchat")) << "the excluded window is never saved";
    GtkWindow* window = new_window();
    gtk_window_set_default_size(window, 300, 200);
    store.restore("main", window);
    gtk_widget_show(widget(window));
    EXPECT_TRUE(pump_until([&] { return has_geometry(window, 640, 480, 130, 90); }));
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(window, &w, &h);
    gtk_window_get_position(window, &x, &y);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(x, 130);
    EXPECT_EQ(y, 90);
    gtk_widget_destroy(widget(window));
}

TEST_F(WindowStateGui, MaximizedWindowKeepsItsNormalGeometry) {
    korvi::WindowStateStore store(file, korvi::window_state_all, {});
    GtkWindow* window = new_window();
    gtk_widget_show(widget(window));
    gtk_window_move(window, 50, 70);
    gtk_window_resize(window, 400, 300);
    ASSERT_TRUE(pump_until([&] { return has_geometry(window, 400, 300, 50, 70); }));
    store.capture("main", window);
    gtk_window_maximize(window);
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_maximized(window); }));
    store.capture("main", window);
    const auto record = store.get("main");
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->maximized);
    EXPECT_EQ(record->width, 400);
    EXPECT_EQ(record->height, 300);
    EXPECT_EQ(record->x, 50);
    EXPECT_EQ(record->y, 70);
    gtk_widget_destroy(widget(window));

    // The next run opens it maximized.
    GtkWindow* next = new_window();
    store.restore("main", next);
    gtk_widget_show(widget(next));
    EXPECT_TRUE(pump_until([&] { return gtk_window_is_maximized(next); }));
    gtk_widget_destroy(widget(next));
}

// One run of an application with the window-state service and two windows
// that the shell shows itself.
struct StateRun {
    explicit StateRun(const std::string& identifier) {
        korvi::Builder builder;
        builder.service(korvi::window_state_service(korvi::window_state_all, {}));
        korvi::Context context;
        context.identifier = identifier;
        auto built = builder.build(std::move(context));
        EXPECT_TRUE(built) << built.error().message;
        if (!built) return;
        app.emplace(std::move(*built));
        EXPECT_TRUE(app->start());
        for (const char* label : {"main", "panel"}) {
            korvi::WindowRecord record;
            record.label = label;
            record.width = 320;
            record.height = 240;
            auto window = app->handle().create_window_without_webview(record);
            EXPECT_TRUE(window) << window.error().message;
        }
    }
    GtkWindow* gtk(const char* label) const {
        auto window = app->handle().get_window(label);
        return window ? window->gtk_window() : nullptr;
    }
    std::optional<korvi::App> app;
};

TEST_F(WindowStateGui, StateAtExitIsWrittenAndWinsOverTheShellsShowNextRun) {
    const std::string identifier = "org.zentrova.window-state-run";
    {
        StateRun run(identifier);
        ASSERT_TRUE(run.app);
        GtkWindow* main = run.gtk("main");
        GtkWindow* panel = run.gtk("panel");
        ASSERT_TRUE(main && panel);
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(widget(main)) && gtk_widget_get_mapped(widget(panel)); }));
        gtk_window_maximize(main);
        ASSERT_TRUE(pump_until([&] { return gtk_window_is_maximized(main); }));
        // Hiding sends no window event: only the exit hook can see it.
        gtk_widget_hide(widget(panel));
        run.app->handle().exit(0);
        EXPECT_EQ(run.app->run_loop(), 0);

        auto store = run.app->handle().state<korvi::WindowStateStore>();
        korvi::WindowStateStore reread(store->file(), korvi::window_state_all, {});
        ASSERT_TRUE(reread.load());
        const auto main_state = reread.get("main");
        const auto panel_state = reread.get("panel");
        ASSERT_TRUE(main_state && panel_state);
        EXPECT_TRUE(main_state->maximized);
        EXPECT_TRUE(main_state->visible) << "destroying the windows at exit is not hiding them";
        EXPECT_FALSE(panel_state->visible);
    }
    StateRun next(identifier);
    ASSERT_TRUE(next.app);
    GtkWindow* main = next.gtk("main");
    GtkWindow* panel = next.gtk("panel");
    ASSERT_TRUE(main && panel);
    EXPECT_TRUE(pump_until([&] { return gtk_window_is_maximized(main); }));
    EXPECT_TRUE(gtk_widget_get_visible(widget(main)));
    EXPECT_FALSE(gtk_widget_get_visible(widget(panel))) << "the shell's show must not undo the saved hidden state";
    next.app->handle().exit(0);
    EXPECT_EQ(next.app->run_loop(), 0);
}

}  // namespace
