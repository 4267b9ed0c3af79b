// Quick Chat as the application core reaches it: its managed state with the
// shortcut, the global-shortcut handler and the page commands. Until Quick
// Chat lands, its window is never created and its page commands answer that
// Quick Chat is unavailable (quickchat_standin.cpp).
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
#include "quickchat/quickchat_shortcut.hpp"

namespace zentrova_desktop::quickchat {

inline constexpr std::string_view k_quickchat_label = "quickchat";
inline constexpr std::string_view k_quickchat_only = "Quick Chat command is available only to the Quick Chat webview.";
inline constexpr std::string_view k_quickchat_unavailable = "Quick Chat is unavailable in this build.";

class QuickChatState {
public:
    QuickChatState(bool supported, quickchat_shortcut::ShortcutState shortcut)
        : supported(supported), m_shortcut("Quick Chat shortcut", std::move(shortcut)) {}

    const bool supported;
    std::atomic<bool> hide_requested{false};

    platform::Guarded<quickchat_shortcut::ShortcutState>& shortcut() noexcept { return m_shortcut; }

private:
    platform::Guarded<quickchat_shortcut::ShortcutState> m_shortcut;
};

// Fatal when the built-in accelerator does not parse.
std::shared_ptr<QuickChatState> new_quickchat_state(bool supported);

void on_quickchat_shortcut(const std::shared_ptr<QuickChatState>& state, const korvi::AppHandle& app,
                           const korvi::Accelerator& accelerator, korvi::ShortcutState key_state);
void request_quickchat_hide(const korvi::AppHandle& app);
platform::Result<void> require_quickchat_webview(const korvi::WebView& caller);
void show_quickchat(const korvi::AppHandle& app);

platform::Result<nlohmann::json> quickchat_set_shortcut(const korvi::WebView& caller, const korvi::AppHandle& app,
                                                        QuickChatState& state, const nlohmann::json& accelerator);
platform::Result<void> quickchat_set_expanded(const korvi::WebView& caller, bool expanded);

// The asynchronous page commands: the name and the page arguments.
platform::Result<nlohmann::json> quickchat_command(const korvi::AppHandle& app, const korvi::WebView& caller,
                                                   std::string_view command, const nlohmann::json& args);

}  // namespace zentrova_desktop::quickchat
