// A fresh Canvas surface URL for the inline widgets of Quick Chat. The
// Gateway's capability URL expires; the page asks for a new one with the URL
// and connection generation it holds, and the answer is stored only when
// neither changed while the request was out, so that a refresh that crossed
// a reconnect or another refresh never overwrites the newer value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "connection/gateway_ws.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::quickchat_surface {

inline constexpr std::string_view k_changed_before = "Gateway Canvas surface generation changed before refresh.";
inline constexpr std::string_view k_no_surface = "Gateway did not return a refreshed Canvas surface.";
inline constexpr std::string_view k_changed_during = "Gateway Canvas surface changed during refresh.";

// {"gatewayGeneration", "canvasSurfaceUrl"} or the sentence for the page.
boost::asio::awaitable<platform::Result<nlohmann::ordered_json>> quickchat_refresh_widget_surface(
    std::shared_ptr<gateway_ws::GatewayClient> client, std::uint64_t generation, std::string observed_url);

// Stores `refreshed` when the connection is still `generation` and the
// stored URL is still `seen`.
platform::Result<std::pair<std::uint64_t, std::string>> store_refreshed_canvas_surface(
    gateway_ws::GatewayClient& client, std::uint64_t generation, std::string refreshed, std::string_view seen);

}  // namespace zentrova_desktop::quickchat_surface
