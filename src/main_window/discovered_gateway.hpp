// Opening a Gateway that discovery found on the local network in a window of
// its own. Nothing is saved: a discovered Gateway does not become a saved one.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_runtime.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::discovered_gateway {

// The page's {host, port, tls} of a listed entry: the sentence the page
// shows, or the task that opens its window and answers null once the window
// has its document. Waits for the main thread, so it runs neither there nor
// on a run-time worker.
app_runtime::CommandAnswer<nlohmann::ordered_json> connect_discovered_gateway(const korvi::AppHandle& app,
                                                                              std::string_view host,
                                                                              std::uint16_t port, bool tls);

}  // namespace zentrova_desktop::discovered_gateway
