// Windows: records that describe them, and handles that act on a window by
// its label from any thread. Every operation runs on the main thread (inline
// there, posted and waited for elsewhere) and answers "window not found" once
// the window is gone. A coroutine of the async run time must not wait: it
// wraps the call in MainThread::post_with_reply, where it runs inline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvi/main_thread.hpp"
#include "platform/error.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkBox GtkBox;

namespace korvi {

class AppHandle;
class WebView;
struct WebViewSettings;

struct WindowRecord {
    std::string label;
    bool create = true;           // opened by the shell at start when true
    std::string url = "index.html";  // app-relative page or absolute URL
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool center = false;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible = true;
    bool focus = true;
    bool incognito = false;
    bool javascript_disabled = false;
    std::optional<std::filesystem::path> data_directory;
};

struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Position {
    int x = 0;
    int y = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct Monitor {
    std::string name;
    Position position;
    Size size;
    int scale_factor = 1;
};

enum class ResizeEdge { NorthWest, North, NorthEast, West, East, SouthWest, South, SouthEast };

// A root-window coordinate of an event as the window system takes it:
// clamped to the 32-bit range, not-a-number as 0.
int root_coordinate(double value) noexcept;

struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed, Resized, Focused };
    WindowEvent(Kind kind_, Size size_ = {}, bool focused_ = false) : kind(kind_), size(size_), focused(focused_) {}
    Kind kind;
    Size size;           // Resized
    bool focused = false;  // Focused

    // Only meaningful for CloseRequested: the window stays.
    void prevent_close() const noexcept { m_prevented = true; }
    bool close_prevented() const noexcept { return m_prevented; }

private:
    mutable bool m_prevented = false;
};

class Window {
public:
    Window(std::shared_ptr<detail::Runtime> runtime, std::string label);

    const std::string& label() const noexcept { return m_label; }
    AppHandle app() const;

    platform::Result<void> show() const;
    platform::Result<void> hide() const;
    platform::Result<void> unminimize() const;
    platform::Result<void> set_focus() const;
    // Shows the window, takes it out of the minimized state and gives it the
    // focus, in one hop: what bringing a window to the user means.
    platform::Result<void> present() const;
    // Asks the window to close: the close-requested event may refuse it.
    platform::Result<void> close() const;
    // Destroys the window without asking.
    platform::Result<void> destroy() const;
    platform::Result<void> minimize() const;
    platform::Result<void> maximize() const;
    platform::Result<void> unmaximize() const;
    platform::Result<bool> is_maximized() const;
    platform::Result<bool> is_minimized() const;
    platform::Result<bool> is_fullscreen() const;
    platform::Result<bool> is_focused() const;
    platform::Result<bool> is_visible() const;
    platform::Result<bool> is_decorated() const;
    platform::Result<void> set_decorations(bool on) const;
    platform::Result<void> set_title(std::string title) const;
    // A move or resize drag that the window system takes over, started from
    // the event being handled (or the pointer's position).
    platform::Result<void> start_dragging() const;
    // On the main thread (a gesture's press handler) it runs inline, so the
    // press being handled starts the drag.
    platform::Result<void> start_resize_dragging(ResizeEdge edge) const;
    platform::Result<Size> inner_size() const;
    platform::Result<Size> outer_size() const;
    platform::Result<void> set_size(Size size) const;
    platform::Result<void> set_min_size(std::optional<Size> size) const;
    platform::Result<Position> outer_position() const;
    platform::Result<void> set_position(Position position) const;
    platform::Result<std::optional<Monitor>> current_monitor() const;
    platform::Result<std::optional<Monitor>> primary_monitor() const;
    platform::Result<std::optional<Monitor>> monitor_from_cursor() const;
    platform::Result<Position> cursor_position() const;

    // The window's main web view (the one carrying the window's label), if any.
    std::optional<WebView> webview() const;
    // Builds a new main web view under the window's label, closing the old one.
    platform::Result<WebView> replace_webview(WebViewSettings settings) const;
    // A child web view added to the window's content box; the caller lays it
    // out, taking a reference to the widget before moving it to another container.
    platform::Result<WebView> add_child_webview(std::string label, WebViewSettings settings) const;

    // Main thread only: the GTK objects, or nullptr when the window is gone.
    GtkWindow* gtk_window() const;
    GtkBox* content_box() const;

private:
    std::shared_ptr<detail::Runtime> m_runtime;
    std::string m_label;
};

}  // namespace korvi
