// The hops to the main thread. A plain thread's blocking hop: post the
// closure, wait for its answer. Never from the main thread (the closure could
// not run while its caller waits) and never with a lock held that the closure
// takes. Async code posts and awaits the reply instead, within the shell's
// bound (korvi/main_thread_reply.hpp).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "korvi/app.hpp"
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

// Main-thread work for a web view, as the window chrome and the native
// browser wait for it: posted with WebView::post_for_reply and awaited with
// the shell's bounded waits, whose failures reach the user in the browser's
// own words.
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

// A failed wait of MainThread::await_reply or wait_reply in the browser's
// words: the wait ran out, or the work was dropped without an answer (the
// view or the loop went away).
platform::Error browser_reply_failure(const platform::Error& error);

// The view's navigation, read on the main thread. For plain threads: it
// waits for the main thread's reply within the shell's bound. A request that
// cannot be posted answers the shell's text.
platform::Result<WebViewNavigation> read_web_view_navigation(const korvi::WebView& view);

}  // namespace zentrova_desktop::main_thread_dispatch
