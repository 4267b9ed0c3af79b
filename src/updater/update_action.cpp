/*
 * Maps each update action to the tray item's text and whether it is enabled; a value that matches
 * no case reads as no action.
 */
#include "updater/update_action.hpp"

namespace zentrova_desktop::update_action {

UpdateActionLabel update_action_label(UpdateActionKind kind) {
    switch (kind) {
        case UpdateActionKind::open_download_page:
            return {"Open download page", true};
        case UpdateActionKind::restart:
            return {"Restart to update", true};
        case UpdateActionKind::none:
            break;
    }
    return {"No update action available", false};
}

}  // namespace zentrova_desktop::update_action
