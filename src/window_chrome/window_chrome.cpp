// g++ 12 at -O2 reports a false mismatched-new-delete inside Asio's coroutine
// frames where race() is instantiated (the bounded main-thread wait).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "window_chrome/window_chrome.hpp"

#include <utility>

#include <gtk/gtk.h>

#include "context/app_context.hpp"
#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "core/main_thread_dispatch.hpp"
#include "core/url_helpers.hpp"
#include "core/windows.hpp"
#include "korvi/glib.hpp"
#include "korvi/main_thread_reply.hpp"
#include "platform/fatal.hpp"
#include "platform/json/convert.hpp"
#include "platform/json/read.hpp"
#include "platform/log.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::window_chrome {

namespace {

// --- actions and states ---

const platform::json::Shape<WindowAction>& window_action_shape() {
    // Built once, on first use, and shared by every later parse. The sentence and the table list
    // the same six names separately, so a new action has to be added to both.
    static const auto shape = platform::json::one_of<WindowAction>(
        "one of `ready`, `native-frame`, `minimize`, `toggle-maximize`, `close`, `state`",
        {{"ready", WindowAction::ready},
         {"native-frame", WindowAction::native_frame},
         {"minimize", WindowAction::minimize},
         {"toggle-maximize", WindowAction::toggle_maximize},
         {"close", WindowAction::close},
         {"state", WindowAction::state}});
    return shape;
}

// --- the compiled-in page texts ---

std::string compiled_text(std::string_view path) {
    auto bytes = app_context::compiled_asset_table().get(path);
    // The next line dereferences the result without another check, so it relies on fatal never
    // returning.
    if (!bytes) platform::fatal("the compiled-in asset " + std::string(path) + " is missing");
    return std::string(bytes->begin(), bytes->end());
}

// --- the edge-resize gesture (main thread) ---

template <class T, class U>
T* as(U* pointer) noexcept {
    // Unlike GTK's own cast macros, this does no run-time type check. It works because a GObject
    // instance begins with its parent's structure, so the caller must already know that the object
    // really is a T.
    return reinterpret_cast<T*>(pointer);
}

// The window's GObject data holds its gesture under this key. Attachment and the destroy handler
// must use the same key to find each other's entry.
constexpr const char* k_gesture_key = "zentrova-edge-resize-gesture";

PressedWindow pressed_window(GtkWindow* window) {
    GtkWidget* widget = as<GtkWidget>(window);
    GdkWindow* surface = gtk_widget_get_window(widget);
    PressedWindow pressed;
    pressed.decorated = gtk_window_get_decorated(window) != FALSE;
    pressed.resizable = gtk_window_get_resizable(window) != FALSE;
    pressed.maximized = gtk_window_is_maximized(window) != FALSE;
    // A widget that is not realized has no GdkWindow yet, so the null test comes first and such a
    // window counts as not fullscreen.
    pressed.fullscreen = surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    pressed.width = gtk_widget_get_allocated_width(widget);
    pressed.height = gtk_widget_get_allocated_height(widget);
    return pressed;
}

// The press handler holds the app weakly and finds the window by its label,
// so a gesture that outlives either starts nothing.
void on_edge_press(const korvi::WeakAppHandle& weak, const std::string& label, GtkGestureMultiPress* gesture,
                   double x, double y) {
    auto app = weak.lock();
    if (!app) return;
    auto window = app->get_window(label);
    if (!window) return;
    GtkWindow* gtk = window->gtk_window();
    // A label alone does not prove identity, since a later window could carry the same one. The
    // gesture must sit on the very widget that the label finds now, or the press is ignored.
    if (!gtk || gtk_event_controller_get_widget(as<GtkEventController>(gesture)) != as<GtkWidget>(gtk)) return;
    auto edge = resize_edge_for_press(pressed_window(gtk), x, y);
    if (!edge) return;
    // Only a press that carries root coordinates can start the drag: the
    // window system needs to know where the pointer was grabbed.
    GdkEvent* event = gtk_get_current_event();
    // gtk_get_current_event hands over a copy that the caller must free, or null when no event is
    // being handled. The copy is freed before the test of `placed`, so neither way out leaks it.
    if (!event) return;
    gdouble root_x = 0, root_y = 0;
    const bool placed = gdk_event_get_root_coords(event, &root_x, &root_y) != FALSE;
    gdk_event_free(event);
    if (!placed) return;
    GdkEventSequence* sequence = gtk_gesture_single_get_current_sequence(as<GtkGestureSingle>(gesture));
    // Claiming comes only after every check has passed. In the capture phase it keeps the press
    // from the widgets below, while a press that returned earlier stays unclaimed and reaches the
    // page as usual.
    gtk_gesture_set_sequence_state(as<GtkGesture>(gesture), sequence, GTK_EVENT_SEQUENCE_CLAIMED);
    // On the main thread this runs inline and fails only for a window that
    // went during this handler, which has nothing left to resize.
    (void)window->start_resize_dragging(*edge);
}

// The gesture goes with its window: reset and released while the window is
// still whole, so nothing reaches a widget that is being torn down.
void on_window_destroy(GtkWidget* widget) {
    if (auto* gesture = static_cast<GtkEventController*>(g_object_get_data(as<GObject>(widget), k_gesture_key))) {
        gtk_event_controller_reset(gesture);
    }
    // Clearing the entry runs the g_object_unref stored with it and so drops the window's
    // reference. GTK may emit "destroy" more than once; a second run finds no gesture and changes
    // nothing.
    g_object_set_data(as<GObject>(widget), k_gesture_key, nullptr);
}

// Must run on the main thread, as it calls GTK directly. A window whose GTK object is already gone
// is skipped without an error.
void attach_gesture_now(const korvi::Window& window) {
    GtkWindow* gtk = window.gtk_window();
    if (!gtk) return;
    GtkGesture* gesture = gtk_gesture_multi_press_new(as<GtkWidget>(gtk));
    gtk_gesture_single_set_button(as<GtkGestureSingle>(gesture), GDK_BUTTON_PRIMARY);
    // The capture phase runs from the window down to its children, so the gesture sees a press on
    // the border before the web view that covers that area.
    gtk_event_controller_set_propagation_phase(as<GtkEventController>(gesture), GTK_PHASE_CAPTURE);
    auto on_press = [weak = window.app().weak(), label = window.label()](GtkGestureMultiPress* pressed, gint,
                                                                         gdouble x, gdouble y) {
        on_edge_press(weak, label, pressed, x, y);
    };
    korvi::connect_signal<void(GtkGestureMultiPress*, gint, gdouble, gdouble)>(gesture, "pressed", std::move(on_press));
    // A second attachment replaces the first rather than doubling the drag.
    const bool first = g_object_get_data(as<GObject>(gtk), k_gesture_key) == nullptr;
    // The window takes over the reference that gtk_gesture_multi_press_new returned. Storing over
    // an existing entry unrefs the old gesture, which is how a replacement takes effect. `first`
    // has to be read before this line, because afterwards the key is always set and the destroy
    // handler would never be connected.
    g_object_set_data_full(as<GObject>(gtk), k_gesture_key, gesture, g_object_unref);
    // One destroy handler is enough for later replacements too, because it looks the gesture up by
    // key when it runs instead of capturing one.
    if (first) {
        korvi::connect_signal<void(GtkWidget*)>(gtk, "destroy", [](GtkWidget* widget) { on_window_destroy(widget); });
    }
}

// --- history observation ---

boost::asio::awaitable<void> emit_window_history_changed(korvi::AppHandle app, std::string label) {
    // The view is looked up when the task runs, not when the signal fired, so a view closed in
    // between simply gets no event.
    if (auto view = app.get_webview(label)) {
        view->dispatch_event(k_history_changed_event);
    }
    co_return;
}

// Runs inside the view's signal and only spawns the task that dispatches the event. Without a
// runtime the notification is dropped.
void on_window_history_signal(const korvi::AppHandle& app, const std::string& label) {
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) return;
    (*runtime)->spawn(emit_window_history_changed(app, label));
}

