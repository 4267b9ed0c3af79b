// Method result records, their reader, and the chat acknowledgements.
#include "gateway_client/results.hpp"

#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "platform/text.hpp"

namespace gateway {

namespace json = platform::json;
using json::Flag;

namespace {

// Turns the JSON payloads of Gateway method results into typed values, and handles both ends of a
// chat send: its parameters and its acknowledgement. parse_gateway_response() picks a
// read_record() specialization by result type, which reads the payload through the matching record
// and reports a mismatch as a GatewayFailure. A chat acknowledgement read this way still has to go
// through check_chat_send_status(), because a well-formed one can carry a failed status.
const json::Record<GatewayAgentIdentity>& identity_record() {
    static const auto r = json::Record<GatewayAgentIdentity>("struct GatewayAgentIdentity")
                              .member("name", &GatewayAgentIdentity::name)
                              .member("emoji", &GatewayAgentIdentity::emoji)
                              .member("avatarUrl", &GatewayAgentIdentity::avatarUrl);
    return r;
}

const json::Record<GatewayAgentSummary>& summary_record() {
    static const auto r = json::Record<GatewayAgentSummary>("struct GatewayAgentSummary")
                              .member("id", &GatewayAgentSummary::id)
                              .member("kind", &GatewayAgentSummary::kind)
                              .member("name", &GatewayAgentSummary::name)
                              .member("identity", &GatewayAgentSummary::identity, identity_record());
    return r;
}

// Agents nest summaries, which nest identities. Each level gets the inner record by calling its
// function, so the inner static is built before the outer one that uses it.
const json::Record<AgentsListResult>& agents_record() {
    static const auto r = json::Record<AgentsListResult>("struct AgentsListResult")
                              .member("defaultId", &AgentsListResult::defaultId)
                              .member("selectionRequired", &AgentsListResult::selectionRequired, Flag::defaulted)
                              .member("mainKey", &AgentsListResult::mainKey)
                              .member("scope", &AgentsListResult::scope)
                              .member("agents", &AgentsListResult::agents, summary_record());
    return r;
}

// Also handed out by chat_history_page_record(), so a change here alters what users of that
// function read too.
const json::Record<ChatHistoryPage>& history_record() {
    static const auto r = json::Record<ChatHistoryPage>("struct ChatHistoryPage")
                              .member("sessionKey", &ChatHistoryPage::sessionKey)
                              .member("sessionId", &ChatHistoryPage::sessionId)
                              .member("messages", &ChatHistoryPage::messages)
                              .member("hasMore", &ChatHistoryPage::hasMore)
                              .member("offset", &ChatHistoryPage::offset)
                              .member("nextOffset", &ChatHistoryPage::nextOffset)
                              .member("totalMessages", &ChatHistoryPage::totalMessages);
    return r;
}

const json::Record<PluginSurfaceRefreshResponse>& surface_record() {
    static const auto r = json::Record<PluginSurfaceRefreshResponse>("struct PluginSurfaceRefreshResponse")
                              .member("pluginSurfaceUrls", &PluginSurfaceRefreshResponse::pluginSurfaceUrls);
    return r;
}

const json::Record<SuspendPrepareResponse>& prepare_record() {
    static const auto r = json::Record<SuspendPrepareResponse>("struct SuspendPrepareResponse")
                              .member("status", &SuspendPrepareResponse::status)
                              .member("suspensionId", &SuspendPrepareResponse::suspensionId);
    return r;
}

const json::Record<SuspendResumeResponse>& resume_record() {
    static const auto r =
        json::Record<SuspendResumeResponse>("struct SuspendResumeResponse").member("resumed", &SuspendResumeResponse::resumed);
    return r;
}

const json::Record<ChatSendAck>& send_ack_record() {
    static const auto r = json::Record<ChatSendAck>("struct ChatSendAck")
                              .member("runId", &ChatSendAck::runId)
                              .member("status", &ChatSendAck::status)
                              .member("error", &ChatSendAck::error)
                              .member("message", &ChatSendAck::message);
    return r;
}

// Used only as the second choice when a QuickChatAck is read.
const json::Record<ChatStopAck>& stop_ack_record() {
    static const auto r = json::Record<ChatStopAck>("struct ChatStopAck")
                              .member("runIds", &ChatStopAck::runIds)
                              .member("ok", &ChatStopAck::ok)
                              .member("aborted", &ChatStopAck::aborted);
    return r;
}

// Declared without a general body: a result type needs its own specialization below, and one
// without it fails at link time instead of being read in some default way.
template <class T>
platform::Result<T> read_record(const nlohmann::json& payload);

template <>
platform::Result<AgentsListResult> read_record(const nlohmann::json& p) { return json::read_value(agents_record(), p); }
template <>
platform::Result<ChatHistoryPage> read_record(const nlohmann::json& p) { return json::read_value(history_record(), p); }
template <>
platform::Result<PluginSurfaceRefreshResponse> read_record(const nlohmann::json& p) {
    return json::read_value(surface_record(), p);
}
template <>
platform::Result<SuspendPrepareResponse> read_record(const nlohmann::json& p) { return json::read_value(prepare_record(), p); }
template <>
platform::Result<SuspendResumeResponse> read_record(const nlohmann::json& p) { return json::read_value(resume_record(), p); }
template <>
platform::Result<ChatSendAck> read_record(const nlohmann::json& p) { return json::read_value(send_ack_record(), p); }
// The payload carries no tag saying which acknowledgement it is, so the shapes are tried in turn.
// The send form goes first, and a payload that fits both becomes a ChatSendAck.
template <>
platform::Result<QuickChatAck> read_record(const nlohmann::json& p) {
    if (auto send = json::read_value(send_ack_record(), p)) return QuickChatAck(std::move(*send));
    // The stop form is tried for objects only; an array or scalar that was no send acknowledgement
    // goes straight to the failure.
    if (p.is_object())
        if (auto stop = json::read_value(stop_ack_record(), p)) return QuickChatAck(std::move(*stop));
    // The errors of both attempts are dropped, since neither alone would explain the mismatch; the
    // caller gets this fixed text.
    return platform::fail("data did not match any variant of untagged enum QuickChatAck");
}

}  // namespace

// Gives code outside the anonymous namespace the same static record that chat.history results are
// read with, so the two cannot drift apart.
const json::Record<ChatHistoryPage>& chat_history_page_record() { return history_record(); }

// T decides how the payload is read, while method only shapes the failure text. Nothing ties the
// two together here, so the caller must pass the type that belongs to the method.
template <class T>
std::expected<T, GatewayFailure> parse_gateway_response(std::string_view method, nlohmann::json payload) {
    // A caller asking for plain JSON gets the payload unchecked, and this branch cannot fail.
    // Being resolved at compile time, it also spares that type a read_record() specialization.
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        return payload;
    } else {
        auto record = read_record<T>(payload);
        if (record) return std::move(*record);
        // An unreadable history page gets a fixed message without the reader's own error, and its
        // third field is false where other methods get true. The test is on the method name, so a
        // ChatHistoryPage read under another name takes the general path below.
        if (method == "chat.history")
            return std::unexpected(GatewayFailure{"Gateway history does not support bounded Quick Chat recovery.", {}, false, {}});
        // For agents.list the text starts "Invalid agents.list response: " and goes on with the
        // reader's message.
        return std::unexpected(
            GatewayFailure{"Invalid " + std::string(method) + " response: " + record.error().message, {}, true, {}});
    }
}

