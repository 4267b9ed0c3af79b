// Opening a Gateway that discovery found on the local network in a window of
// its own. Nothing is saved: a discovered Gateway does not become a saved one.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::discovered_gateway {

// The page's {host, port, tls} of a listed entry; null once the window is
// asked to open, or the sentence the page shows. Blocks: not on the main
// thread nor on a run-time worker.
platform::Result<nlohmann::json> connect_discovered_gateway(const korvi::AppHandle& app, std::string_view host,
                                                            std::uint16_t port, bool tls);

}  // namespace zentrova_desktop::discovered_gateway
