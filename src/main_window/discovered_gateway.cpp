/*
 * Looks a host, port and TLS flag up in the discovery snapshot, registers the match on the main
 * thread and hands back a task that opens its window. Everything up to the registration happens in
 * the call itself, so a failed lookup is answered at once; only the opening is awaited. The id
 * made from the dashboard URL ties the two steps together.
 */
#include "main_window/discovered_gateway.hpp"

#include "core/main_thread_dispatch.hpp"
#include "discovery/discovery.hpp"
#include "discovery/discovery_state.hpp"
#include "gateway_windows/gateway_windows.hpp"

namespace zentrova_desktop::discovered_gateway {

namespace {

// Takes its arguments by value: the coroutine can still be running after its caller has returned.
boost::asio::awaitable<platform::Result<nlohmann::ordered_json>> open_discovered_window(korvi::AppHandle app,
                                                                                       std::string id) {
    auto open = gateway_windows::open_gateway_window(std::move(app), std::move(id));
    if (auto opened = co_await std::move(open); !opened) co_return std::unexpected(opened.error());
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace

app_runtime::CommandAnswer<nlohmann::ordered_json> connect_discovered_gateway(const korvi::AppHandle& app,
                                                                              std::string_view host,
                                                                              std::uint16_t port, bool tls) {
    auto discovery = app.try_state<discovery_state::DiscoveryState>();
    if (!discovery) return platform::fail("Gateway discovery snapshot is unavailable.");
    auto url = discovery_state::discovered_dashboard_url(*discovery, host, port, tls);
    if (!url) return std::unexpected(url.error());
    auto name = discovery_state::find_discovered_gateway(*discovery, host, port, tls);
    if (!name) return std::unexpected(name.error());
    const std::string id = discovery::discovered_gateway_target(*url);

    // The wait keeps the order: the id is registered before the window is opened by it.
    auto registered =
        main_thread_dispatch::run_on_main_thread_and_wait(app, [app, id, name = *name, href = url->href()]() {
            auto windows = app.try_state<gateway_windows::GatewayWindows>();
            if (!windows) return platform::Result<void>(platform::fail(std::string(gateway_windows::k_window_changed)));
            return gateway_windows::register_discovered_gateway(*windows, id, name, href);
        });
    // The step's own error text is dropped for one fixed sentence.
    if (!registered) return platform::fail(std::string(gateway_windows::k_window_changed));
    return open_discovered_window(app, id);
}

}  // namespace zentrova_desktop::discovered_gateway
