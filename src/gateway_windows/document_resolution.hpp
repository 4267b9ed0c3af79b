// Where a pending document must point before its window can switch to it:
// the Primary Gateway's target, a discovered Gateway's address, or a saved
// Gateway from the store, directly or through an SSH tunnel that this
// resolution starts. Blocking (store reads, the SSH client): the blocking
// pool only.
#pragma once

#include <string_view>

#include "gateway_windows/document_switching.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_enter_gateway_url = "Enter the Gateway URL.";

// The resolution of the ticket's document. The registry lock is held only
// for the registry's part and never while the store or the SSH client is
// called; a failure after the tunnel started stops it again.
platform::Result<ResolvedGateway> resolve_document_gateway(const korvi::AppHandle& app, const WindowDocument& document);

}  // namespace zentrova_desktop::gateway_windows
