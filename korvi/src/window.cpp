// Windows: creation from records, their GTK signals turned into window
// events, and the operations by label.
#include <cmath>
#include <cstdint>
#include <limits>

#include "korvi/format.hpp"

#include "runtime.hpp"

namespace korvi {
namespace detail {
namespace {

constexpr const char* window_not_found = "window not found";

// Mirrors the window map into window_names under info_mutex. The map itself is reserved for the
// main thread by find_window, so other threads need this locked copy of the labels. Call it with
// every insertion into or removal from the map, or the two drift apart.
void remember_window(Runtime& runtime, const std::string& label, bool present) {
    std::lock_guard lock(runtime.info_mutex);
    if (present) runtime.window_names.insert(label);
    else runtime.window_names.erase(label);
}

// Returning TRUE stops GTK's default handler, which would destroy the window; FALSE lets it go on,
// and on_destroy then runs. After the emit only the local event is read, because a handler may
// have destroyed the window and its WindowData with it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<WindowData*>(data);
    WindowEvent event{WindowEvent::Kind::CloseRequested, {}, false};
    emit_window_event(*window->runtime, window->label, event);
    return event.close_prevented() ? TRUE : FALSE;
}

// The one place where a window leaves the runtime, whether the user closed it, Window::destroy was
// called or creation failed halfway. Its webviews go first, then the map entry, the name and the
// authority's records, and the Destroyed event comes last, so a handler that looks the label up
// again gets "window not found".
void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<WindowData*>(data);
    Runtime& runtime = *window->runtime;
    // A copy, since the label is needed until the last line and should not depend on the
    // WindowData.
    const std::string label = window->label;
    // Labels are gathered first and closed in a second loop, so that closing a view cannot
    // invalidate the iterator over runtime.webviews.
    std::vector<std::string> views;
    for (const auto& [view_label, view] : runtime.webviews) {
        if (view->window_label == label) views.push_back(view_label);
    }
    for (const auto& view_label : views) close_webview(runtime, view_label, false);
    // Every handler connected with this WindowData as its data is removed, so a signal emitted
    // later in the teardown cannot reach the freed object.
    g_signal_handlers_disconnect_matched(window->window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, window);
    // Taking ownership out of the map keeps the WindowData alive until this function returns,
    // although its entry is erased on the next line. The lookup is not checked: the label must
    // still be in the map here, which holds because create_window_now registers it before anything
    // can destroy the widget.
    auto owned = std::move(runtime.windows.find(label)->second);
    runtime.windows.erase(label);
    remember_window(runtime, label, false);
    runtime.context.authority.prune_window(label);
    emit_window_event(runtime, label, WindowEvent{WindowEvent::Kind::Destroyed, {}, false});
}

// GTK allocates far more often than the size changes, so the last reported size filters out
// repeats: two allocations at 800x600 give one Resized event. The allocation rectangle is ignored
// because it can include client-side shadows; gtk_window_get_size leaves them out and agrees with
// inner_size.
void on_size_allocate(GtkWidget* widget, GdkRectangle*, gpointer data) {
    auto* window = static_cast<WindowData*>(data);
    int width = 0, height = 0;
    gtk_window_get_size(as<GtkWindow>(widget), &width, &height);
    const Size size{width, height};
    if (size == window->last_size) return;
    // Stored before the emit, so an allocation of the same size triggered by a handler does not
    // report again.
    window->last_size = size;
    emit_window_event(*window->runtime, window->label, WindowEvent{WindowEvent::Kind::Resized, size, false});
}

// Gaining and losing focus share one event kind, told apart by the last field: true here, false in
// on_focus_out. Both return FALSE so that GTK's own focus handling still runs.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<WindowData*>(data);
    emit_window_event(*window->runtime, window->label, WindowEvent{WindowEvent::Kind::Focused, {}, true});
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<WindowData*>(data);
    emit_window_event(*window->runtime, window->label, WindowEvent{WindowEvent::Kind::Focused, {}, false});
    return FALSE;
}

// Caches the state for is_maximized, is_minimized and is_fullscreen. new_window_state holds the
// complete set of flags rather than just the changed ones, so each field can be overwritten
// outright. No window event is emitted for these changes.
gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* window = static_cast<WindowData*>(data);
    window->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    window->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    window->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