// Main thread: one handler for each property and the history list.
bool connect_history_signals(const korvi::AppHandle& app, const std::string& label) {
    korvi::WebView view(app.runtime(), label);
    // The callback keeps its own copies of the app handle and the label, since it outlives this
    // call.
    return view.observe_properties([app, label] { on_window_history_signal(app, label); }).has_value();
}

void report_history_failure(const std::string& reason) {
    platform::log::line({"Could not observe window history: ", reason});
}

// Connecting can fail at two points, each reported separately: the main thread may refuse the
// posted work, or the reply to accepted work may fail to arrive. The parameters are taken by value
// because the coroutine outlives the caller that spawned it.
boost::asio::awaitable<void> watch_window_history(korvi::AppHandle app, std::string label) {
    korvi::WebView view(app.runtime(), label);
    auto posted = view.post_for_reply([app, label](WebKitWebView*) { return connect_history_signals(app, label); });
    if (!posted) {
        report_history_failure(posted.error().message);
        co_return;
    }
    auto connected = co_await app.main_thread().await_reply(std::move(*posted));
    if (!connected) report_history_failure(main_thread_dispatch::browser_reply_failure(connected.error()).message);
}

// --- the commands ---

platform::Result<nlohmann::ordered_json> answer(platform::Result<WindowChromeState> state) {
    if (!state) return std::unexpected(state.error());
    return to_json(*state);
}

