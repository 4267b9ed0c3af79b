// The hops to the main thread. A plain thread's blocking hop: post the
// closure, wait for its answer. Never from the main thread (the closure could
// not run while its caller waits) and never with a lock held that the closure
// takes. Async code posts and awaits the reply instead, within a bound.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "korvi/app.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/race.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::main_thread_dispatch {

// The closure's answer; a closure that answers a Result has its own error
// passed through unchanged. "The desktop event loop is unavailable." when the
// loop has ended, "The desktop operation was interrupted." when the task was
// dropped before it ran.
template <class F>
auto run_on_main_thread_and_wait(const korvi::AppHandle& app, F closure) {
    using R = std::invoke_result_t<F&>;
    auto answer = app.main_thread().run_and_wait(std::move(closure));
    if constexpr (platform::is_result<R>::value) {
        if (!answer) return R(std::unexpected(answer.error()));
        return std::move(*answer);
    } else {
        return answer;
    }
}

}  // namespace zentrova_desktop::main_thread_dispatch

// Main-thread work for a web view, and the bounded wait for its reply that
// async code (the window chrome, the native browser) uses: no run-time worker
// may block on the main thread.
namespace zentrova_desktop::main_thread_dispatch {

inline constexpr std::string_view k_browser_did_not_respond =
    "The browser did not respond. Try again after the page loads.";
inline constexpr std::string_view k_browser_tab_closed = "The browser tab closed before the operation completed.";

// What a web view shows and where its history can go; each text is empty
// when the view has none.
struct WebViewNavigation {
    std::string uri;
    std::string title;
    bool can_go_back = false;
    bool can_go_forward = false;
};

// How long a wait for a main-thread reply lasts: 30 seconds, unless a test
// shortens it.
std::chrono::milliseconds main_thread_reply_limit() noexcept;
void set_main_thread_reply_limit_for_tests(std::chrono::milliseconds limit) noexcept;

// The reply's failure in the browser's own words: the wait ran out, or the
// work was dropped without an answer (the view or the loop went away).
platform::Error main_thread_reply_failure(const platform::Error& error);

// Runs `work` with the view's WebKit view on the main thread (inline there)
// and answers the receiver of its one reply. The work is dropped unanswered
// when the view is gone by the time it runs. Fails with the window shell's
// text when the loop no longer takes work.
template <class F, class R = std::invoke_result_t<F&, WebKitWebView*>>
platform::Result<platform::async::OneShotReceiver<R>> post_to_main_thread(const korvi::WebView& view, F work) {
    static_assert(!std::is_void_v<R>, "main-thread work answers a value");
    auto slot = platform::async::OneShot<R>::make();
    auto task = [view, work = std::move(work), sender = std::move(slot.first)]() mutable {
        WebKitWebView* webkit = view.webkit_view();
        if (!webkit) return;
        sender.send(work(webkit));
    };
    const korvi::MainThread main = view.app().main_thread();
    if (main.is_main_thread()) {
        task();
    } else if (!main.post(std::move(task))) {
        return platform::fail(korvi::event_loop_unavailable);
    }
    return std::move(slot.second);
}

// Suspends the awaiting task until the reply comes, for at most
// main_thread_reply_limit(). A file that instantiates this also instantiates
// race(): see the note on -Wmismatched-new-delete there.
template <class R>
boost::asio::awaitable<platform::Result<R>> await_main_thread_reply(platform::async::OneShotReceiver<R> receiver) {
    platform::async::OneShotReceiver<R>* pending = &receiver;
    auto answer = co_await platform::async::with_timeout(pending->receive(), main_thread_reply_limit());
    if (!answer) co_return std::unexpected(main_thread_reply_failure(answer.error()));
    co_return std::move(*answer);
}

// The same wait for plain threads (the blocking pool, the operation worker).
template <class R>
platform::Result<R> wait_main_thread_reply(platform::async::OneShotReceiver<R>& receiver) {
    auto answer = receiver.wait_for(main_thread_reply_limit());
    if (!answer) return std::unexpected(main_thread_reply_failure(answer.error()));
    return std::move(*answer);
}

// The view's navigation, read on the main thread. For plain threads: it
// waits for the main thread's reply, within the bound above.
platform::Result<WebViewNavigation> read_web_view_navigation(const korvi::WebView& view);

}  // namespace zentrova_desktop::main_thread_dispatch
