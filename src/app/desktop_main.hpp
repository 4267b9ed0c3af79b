// The program body: builds the application context on a thread of its own,
// configures the window shell with its services and handlers, and runs the
// event loop until the quit sequence ends the process.
#pragma once

#include <functional>

#include "context/app_context.hpp"
#include "korvi/app.hpp"

namespace zentrova_desktop::desktop_main {

struct DesktopMainOptions {
    // Builds the context (on the context thread): the compiled-in one unless
    // a test build gives its own.
    std::function<app_context::AppContext()> build_context;
    // Test builds only: the shell's script evaluation hook, and a call with
    // the handle once the application is built, before its loop runs.
    bool enable_test_control = false;
    std::function<void(korvi::AppHandle)> on_built;
};

[[noreturn]] void desktop_main(DesktopMainOptions options = {});

// XDG_SESSION_TYPE "x11" (any case), or no WAYLAND_DISPLAY at all and a
// DISPLAY (an empty value counts as set).
bool is_x11_session();

}  // namespace zentrova_desktop::desktop_main
