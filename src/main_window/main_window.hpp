// The main window: bringing it forward, putting a page into it, and the
// entry into the connection settings and the way back. Main thread only,
// except where a function says otherwise.
#pragma once

#include "core/desktop_state.hpp"
#include "core/windows.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::main_window {

inline constexpr std::string_view k_main_unavailable = "Main window is unavailable.";

// Window "main", or "Main window is unavailable.".
platform::Result<korvi::Window> main_webview_window(const korvi::AppHandle& app);

// Through the Gateway windows registry when it manages the main window's
// document, else straight into the web view.
platform::Result<void> open_url_in_main_window(DesktopState& state, const korvi::AppHandle& app,
                                               const platform::url::Url& url, bool raise);

// Posts the open-dashboard step to the main thread: back from the connection
// settings, else the main window's own document, else a select operation.
// Safe from any thread; when the event loop has ended it only says so on
// standard error.
void open_dashboard(const korvi::AppHandle& app);

// The connection settings entry: records where to return, claims the
// connection view and retires the main window's Gateway document; with
// `load_page` it also shows the app page in mode "connectionSettings".
platform::Result<void> open_connection_settings(DesktopState& state, const korvi::AppHandle& app, bool load_page);

// Back to the page recorded on entry; false when no view is open.
platform::Result<bool> return_from_connection_settings(DesktopState& state, const korvi::AppHandle& app);

}  // namespace zentrova_desktop::main_window
