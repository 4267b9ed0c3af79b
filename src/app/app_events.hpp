// Window events, run events and the two halves of quitting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "korvi/app.hpp"

namespace zentrova_desktop {
class DesktopState;
}

namespace zentrova_desktop::app_events {

void handle_window_event(korvi::Window& window, const korvi::WindowEvent& event);
void handle_run_event(korvi::AppHandle& app, const korvi::RunEvent& event);

// Main thread; only the caller that swapped `quitting` from false to true.
void begin_quit(const std::shared_ptr<DesktopState>& state, const korvi::AppHandle& app, int exit_code);
// The exit thread's body.
void finish_quit(korvi::AppHandle app, std::shared_ptr<DesktopState> state, int exit_code);

// How the quit sequence runs: read from the managed state when there is one
// (tests shorten the deadline and follow the steps), else these defaults.
struct QuitSettings {
    // How long the exit thread's steps may take before the program gives up
    // on them: longer than the slowest stop the program waits for (the
    // desktop node's may take 40 seconds).
    std::chrono::milliseconds deadline{std::chrono::seconds(45)};
    // How long the exit thread waits for the Gateway windows' work before it
    // gives up on it (stopping the tunnels the windows hold all the same).
    // Longer than the slowest step such work takes when nothing is stuck, an
    // SSH tunnel's start (up to 8 seconds until it answers), so that a
    // window's tunnel started as the quit begins is still reaped by its own
    // flow; well inside `deadline`, and cut short to what is left of it, so
    // that the quit still ends by its own exit after a slow desktop node.
    std::chrono::milliseconds gateway_work_limit{std::chrono::seconds(10)};
    // Told the name of each step once it is done, on the thread that did it.
    std::function<void(std::string_view step)> observer;
};

}  // namespace zentrova_desktop::app_events
