// Carrying out a begun document: resolved off the main thread (where its
// SSH tunnel starts), committed in its window on the main thread, and on a
// failure shown in the window and given up. Every step checks the ticket
// again, so a window that was closed, retargeted or retired meanwhile ends
// the load with the cancelled sentence. A tunnel the window did not adopt is
// stopped, whatever the outcome.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "core/app_runtime.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "korvi/main_thread.hpp"
#include "korvi/main_thread_reply.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/race.hpp"
#include "platform/async/runtime.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_window_unprepared_load = "Could not prepare the Gateway window.";

// A task of the run time; answers nothing or the sentence of the step that
// failed, which has already been shown in the window.
boost::asio::awaitable<platform::Result<void>> load_window_document(korvi::AppHandle app, WindowDocument document);
// Starts the load and shows a failure as a Gateway notice in its window.
void spawn_load_window_document(const korvi::AppHandle& app, WindowDocument document);
// Starts the load of "main"'s saved Gateway from the connection settings
// page at `shown`: a failure is told on that page while it is still shown.
void spawn_gateway_notice_load(const korvi::AppHandle& app, WindowDocument document, platform::url::Url shown);

namespace detail {

// Who decides a main-thread step: the step, once it has begun, or the flow,
// once it has given up waiting for it.
enum class StepClaim : int { open = 0, begun = 1, withdrawn = 2 };

inline bool claim_step(std::atomic<StepClaim>& claim, StepClaim as) {
    StepClaim open = StepClaim::open;
    return claim.compare_exchange_strong(open, as);
}

}  // namespace detail

// Runs a main-thread step of a Gateway window flow and awaits its answer, a
// Result; a refused post or a step dropped unanswered is the cancelled
// sentence. A flow gives up on a main thread that does not answer within the
// reply bound; the step is then withdrawn, so that it never acts for a flow
// that went on without it (a commit after the flow stopped its tunnel, a
// window nobody will load). A step that had already begun is awaited to its
// end: it is running on the main thread, and what it did is the flow's.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> main_thread_step(korvi::AppHandle app, F step) {
    using R = std::invoke_result_t<F&>;
    auto claim = std::make_shared<std::atomic<detail::StepClaim>>(detail::StepClaim::open);
    auto guarded = [claim, step = std::move(step)]() mutable -> R {
        if (!detail::claim_step(*claim, detail::StepClaim::begun)) return R(std::unexpected(window_changed()));
        return step();
    };
    auto posted = app.main_thread().post_for_reply(std::move(guarded));
    if (!posted) co_return R(std::unexpected(window_changed()));
    platform::async::OneShotReceiver<R>* receiver = &*posted;
    auto bounded = receiver->receive_within(app.main_thread().reply_limit());
    auto answer = co_await std::move(bounded);
    if (answer) co_return std::move(*answer);
    if (answer.error().is(platform::async::timeout_kind) && !detail::claim_step(*claim, detail::StepClaim::withdrawn)) {
        auto late = co_await receiver->receive();
        if (late) co_return std::move(*late);
    }
    co_return R(std::unexpected(window_changed()));
}

}  // namespace zentrova_desktop::gateway_windows