// GDK reports geometry in application pixels, and the scale factor turns it into device pixels. A
// monitor at x 1920 with 1920x1080 and scale 2 becomes position 3840 and size 3840x2160. A null
// monitor gives an empty optional, so callers can pass GDK's answer straight in.
std::optional<Monitor> describe(GdkMonitor* monitor) {
    if (!monitor) return std::nullopt;
    Monitor out;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    out.scale_factor = scale;
    out.position = {geometry.x * scale, geometry.y * scale};
    out.size = {geometry.width * scale, geometry.height * scale};
    // GDK may not know the model and then returns null, which becomes an empty name.
    const char* model = gdk_monitor_get_model(monitor);
    out.name = model ? model : "";
    return out;
}

}  // namespace
}  // namespace detail

// Fractions are cut towards zero, so 12.9 gives 12 and -3.7 gives -3, and values beyond the range
// are clamped, so 1e12 gives 2147483647. NaN needs its own test because it compares false with
// both limits and would reach the cast. Infinities are caught by the clamping.
int root_coordinate(double value) noexcept {
    // A plain conversion of a value outside int's range is undefined, and
    // GDK hands on whatever the device reported.
    if (std::isnan(value)) return 0;
    // Both limits are exactly representable as double, so the comparisons involve no rounding.
    constexpr double low = std::numeric_limits<std::int32_t>::min();
    constexpr double high = std::numeric_limits<std::int32_t>::max();
    if (value <= low) return std::numeric_limits<std::int32_t>::min();
    if (value >= high) return std::numeric_limits<std::int32_t>::max();
    return static_cast<int>(value);
}

namespace detail {
namespace {

// The event being handled, or a synthesized position from the pointer, for
// starting drags the window system takes over.
struct DragStart {
    // The primary button stands in when no event names one, for example when the drag is started
    // from a key press or from a call outside event handling.
    int button = 1;
    int root_x = 0;
    int root_y = 0;
    guint32 time = GDK_CURRENT_TIME;
};

DragStart drag_start(GtkWidget* widget) {
    DragStart start;
    // gtk_get_current_event hands over a copy that the caller owns, hence the gdk_event_free
    // before returning.
    if (GdkEvent* event = gtk_get_current_event()) {
        gdouble x = 0, y = 0;
        if (gdk_event_get_root_coords(event, &x, &y)) {
            start.root_x = root_coordinate(x);
            start.root_y = root_coordinate(y);
        }
        guint button = 0;
        // Events without a button leave the default of 1 in place, as does a reported button of 0.
        if (gdk_event_get_button(event, &button) && button) start.button = static_cast<int>(button);
        start.time = gdk_event_get_time(event);
        gdk_event_free(event);
        return start;
    }
    // With no current event, the position is read from the seat's pointer, while button and time
    // keep their defaults. Without a seat or pointer the position stays 0, 0.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
        gdk_device_get_position(pointer, nullptr, &start.root_x, &start.root_y);
    }
    return start;
}

GdkWindowEdge to_gdk(ResizeEdge edge) {
    switch (edge) {
        case ResizeEdge::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
        case ResizeEdge::North: return GDK_WINDOW_EDGE_NORTH;
        case ResizeEdge::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
        case ResizeEdge::West: return GDK_WINDOW_EDGE_WEST;
        case ResizeEdge::East: return GDK_WINDOW_EDGE_EAST;
        case ResizeEdge::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
        case ResizeEdge::South: return GDK_WINDOW_EDGE_SOUTH;
        case ResizeEdge::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
    }
    // Reached only by a value that matches none of the cases, such as an integer cast to the enum.
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// The hint mask tells GTK which geometry fields count. Each call replaces the earlier hints, so
// passing an empty mask is what lifts a minimum set before.
void apply_min_size(GtkWindow* window, std::optional<Size> size) {
    GdkGeometry geometry{};
    if (size) {
        geometry.min_width = size->width;
        geometry.min_height = size->height;
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    } else {
        gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(0));
    }
}

}  // namespace

// The pointer is borrowed from the map and stays valid until on_destroy removes the entry, so
// don't keep it across calls that may close the window. An unknown label gives nullptr.
WindowData* find_window(Runtime& runtime, std::string_view label) {
    require_main_thread(runtime, "the window map");
    auto it = runtime.windows.find(label);
    return it == runtime.windows.end() ? nullptr : it->second.get();
}

