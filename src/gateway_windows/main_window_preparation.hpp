// Putting the Primary Gateway's dashboard into the main window once the
// application core has found its address, publishing a new Primary target
// (which the other windows of the Primary Gateway follow), and the checks
// the core runs on the main window: whether it is idle on the Primary
// Gateway, and the reload of its Primary document.
#pragma once

#include <optional>
#include <string>

#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_invalid_dashboard_url = "The Gateway returned an invalid URL.";

struct PublishedPrimary {
    std::optional<std::string> detail;
    bool main_free = false;
};

// Any thread that holds no registry lock. With `native`, the connection's
// native control script (when it can be built) replaces `detail`.
platform::Result<PublishedPrimary> publish_primary_target(GatewayWindows& windows, const korvi::AppHandle& app,
                                                          const platform::url::Url& url,
                                                          std::optional<std::string> detail, bool native);

// The page the first bridged dashboard after the CLI was installed opens
// on: its onboarding page, or its model-setup settings page, within the
// dashboard's base. An address that takes no path segments is refused.
platform::Result<platform::url::Url> first_run_handover_address(const platform::url::Url& dashboard_url,
                                                                bool onboarding);

// What the main window's reload needs, decided under the registry lock.
enum class MainReload { Nothing, Caller, Reload };
MainReload decide_main_primary_reload(const GatewayWindowsState& state);

}  // namespace zentrova_desktop::gateway_windows