// Covers the actions that change the window and leave it open. window_chrome_request handles close
// and state itself before it gets here, so those two cases only complete the switch and would
// report success without doing anything.
platform::Result<void> carry_out(const korvi::Window& window, WindowAction action) {
    switch (action) {
        // The page draws its own title bar once it is ready, so the system frame goes;
        // native_frame brings it back.
        case WindowAction::ready: return window.set_decorations(false);
        case WindowAction::native_frame: return window.set_decorations(true);
        case WindowAction::minimize: return window.minimize();
        case WindowAction::toggle_maximize: {
            // The direction is chosen from the window's present state. If that cannot be read, the
            // error is returned and the window is left as it was.
            auto maximized = window.is_maximized();
            if (!maximized) return std::unexpected(maximized.error());
            return *maximized ? window.unmaximize() : window.maximize();
        }
        case WindowAction::close:
        case WindowAction::state: break;
    }
    return {};
}

platform::Result<korvi::Window> window_of(const korvi::WebView& caller) {
    auto window = caller.window();
    if (!window) return platform::fail("window not found");
    return *window;
}

}  // namespace

// --- actions and states ---

platform::Result<WindowAction> parse_window_action(const nlohmann::json& value) {
    auto read = platform::json::read_value(window_action_shape(), value);
    if (!read) {
        return platform::fail("invalid args `action` for command `window_chrome_request`: " + read.error().message);
    }
    return *read;
}

nlohmann::ordered_json to_json(const WindowChromeState& state) {
    nlohmann::ordered_json out;
    out["maximized"] = state.maximized;
    out["fullscreen"] = state.fullscreen;
    out["focused"] = state.focused;
    // The key is left out altogether when no history was read, so a reader can tell "not asked"
    // from "cannot go back or forward".
    if (state.history) {
        nlohmann::ordered_json history;
        history["canGoBack"] = state.history->can_go_back;
        history["canGoForward"] = state.history->can_go_forward;
        out["history"] = std::move(history);
    }
    return out;
}

// --- the page script and its configuration ---

const std::string& window_chrome_script() {
    // The asset is copied once, on first use, and the returned reference stays valid until static
    // objects are destroyed at exit.
    static const std::string text = compiled_text("/window-chrome.js");
    return text;
}

const std::string& window_chrome_stylesheet() {
    static const std::string text = compiled_text("/window-chrome.css");
    return text;
}

nlohmann::ordered_json script_configuration(const std::optional<std::string>& document_url, bool wait,
                                            std::string_view css) {
    std::optional<platform::url::Url> url;
    if (document_url) {
        // A URL that does not parse leaves `url` empty, so it takes the same path as no URL at
        // all.
        if (auto parsed = platform::url::Url::parse(*document_url)) url = std::move(*parsed);
    }
    nlohmann::ordered_json config;
    config["platform"] = "linux";
    if (url) {
        config["origin"] = url->origin().serialize();
        std::string base(url->pathname());
        while (!base.empty() && base.back() == '/') base.pop_back();
        config["base"] = std::move(base);
    } else {
        config["origin"] = nullptr;
        config["base"] = nullptr;
    }
    config["waitForDashboard"] = url.has_value() && wait;
    config["css"] = std::string(css);
    return config;
}

