// A service: a named bundle of commands ("plugin:<name>|<command>"), a page
// script that extends __KORVI__, a setup hook run before the app's own, and
// hooks into the life of the app and its windows.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "korvi/command.hpp"
#include "platform/error.hpp"

namespace korvi {

class AppHandle;
class WebView;
class Window;
struct WindowEvent;

struct Service {
    std::string name;
    // Each handler answers through the call's resolver, now or later.
    std::map<std::string, std::function<void(Invoke&)>> commands;
    std::string page_script;  // runs only where __KORVI__ exists
    // Runs in build, before GTK is initialised and before any window exists.
    // A code ends the program with it there: build answers an app that makes
    // no window, runs no setup and sends no run event, and whose run_loop
    // answers the code at once. A failure fails build.
    std::function<platform::Result<std::optional<int>>(AppHandle)> before_build;
    std::function<platform::Result<void>(AppHandle)> setup;  // main thread, once; failure stops start-up
    // Main thread, once per window, after the shell has made it and shown it
    // (or left it hidden as its record asks), so what the hook changes stays.
    std::function<void(Window&)> on_window_created;
    // Main thread, every window event, before the builder's handlers.
    std::function<void(Window&, const WindowEvent&)> on_window_event;
    // Main thread, once, when the loop has ended and before the windows are
    // destroyed.
    std::function<void(AppHandle)> on_exit;
    std::function<void(WebView&)> on_webview_created;        // main thread
    std::function<void(const std::string& webview_label)> on_webview_closed;  // main thread
};

}  // namespace korvi
