// The window-state store: its JSON file, the exclusion rule, and reading and
// applying a GTK window's state.
#include "korvi/services/window_state.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "korvi/format.hpp"
#include "korvi/glib.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"

namespace korvi {
namespace {

// Keeps one saved record per window label in memory and in a JSON file, and moves values between
// those records and live GTK windows. Setup builds the store and loads the file; when a window is
// created it is either restored from its record or captured as a new one. Later window events
// refresh the record, and closing, destruction and exit write the file. The records are guarded by
// a mutex that each store method takes for itself, while the set of restored labels relies on the
// main thread alone. Events for a window are ignored until its creation hook has run.
GtkWidget* widget(GtkWindow* window) { return reinterpret_cast<GtkWidget*>(window); }

// Upper bound that load() passes to the file read: 1 << 20 is 1,048,576 bytes.
constexpr std::size_t max_file_bytes = 1 << 20;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts the 8-4-4-4-12 form: 36 characters with hyphens at indexes 8, 13, 18 and 23 and hex
// digits of either case elsewhere. The version and variant digits are not examined.
bool is_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

// Empty text is refused, so a label that merely ends in a hyphen, such as "doc-", does not count
// as numbered.
bool is_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The keys must stay equal to those from_json() looks up; a key renamed on one side alone would
// silently read back as its fallback.
nlohmann::json to_json(const WindowStateRecord& r) {
    return {{"width", r.width},         {"height", r.height},       {"x", r.x},
            {"y", r.y},                 {"maximized", r.maximized}, {"visible", r.visible},
            {"decorated", r.decorated}, {"fullscreen", r.fullscreen}};
}

// Reads each field on its own: a missing key or a value of the wrong type takes the fallback and
// leaves the others intact. A width of 800.5 is not an integer and so becomes 0, which restore()
// treats as no saved size. Visible and decorated fall back to true, so an incomplete record does
// not hide a window or strip its frame.
WindowStateRecord from_json(const nlohmann::json& j) {
    WindowStateRecord r;
    auto number = [&](const char* key, int fallback) {
        auto it = j.find(key);
        return (it != j.end() && it->is_number_integer()) ? it->get<int>() : fallback;
    };
    auto flag = [&](const char* key, bool fallback) {
        auto it = j.find(key);
        return (it != j.end() && it->is_boolean()) ? it->get<bool>() : fallback;
    };
    r.width = number("width", 0);
    r.height = number("height", 0);
    r.x = number("x", 0);
    r.y = number("y", 0);
    r.maximized = flag("maximized", false);
    r.visible = flag("visible", true);
    r.decorated = flag("decorated", true);
    r.fullscreen = flag("fullscreen", false);
    return r;
}

// Whether a window at this place would show on some monitor: a position
// saved on a monitor that is gone is not applied.
bool on_some_monitor(GtkWindow* window, int x, int y, int width, int height) {
    GdkDisplay* display = gtk_widget_get_display(widget(window));
    const int count = gdk_display_get_n_monitors(display);
    // A rectangle without area intersects nothing, so an unknown size is tested as one pixel. With
    // a single 1920x1080 monitor at 0,0, a window 800 wide at 1900,0 overlaps by 20 pixels and
    // passes, while one at 2500,0 does not.
    const GdkRectangle placed{x, y, std::max(width, 1), std::max(height, 1)};
    for (int i = 0; i < count; ++i) {
        GdkRectangle area{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        if (gdk_rectangle_intersect(&placed, &area, nullptr)) return true;
    }
    return false;
}

// Target of a postponed move, owned by the signal connection: the closure's destroy callback
// deletes it, whether the handler disconnects itself or the window goes away unmapped.
struct PendingMove {
    int x;
    int y;
    gulong handler = 0;
};

gboolean on_mapped(GtkWidget* mapped, GdkEvent*, gpointer data) {
    auto* move = static_cast<PendingMove*>(data);
    gtk_window_move(reinterpret_cast<GtkWindow*>(mapped), move->x, move->y);
    // Disconnecting makes the move happen once; otherwise each later mapping would pull the window
    // back to the saved place. Nothing may read the move after this.
    g_signal_handler_disconnect(mapped, move->handler);  // frees the move
    // FALSE lets the other handlers of the map event run.
    return FALSE;
}

void move_when_mapped(GtkWindow* window, int x, int y) {
    auto* move = new PendingMove{x, y};
    // The id is only known once connecting returns, so it is filled in afterwards; on_mapped needs
    // it to disconnect itself.
    move->handler = connect_signal(widget(window), "map-event", on_mapped, move,
                                   [](gpointer data, GClosure*) { delete static_cast<PendingMove*>(data); });
}

bool is_fullscreen(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(widget(window));
    // A window that is not realized has no GdkWindow yet and counts as not full screen.
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
}

}  // namespace

// Excludes labels on the denylist and labels that look generated, ending in a hyphen plus digits
// or a hyphen plus a UUID. "main" is kept, "main-2" is not.
bool is_window_state_excluded(std::string_view label, const std::vector<std::string>& denylist) {
    for (const auto& denied : denylist) {
        if (label == denied) return true;
    }
    const auto hyphen = label.rfind('-');
    if (hyphen != std::string_view::npos && is_digits(label.substr(hyphen + 1))) return true;
    // A UUID contains hyphens itself, so its separator is found by counting from the end: 36
    // characters and the hyphen make 37, and the size test demands at least one character before
    // them.
    return label.size() > 37 && label[label.size() - 37] == '-' && is_uuid(label.substr(label.size() - 36));
}

WindowStateStore::WindowStateStore(std::filesystem::path file, std::uint32_t flags, std::vector<std::string> denylist)
    : m_file(std::move(file)), m_flags(flags & window_state_all), m_denylist(std::move(denylist)) {}

// Replaces the records with the file's content. They are cleared first, so after a failure the
// store is empty rather than stale. A file that does not exist is a normal first run and succeeds.
platform::Result<void> WindowStateStore::load() {
    std::lock_guard lock(m_mutex);
    m_records.clear();
    std::error_code error;
    if (!std::filesystem::exists(m_file, error)) return {};
    auto text = platform::fs::read_file_bounded(m_file, max_file_bytes);
    if (!text) return platform::fail(korvi::format("could not read {}: {}", m_file.string(), text.error().message));
    // With exceptions turned off, malformed text yields a discarded value, which the object test
    // below rejects together with valid JSON of another shape.
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object()) return platform::fail(korvi::format("{} does not hold window states", m_file.string()));
    for (const auto& [label, value] : doc.items()) {
        // The exclusion rule is applied again here because the file may hold labels that the
        // present denylist rules out; the next save() then drops them.
        if (!value.is_object() || is_window_state_excluded(label, m_denylist)) continue;
        m_records.emplace(label, from_json(value));
    }
    return {};
}

platform::Result<void> WindowStateStore::save() const {
    nlohmann::json doc = nlohmann::json::object();
    {
        // The lock covers only the copy into the document, so slow disk work does not block
        // readers and writers of the records.
        std::lock_guard lock(m_mutex);
        for (const auto& [label, record] : m_records) doc[label] = to_json(record);
    }
    std::error_code error;
    std::filesystem::create_directories(m_file.parent_path(), error);
    if (error) return platform::fail(korvi::format("could not create {}: {}", m_file.parent_path().string(), error.message()));
    // The replace handler substitutes invalid UTF-8 in a label; the default handler would throw.
    auto written = platform::fs::write_file_atomic(m_file, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!written) return platform::fail(korvi::format("could not write {}: {}", m_file.string(), written.error().message));
    return {};
}

// Returns a copy, so the caller can go on using the record after the lock is released.
std::optional<WindowStateRecord> WindowStateStore::get(std::string_view label) const {
    std::lock_guard lock(m_mutex);
    auto it = m_records.find(label);
    if (it == m_records.end()) return std::nullopt;
    return it->second;
}

void WindowStateStore::put(const std::string& label, const WindowStateRecord& record) {
    if (is_excluded(label)) return;
    std::lock_guard lock(m_mutex);
    m_records[label] = record;
}

std::vector<std::string> WindowStateStore::labels() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& [label, record] : m_records) out.push_back(label);
    return out;
}

