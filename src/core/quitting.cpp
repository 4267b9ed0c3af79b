/*
 * Starts the quit through the managed QuitSequence, and does nothing when none is managed or its
 * begin is empty.
 */
#include "core/quitting.hpp"

namespace zentrova_desktop::quitting {

void begin_quit(const std::shared_ptr<DesktopState>& state, const korvi::AppHandle& app, int exit_code) {
    auto sequence = app.try_state<QuitSequence>();
    if (sequence && sequence->begin) sequence->begin(state, app, exit_code);
}

}  // namespace zentrova_desktop::quitting
