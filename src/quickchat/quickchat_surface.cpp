/*
 * Swaps the connection's Canvas surface URL for a fresh one in three stages: compare what the page
 * holds with the stored state, ask the Gateway, then compare again and store. Each comparison
 * takes the config lock for itself and the request runs without it, so only the second comparison
 * can catch a change made in between. The answer pairs the unchanged generation with the new URL.
 */
#include "quickchat/quickchat_surface.hpp"

#include "connection/gateway_requests.hpp"
#include "platform/text.hpp"

namespace zentrova_desktop::quickchat_surface {

platform::Result<std::pair<std::uint64_t, std::string>> store_refreshed_canvas_surface(
    gateway_ws::GatewayClient& client, std::uint64_t generation, std::string refreshed, std::string_view seen) {
    // Held until the return, so the comparison with `seen` and the write happen under one hold of
    // the lock.
    auto config = client.config.lock_or(gateway_ws::k_config_unavailable);
    if (!config) return std::unexpected(config.error());
    if (client.generation.load() != generation) return platform::fail(std::string(gateway_ws::k_generation_moved));
    auto& stored = (*config)->canvas_surface_url;
    if (!stored || *stored != seen) return platform::fail(std::string(k_changed_during));
    // Copied rather than moved, because the same text is moved into the answer below.
    stored = refreshed;
    return std::pair<std::uint64_t, std::string>(generation, std::move(refreshed));
}

boost::asio::awaitable<platform::Result<nlohmann::ordered_json>> quickchat_refresh_widget_surface(
    std::shared_ptr<gateway_ws::GatewayClient> client, std::uint64_t generation, std::string observed_url) {
    using Answer = platform::Result<nlohmann::ordered_json>;
    {
        // Read here rather than through the connection's snapshot, so that a
        // poisoned lock is the page's sentence and not the end of the program.
        auto config = client->config.lock_or(gateway_ws::k_config_unavailable);
        if (!config) co_return Answer(std::unexpected(config.error()));
        const auto& stored = (*config)->canvas_surface_url;
        if (client->generation.load() != generation || !stored || *stored != observed_url)
            co_return Answer(platform::fail(std::string(k_changed_before)));
    }
    // The block above has ended, so the config lock is released before the coroutine suspends.
    // `observed_url` is not moved, as the store step compares against it again.
    gateway_method_request::SurfaceRefresh request{observed_url, generation};
    auto answer = co_await gateway_requests::call_gateway_method<gateway::PluginSurfaceRefreshResponse>(
        client, std::move(request));
    if (!answer) co_return Answer(std::unexpected(answer.error()));
    std::string refreshed;
    if (answer->pluginSurfaceUrls) {
        if (auto canvas = answer->pluginSurfaceUrls->find("canvas"); canvas != answer->pluginSurfaceUrls->end())
            refreshed = std::string(platform::text::trim(canvas->second));
    }
    // No URL map, no "canvas" entry and a blank URL all end here, before the stored URL is
    // touched.
    if (refreshed.empty()) co_return Answer(platform::fail(std::string(k_no_surface)));
    auto stored = store_refreshed_canvas_surface(*client, generation, std::move(refreshed), observed_url);
    if (!stored) co_return Answer(std::unexpected(stored.error()));
    nlohmann::ordered_json out;
    out["gatewayGeneration"] = stored->first;
    out["canvasSurfaceUrl"] = stored->second;
    co_return out;
}

}  // namespace zentrova_desktop::quickchat_surface