// Services hear an event before the registered handlers do. All of them receive the same event
// object, which is how on_delete can read afterwards whether one of them prevented the close.
void emit_window_event(Runtime& runtime, const std::string& label, const WindowEvent& event) {
    // The handle takes its own copy of the label and is built without a lookup. It therefore works
    // for Destroyed, when the map entry is gone, and the label reference is not used again once
    // handlers run.
    Window window(runtime.shared(), label);
    for (auto& service : runtime.services) {
        if (service.on_window_event) service.on_window_event(window, event);
    }
    if (runtime.window_handlers.empty()) return;
    // Handlers may add handlers or close windows; iterate over a copy.
    auto handlers = runtime.window_handlers;
    for (auto& handler : handlers) handler(window, event);
}

// Must run on the main thread, which find_window enforces. The window is built, connected and
// registered first, then gets its webview, is shown, and is announced to the services last.
platform::Result<void> create_window_now(Runtime& runtime, const WindowRecord& record,
                                         std::optional<WebViewSettings> webview) {
    if (record.label.empty()) return platform::fail("a window needs a label");
    // Window and webview labels are both checked because a window's own webview is created under
    // the window's label.
    if (find_window(runtime, record.label) || find_webview(runtime, record.label)) {
        return platform::fail(korvi::format("a window with label `{}` already exists", record.label));
    }
    auto owned = std::make_unique<WindowData>();
    // The signal handlers receive this raw pointer. It stays valid when the unique_ptr moves into
    // the map, since the object itself does not move.
    WindowData* data = owned.get();
    data->runtime = &runtime;
    data->label = record.label;
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    data->window = as<GtkWindow>(widget);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    data->box = as<GtkBox>(box);
    gtk_container_add(as<GtkContainer>(widget), box);
    // Showing a toplevel does not show its children, so the box is shown here; the window itself
    // waits until the end.
    gtk_widget_show(box);

    GtkWindow* window = data->window;
    gtk_window_set_title(window, record.title.c_str());
    gtk_window_set_default_size(window, record.width, record.height);
    // A side that is not given becomes 0, meaning no minimum: a min_width of 400 alone gives
    // 400x0.
    if (record.min_width || record.min_height) {
        apply_min_size(window, Size{record.min_width.value_or(0), record.min_height.value_or(0)});
    }
    gtk_window_set_resizable(window, record.resizable);
    gtk_window_set_decorated(window, record.decorations);
    gtk_window_set_keep_above(window, record.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, record.skip_taskbar);
    gtk_window_set_focus_on_map(window, record.focus);
    if (record.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // The RGBA visual has to be chosen before the window is realized. A screen without one returns
    // null and the window keeps its default visual. App-paintable keeps GTK from drawing its own
    // background over the transparent area.
    if (record.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(widget);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(widget, visual);
        gtk_widget_set_app_paintable(widget, TRUE);
    }
    const auto& icon = runtime.context.default_icon;
    // Only a 32x32 RGBA icon is used, which is 4096 bytes in rows of 128; any other length,
    // including an empty icon, leaves the window without one. The pixbuf refers to these bytes
    // without copying them, so default_icon must outlive it and stay unchanged.
    if (icon.size() == 32 * 32 * 4) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                                     nullptr, nullptr);
        gtk_window_set_icon(window, pixbuf);
        g_object_unref(pixbuf);
    }

    // Connected before the window is shown, so that the first allocation, focus and state changes
    // are not missed.
    connect_signal(widget, "delete-event", on_delete, data);
    connect_signal(widget, "destroy", on_destroy, data);
    connect_signal(widget, "size-allocate", on_size_allocate, data);
    connect_signal(widget, "focus-in-event", on_focus_in, data);
    connect_signal(widget, "focus-out-event", on_focus_out, data);
    connect_signal(widget, "window-state-event", on_state, data);

    // Registered before the webview is created and the window shown, because both can lead to
    // lookups by label, and on_destroy relies on finding the entry.
    runtime.windows.emplace(record.label, std::move(owned));
    remember_window(runtime, record.label, true);

    if (webview) {
        auto created = create_webview(runtime, record.label, record.label, std::move(*webview), true, nullptr);
        if (!created) {
            // Destroying the widget runs on_destroy, which unregisters the label and frees the
            // WindowData. The label can then be used again, and listeners see a Destroyed event
            // even though on_window_created was not called.
            gtk_widget_destroy(widget);
            return std::unexpected(created.error());
        }
    }
    if (record.visible) gtk_widget_show(widget);
    // After the show, so that a service's restored visibility, maximized or
    // full-screen state is not undone by it.
    for (auto& service : runtime.services) {
        if (!service.on_window_created) continue;
        Window handle(runtime.shared(), record.label);
        service.on_window_created(handle);
    }
    return {};
}

}  // namespace detail

