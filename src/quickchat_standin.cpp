// Quick Chat before it lands: the state with the built-in shortcut, and
// commands that refuse every caller but the Quick Chat web view and then say
// that Quick Chat is unavailable.
#include "quickchat.hpp"

#include "platform/fatal.hpp"

namespace zentrova_desktop::quickchat {

std::shared_ptr<QuickChatState> new_quickchat_state(bool supported) {
    auto parsed = korvi::parse_accelerator(k_builtin_accelerator);
    if (!parsed) platform::fatal("the built-in Quick Chat shortcut must be valid");
    return std::make_shared<QuickChatState>(supported,
                                            ShortcutState{std::string(k_builtin_accelerator), *parsed, true});
}

void on_quickchat_shortcut(const std::shared_ptr<QuickChatState>& state, const korvi::AppHandle& app,
                           const korvi::Accelerator& accelerator, korvi::ShortcutState key_state) {
    if (key_state != korvi::ShortcutState::Pressed || !state) return;
    auto snapshot = quickchat_shortcut_snapshot(*state);
    if (!snapshot || !snapshot->enabled || !(snapshot->shortcut == accelerator)) return;
    show_quickchat(app);
}

void request_quickchat_hide(const korvi::AppHandle& app) {
    if (auto state = app.try_state<QuickChatState>()) state->hide_requested.store(true);
    app.emit_to(k_quickchat_label, "quickchat:hide-requested", nullptr);
}

platform::Result<void> require_quickchat_webview(const korvi::WebView& caller) {
    if (caller.label() == k_quickchat_label) return {};
    return platform::fail(std::string(k_quickchat_only));
}

platform::Result<QuickChatShortcutSnapshot> quickchat_shortcut_snapshot(QuickChatState& state) {
    auto guard = state.shortcut().lock_or("Quick Chat shortcut state is unavailable.");
    if (!guard) return std::unexpected(guard.error());
    return QuickChatShortcutSnapshot{(*guard)->accelerator, (*guard)->shortcut, (*guard)->enabled};
}

void show_quickchat(const korvi::AppHandle&) {}

platform::Result<nlohmann::json> quickchat_set_shortcut(const korvi::WebView& caller, const korvi::AppHandle&,
                                                        QuickChatState&, const nlohmann::json&) {
    if (auto allowed = require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
    return platform::fail(std::string(k_quickchat_unavailable));
}

platform::Result<void> quickchat_set_expanded(const korvi::WebView& caller, bool) {
    if (auto allowed = require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
    return platform::fail(std::string(k_quickchat_unavailable));
}

platform::Result<nlohmann::json> quickchat_command(const korvi::AppHandle&, const korvi::WebView& caller,
                                                   std::string_view, const nlohmann::json&) {
    if (auto allowed = require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
    return platform::fail(std::string(k_quickchat_unavailable));
}

}  // namespace zentrova_desktop::quickchat
