// Web-view work on the main thread for async code, with an answer: the work
// is bound to one web view and handed its WebKitWebView there, and the
// caller's coroutine waits for the reply without blocking a worker, for at
// most the bound of the managed korvi::MainThreadReplyTiming (30 s without
// one), counted from the start of the wait. A post made on the main thread
// runs the work at once, so the wait that follows finds its answer.
//
// Work that outlives its wait is not undone: what it did stays done, and its
// late reply is dropped.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/main_thread_dispatch.hpp"
#include "korvi/main_thread_reply.hpp"
#include "korvi/webview.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/race.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::native_browser_dispatch {

// The event loop has ended and takes no more work.
inline constexpr std::string_view k_post_refused = "runtime error: failed to send message to the webview";
using main_thread_dispatch::k_browser_did_not_respond;
using main_thread_dispatch::k_browser_tab_closed;

template <class F>
using ViewAnswer = std::invoke_result_t<F&, WebKitWebView*>;

// The receiver of the work's one reply, or k_post_refused. A view that is
// gone by the time the work would run drops it unrun.
template <class F>
platform::Result<platform::async::OneShotReceiver<ViewAnswer<F>>> post_to_main_thread(const korvi::WebView& view,
                                                                                       F work) {
    auto posted = view.post_for_reply(std::move(work));
    if (!posted) return platform::fail(std::string(k_post_refused));
    return std::move(*posted);
}

// The reply as the work gave it; k_browser_tab_closed when the work was
// dropped unanswered, k_browser_did_not_respond when `limit` passed first.
// A reply that is in the slot when the limit passes still wins.
template <class R>
boost::asio::awaitable<platform::Result<R>> await_main_thread_reply(platform::async::OneShotReceiver<R> receiver,
                                                                    std::chrono::milliseconds limit) {
    platform::async::OneShotReceiver<R>* pending = &receiver;
    auto answer = co_await pending->receive_within(limit);
    if (answer) co_return std::move(*answer);
    if (answer.error().is(platform::async::timeout_kind))
        co_return platform::fail(std::string(k_browser_did_not_respond));
    co_return platform::fail(std::string(k_browser_tab_closed));
}

// The same within the application's bound.
template <class R>
boost::asio::awaitable<platform::Result<R>> await_main_thread_reply(const korvi::AppHandle& app,
                                                                    platform::async::OneShotReceiver<R> receiver) {
    return await_main_thread_reply(std::move(receiver), app.main_thread().reply_limit());
}

namespace detail {
template <class F>
using StepAnswer = std::conditional_t<platform::is_result<ViewAnswer<F>>::value, ViewAnswer<F>,
                                      platform::Result<ViewAnswer<F>>>;

template <class F>
boost::asio::awaitable<StepAnswer<F>> run_on_view(korvi::WebView view, F work) {
    auto posted = post_to_main_thread(view, std::move(work));
    if (!posted) co_return std::unexpected(posted.error());
    auto reply = co_await await_main_thread_reply(view.app(), std::move(*posted));
    if (!reply) co_return std::unexpected(reply.error());
    co_return std::move(*reply);
}
}  // namespace detail

// Post and wait in one step. Work that answers a Result has its own failure
// passed on as the step's.
template <class F>
boost::asio::awaitable<detail::StepAnswer<F>> run_on_view(const korvi::WebView& view, F work) {
    return detail::run_on_view(view, std::move(work));
}

// One round trip that does nothing: the view still exists and its main
// thread answers.
boost::asio::awaitable<platform::Result<void>> confirm_web_view(korvi::WebView view);

// The script's value as JSON (the reader's error text when the page's answer
// is not JSON, the page's error text when the script failed), waited for as
// a main-thread reply. A request the event loop refuses answers its text.
boost::asio::awaitable<platform::Result<nlohmann::json>> evaluate_script_for_reply(korvi::WebView view,
                                                                                    std::string script);

}  // namespace zentrova_desktop::native_browser_dispatch
