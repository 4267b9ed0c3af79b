// The Quick Chat shortcut: the accelerator in use, whether the user has
// turned it off, and the preference file that remembers that.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvi/app.hpp"
#include "korvi/services/accelerator.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::quickchat {
class QuickChatState;
}

namespace zentrova_desktop::quickchat_shortcut {

inline constexpr std::string_view k_builtin_accelerator = "CmdOrCtrl+Shift+Space";
// Present in the app's configuration directory while the user has turned
// the shortcut off.
inline constexpr std::string_view k_shortcut_disabled_file = "quickchat-shortcut-disabled";

struct ShortcutState {
    std::string accelerator;
    korvi::Accelerator shortcut;
    bool enabled = true;
};

struct QuickChatShortcutSnapshot {
    std::string accelerator;
    korvi::Accelerator shortcut;
    bool enabled = true;
};

platform::Result<QuickChatShortcutSnapshot> quickchat_shortcut_snapshot(quickchat::QuickChatState& state);

// The stored accelerator and its parsed shortcut.
struct StoredShortcut {
    std::string accelerator;
    korvi::Accelerator shortcut;
};

// The stored accelerator, or the built-in one. No accelerator preference is
// kept yet, so this is always the built-in one.
StoredShortcut load_quickchat_shortcut(const korvi::AppHandle& app);
void store_quickchat_shortcut(quickchat::QuickChatState& state, std::string accelerator, korvi::Accelerator shortcut,
                              bool enabled);
void set_quickchat_shortcut_enabled(quickchat::QuickChatState& state, bool enabled);
// The shortcut to register; none when its lock is poisoned.
std::optional<korvi::Accelerator> current_quickchat_shortcut(quickchat::QuickChatState& state);
// Removes the "disabled" mark when enabled, creates it when disabled; a
// failure is reported on standard error.
void persist_quickchat_shortcut_disabled(const korvi::AppHandle& app, bool enabled);
// True unless the "disabled" mark exists; true, with the reason on standard
// error, when the configuration directory is unknown.
bool load_quickchat_shortcut_enabled(const korvi::AppHandle& app);

}  // namespace zentrova_desktop::quickchat_shortcut
