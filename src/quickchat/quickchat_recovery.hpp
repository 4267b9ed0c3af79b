// Loading the reply of a Quick Chat turn that completed while its events were
// lost: the end of the session's chat history is read through the Gateway
// connection, at most two pages, each bound to the physical session that the
// first page named and to the connection the turn was sent on, and the reply
// is picked out by the rules of quickchat_history. When the history shows the
// run ended without any reply, the Gateway is asked whether it ended silently.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "connection/gateway_ws.hpp"
#include "platform/error.hpp"
#include "quickchat/quickchat_records.hpp"

namespace zentrova_desktop::quickchat {
class QuickChatState;
}

namespace zentrova_desktop::quickchat_recovery {

inline constexpr std::string_view k_history_timed_out = "Reply recovery timed out waiting for Gateway history.";
inline constexpr std::string_view k_replaced = "A newer Quick Chat request replaced this retry.";
inline constexpr std::string_view k_other_target = "Gateway history returned a different routing target.";
inline constexpr std::string_view k_session_changed = "The physical session changed during reply recovery.";

// The reply records of the run of `pending` (empty when it ended silently),
// read along the routing of `receipt`. Gives up with its own sentence at
// `deadline` while it waits for a history page; the caller bounds the rest.
boost::asio::awaitable<platform::Result<std::vector<nlohmann::json>>> recover_quickchat_reply(
    std::shared_ptr<gateway_ws::GatewayClient> client, std::shared_ptr<quickchat::QuickChatState> state,
    quickchat::PendingQuickChatSend pending, quickchat::QuickChatReceipt receipt,
    gateway_ws::Clock::time_point deadline);

// Binds the stored record of this attempt to the page's physical session, or
// refuses a page of another routing, another session or a replaced attempt.
platform::Result<void> bind_recovery_session(gateway_ws::GatewayClient& client, std::uint64_t generation,
                                             quickchat::QuickChatState& state,
                                             const quickchat::PendingQuickChatSend& pending,
                                             std::string_view send_session_key, std::string_view page_session_key,
                                             std::string_view page_session_id);

}  // namespace zentrova_desktop::quickchat_recovery
