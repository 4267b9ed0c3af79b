// The Quick Chat shortcut: the combination in use and whether it is
// registered, the two preference files that keep the user's choice across
// runs ("quickchat-shortcut" with the chosen accelerator, and the marker
// "quickchat-shortcut-disabled"), the combinations kept free for the main
// window's New Session, and the ordered change of the shortcut with its
// roll-back.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "korvi/services/accelerator.hpp"
#include "korvi/services/global_shortcut.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::quickchat {
class QuickChatState;
}

namespace zentrova_desktop::quickchat_shortcut {

inline constexpr std::string_view k_builtin_accelerator = "CmdOrCtrl+Shift+Space";
inline constexpr std::string_view k_new_session_accelerator = "CmdOrCtrl+N";
inline constexpr std::string_view k_new_session_alt_accelerator = "CmdOrCtrl+Shift+O";
// The chosen accelerator; absent while the built-in one is in use.
inline constexpr std::string_view k_shortcut_file = "quickchat-shortcut";
// Present in the app's configuration directory while the user has turned
// the shortcut off.
inline constexpr std::string_view k_shortcut_disabled_file = "quickchat-shortcut-disabled";

struct ShortcutState {
    std::string accelerator;
    korvi::Accelerator shortcut;
    // True only while the combination is registered and switched on.
    bool enabled = false;
};

struct QuickChatShortcutSnapshot {
    std::string accelerator;
    korvi::Accelerator shortcut;
    bool enabled = false;
};

// An accelerator as chosen and its parsed combination.
struct StoredShortcut {
    std::string accelerator;
    korvi::Accelerator shortcut;
};

// The built-in accelerator and its combination; fatal when it does not parse.
StoredShortcut default_quickchat_shortcut();

// The parsed combination, refused when it is one of New Session's, unless it
// equals `exempt`.
platform::Result<korvi::Accelerator> check_reserved_shortcut(std::string_view accelerator,
                                                             const std::optional<korvi::Accelerator>& exempt);

// The stored accelerator (trimmed) read from "quickchat-shortcut" in `dir`,
// or the built-in one for every problem. A stored New Session "CmdOrCtrl+N"
// is kept, as a user may have chosen it before it was reserved.
StoredShortcut read_quickchat_shortcut(const std::filesystem::path& dir);
// The same rule applied to the file's bytes.
StoredShortcut shortcut_from_preference(std::string_view bytes);
StoredShortcut load_quickchat_shortcut(const korvi::AppHandle& app);

// True when the shortcut counts as switched on: no marker in `dir` (also
// true, with the reason on standard error, when the check fails).
bool read_quickchat_shortcut_switched_on(const platform::Result<std::filesystem::path>& dir);
bool load_quickchat_shortcut_disabled(const korvi::AppHandle& app);
// Removes the marker when enabled, creates it when not; a failure goes to
// standard error.
void persist_quickchat_shortcut_disabled(const korvi::AppHandle& app, bool enabled);

// With contents: creates the parent directories and writes the file in
// place atomically. Without: removes it (a missing file is success).
platform::Result<void> write_or_remove_preference_file(const std::filesystem::path& path,
                                                       const std::optional<std::string>& contents);

platform::Result<QuickChatShortcutSnapshot> quickchat_shortcut_snapshot(quickchat::QuickChatState& state);
// {"supported": true, "enabled", "accelerator"}.
platform::Result<nlohmann::ordered_json> quickchat_shortcut_status(quickchat::QuickChatState& state);
void store_quickchat_shortcut(quickchat::QuickChatState& state, std::string accelerator, korvi::Accelerator shortcut,
                              bool enabled);
void set_quickchat_shortcut_enabled(quickchat::QuickChatState& state, bool enabled);
// The shortcut to register; none when its lock is poisoned.
std::optional<korvi::Accelerator> current_quickchat_shortcut(quickchat::QuickChatState& state);
bool is_quickchat_shortcut(quickchat::QuickChatState& state, const korvi::Accelerator& accelerator);

// The global-shortcut service as the shortcut change uses it.
class ShortcutRegistry {
public:
    virtual ~ShortcutRegistry() = default;
    virtual platform::Result<void> register_shortcut(const korvi::Accelerator& accelerator) = 0;
    virtual platform::Result<void> unregister(const korvi::Accelerator& accelerator) = 0;
    virtual bool is_registered(const korvi::Accelerator& accelerator) const = 0;
};

// The window shell's service behind that interface.
class GlobalShortcutRegistry final : public ShortcutRegistry {
public:
    explicit GlobalShortcutRegistry(korvi::GlobalShortcut& service) : m_service(service) {}
    platform::Result<void> register_shortcut(const korvi::Accelerator& accelerator) override {
        return m_service.register_shortcut(accelerator);
    }
    platform::Result<void> unregister(const korvi::Accelerator& accelerator) override {
        return m_service.unregister(accelerator);
    }
    bool is_registered(const korvi::Accelerator& accelerator) const override {
        return m_service.is_registered(accelerator);
    }

private:
    korvi::GlobalShortcut& m_service;
};

// The shortcut change of a supported session, after the caller check: null
// or blank text resets to the built-in accelerator. `config_dir` is where the
// preference files live. On success the state and the tray's check mark take
// the new combination; a failure changes neither.
platform::Result<nlohmann::ordered_json> change_quickchat_shortcut(
    ShortcutRegistry& registry, const platform::Result<std::filesystem::path>& config_dir,
    quickchat::QuickChatState& state, const nlohmann::json& accelerator,
    const std::function<void(bool)>& set_menu_mark);

}  // namespace zentrova_desktop::quickchat_shortcut
