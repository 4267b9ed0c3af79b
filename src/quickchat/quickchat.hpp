// Quick Chat's shared state and its renderer session: the agent chosen in
// Quick Chat, the global shortcut, whether Quick Chat should be hidden, the
// one send that may be retried, and which Quick Chat page instance is the
// current one with its native widget views. Also the check that confines
// every Quick Chat command to the Quick Chat web view, the page's start-up
// and visibility commands, and the table through which the dispatcher
// reaches the page commands.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_runtime.hpp"
#include "korvi/app.hpp"
#include "korvi/services/accelerator.hpp"
#include "korvi/services/global_shortcut.hpp"
#include "platform/error.hpp"
#include "platform/sync.hpp"
#include "quickchat/quickchat_session.hpp"
#include "quickchat/quickchat_shortcut.hpp"

// Kept free of the connection's headers: those bring in names that X11's
// macros break, and the program's start-up includes both.
namespace zentrova_desktop::gateway_ws {
class GatewayClient;
}

namespace zentrova_desktop::quickchat {

struct PendingQuickChatSend;  // quickchat_records.hpp

inline constexpr std::string_view k_quickchat_label = "quickchat";
inline constexpr std::string_view k_quickchat_only = "Quick Chat command is available only to the Quick Chat webview.";
inline constexpr std::string_view k_hide_requested_event = "quickchat:hide-requested";
inline constexpr std::string_view k_gateway_state_event = "quickchat:gateway-state";

class QuickChatState {
public:
    QuickChatState(bool shortcut_supported, quickchat_shortcut::ShortcutState shortcut);
    ~QuickChatState();
    QuickChatState(const QuickChatState&) = delete;
    QuickChatState& operator=(const QuickChatState&) = delete;

    // True in X11 sessions, the only ones with a global-shortcut service.
    const bool shortcut_supported;
    // True while Quick Chat should be hidden; read by the page's start-up.
    std::atomic<bool> hidden{true};

    platform::Guarded<std::optional<std::string>>& agent_selection() noexcept { return m_agent_selection; }
    platform::Guarded<quickchat_shortcut::ShortcutState>& shortcut() noexcept { return m_shortcut; }
    // At most one pending send; empty when null.
    platform::Guarded<std::unique_ptr<PendingQuickChatSend>>& retry_state() noexcept { return m_retry_state; }
    // Serialises admission, visibility changes and widget syncs, which run
    // on the main thread and take it only there.
    platform::Guarded<QuickChatRendererState>& renderer() noexcept { return m_renderer; }

private:
    platform::Guarded<std::optional<std::string>> m_agent_selection{"Quick Chat agent selection"};
    platform::Guarded<quickchat_shortcut::ShortcutState> m_shortcut;
    // Named in the constructor, where the record is a complete type.
    platform::Guarded<std::unique_ptr<PendingQuickChatSend>> m_retry_state;
    platform::Guarded<QuickChatRendererState> m_renderer{"Quick Chat renderer"};
};

// Fatal when the built-in accelerator does not parse.
std::shared_ptr<QuickChatState> new_quickchat_state(bool shortcut_supported);

// The global-shortcut handler: a press of the Quick Chat combination, while
// it is switched on, shows Quick Chat or toggles it away.
void on_quickchat_shortcut(const std::shared_ptr<QuickChatState>& state, const korvi::AppHandle& app,
                           const korvi::Accelerator& accelerator, korvi::ShortcutState key_state);
// Asks the page to hide itself (the page's own quickchat_hide does it).
void request_quickchat_hide(const korvi::AppHandle& app);
platform::Result<void> require_quickchat_webview(const korvi::WebView& caller);
// Creates, places, shows and focuses Quick Chat, or toggles it away when it
// is visible. Failures go to standard error. Any thread.
void show_quickchat(const korvi::AppHandle& app);

platform::Result<void> emit_quickchat_gateway_state(gateway_ws::GatewayClient& client, const korvi::WebView& caller);
// Empties the retry state when it still holds this attempt's record.
void clear_pending_quickchat_send(QuickChatState& state, const std::array<std::uint8_t, 16>& attempt_id);
// The value under `key` trimmed, when it is a string that is not blank.
std::optional<std::string> json_string_field(const nlohmann::json& object, std::string_view key);

// The page's start-up barrier: admits the page as the current renderer and
// answers whether it should show itself. Main thread, as is the next.
platform::Result<bool> quickchat_ready(const korvi::WebView& caller, gateway_ws::GatewayClient& client,
                                       QuickChatState& state, std::string_view session_id,
                                       std::uint64_t renderer_epoch);
// Hide (visible false) or activate: true when applied, false when stale.
platform::Result<bool> quickchat_set_visible(const korvi::WebView& caller, QuickChatState& state,
                                             std::string_view session_id, std::uint64_t renderer_epoch,
                                             std::uint64_t generation, bool visible);

// Tells the tray's check item whether the shortcut is now registered.
using ShortcutMenuMark = std::function<void(bool)>;
platform::Result<nlohmann::ordered_json> quickchat_set_shortcut(const korvi::WebView& caller,
                                                                const korvi::AppHandle& app, QuickChatState& state,
                                                                const nlohmann::json& accelerator,
                                                                const ShortcutMenuMark& set_menu_mark);
platform::Result<void> quickchat_set_expanded(const korvi::WebView& caller, bool expanded);

// The page commands that the dispatcher runs off the main thread: the name
// and the page's arguments. May wait for the main thread; the renderer's
// steps, which run on the main thread, and what waits for the Gateway are
// handed back as a task for the dispatcher to await.
app_runtime::CommandAnswer<nlohmann::ordered_json> quickchat_command(const korvi::AppHandle& app,
                                                                     const korvi::WebView& caller,
                                                                     std::string_view command,
                                                                     const nlohmann::json& args);

}  // namespace zentrova_desktop::quickchat
