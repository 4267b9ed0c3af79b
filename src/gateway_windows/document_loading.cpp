// g++ 12 at -O2 reports a false mismatched-new-delete inside Asio's coroutine
// frames where race() is instantiated (here through the deadline waits).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "gateway_windows/document_loading.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/windows.hpp"
#include "gateway_windows/document_resolution.hpp"
#include "gateway_windows/document_switching.hpp"
#include "gateway_windows/gateway_notices.hpp"
#include "gateway_windows/page_messages.hpp"

namespace zentrova_desktop::gateway_windows {

using platform::url::Url;

namespace {

// Its own answer, a refused post and a step that never ran are all dropped:
// the failure it reports is the load's answer already.
boost::asio::awaitable<void> report_window_document_failure(platform::Error error, korvi::AppHandle app,
                                                            WindowDocument document) {
    auto report = [app, document, message = error.message]() { return report_open_failure(app, document, message); };
    (void)co_await main_thread_step(app, std::move(report));
    finish_staged_document(app, document);
}

std::optional<ssh_tunnel::SshTunnelProcess> take_tunnel(TunnelSlot& slot) {
    auto held = slot.lock_or(k_window_changed);
    if (!held) return std::nullopt;
    return std::exchange(**held, std::nullopt);
}

boost::asio::awaitable<void> load_window_document_task(korvi::AppHandle app, WindowDocument document) {
    const std::string label = document.label;
    auto loaded = co_await load_window_document(app, std::move(document));
    if (!loaded) publish_window_script(app, label, loaded.error().message);
}

boost::asio::awaitable<void> gateway_notice_load_task(korvi::AppHandle app, WindowDocument document, Url shown) {
    auto loaded = co_await load_window_document(app, std::move(document));
    if (loaded || loaded.error().message == k_window_changed) co_return;
    auto webview = app.get_webview(windows::k_main_label);
    if (!webview) co_return;
    // Only the top document, and only while it still shows the page the
    // request began on.
    const nlohmann::json address = shown.href();
    webview->eval("if (window === window.top && location.href === " +
                  address.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ") {" +
                  gateway_notice_script(loaded.error().message) + "}");
}

}  // namespace

boost::asio::awaitable<platform::Result<void>> load_window_document(korvi::AppHandle app, WindowDocument document) {
    auto guard = begin_gateway_work(app);
    if (!guard) co_return std::unexpected(guard.error());
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) co_return std::unexpected(window_changed());

    platform::Result<ResolvedGateway> resolved = platform::fail(std::string(k_window_unprepared_load));
    try {
        // Named before the co_await: GCC 12 destroys a temporary inside one
        // twice.
        auto job = [app, document] { return resolve_document_gateway(app, document); };
        resolved = co_await (*runtime)->spawn_blocking(std::move(job));
    } catch (...) {
        resolved = platform::fail(std::string(k_window_unprepared_load));
    }
    if (!resolved) {
        co_await report_window_document_failure(resolved.error(), app, document);
        co_return std::unexpected(resolved.error());
    }

    auto slot = std::make_shared<TunnelSlot>("tunnel slot");
    *slot->lock() = std::exchange(resolved->tunnel, std::nullopt);
    auto commit = [app, document, gateway = std::move(*resolved), slot]() mutable {
        return commit_opened_document(app, document, std::move(gateway), slot);
    };
    auto committed = co_await main_thread_step(app, std::move(commit));
    // A tunnel the window did not adopt is stopped, whatever the answer.
    reap_tunnel_process(app, take_tunnel(*slot));
    if (!committed) co_await report_window_document_failure(committed.error(), app, document);
    co_return committed;
}

void spawn_load_window_document(const korvi::AppHandle& app, WindowDocument document) {
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) return;
    (*runtime)->spawn(load_window_document_task(app, std::move(document)));
}

void spawn_gateway_notice_load(const korvi::AppHandle& app, WindowDocument document, Url shown) {
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) return;
    (*runtime)->spawn(gateway_notice_load_task(app, std::move(document), std::move(shown)));
}

}  // namespace zentrova_desktop::gateway_windows