using detail::Runtime;
using detail::WindowData;

namespace {

// Runs the step on the main thread with the window, or answers "window not
// found". The step answers Result<T>.
template <class F>
auto with_window(const std::shared_ptr<Runtime>& runtime, const std::string& label, F step)
    -> decltype(step(std::declval<WindowData&>())) {
    using R = decltype(step(std::declval<WindowData&>()));
    // The lookup happens when the step runs, not when it is requested, so a window closed in
    // between yields an error and not a stale pointer. The closure holds its own label and a
    // shared reference to the runtime. It is mutable so that steps can move out of what they
    // captured.
    auto answer = MainThread(runtime).run_and_wait([runtime, label, step = std::move(step)]() mutable -> R {
        WindowData* window = detail::find_window(*runtime, label);
        if (!window) return platform::fail(detail::window_not_found);
        return step(*window);
    });
    // Two results are nested here: the outer one fails if the step could not be run on the main
    // thread, and the inner one is the step's own answer. Callers see them as one.
    if (!answer) return std::unexpected(answer.error());
    return std::move(*answer);
}

}  // namespace

// A handle is just the runtime and a label. It does not keep the window alive, and operations on
// it fail once the window is gone.
Window::Window(std::shared_ptr<Runtime> runtime, std::string label)
    : m_runtime(std::move(runtime)), m_label(std::move(label)) {}

AppHandle Window::app() const { return AppHandle(m_runtime); }

// The body is pasted into a lambda without captures, so it can use only w. It may contain
// semicolons, but a comma outside parentheses would be read as a further macro argument.
#define KORVI_WINDOW_VOID(name, body)                                                               \
    platform::Result<void> Window::name() const {                                                   \
        return with_window(m_runtime, m_label, [](WindowData& w) -> platform::Result<void> { body; return {}; }); \
    }

// Showing alone does not raise a window that is already visible, so it is presented too. Further
// down, close asks through delete-event and can be refused in on_delete, while destroy goes
// straight to on_destroy. Minimizing and maximizing are requests to the window manager; the cached
// flags follow when on_state hears of the change.
KORVI_WINDOW_VOID(show, gtk_widget_show(detail::as<GtkWidget>(w.window)); gtk_window_present(w.window))
KORVI_WINDOW_VOID(hide, gtk_widget_hide(detail::as<GtkWidget>(w.window)))
KORVI_WINDOW_VOID(unminimize, gtk_window_deiconify(w.window))
KORVI_WINDOW_VOID(set_focus, gtk_window_present_with_time(w.window, GDK_CURRENT_TIME))
KORVI_WINDOW_VOID(present, gtk_widget_show(detail::as<GtkWidget>(w.window)); gtk_window_deiconify(w.window);
                  gtk_window_present_with_time(w.window, GDK_CURRENT_TIME))
KORVI_WINDOW_VOID(close, gtk_window_close(w.window))
KORVI_WINDOW_VOID(destroy, gtk_widget_destroy(detail::as<GtkWidget>(w.window)))
KORVI_WINDOW_VOID(minimize, gtk_window_iconify(w.window))
KORVI_WINDOW_VOID(maximize, gtk_window_maximize(w.window))
KORVI_WINDOW_VOID(unmaximize, gtk_window_unmaximize(w.window))
#undef KORVI_WINDOW_VOID

