// Starting the program's quit sequence from a part of the app that lies below
// the app itself (a dashboard's "quit" activation, say). The sequence stops
// what every subsystem started, so only the app knows it: the setup routine
// manages it here, and the rest asks for it through begin_quit.
#pragma once

#include <functional>
#include <memory>

#include "korvi/app.hpp"

namespace zentrova_desktop {
class DesktopState;
}

namespace zentrova_desktop::quitting {

struct QuitSequence {
    std::function<void(const std::shared_ptr<DesktopState>& state, const korvi::AppHandle& app, int exit_code)> begin;
};

// Main thread; only the caller that swapped `quitting` from false to true.
// Runs the managed sequence; an app without one (a test's) has nothing to
// stop.
void begin_quit(const std::shared_ptr<DesktopState>& state, const korvi::AppHandle& app, int exit_code);

}  // namespace zentrova_desktop::quitting