// Starts from the existing record, so geometry that is not read this time survives. A window of
// 800x600 that is then maximized keeps 800x600 in its record with maximized set. get() and put()
// each take the lock, so it must not be held here.
void WindowStateStore::capture(const std::string& label, GtkWindow* window) {
    if (!window || is_excluded(label)) return;
    WindowStateRecord record = get(label).value_or(WindowStateRecord{});
    record.maximized = gtk_window_is_maximized(window);
    record.fullscreen = is_fullscreen(window);
    record.visible = gtk_widget_get_visible(widget(window));
    record.decorated = gtk_window_get_decorated(window);
    // A hidden window's geometry is whatever it was last shown with.
    if (!record.maximized && !record.fullscreen && record.visible) {
        gtk_window_get_size(window, &record.width, &record.height);
        gtk_window_get_position(window, &record.x, &record.y);
    }
    put(label, record);
}

// Applies only the parts chosen by the flags. Size and position go before maximized and full
// screen, so the normal geometry is requested first, and visibility comes last, once the rest has
// been asked for.
void WindowStateStore::restore(const std::string& label, GtkWindow* window) const {
    if (!window || is_excluded(label)) return;
    const auto found = get(label);
    if (!found) return;
    const WindowStateRecord& r = *found;
    if ((m_flags & window_state_decorations)) gtk_window_set_decorated(window, r.decorated);
    if ((m_flags & window_state_size) && r.width > 0 && r.height > 0) {
        gtk_window_set_default_size(window, r.width, r.height);
        gtk_window_resize(window, r.width, r.height);
    }
    if ((m_flags & window_state_position) && on_some_monitor(window, r.x, r.y, r.width, r.height)) {
        gtk_window_move(window, r.x, r.y);
        // Window managers place a new window themselves when it maps; the
        // move is made again once it is mapped.
        if (!gtk_widget_get_mapped(widget(window))) move_when_mapped(window, r.x, r.y);
    }
    if (m_flags & window_state_maximized) {
        if (r.maximized) gtk_window_maximize(window);
        else gtk_window_unmaximize(window);
    }
    if (m_flags & window_state_fullscreen) {
        if (r.fullscreen) gtk_window_fullscreen(window);
        else gtk_window_unfullscreen(window);
    }
    if (m_flags & window_state_visible) {
        if (r.visible) gtk_widget_show(widget(window));
        else gtk_widget_hide(widget(window));
    }
}

