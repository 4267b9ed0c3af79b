// Package hub links: a deep link names a plugin, skill or template, and the
// desktop opens its install review page inside the dashboard that window
// "main" shows. The link names no Gateway: the review page is built from the
// shown dashboard's base address, so the package goes to the Gateway the
// user is looking at.
#pragma once

#include <string>
#include <string_view>

#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_no_hub_document =
    "Connect to a Gateway in the main window, then open the Tessoria link again.";

enum class HubLinkKind { Plugin = 0, Skill = 1, Template = 2 };

// What the deep-link handling read from a link; the name is already a
// valid package name (a plain one or "@scope/name").
struct HubLink {
    std::string name;
    HubLinkKind kind = HubLinkKind::Plugin;
    friend bool operator==(const HubLink&, const HubLink&) = default;
};

// The review page of the link below `base`: the base path without its
// trailing slashes, "/" and the kind's suffix, with the kind's query (or
// none). Scheme, host, port and fragment stay the base's.
platform::Result<platform::url::Url> hub_review_url(const HubLink& link, const platform::url::Url& base);

// Main thread. Moves window "main"'s Gateway document to the link's review
// page; fails with k_no_hub_document unless "main" shows an attached
// Gateway document whose page still holds its token.
platform::Result<void> open_hub_link(GatewayWindows& windows, const korvi::AppHandle& app, const HubLink& link);

// Main thread. Whether a Gateway notice for "main" reaches the user there:
// the window holds a Gateway document (which shows it, or keeps it for its
// next ready page), or shows the app's own main or Gateways page. A plain
// page, such as the local dashboard loaded without the bridge, shows none.
bool main_window_shows_notices(GatewayWindows& windows, const korvi::AppHandle& app);

}  // namespace zentrova_desktop::gateway_windows
