// Quick Chat before it lands: commands that refuse every caller but the
// Quick Chat web view and then say that Quick Chat is unavailable, and a
// window that is never shown.
#include "quickchat/quickchat.hpp"

namespace zentrova_desktop::quickchat {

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
