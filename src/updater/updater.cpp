#include "updater/updater.hpp"

namespace zentrova_desktop::updater {

void updater_ready(const korvi::AppHandle& app) {
    if (auto state = app.try_state<UpdaterState>()) state->ready_seen.store(true);
}

}  // namespace zentrova_desktop::updater
