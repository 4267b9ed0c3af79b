// The action the tray's update item offers, and how the item reads for it.
#pragma once

#include <string>

namespace zentrova_desktop::update_action {

enum class UpdateActionKind { none, open_download_page, restart };

// The text and enabled state of the tray's update item for an action.
struct UpdateActionLabel {
    std::string text;
    bool enabled = false;
};

UpdateActionLabel update_action_label(UpdateActionKind kind);

}  // namespace zentrova_desktop::update_action