std::string native_desktop_init_script(const std::optional<std::string>& document_url, bool wait_for_dashboard) {
    const auto config = script_configuration(document_url, wait_for_dashboard, window_chrome_stylesheet());
    // The script text must be a function expression, since it is wrapped in parentheses and called
    // at once with the configuration. The replace handler turns invalid UTF-8 into U+FFFD, where
    // the default handler would make dump throw.
    return "(" + window_chrome_script() + ")(" + config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           ");";
}

// --- the edge-resize gesture ---

std::optional<korvi::ResizeEdge> edge_at(double x, double y, int width, int height) {
    using korvi::ResizeEdge;
    // With a border of 5, an 800×600 window has its left strip at x < 5, its right strip at x >=
    // 795, its top strip at y < 5 and its bottom strip at y >= 595. So (2, 3) is NorthWest, (797,
    // 598) is SouthEast, (400, 2) is North and (400, 300) is nothing.
    const double b = k_resize_border;
    const bool top = y < b;
    const bool bottom = y >= height - b;
    // The left side is tested before the right and the top before the bottom, so in a window too
    // small to keep the strips apart, left and top win. Coordinates below zero also count as left
    // or top.
    if (x < b) {
        if (top) return ResizeEdge::NorthWest;
        if (bottom) return ResizeEdge::SouthWest;
        return ResizeEdge::West;
    }
    if (x >= width - b) {
        if (top) return ResizeEdge::NorthEast;
        if (bottom) return ResizeEdge::SouthEast;
        return ResizeEdge::East;
    }
    // Here x lies between the side strips, so only the plain top and bottom edges remain.
    if (top) return ResizeEdge::North;
    if (bottom) return ResizeEdge::South;
    return std::nullopt;
}

std::optional<korvi::ResizeEdge> resize_edge_for_press(const PressedWindow& window, double x, double y) {
    if (window.decorated || !window.resizable || window.maximized || window.fullscreen) return std::nullopt;
    return edge_at(x, y, window.width, window.height);
}

platform::Result<void> attach_edge_resize_gesture(const korvi::Window& window) {
    // The closure holds a copy of the window, as the caller's reference may be gone when it runs.
    // Success means only that the work was queued; the gesture is attached later.
    if (!window.app().main_thread().post([window] { attach_gesture_now(window); })) {
        return platform::fail(korvi::event_loop_unavailable);
    }
    return {};
}

// --- commands and events ---

platform::Result<void> authorize_window_chrome(const korvi::AppHandle& app, const korvi::WebView& caller,
                                               const WindowDocumentCheck& owns_window) {
    // The address is read afresh on every call, so permission follows the document the view holds
    // now and not the one it started with.
    auto url = caller.url();
    if (!url) return platform::fail(std::string(k_controls_unavailable));
    const std::string label = caller.window_label();
    if (label.empty()) return platform::fail(std::string(k_controls_unavailable));
    // The check may be an empty std::function, and calling that would throw, hence the test first.
    // A refusal here is not final: the main window still gets its own check below.
    if (owns_window && owns_window(label, *url)) return {};
    if (label == windows::k_main_label) {
        auto state = app.try_state<DesktopState>();
        auto parsed = platform::url::Url::parse(*url);
        // All three conditions are needed: managed desktop state, an address that parses, and an
        // app page. Every refusal in this function gives the same text, so the page cannot tell
        // which condition failed.
        if (state && parsed && url_helpers::is_app_page_url(*state, *parsed)) return {};
    }
    return platform::fail(std::string(k_controls_unavailable));
}

// Every value is read before any is stored, and the first failing read decides the error, so a
// partly filled state is never returned. `history` stays empty for the caller to fill.
platform::Result<WindowChromeState> read_window_chrome_state(const korvi::Window& window) {
    WindowChromeState state;
    auto maximized = window.is_maximized();
    if (!maximized) return std::unexpected(maximized.error());
    auto fullscreen = window.is_fullscreen();
    if (!fullscreen) return std::unexpected(fullscreen.error());
    auto focused = window.is_focused();
    if (!focused) return std::unexpected(focused.error());
    state.maximized = *maximized;
    state.fullscreen = *fullscreen;
    state.focused = *focused;
    return state;
}

platform::Result<void> start_window_drag(const korvi::AppHandle& app, const korvi::WebView& caller,
                                         const WindowDocumentCheck& owns_window) {
    if (auto allowed = authorize_window_chrome(app, caller, owns_window); !allowed) return allowed;
    auto window = window_of(caller);
    if (!window) return std::unexpected(window.error());
    return window->start_dragging();
}

