// Quick Chat as the application core reaches it: its managed state with the
// shortcut, the global-shortcut handler and the page commands. Until Quick
// Chat lands, its window is never created and its page commands answer that
// Quick Chat is unavailable.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "korvi/services/accelerator.hpp"
#include "korvi/services/global_shortcut.hpp"
#include "platform/error.hpp"
#include "platform/sync.hpp"

namespace zentrova_desktop::quickchat {

inline constexpr std::string_view k_quickchat_label = "quickchat";
inline constexpr std::string_view k_builtin_accelerator = "CmdOrCtrl+Shift+Space";
inline constexpr std::string_view k_quickchat_only = "Quick Chat command is available only to the Quick Chat webview.";
inline constexpr std::string_view k_quickchat_unavailable = "Quick Chat is unavailable in this build.";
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

class QuickChatState {
public:
    QuickChatState(bool supported, ShortcutState shortcut)
        : supported(supported), m_shortcut("Quick Chat shortcut", std::move(shortcut)) {}

    const bool supported;
    std::atomic<bool> hide_requested{false};

    platform::Guarded<ShortcutState>& shortcut() noexcept { return m_shortcut; }

private:
    platform::Guarded<ShortcutState> m_shortcut;
};

// Fatal when the built-in accelerator does not parse.
std::shared_ptr<QuickChatState> new_quickchat_state(bool supported);

void on_quickchat_shortcut(const std::shared_ptr<QuickChatState>& state, const korvi::AppHandle& app,
                           const korvi::Accelerator& accelerator, korvi::ShortcutState key_state);
void request_quickchat_hide(const korvi::AppHandle& app);
platform::Result<void> require_quickchat_webview(const korvi::WebView& caller);
platform::Result<QuickChatShortcutSnapshot> quickchat_shortcut_snapshot(QuickChatState& state);
void show_quickchat(const korvi::AppHandle& app);

// The stored accelerator and its parsed shortcut.
struct StoredShortcut {
    std::string accelerator;
    korvi::Accelerator shortcut;
};

// The stored accelerator, or the built-in one. No accelerator preference is
// kept yet, so this is always the built-in one.
StoredShortcut load_quickchat_shortcut(const korvi::AppHandle& app);
void store_quickchat_shortcut(QuickChatState& state, std::string accelerator, korvi::Accelerator shortcut,
                              bool enabled);
void set_quickchat_shortcut_enabled(QuickChatState& state, bool enabled);
// The shortcut to register; none when its lock is poisoned.
std::optional<korvi::Accelerator> current_quickchat_shortcut(QuickChatState& state);
// Removes the "disabled" mark when enabled, creates it when disabled; a
// failure is reported on standard error.
void persist_quickchat_shortcut_disabled(const korvi::AppHandle& app, bool enabled);
// True unless the "disabled" mark exists; true, with the reason on standard
// error, when the configuration directory is unknown.
bool load_quickchat_shortcut_enabled(const korvi::AppHandle& app);

platform::Result<nlohmann::json> quickchat_set_shortcut(const korvi::WebView& caller, const korvi::AppHandle& app,
                                                        QuickChatState& state, const nlohmann::json& accelerator);
platform::Result<void> quickchat_set_expanded(const korvi::WebView& caller, bool expanded);

// The asynchronous page commands: the name and the page arguments.
platform::Result<nlohmann::json> quickchat_command(const korvi::AppHandle& app, const korvi::WebView& caller,
                                                   std::string_view command, const nlohmann::json& args);

}  // namespace zentrova_desktop::quickchat
