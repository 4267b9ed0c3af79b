/*
 * Reads a web view's navigation for a thread other than the main one by posting a closure there
 * and waiting for its reply, and rewords a failed wait for the user.
 */
#include "core/main_thread_dispatch.hpp"

#include "korvi/main_thread_reply.hpp"
#include "platform/async/errors.hpp"

namespace zentrova_desktop::main_thread_dispatch {

platform::Error browser_reply_failure(const platform::Error& error) {
    if (error.is(platform::async::timeout_kind)) return platform::Error(std::string(k_browser_did_not_respond));
    return platform::Error(std::string(k_browser_tab_closed));
}

platform::Result<WebViewNavigation> read_web_view_navigation(const korvi::WebView& view) {
    // The view is captured by value, since the wait can run out before the closure does.
    auto posted = view.post_for_reply([view](WebKitWebView*) -> platform::Result<WebViewNavigation> {
        auto state = view.navigation_state();
        if (!state) return std::unexpected(state.error());
        return WebViewNavigation{state->uri, state->title, state->can_go_back, state->can_go_forward};
    });
    if (!posted) return std::unexpected(posted.error());
    auto reply = view.app().main_thread().wait_reply(*posted);
    if (!reply) return std::unexpected(browser_reply_failure(reply.error()));
    // The reply is itself a Result, so an error from navigation_state passes through here
    // unchanged.
    return std::move(*reply);
}

}  // namespace zentrova_desktop::main_thread_dispatch