void emit_window_state(const korvi::Window& window) {
    // The view is found by the window's own label, so a window whose view goes by another label
    // gets no event.
    auto view = window.app().get_webview(window.label());
    if (!view) return;
    auto state = read_window_chrome_state(window);
    if (!state) return;
    view->dispatch_event(k_window_state_event, to_json(*state));
}

void dispatch_window_state_on_idle(const korvi::AppHandle& app, std::string_view label) {
    if (auto window = app.get_window(label)) emit_window_state(*window);
}

platform::Result<void> enable_window_chrome(const korvi::AppHandle& app, std::string_view window_label,
                                            std::string_view document_url) {
    // Permission takes two steps, making the capability for this label and document, then adding
    // it to the app. Either can fail, and both errors get the same prefix.
    auto capability = app_context::make_runtime_capability(app_context::RuntimeCapabilityKind::WindowChrome,
                                                           window_label, document_url);
    if (!capability) return platform::fail("Could not enable window controls: " + capability.error().message);
    if (auto added = app.add_capability(*capability); !added) {
        return platform::fail("Could not enable window controls: " + added.error().message);
    }
    return {};
}

void enable_system_decorations(const korvi::WebView& view) {
    // Only a window that is going away refuses its frame; the caller has
    // nothing left to show it on.
    if (auto window = view.window()) (void)window->set_decorations(true);
}

// Only starts the watching task. A missing runtime is logged here, while failures after the spawn
// are logged by watch_window_history.
void observe_window_history(const korvi::WebView& view) {
    korvi::AppHandle app = view.app();
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) {
        report_history_failure(runtime.error().message);
        return;
    }
    (*runtime)->spawn(watch_window_history(app, view.label()));
}

platform::Result<nlohmann::ordered_json> window_chrome_request(const korvi::AppHandle& app,
                                                               const korvi::WebView& caller,
                                                               const nlohmann::json& action_value,
                                                               const WindowDocumentCheck& owns_window) {
    // The action is parsed before the caller is authorized, so a malformed argument gets the
    // invalid-argument text whichever page sent it. Nothing touches the window until both steps
    // have passed.
    auto action = parse_window_action(action_value);
    if (!action) return std::unexpected(action.error());
    if (auto allowed = authorize_window_chrome(app, caller, owns_window); !allowed) {
        return std::unexpected(allowed.error());
    }
    auto window = window_of(caller);
    if (!window) return std::unexpected(window.error());

    if (*action == WindowAction::state) {
        auto navigation = main_thread_dispatch::read_web_view_navigation(caller);
        if (!navigation) return std::unexpected(navigation.error());
        // The document may have been replaced while the navigation state was being read. Checking
        // again keeps the history of a new document from going to the page that asked, and the
        // distinct text says what happened.
        if (!authorize_window_chrome(app, caller, owns_window)) return platform::fail(std::string(k_document_changed));
        auto state = read_window_chrome_state(*window);
        if (!state) return std::unexpected(state.error());
        state->history = WindowHistoryState{navigation->can_go_back, navigation->can_go_forward};
        return to_json(*state);
    }
    if (*action == WindowAction::close) {
        // The state is read before closing, because a closed window may no longer answer. The
        // reply therefore describes the window as it was just before, and a failed read leaves it
        // open.
        auto state = read_window_chrome_state(*window);
        if (!state) return std::unexpected(state.error());
        if (auto closed = window->close(); !closed) return std::unexpected(closed.error());
        return to_json(*state);
    }
    if (auto done = carry_out(*window, *action); !done) return std::unexpected(done.error());
    // For the remaining actions the order is reversed: the state is read after the action, and a
    // failed read is reported even though the action was already carried out.
    return answer(read_window_chrome_state(*window));
}

platform::Result<nlohmann::json> window_chrome_drag(const korvi::AppHandle& app, const korvi::WebView& caller,
                                                    const WindowDocumentCheck& owns_window) {
    if (auto started = start_window_drag(app, caller, owns_window); !started) return std::unexpected(started.error());
    // A drag has no state to report, so success is JSON null.
    return nlohmann::json(nullptr);
}

}  // namespace zentrova_desktop::window_chrome
