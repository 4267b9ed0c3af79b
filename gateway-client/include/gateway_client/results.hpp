// The records inside successful method responses, the generic reader that
// turns a payload into one of them or into a failure, the one-shot handler
// that carries a method's outcome back to its requester, and the chat send
// acknowledgements.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_client/frames.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/error.hpp"
#include "platform/json/record.hpp"

namespace gateway {

struct GatewayAgentIdentity {
    std::optional<std::string> name;
    std::optional<std::string> emoji;
    std::optional<std::string> avatarUrl;
};

struct GatewayAgentSummary {
    std::string id;
    std::optional<std::string> kind;
    std::optional<std::string> name;
    std::optional<GatewayAgentIdentity> identity;
};

struct AgentsListResult {
    std::string defaultId;
    bool selectionRequired = false;
    std::string mainKey;
    std::string scope;
    std::vector<GatewayAgentSummary> agents;
};

struct ChatHistoryPage {
    std::string sessionKey;
    std::string sessionId;
    std::vector<nlohmann::json> messages;
    std::optional<bool> hasMore;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> nextOffset;
    std::optional<std::uint64_t> totalMessages;
};

struct PluginSurfaceRefreshResponse {
    std::optional<std::unordered_map<std::string, std::string>> pluginSurfaceUrls;
};

struct SuspendPrepareResponse {
    std::optional<std::string> status;
    std::optional<std::string> suspensionId;
};

struct SuspendResumeResponse {
    bool resumed = false;
};

struct ChatSendParams {
    std::string sessionKey;
    std::optional<std::string> agentId;
    std::string message;
    std::string idempotencyKey;
};

struct ChatSendAck {
    std::string runId;
    std::string status;
    std::optional<nlohmann::json> error;
    std::optional<std::string> message;
};

struct ChatStopAck {
    std::vector<std::string> runIds;
    bool ok = false;
    bool aborted = false;
};

// Send, or Stop.
using QuickChatAck = std::variant<ChatSendAck, ChatStopAck>;

// The connection layer's failure record, as far as this library fills it.
struct GatewayFailure {
    std::string message;
    GatewayErrorDetails details;
    bool ends_connection = true;
    std::optional<std::string> state;
};

// The record of type T read from a payload (T may also be nlohmann::json,
// which takes the payload unchanged).
template <class T>
std::expected<T, GatewayFailure> parse_gateway_response(std::string_view method, nlohmann::json payload);

// The chat history page's record. parse_gateway_response answers every fault
// of a chat.history payload with the same recovery text; the record still
// names the fault.
const platform::json::Record<ChatHistoryPage>& chat_history_page_record();

nlohmann::json chat_send_params_json(const ChatSendParams& params);

// Accepted, or the failure text.
std::expected<void, std::string> check_chat_send_status(const ChatSendAck& ack);

// Carries one method's outcome to its requester: the record, or a text.
template <class T>
class GatewayResponseHandler {
public:
    using Reply = std::expected<T, std::string>;

    GatewayResponseHandler(std::string method, platform::async::OneShotSender<Reply> reply)
        : m_method(std::move(method)), m_reply(std::move(reply)) {}

    const std::string& method() const noexcept { return m_method; }

    // Sends the reply; answers the failure that must end the connection, if
    // any. Consumes the handler.
    std::optional<GatewayFailure> complete(std::expected<nlohmann::json, GatewayFailure>&& outcome) && {
        if (!outcome) return fail(std::move(outcome.error()));
        std::expected<T, GatewayFailure> result = parse_gateway_response<T>(m_method, std::move(*outcome));
        if (!result) return fail(std::move(result.error()));
        m_reply.send(Reply(std::move(*result)));
        return std::nullopt;
    }

private:
    std::optional<GatewayFailure> fail(GatewayFailure failure) {
        std::optional<GatewayFailure> ending;
        if (failure.ends_connection) ending = GatewayFailure{failure.message, {}, true, {}};
        m_reply.send(Reply(std::unexpected(std::move(failure.message))));
        return ending;
    }

    std::string m_method;
    platform::async::OneShotSender<Reply> m_reply;
};

}  // namespace gateway