// The template's body is visible only here, so the types callers may use are the ones instantiated
// below. A new result type needs a line here as well as its read_record() specialization, which
// must come before this point.
template std::expected<AgentsListResult, GatewayFailure> parse_gateway_response(std::string_view, nlohmann::json);
template std::expected<ChatHistoryPage, GatewayFailure> parse_gateway_response(std::string_view, nlohmann::json);
template std::expected<PluginSurfaceRefreshResponse, GatewayFailure> parse_gateway_response(std::string_view,
                                                                                            nlohmann::json);
template std::expected<SuspendPrepareResponse, GatewayFailure> parse_gateway_response(std::string_view, nlohmann::json);
template std::expected<SuspendResumeResponse, GatewayFailure> parse_gateway_response(std::string_view, nlohmann::json);
template std::expected<ChatSendAck, GatewayFailure> parse_gateway_response(std::string_view, nlohmann::json);
template std::expected<QuickChatAck, GatewayFailure> parse_gateway_response(std::string_view, nlohmann::json);
template std::expected<nlohmann::json, GatewayFailure> parse_gateway_response(std::string_view, nlohmann::json);

// The three members in the initializer are written even when their strings are empty.
nlohmann::json chat_send_params_json(const ChatSendParams& params) {
    nlohmann::json out = {{"sessionKey", params.sessionKey},
                          {"message", params.message},
                          {"idempotencyKey", params.idempotencyKey}};
    // Without an agent the key is left out altogether, not sent as null.
    if (params.agentId) out["agentId"] = *params.agentId;
    return out;
}

// Succeeds for a send that is done or under way; otherwise the error is a text for display.
std::expected<void, std::string> check_chat_send_status(const ChatSendAck& ack) {
    // Compared trimmed and in lower case, so " Started " passes as "started".
    const std::string status = platform::text::ascii_lower(platform::text::trim(ack.status));
    if (status == "ok" || status == "started" || status == "in_flight") return {};
    if (status == "error" || status == "timeout") {
        // The most specific explanation wins: the message, then an error that is itself a string,
        // then the message inside an error object. A message that is present but empty is still
        // returned as it is.
        if (ack.message) return std::unexpected(*ack.message);
        if (ack.error && ack.error->is_string()) return std::unexpected(ack.error->get<std::string>());
        if (ack.error && ack.error->is_object()) {
            const auto it = ack.error->find("message");
            if (it != ack.error->end() && it->is_string()) return std::unexpected(it->get<std::string>());
        }
        // Reached when no explanation was found, for instance with an error object lacking a
        // string message. The status is quoted as received, so "TIMEOUT" gives "Gateway chat.send
        // TIMEOUT."
        return std::unexpected("Gateway chat.send " + ack.status + ".");
    }
    // Any status not listed above counts as a failure, an empty one included, so a new success
    // status must be added to the first test.
    return std::unexpected("Gateway returned unexpected chat.send status \"" + ack.status + "\".");
}

}  // namespace gateway