platform::Result<bool> Window::is_maximized() const {
    return with_window(m_runtime, m_label, [](WindowData& w) -> platform::Result<bool> {
        // Either source is enough: the flag cached by on_state or GTK's own record.
        return w.maximized || gtk_window_is_maximized(w.window);
    });
}
platform::Result<bool> Window::is_minimized() const {
    // GTK 3 has no query for the minimized state, so this relies on what on_state last stored.
    return with_window(m_runtime, m_label, [](WindowData& w) -> platform::Result<bool> { return w.minimized; });
}
platform::Result<bool> Window::is_fullscreen() const {
    return with_window(m_runtime, m_label, [](WindowData& w) -> platform::Result<bool> { return w.fullscreen; });
}
platform::Result<bool> Window::is_focused() const {
    return with_window(m_runtime, m_label, [](WindowData& w) -> platform::Result<bool> {
        return gtk_window_has_toplevel_focus(w.window) != FALSE;
    });
}
platform::Result<bool> Window::is_visible() const {
    return with_window(m_runtime, m_label, [](WindowData& w) -> platform::Result<bool> {
        // This is the flag set by show and hide, so a minimized or covered window still counts as
        // visible.
        return gtk_widget_get_visible(detail::as<GtkWidget>(w.window)) != FALSE;
    });
}
platform::Result<bool> Window::is_decorated() const {
    return with_window(m_runtime, m_label, [](WindowData& w) -> platform::Result<bool> {
        return gtk_window_get_decorated(w.window) != FALSE;
    });
}
platform::Result<void> Window::set_decorations(bool on) const {
    return with_window(m_runtime, m_label, [on](WindowData& w) -> platform::Result<void> {
        gtk_window_set_decorated(w.window, on);
        return {};
    });
}
platform::Result<void> Window::set_title(std::string title) const {
    return with_window(m_runtime, m_label, [title = std::move(title)](WindowData& w) -> platform::Result<void> {
        gtk_window_set_title(w.window, title.c_str());
        return {};
    });
}
// Hands the move to the window system, which follows the pointer from the start point until the
// button is released. Success means only that the request was made.
platform::Result<void> Window::start_dragging() const {
    return with_window(m_runtime, m_label, [](WindowData& w) -> platform::Result<void> {
        const auto start = detail::drag_start(detail::as<GtkWidget>(w.window));
        gtk_window_begin_move_drag(w.window, start.button, start.root_x, start.root_y, start.time);
        return {};
    });
}
platform::Result<void> Window::start_resize_dragging(ResizeEdge edge) const {
    return with_window(m_runtime, m_label, [edge](WindowData& w) -> platform::Result<void> {
        const auto start = detail::drag_start(detail::as<GtkWidget>(w.window));
        gtk_window_begin_resize_drag(w.window, detail::to_gdk(edge), start.button, start.root_x, start.root_y,
                                     start.time);
        return {};
    });
}
platform::Result<Size> Window::inner_size() const {
    return with_window(m_runtime, m_label, [](WindowData& w) -> platform::Result<Size> {
        Size size;
        gtk_window_get_size(w.window, &size.width, &size.height);
        return size;
    });
}
platform::Result<Size> Window::outer_size() const {
    return with_window(m_runtime, m_label, [](WindowData& w) -> platform::Result<Size> {
        Size size;
        // The GdkWindow exists only once the widget is realized. Before that there is no frame to
        // measure, and the size without decorations is returned instead.
        if (GdkWindow* gdk = gtk_widget_get_window(detail::as<GtkWidget>(w.window))) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk, &frame);
            return Size{frame.width, frame.height};
        }
        gtk_window_get_size(w.window, &size.width, &size.height);
        return size;
    });
}
platform::Result<void> Window::set_size(Size size) const {
    return with_window(m_runtime, m_label, [size](WindowData& w) -> platform::Result<void> {
        // A request that the window manager may adjust; the size that results is reported through
        // on_size_allocate.
        gtk_window_resize(w.window, size.width, size.height);
        return {};
    });
}
platform::Result<void> Window::set_min_size(std::optional<Size> size) const {
    return with_window(m_runtime, m_label, [size](WindowData& w) -> platform::Result<void> {
        detail::apply_min_size(w.window, size);
        return {};
    });
}
platform::Result<Position> Window::outer_position() const {
    return with_window(m_runtime, m_label, [](WindowData& w) -> platform::Result<Position> {
        Position position;
        gtk_window_get_position(w.window, &position.x, &position.y);
        return position;
    });
}
platform::Result<void> Window::set_position(Position position) const {
    return with_window(m_runtime, m_label, [position](WindowData& w) -> platform::Result<void> {
        // Also a request: on Wayland, where clients cannot place their own toplevels, it has no
        // effect although the call succeeds.
        gtk_window_move(w.window, position.x, position.y);
        return {};
    });
}
platform::Result<std::optional<Monitor>> Window::current_monitor() const {
    return with_window(m_runtime, m_label, [](WindowData& w) -> platform::Result<std::optional<Monitor>> {
        GtkWidget* widget = detail::as<GtkWidget>(w.window);
        GdkDisplay* display = gtk_widget_get_display(widget);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        // A window not yet realized is on no monitor, so the primary one is given. If there is
        // none either, the result is a success holding an empty optional.
        if (!gdk) return detail::describe(gdk_display_get_primary_monitor(display));
        return detail::describe(gdk_display_get_monitor_at_window(display, gdk));
    });
}
platform::Result<std::optional<Monitor>> Window::primary_monitor() const {
    return with_window(m_runtime, m_label, [](WindowData& w) -> platform::Result<std::optional<Monitor>> {
        GdkDisplay* display = gtk_widget_get_display(detail::as<GtkWidget>(w.window));
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // A display may have no monitor marked as primary, so the first one listed takes its
        // place.
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        return detail::describe(monitor);
    });
}
platform::Result<Position> Window::cursor_position() const {
    return with_window(m_runtime, m_label, [](WindowData& w) -> platform::Result<Position> {
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(detail::as<GtkWidget>(w.window)));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        // A missing pointer is an error here, whereas monitor_from_cursor answers with an empty
        // optional.
        if (!pointer) return platform::fail("no pointer device");
        Position position;
        gdk_device_get_position(pointer, nullptr, &position.x, &position.y);
        return position;
    });
}
platform::Result<std::optional<Monitor>> Window::monitor_from_cursor() const {
    return with_window(m_runtime, m_label, [](WindowData& w) -> platform::Result<std::optional<Monitor>> {
        GdkDisplay* display = gtk_widget_get_display(detail::as<GtkWidget>(w.window));
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return std::optional<Monitor>{};
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // For a point outside every monitor, GDK picks one close by.
        return detail::describe(gdk_display_get_monitor_at_point(display, x, y));
    });
}

