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

// How long the exit thread's steps may take before the program gives up on
// them: longer than the slowest stop the program waits for.
void set_quit_deadline_for_tests(std::chrono::milliseconds deadline);
// Tests follow the quit sequence step by step through this observer.
void set_quit_observer_for_tests(std::function<void(std::string_view step)> observer);

}  // namespace zentrova_desktop::app_events
