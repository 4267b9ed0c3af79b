#include "native_browser/native_browser_dispatch.hpp"

namespace zentrova_desktop::native_browser_dispatch {

boost::asio::awaitable<platform::Result<void>> confirm_web_view(korvi::WebView view) {
    // Named before the wait: g++ 12 destroys a lambda temporary inside a
    // co_await expression twice.
    auto nothing = [](WebKitWebView*) { return true; };
    auto answered = co_await run_on_view(view, std::move(nothing));
    if (!answered) co_return std::unexpected(answered.error());
    co_return platform::Result<void>{};
}

boost::asio::awaitable<platform::Result<nlohmann::json>> evaluate_script_for_reply(korvi::WebView view,
                                                                                    std::string script) {
    auto [sender, receiver] = platform::async::OneShot<platform::Result<nlohmann::json>>::make();
    auto slot = std::make_shared<decltype(sender)>(std::move(sender));
    // The shell answers on the main thread, or at once when it refuses.
    view.eval_with_result(std::move(script), [slot](platform::Result<nlohmann::json> value) {
        // Nobody waits for an answer that came too late.
        (void)slot->send(std::move(value));
    });
    auto reply = co_await await_main_thread_reply(view.app(), std::move(receiver));
    if (!reply) co_return std::unexpected(reply.error());
    co_return std::move(*reply);
}

}  // namespace zentrova_desktop::native_browser_dispatch