// Reads webview_info under its mutex, so it needs no trip to the main thread.
std::optional<WebView> Window::webview() const {
    std::lock_guard lock(m_runtime->info_mutex);
    auto it = m_runtime->webview_info.find(m_label);
    // Having the label is not enough, because the view may belong to another window: if window "a"
    // has a child webview labelled "b", window "b" must not claim it.
    if (it == m_runtime->webview_info.end() || it->second.window_label != m_label) return std::nullopt;
    return WebView(m_runtime, m_label);
}

platform::Result<WebView> Window::replace_webview(WebViewSettings settings) const {
    auto runtime = m_runtime;
    auto answer = with_window(runtime, m_label, [runtime, settings = std::move(settings)](WindowData& w) mutable
                              -> platform::Result<void> {
        // The old view has to go first, since the new one takes the same label. If creating the
        // new one then fails, the window stays open without a webview.
        if (detail::find_webview(*runtime, w.label)) detail::close_webview(*runtime, w.label, true);
        auto created = detail::create_webview(*runtime, w.label, w.label, std::move(settings), true, nullptr);
        if (!created) return std::unexpected(created.error());
        return {};
    });
    if (!answer) return std::unexpected(answer.error());
    return WebView(m_runtime, m_label);
}

platform::Result<WebView> Window::add_child_webview(std::string label, WebViewSettings settings) const {
    auto runtime = m_runtime;
    // The label is copied into the closure because it is needed once more for the returned handle.
    auto answer = with_window(runtime, m_label, [runtime, label, settings = std::move(settings)](WindowData& w) mutable
                              -> platform::Result<void> {
        WebKitWebView* related = nullptr;
        // The related view is resolved on the main thread before anything is created, so an
        // unknown label fails without side effects. It must also happen before settings is moved
        // into create_webview.
        if (settings.related_view) {
            auto* other = detail::find_webview(*runtime, *settings.related_view);
            if (!other) return platform::fail(korvi::format("webview `{}` not found", *settings.related_view));
            related = other->view;
        }
        auto created = detail::create_webview(*runtime, label, w.label, std::move(settings), false, related);
        if (!created) return std::unexpected(created.error());
        return {};
    });
    if (!answer) return std::unexpected(answer.error());
    return WebView(m_runtime, std::move(label));
}

// Returns a borrowed pointer, or nullptr once the window is gone. The thread check comes before
// the one in find_window so that it names this method.
GtkWindow* Window::gtk_window() const {
    detail::require_main_thread(*m_runtime, "Window::gtk_window()");
    WindowData* window = detail::find_window(*m_runtime, m_label);
    return window ? window->window : nullptr;
}

// Follows the same rules as gtk_window. The box is the vertical container that create_window_now
// puts into the window, and it lives no longer than the window does.
GtkBox* Window::content_box() const {
    detail::require_main_thread(*m_runtime, "Window::content_box()");
    WindowData* window = detail::find_window(*m_runtime, m_label);
    return window ? window->box : nullptr;
}

}  // namespace korvi
