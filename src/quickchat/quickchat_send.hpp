// One Quick Chat turn on the native side: the draft goes to the agent whose
// chip the user saw, as a chat.send over the app's Gateway connection (or, for
// a retried stop, a chat.abort of one run), and the Gateway's acknowledgement
// answers the page with the turn's routing. The one pending send in the
// retry state makes a second send of the same draft on the same connection
// reuse its idempotency key, and a retry of a turn that had already completed
// load its reply from the history instead of sending again. Every step after
// an await checks that the connection is still the one the turn began on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "connection/gateway_ws.hpp"
#include "platform/error.hpp"
#include "quickchat/quickchat_agents.hpp"
#include "quickchat/quickchat_records.hpp"

namespace zentrova_desktop::quickchat {
class QuickChatState;
}

namespace zentrova_desktop::quickchat_send {

using quickchat::PendingQuickChatSend;
using quickchat::QuickChatAgent;
using quickchat::QuickChatReceipt;

inline constexpr std::string_view k_empty_message = "Message cannot be empty.";
inline constexpr std::string_view k_choose_agent = "Choose an agent before sending.";
inline constexpr std::string_view k_stop_changed =
    "Stop not sent. The conversation changed. Open the original chat in Zentrova to stop the reply.";
inline constexpr std::string_view k_stop_refused = "Gateway did not accept the stop request.";
inline constexpr std::string_view k_other_run = "Gateway acknowledged a different Quick Chat run.";
inline constexpr std::string_view k_replaced = "A newer Quick Chat request replaced this retry.";
inline constexpr std::string_view k_recovery_timed_out = "Reply recovery timed out.";

// The reply a "/stop" draft is meant for, as the page names it.
struct ExpectedReply {
    std::string sessionKey;
    std::optional<std::string> agentId;
    std::uint64_t gatewayGeneration = 0;
    // Present: stop only this run.
    std::optional<std::string> retryRunId;
};

// The reader's sentence on failure ("missing field `sessionKey`", ...).
platform::Result<ExpectedReply> read_expected_reply(const nlohmann::json& value);

// How long a completed turn's reply may take to load; the application may
// manage one (tests shorten it).
struct QuickChatSendTiming {
    std::chrono::milliseconds recovery{std::chrono::seconds(15)};
};

struct SendRequest {
    std::string message;
    std::optional<std::string> displayedAgentId;
    std::optional<ExpectedReply> expectedReply;
};

// The page's answer (QuickChatSendResult) or the sentence it shows.
boost::asio::awaitable<platform::Result<nlohmann::ordered_json>> run_quickchat_send(
    std::shared_ptr<gateway_ws::GatewayClient> client, std::shared_ptr<quickchat::QuickChatState> state,
    SendRequest request, quickchat_agents::AgentsCacheClock clock, QuickChatSendTiming timing);

// True when the Gateway's answer to a run's question whether it ended in
// silence says so.
boost::asio::awaitable<platform::Result<bool>> quickchat_confirm_silent_reply(
    std::shared_ptr<gateway_ws::GatewayClient> client, std::string run_id, std::uint64_t generation);

// Whether an accepted chat.send status says that the run had already
// completed: exactly "ok". The status check lets "OK" or " ok " pass too,
// but a Gateway that spells it so may still be streaming the run, whose
// events would be lost to a recovery.
bool status_says_completed(std::string_view status);

// The retry state's steps. Each works under the configuration lock with the
// generation re-checked, then the retry-state lock, and hands back copies.
platform::Result<PendingQuickChatSend> stage_quickchat_send(gateway_ws::GatewayClient& client,
                                                            std::uint64_t generation, quickchat::QuickChatState& state,
                                                            const std::string& message, const QuickChatAgent& agent,
                                                            const std::string& scope, const std::string& main_key);
// Under the retry-state lock only: reuses the stored record for the same
// draft, routing and generation (renewing its attempt), else replaces it.
platform::Result<PendingQuickChatSend> prepare_pending_send(quickchat::QuickChatState& state, const std::string& message,
                                                            const QuickChatAgent& agent, const std::string& scope,
                                                            const std::string& main_key, std::uint64_t generation);
platform::Result<void> record_acknowledged_run(gateway_ws::GatewayClient& client, std::uint64_t generation,
                                               quickchat::QuickChatState& state, const PendingQuickChatSend& pending,
                                               const QuickChatReceipt& receipt);
platform::Result<void> store_acknowledged_run(quickchat::QuickChatState& state, const PendingQuickChatSend& pending,
                                              const QuickChatReceipt& receipt);
platform::Result<void> check_pending_attempt(quickchat::QuickChatState& state, const quickchat::AttemptId& attempt);
platform::Result<nlohmann::ordered_json> finish_quickchat_send(
    gateway_ws::GatewayClient& client, std::uint64_t generation, quickchat::QuickChatState& state,
    const PendingQuickChatSend& pending, const QuickChatReceipt& receipt, std::string_view agent_name,
    const std::optional<std::vector<nlohmann::json>>& recovered);

quickchat::AttemptId new_attempt_id();

}  // namespace zentrova_desktop::quickchat_send
