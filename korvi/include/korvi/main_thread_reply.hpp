// The main thread's post-with-reply and its bounded waits. Apart from
// korvi/main_thread.hpp because the waits pull in Asio's timers and races,
// which most users of the shell never need.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "korvi/main_thread.hpp"
#include "korvi/webview.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/race.hpp"
#include "platform/error.hpp"

namespace korvi {
namespace detail {

// The wait's failure in the shell's words, its kind kept so that callers can
// put their own sentence in front of the user.
inline platform::Error reply_failure(const platform::Error& error) {
    if (error.is(platform::async::timeout_kind)) return platform::Error(main_thread_no_reply, error.kind);
    return platform::Error(operation_interrupted, error.kind);
}

template <class R>
boost::asio::awaitable<platform::Result<R>> await_reply_within(platform::async::OneShotReceiver<R> receiver,
                                                               std::chrono::milliseconds limit) {
    platform::async::OneShotReceiver<R>* pending = &receiver;
    auto answer = co_await pending->receive_within(limit);
    if (!answer) co_return std::unexpected(reply_failure(answer.error()));
    co_return std::move(*answer);
}

}  // namespace detail

template <class F>
auto MainThread::post_for_reply(F closure) const
    -> platform::Result<platform::async::OneShotReceiver<detail::Answer<F>>> {
    using R = detail::Answer<F>;
    static_assert(!std::is_void_v<R>, "main-thread work answers a value");
    auto slot = platform::async::OneShot<R>::make();
    auto task = [closure = std::move(closure), sender = std::move(slot.first)]() mutable { sender.send(closure()); };
    if (is_main_thread()) {
        task();
    } else if (!post(std::move(task))) {
        return platform::fail(event_loop_unavailable);
    }
    return std::move(slot.second);
}

template <class R>
boost::asio::awaitable<platform::Result<R>> MainThread::await_reply(
    platform::async::OneShotReceiver<R> receiver) const {
    // The bound is read now, so the coroutine holds nothing of this handle.
    return detail::await_reply_within(std::move(receiver), reply_limit());
}

template <class R>
platform::Result<R> MainThread::wait_reply(platform::async::OneShotReceiver<R>& receiver) const {
    auto answer = receiver.wait_for(reply_limit());
    if (!answer) return std::unexpected(detail::reply_failure(answer.error()));
    return std::move(*answer);
}

template <class F>
auto WebView::post_for_reply(F work) const
    -> platform::Result<platform::async::OneShotReceiver<std::invoke_result_t<F&, WebKitWebView*>>> {
    using R = std::invoke_result_t<F&, WebKitWebView*>;
    static_assert(!std::is_void_v<R>, "main-thread work answers a value");
    auto slot = platform::async::OneShot<R>::make();
    auto task = [view = *this, work = std::move(work), sender = std::move(slot.first)]() mutable {
        WebKitWebView* webkit = view.webkit_view();
        if (!webkit) return;
        sender.send(work(webkit));
    };
    const MainThread main(m_runtime);
    if (main.is_main_thread()) {
        task();
    } else if (!main.post(std::move(task))) {
        return platform::fail(event_loop_unavailable);
    }
    return std::move(slot.second);
}

}  // namespace korvi
