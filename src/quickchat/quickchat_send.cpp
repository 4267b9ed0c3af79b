/*
 * Carries a draft from its trimmed text to the answer for the page: it resumes a completed turn or
 * picks the agent, stages a retry record, sends or aborts, checks the acknowledgement, recovers a
 * completed reply and clears the record. The retry record in QuickChatState ties these steps
 * together, and its attemptId tells which call currently owns it. The connection generation is
 * read once at the start and compared again after waits, so a turn does not carry on over another
 * connection. The record is staged before the request goes out and the receipt is stored before
 * recovery starts, so a failure in between leaves something a retry can reuse.
 */
#include "quickchat/quickchat_send.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection/connection_hooks.hpp"
#include "connection/device_proof.hpp"
#include "connection/gateway_requests.hpp"
#include "korvi/format.hpp"
#include "platform/async/race.hpp"
#include "platform/crypto.hpp"
#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "platform/text.hpp"
#include "quickchat/quickchat.hpp"
#include "quickchat/quickchat_history.hpp"
#include "quickchat/quickchat_recovery.hpp"

namespace zentrova_desktop::quickchat_send {

namespace {

namespace gm = gateway_method_request;
using Answer = platform::Result<nlohmann::ordered_json>;
using Recovered = std::vector<nlohmann::json>;

// The placeholder takes the cause, either the recovery's own error message or the time-out
// sentence.
constexpr std::string_view k_not_recovered =
    "The message completed, but its reply could not be recovered. Retry to load the reply without sending again. {}";

// Built once, on the first call, and kept for the life of the program, so returning a reference is
// sound.
const platform::json::Record<ExpectedReply>& expected_reply_record() {
    static const auto r = platform::json::Record<ExpectedReply>("struct ExpectedReply")
                              .member("sessionKey", &ExpectedReply::sessionKey)
                              .member("agentId", &ExpectedReply::agentId)
                              .member("gatewayGeneration", &ExpectedReply::gatewayGeneration)
                              .member("retryRunId", &ExpectedReply::retryRunId);
    return r;
}

// A receipt that says the run had already completed, so its reply is to be
// read from the history.
bool completed_receipt(const QuickChatReceipt& receipt) {
    // A stop acknowledgement gives a null pointer here and so counts as not completed, which means
    // a stop neither stores a receipt nor starts a recovery.
    const auto* send = std::get_if<gateway::ChatSendAck>(&receipt.ack);
    return send && status_says_completed(send->status);
}

// Absent text becomes an explicit null, so the key stays in the answer.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// The acknowledgement check: an accepted stop, or an accepted send of this
// record's run.
platform::Result<void> check_ack(const gateway::QuickChatAck& ack, const PendingQuickChatSend& pending) {
    // Only `ok` decides whether a stop is accepted. Its `aborted` value is not judged here;
    // finish_quickchat_send passes it on to the page.
    if (const auto* stop = std::get_if<gateway::ChatStopAck>(&ack)) {
        if (!stop->ok) return platform::fail(std::string(k_stop_refused));
        return {};
    }
    const auto& send = std::get<gateway::ChatSendAck>(ack);
    if (auto accepted = gateway::check_chat_send_status(send); !accepted) return platform::fail(accepted.error());
    // The recovery searches the history by the idempotency key, so an acknowledgement for a
    // different run would make it look for the wrong turn.
    if (send.runId != pending.idempotencyKey) return platform::fail(std::string(k_other_run));
    return {};
}

// The recovery of a completed turn, bounded by the caller's time-out as well
// as by its own deadline.
boost::asio::awaitable<platform::Result<Recovered>> recover_within(std::shared_ptr<gateway_ws::GatewayClient> client,
                                                                   std::shared_ptr<quickchat::QuickChatState> state,
                                                                   PendingQuickChatSend pending,
                                                                   QuickChatReceipt receipt,
                                                                   std::chrono::milliseconds limit) {
    using Result = platform::Result<Recovered>;
    // One limit is used twice: as a deadline that the history reads observe themselves, and as a
    // timer around the whole recovery, which also covers the final question to the Gateway about a
    // silent ending.
    const auto deadline = gateway_ws::Clock::now() + limit;
    auto recovery = quickchat_recovery::recover_quickchat_reply(std::move(client), std::move(state),
                                                                std::move(pending), std::move(receipt), deadline);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto outcome = co_await platform::async::race(std::move(recovery), timer.async_wait(boost::asio::use_awaitable));
    if (outcome.index() == 1)
        co_return Result(platform::fail(korvi::format(k_not_recovered, k_recovery_timed_out)));
    auto recovered = std::move(std::get<0>(outcome));
    // Neither failure path touches the stored record or its receipt, which is what makes the
    // promised retry without a second send possible.
    if (!recovered) co_return Result(platform::fail(korvi::format(k_not_recovered, recovered.error().message)));
    co_return recovered;
}

// Step 17 onwards: a completed turn's reply is recovered, then the turn ends.
boost::asio::awaitable<Answer> recover_and_finish(std::shared_ptr<gateway_ws::GatewayClient> client,
                                                  std::shared_ptr<quickchat::QuickChatState> state,
                                                  PendingQuickChatSend pending, QuickChatReceipt receipt,
                                                  std::string agent_name, QuickChatSendTiming timing) {
    const std::uint64_t generation = receipt.gatewayGeneration;
    // Stays empty when no recovery was needed. A recovery that found a silent ending sets it to an
    // empty list instead, and finish_quickchat_send shows the two differently.
    std::optional<Recovered> recovered;
    if (completed_receipt(receipt)) {
        auto loaded = co_await recover_within(client, state, pending, receipt, timing.recovery);
        // Returning before finish_quickchat_send keeps the retry record, so the next call with the
        // same draft resumes at the recovery.
        if (!loaded) co_return Answer(std::unexpected(loaded.error()));
        recovered = std::move(*loaded);
    }
    co_return finish_quickchat_send(*client, generation, *state, pending, receipt, agent_name, recovered);
}

// The record the retry state holds for this attempt, when it is a completed
// turn of the same draft on the same connection.
platform::Result<std::optional<PendingQuickChatSend>> resumable_send(quickchat::QuickChatState& state,
                                                                     const std::string& message,
                                                                     std::uint64_t generation) {
    auto retry = state.retry_state().lock_or(quickchat_agents::k_retry_unavailable);
    if (!retry) return std::unexpected(retry.error());
    auto& stored = **retry;
    // A stored receipt stands for a completed turn, because record_acknowledged_run passes on no
    // other kind. Without one the result is an empty optional, not an error, and the caller goes
    // on to the normal send.
    if (!stored || stored->gatewayGeneration != generation || stored->message != message || !stored->receipt)
        return std::optional<PendingQuickChatSend>{};
    // Taking a new id hands the record to this call. If an earlier call is still recovering the
    // same turn, its next session binding or its final attempt check fails as replaced, so the two
    // cannot both finish it.
    stored->attemptId = new_attempt_id();
    return std::optional<PendingQuickChatSend>(*stored);
}

}  // namespace

platform::Result<ExpectedReply> read_expected_reply(const nlohmann::json& value) {
    return platform::json::read_value(expected_reply_record(), value);
}

// An exact, case-sensitive match: "ok" counts, "OK" and an empty status do not. The result decides
// both whether the receipt is stored and whether a recovery runs.
bool status_says_completed(std::string_view status) { return status == "ok"; }

quickchat::AttemptId new_attempt_id() {
    quickchat::AttemptId id{};
    platform::crypto::random_bytes(id);
    // Sets the version and variant bits of a version 4 UUID and leaves the other 122 bits random.
    // For example, 0xA7 in byte 6 becomes 0x47, and 0xFF in byte 8 becomes 0xBF.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
    return id;
}

platform::Result<PendingQuickChatSend> prepare_pending_send(quickchat::QuickChatState& state,
                                                            const std::string& message, const QuickChatAgent& agent,
                                                            const std::string& scope, const std::string& main_key,
                                                            std::uint64_t generation) {
    auto retry = state.retry_state().lock_or(quickchat_agents::k_retry_unavailable);
    if (!retry) return std::unexpected(retry.error());
    auto& stored = **retry;
    // All five values must match for reuse. Of the agent only the id is compared, so a renamed
    // agent still matches and the record keeps the name it was staged with.
    if (stored && stored->message == message && stored->gatewayGeneration == generation &&
        stored->agent.id == agent.id && stored->scope == scope && stored->mainKey == main_key) {
        // Only the attempt id changes. The idempotency key stays, so a repeated send carries the
        // same key as the first one, and the earlier attempt loses its claim on the record.
        stored->attemptId = new_attempt_id();
        return *stored;
    }
    // Filled in completely before it replaces the stored pointer. There is a single slot, so a
    // changed draft, agent or connection discards the previous record together with any receipt in
    // it.
    auto fresh = std::make_unique<PendingQuickChatSend>();
    fresh->message = message;
    fresh->agent = agent;
    fresh->scope = scope;
    fresh->mainKey = main_key;
    fresh->idempotencyKey = platform::crypto::uuid_v4();
    fresh->gatewayGeneration = generation;
    fresh->attemptId = new_attempt_id();
    stored = std::move(fresh);
    // Returns a copy, so the caller can keep using it across waits after the lock is gone. Later
    // changes to the stored record do not show in that copy, which is why later steps compare
    // attempt ids.
    return *stored;
}

platform::Result<PendingQuickChatSend> stage_quickchat_send(gateway_ws::GatewayClient& client,
                                                            std::uint64_t generation, quickchat::QuickChatState& state,
                                                            const std::string& message, const QuickChatAgent& agent,
                                                            const std::string& scope, const std::string& main_key) {
    // The config guard stays held while prepare_pending_send takes the retry lock, so the
    // generation check and the staging happen under one hold of the config lock.
    auto config = client.config.lock_or(gateway_ws::k_config_unavailable);
    if (!config) return std::unexpected(config.error());
    if (client.generation.load() != generation) return platform::fail(std::string(gateway_ws::k_generation_moved));
    return prepare_pending_send(state, message, agent, scope, main_key, generation);
}

platform::Result<void> store_acknowledged_run(quickchat::QuickChatState& state, const PendingQuickChatSend& pending,
                                              const QuickChatReceipt& receipt) {
    auto retry = state.retry_state().lock_or(quickchat_agents::k_retry_unavailable);
    if (!retry) return std::unexpected(retry.error());
    auto& stored = **retry;
    // Keeps a late acknowledgement from attaching its receipt to a record that a newer attempt has
    // staged or taken over.
    if (!stored || stored->attemptId != pending.attemptId) return platform::fail(std::string(k_replaced));
    stored->receipt = receipt;
    return {};
}

platform::Result<void> record_acknowledged_run(gateway_ws::GatewayClient& client, std::uint64_t generation,
                                               quickchat::QuickChatState& state, const PendingQuickChatSend& pending,
                                               const QuickChatReceipt& receipt) {
    auto config = client.config.lock_or(gateway_ws::k_config_unavailable);
    if (!config) return std::unexpected(config.error());
    if (client.generation.load() != generation) return platform::fail(std::string(gateway_ws::k_generation_moved));
    // Other accepted receipts succeed without being stored. The attempt is not checked on this
    // path; finish_quickchat_send does that before it builds the answer.
    if (!completed_receipt(receipt)) return {};
    return store_acknowledged_run(state, pending, receipt);
}

// The retry lock is released on return, so success describes only that moment. The caller
// therefore hands the same attempt id to the clearing step as well.
platform::Result<void> check_pending_attempt(quickchat::QuickChatState& state, const quickchat::AttemptId& attempt) {
    auto retry = state.retry_state().lock_or(quickchat_agents::k_retry_unavailable);
    if (!retry) return std::unexpected(retry.error());
    const auto& stored = **retry;
    if (!stored || stored->attemptId != attempt) return platform::fail(std::string(k_replaced));
    return {};
}

platform::Result<nlohmann::ordered_json> finish_quickchat_send(gateway_ws::GatewayClient& client,
                                                               std::uint64_t generation,
                                                               quickchat::QuickChatState& state,
                                                               const PendingQuickChatSend& pending,
                                                               const QuickChatReceipt& receipt,
                                                               std::string_view agent_name,
                                                               const std::optional<Recovered>& recovered) {
    auto config = client.config.lock_or(gateway_ws::k_config_unavailable);
    if (!config) return std::unexpected(config.error());
    if (client.generation.load() != generation) return platform::fail(std::string(gateway_ws::k_generation_moved));
    if (auto current = check_pending_attempt(state, pending.attemptId); !current)
        return std::unexpected(current.error());
    // Reached only after any needed recovery has succeeded. With the record gone, sending the same
    // text again is a new message with a new idempotency key, not a retry.
    quickchat::clear_pending_quickchat_send(state, pending.attemptId);

    // An ordered object keeps insertion order, so the order of these assignments is the key order
    // the page receives.
    nlohmann::ordered_json result;
    result["sessionKey"] = receipt.sessionKey;
    result["agentId"] = optional_text(receipt.agentId);
    if (const auto* send = std::get_if<gateway::ChatSendAck>(&receipt.ack)) {
        result["runId"] = send->runId;
        result["status"] = send->status;
    } else {
        result["aborted"] = std::get<gateway::ChatStopAck>(receipt.ack).aborted;
    }
    result["gatewayGeneration"] = receipt.gatewayGeneration;
    result["agentName"] = std::string(agent_name);
    // The key is left out when no recovery ran and is an empty array when the run ended silently.
    if (recovered) {
        nlohmann::ordered_json messages = nlohmann::ordered_json::array();
        for (const auto& message : *recovered) messages.push_back(nlohmann::ordered_json(message));
        result["recoveredMessages"] = std::move(messages);
    }
    return result;
}

boost::asio::awaitable<Answer> run_quickchat_send(std::shared_ptr<gateway_ws::GatewayClient> client,
                                                  std::shared_ptr<quickchat::QuickChatState> state,
                                                  SendRequest request, quickchat_agents::AgentsCacheClock clock,
                                                  QuickChatSendTiming timing) {
    // The trimmed text is what gets stored, compared and sent, so "hi" and "hi " count as the same
    // draft on a retry.
    const std::string message(platform::text::trim(request.message));
    if (message.empty()) co_return Answer(platform::fail(std::string(k_empty_message)));

    // Read once and passed to every later step. Reading it again further down would let a
    // reconnect in the middle of the turn go unnoticed.
    const std::uint64_t generation = client->generation.load();
    if (auto same = connection_hooks::check_quickchat_gateway_generation(*client, generation); !same)
        co_return Answer(std::unexpected(same.error()));

    // A retry of a turn that completed while its reply was lost loads that
    // reply; it neither sends again nor asks who the recipient is.
    auto resumable = resumable_send(*state, message, generation);
    // Three outcomes: an error when the retry state cannot be locked, an empty optional for a
    // normal send, or a record to resume.
    if (!resumable) co_return Answer(std::unexpected(resumable.error()));
    if (*resumable) {
        PendingQuickChatSend pending = std::move(**resumable);
        // The receipt and the agent name are copied out before the record is moved into the call
        // below. The receipt is present because resumable_send returns no record without one.
        QuickChatReceipt receipt = *pending.receipt;
        std::string agent_name = pending.agent.name;
        co_return co_await recover_and_finish(client, state, std::move(pending), std::move(receipt),
                                              std::move(agent_name), timing);
    }

    // The inner block releases the selection lock before the agent list is awaited; a lock held
    // across that suspension could block other users of the selection for as long as the Gateway
    // takes.
    std::optional<std::string> stored_agent;
    {
        auto selection = state->agent_selection().lock_or(quickchat_agents::k_selection_unavailable);
        if (!selection) co_return Answer(std::unexpected(selection.error()));
        stored_agent = **selection;
    }

    // A stop always goes by a fresh list: the routing it is checked against
    // must be the Gateway's current one.
    const bool refresh = request.expectedReply.has_value();
    auto loaded = co_await quickchat_agents::load_quickchat_agent_list(client, state, generation, std::move(clock),
                                                                       refresh);
    if (!loaded) co_return Answer(std::unexpected(loaded.error()));
    auto picked = quickchat_agents::resolve_quickchat_agent(stored_agent, loaded->entries, true);
    if (!picked) co_return Answer(std::unexpected(picked.error()));
    if (!*picked) co_return Answer(platform::fail(std::string(k_choose_agent)));
    const QuickChatAgent agent = std::move(**picked);

    // The draft goes only to the agent the page was showing. If the page showed agent "a" and the
    // selection now resolves to "b", the call ends here with nothing staged or sent.
    if (request.displayedAgentId != agent.id)
        co_return Answer(platform::fail(korvi::format(
            "Draft not sent. The selected agent is now {}. Check the recipient and send again.", agent.name)));

    const auto target = device_proof::build_agent_session_key(loaded->list.scope, agent.id, loaded->list.mainKey);
    if (const auto& expected = request.expectedReply) {
        // A stop must name the same connection, session and agent as the routing just computed. A
        // mismatch in one of them is refused before the retry record is touched.
        if (expected->gatewayGeneration != generation || expected->sessionKey != target.session_key ||
            expected->agentId != target.agent_id)
            co_return Answer(platform::fail(std::string(k_stop_changed)));
    }

    // Staged before the request so that the idempotency key outlives a lost acknowledgement: a
    // retry of the same draft along the same routing then sends the same key.
    auto staged =
        stage_quickchat_send(*client, generation, *state, message, agent, loaded->list.scope, loaded->list.mainKey);
    if (!staged) co_return Answer(std::unexpected(staged.error()));
    PendingQuickChatSend pending = std::move(*staged);
    if (auto same = connection_hooks::check_quickchat_gateway_generation(*client, generation); !same)
        co_return Answer(std::unexpected(same.error()));

    gm::GatewayMethodRequest call;
    // Only a known run id leads to an abort. An expectedReply without one still goes out as a chat
    // send with the draft text, after passing the stricter routing check above.
    if (request.expectedReply && request.expectedReply->retryRunId) {
        call = gm::ChatAbort{target.session_key, *request.expectedReply->retryRunId, target.agent_id, generation};
    } else {
        call = gm::ChatSend{gateway::ChatSendParams{target.session_key, target.agent_id, message,
                                                    pending.idempotencyKey},
                            generation};
    }
    auto ack = co_await gateway_requests::call_gateway_method<gateway::QuickChatAck>(client, std::move(call));
    if (!ack) co_return Answer(std::unexpected(ack.error()));
    if (auto accepted = check_ack(*ack, pending); !accepted) co_return Answer(std::unexpected(accepted.error()));

    // The connection may have been replaced while the acknowledgement was awaited, and a receipt
    // must not be recorded under a generation that has passed.
    if (auto same = connection_hooks::check_quickchat_gateway_generation(*client, generation); !same)
        co_return Answer(std::unexpected(same.error()));
    // Moves the acknowledgement into the receipt, so `ack` must not be read after this line.
    QuickChatReceipt receipt{target.session_key, target.agent_id, std::move(*ack), generation};
    // Has to precede the recovery: if that fails or times out, the stored receipt lets the next
    // call load the reply without sending again.
    if (auto recorded = record_acknowledged_run(*client, generation, *state, pending, receipt); !recorded)
        co_return Answer(std::unexpected(recorded.error()));
    co_return co_await recover_and_finish(client, state, std::move(pending), std::move(receipt), agent.name, timing);
}

// Puts the same question to the Gateway that a recovery ends with when it sees no reply. A failed
// request is returned as an error and not as false, so the caller can tell "not silent" from "not
// known".
boost::asio::awaitable<platform::Result<bool>> quickchat_confirm_silent_reply(
    std::shared_ptr<gateway_ws::GatewayClient> client, std::string run_id, std::uint64_t generation) {
    using Result = platform::Result<bool>;
    // The run id is copied into the request, not moved, because it is needed again to judge the
    // answer.
    gm::AgentWait wait{run_id, generation};
    auto answer = co_await gateway_requests::call_gateway_method<nlohmann::json>(std::move(client), std::move(wait));
    if (!answer) co_return Result(std::unexpected(answer.error()));
    co_return quickchat_history::is_silent_end(*answer, run_id);
}

}  // namespace zentrova_desktop::quickchat_send