namespace {

// Keeps the store current: a window is captured on resize, focus change and
// close request, and the file is written on a close request and when a window
// is destroyed.
void keep_window_state(Window& window, const WindowEvent& event) {
    // There is no store when setup failed before managing one; window events then do nothing.
    auto store = window.app().try_state<WindowStateStore>();
    if (!store || store->is_excluded(window.label())) return;
    // A destroyed window can no longer be read: what was captured last is
    // written.
    if (event.kind != WindowEvent::Kind::Destroyed) store->capture(window.label(), window.gtk_window());
    if (event.kind == WindowEvent::Kind::CloseRequested || event.kind == WindowEvent::Kind::Destroyed) {
        if (auto saved = store->save(); !saved) {
            platform::log::line({"Could not save window state: ", saved.error().message});
        }
    }
}

}  // namespace

// Builds the service whose hooks share the set of restored labels; the store itself is reached
// through the app's managed state.
Service window_state_service(std::uint32_t flags, std::vector<std::string> denylist) {
    Service service;
    service.name = "window-state";
    service.setup = [flags, denylist = std::move(denylist)](AppHandle app) -> platform::Result<void> {
        auto dir = app.paths().app_config_dir();
        if (!dir) return platform::fail(korvi::format("could not find the window-state directory: {}", dir.error().message));
        auto store = std::make_shared<WindowStateStore>(*dir / window_state_file_name, flags, denylist);
        // A damaged file only costs the saved geometry.
        if (auto loaded = store->load(); !loaded) {
            platform::log::line({"Could not restore window state: ", loaded.error().message});
        }
        // Managed even after a failed load, so windows are still captured into the empty store and
        // saved.
        app.manage(store);
        return {};
    };
    // The windows whose saved state has been applied. The shell's own show
    // already sends events (a first size); captured then, they would replace
    // the saved state before it is restored. Main thread only.
    auto restored = std::make_shared<std::set<std::string, std::less<>>>();
    // After the shell's own show, so that a saved hidden, maximized or full
    // screen window stays so.
    service.on_window_created = [restored](Window& window) {
        restored->insert(window.label());
        auto store = window.app().try_state<WindowStateStore>();
        if (!store) return;
        // A window seen for the first time is kept as the shell made it; a
        // known one keeps its saved record until the window system has
        // applied it and reports the change.
        if (store->get(window.label())) store->restore(window.label(), window.gtk_window());
        else store->capture(window.label(), window.gtk_window());
    };
    service.on_window_event = [restored](Window& window, const WindowEvent& event) {
        // Events that arrive before the creation hook are dropped here.
        auto it = restored->find(window.label());
        if (it == restored->end()) return;
        // Forgetting the label makes a later window with the same label wait for its own restore
        // before it is captured.
        if (event.kind == WindowEvent::Kind::Destroyed) restored->erase(it);
        keep_window_state(window, event);
    };
    service.on_exit = [](AppHandle app) {
        if (auto saved = save_window_state(app); !saved) {
            platform::log::line({"Could not save window state: ", saved.error().message});
        }
    };
    return service;
}

// Refreshes the records of the open windows, then writes all records, including those of windows
// already closed. Without a store there is nothing to save, which counts as success.
platform::Result<void> save_window_state(const AppHandle& app) {
    auto store = app.try_state<WindowStateStore>();
    if (!store) return {};
    for (const auto& label : app.window_labels()) {
        if (auto window = app.get_window(label)) store->capture(label, window->gtk_window());
    }
    return store->save();
}

}  // namespace korvi
