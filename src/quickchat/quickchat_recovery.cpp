/*
 * Pages backwards through the chat history until the window has a reply, an error or nothing of
 * the run after the user turn. Each pass takes an offset from RecoveryWindow, reads that page
 * under one shared deadline, rechecks the connection generation, binds the page to a session in
 * the stored retry record, and only then lets the window judge it. The retry record is shared with
 * the send path, so every page is refused once another attempt owns that record.
 */
#include "quickchat/quickchat_recovery.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection/connection_hooks.hpp"
#include "connection/gateway_requests.hpp"
#include "platform/async/race.hpp"
#include "quickchat/quickchat.hpp"
#include "quickchat/quickchat_agents.hpp"
#include "quickchat/quickchat_history.hpp"

namespace zentrova_desktop::quickchat_recovery {

namespace {

namespace gm = gateway_method_request;
using Reply = std::vector<nlohmann::json>;
using Answer = platform::Result<Reply>;

// One history page, or the recovery's own sentence when its deadline comes
// first.
boost::asio::awaitable<platform::Result<gateway::ChatHistoryPage>> read_history_page(
    std::shared_ptr<gateway_ws::GatewayClient> client, gm::ChatHistory request) {
    using Page = platform::Result<gateway::ChatHistoryPage>;
    // Copied out because the request is moved into the call below, while the check after the race
    // still needs the deadline.
    const auto deadline = request.deadline;
    const auto now = gateway_ws::Clock::now();
    // Clamped at zero: a deadline 3 s ahead gives a 3 s timer, while one already 1 s past gives
    // zero and ends here without sending a request.
    const auto remaining = request.deadline > now ? request.deadline - now : gateway_ws::Duration::zero();
    if (remaining == gateway_ws::Duration::zero()) co_return Page(platform::fail(std::string(k_history_timed_out)));
    auto call = gateway_requests::call_gateway_method<gateway::ChatHistoryPage>(std::move(client), std::move(request));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, remaining);
    auto outcome = co_await platform::async::race(std::move(call), timer.async_wait(boost::asio::use_awaitable));
    if (outcome.index() == 1) co_return Page(platform::fail(std::string(k_history_timed_out)));
    // The request carries the same deadline, so its own time-out can end
    // the race first: that is still the recovery's deadline passing.
    auto& page = std::get<0>(outcome);
    if (!page && gateway_ws::Clock::now() >= deadline) co_return Page(platform::fail(std::string(k_history_timed_out)));
    co_return std::move(page);
}

}  // namespace

// Takes the config lock first and the retry lock second and holds both to the end, the same order
// as stage_quickchat_send. Taking them the other way round here could deadlock against it.
platform::Result<void> bind_recovery_session(gateway_ws::GatewayClient& client, std::uint64_t generation,
                                             quickchat::QuickChatState& state,
                                             const quickchat::PendingQuickChatSend& pending,
                                             std::string_view send_session_key, std::string_view page_session_key,
                                             std::string_view page_session_id) {
    auto config = client.config.lock_or(gateway_ws::k_config_unavailable);
    if (!config) return std::unexpected(config.error());
    if (client.generation.load() != generation) return platform::fail(std::string(gateway_ws::k_generation_moved));
    auto retry = state.retry_state().lock_or(quickchat_agents::k_retry_unavailable);
    if (!retry) return std::unexpected(retry.error());
    auto& stored = **retry;
    // A retry of the same message gives the record a new attemptId, so an older recovery stops
    // here even though message and run are unchanged.
    if (!stored || stored->attemptId != pending.attemptId) return platform::fail(std::string(k_replaced));
    if (page_session_key != send_session_key || page_session_id.empty())
        return platform::fail(std::string(k_other_target));
    // The first page sets the session and later ones must match it: after "s1" is stored, a page
    // from "s2" fails. The value stays in the record, so a later retry that resumes it is held to
    // "s1" too.
    if (!stored->recoverySessionId) {
        stored->recoverySessionId = std::string(page_session_id);
    } else if (*stored->recoverySessionId != page_session_id) {
        return platform::fail(std::string(k_session_changed));
    }
    return {};
}

boost::asio::awaitable<Answer> recover_quickchat_reply(std::shared_ptr<gateway_ws::GatewayClient> client,
                                                       std::shared_ptr<quickchat::QuickChatState> state,
                                                       quickchat::PendingQuickChatSend pending,
                                                       quickchat::QuickChatReceipt receipt,
                                                       gateway_ws::Clock::time_point deadline) {
    // The idempotency key doubles as the run id; check_ack has refused an acknowledgement that
    // names another run.
    const std::string& run_id = pending.idempotencyKey;
    const std::uint64_t generation = pending.gatewayGeneration;
    quickchat_history::RecoveryWindow window;
    while (true) {
        auto offset = window.next_request();
        if (!offset) co_return Answer(std::unexpected(offset.error()));
        gm::ChatHistory request{receipt.sessionKey, receipt.agentId, *offset, deadline, generation};
        auto page = co_await read_history_page(client, std::move(request));
        if (!page) co_return Answer(std::unexpected(page.error()));
        if (auto same = connection_hooks::check_quickchat_gateway_generation(*client, generation); !same)
            co_return Answer(std::unexpected(same.error()));
        // Must come before absorb, which takes the page by move, and before a page of another
        // session can mix with the collected records.
        if (auto bound = bind_recovery_session(*client, generation, *state, pending, receipt.sessionKey,
                                               page->sessionKey, page->sessionId);
            !bound)
            co_return Answer(std::unexpected(bound.error()));
        auto step = window.absorb(std::move(*page), run_id);
        if (!step) co_return Answer(std::unexpected(step.error()));
        using Kind = quickchat_history::RecoveryWindow::Step::Kind;
        if (step->kind == Kind::Complete) co_return Answer(std::move(step->reply));
        if (step->kind == Kind::LookFurther) continue;

        // The history shows the user turn and nothing of the run after it:
        // only the Gateway can tell a silent ending from a reply not yet
        // written.
        gm::AgentWait wait{run_id, generation};
        // This request is not given the recovery deadline; the timer in recover_within bounds the
        // wait.
        auto answer = co_await gateway_requests::call_gateway_method<nlohmann::json>(client, std::move(wait));
        if (!answer) co_return Answer(std::unexpected(answer.error()));
        // An empty reply is a success that means a silent ending, distinct from the not-found
        // error below.
        if (quickchat_history::is_silent_end(*answer, run_id)) co_return Answer(Reply{});
        co_return Answer(platform::fail(std::string(quickchat_history::k_not_found)));
    }
}

}  // namespace zentrova_desktop::quickchat_recovery
