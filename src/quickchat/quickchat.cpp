#include "quickchat/quickchat.hpp"

#include "platform/fatal.hpp"

namespace zentrova_desktop::quickchat {

std::shared_ptr<QuickChatState> new_quickchat_state(bool supported) {
    auto parsed = korvi::parse_accelerator(quickchat_shortcut::k_builtin_accelerator);
    if (!parsed) platform::fatal("the built-in Quick Chat shortcut must be valid");
    return std::make_shared<QuickChatState>(
        supported,
        quickchat_shortcut::ShortcutState{std::string(quickchat_shortcut::k_builtin_accelerator), *parsed, true});
}

void on_quickchat_shortcut(const std::shared_ptr<QuickChatState>& state, const korvi::AppHandle& app,
                           const korvi::Accelerator& accelerator, korvi::ShortcutState key_state) {
    if (key_state != korvi::ShortcutState::Pressed || !state) return;
    auto snapshot = quickchat_shortcut::quickchat_shortcut_snapshot(*state);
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

}  // namespace zentrova_desktop::quickchat
