#include "core/main_thread_dispatch.hpp"

#include <atomic>
#include <cstdint>

namespace zentrova_desktop::main_thread_dispatch {

namespace {
std::atomic<std::int64_t> g_reply_limit_ms{30'000};
}  // namespace

std::chrono::milliseconds main_thread_reply_limit() noexcept {
    return std::chrono::milliseconds(g_reply_limit_ms.load());
}

void set_main_thread_reply_limit_for_tests(std::chrono::milliseconds limit) noexcept {
    g_reply_limit_ms.store(limit.count());
}

platform::Error main_thread_reply_failure(const platform::Error& error) {
    if (error.is(platform::async::timeout_kind)) return platform::Error(std::string(k_browser_did_not_respond));
    return platform::Error(std::string(k_browser_tab_closed));
}

platform::Result<WebViewNavigation> read_web_view_navigation(const korvi::WebView& view) {
    auto posted = post_to_main_thread(view, [view](WebKitWebView*) -> platform::Result<WebViewNavigation> {
        auto state = view.navigation_state();
        if (!state) return std::unexpected(state.error());
        return WebViewNavigation{state->uri, state->title, state->can_go_back, state->can_go_forward};
    });
    if (!posted) return std::unexpected(posted.error());
    auto reply = wait_main_thread_reply(*posted);
    if (!reply) return std::unexpected(reply.error());
    return std::move(*reply);
}

}  // namespace zentrova_desktop::main_thread_dispatch
