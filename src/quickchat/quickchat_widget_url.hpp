// Which URLs a Quick Chat widget view may load. A Canvas widget document is
// reached through a capability URL that the Gateway hands out: the token is a
// path segment, and the documents lie in a fixed place below it. A widget URL
// must be such a URL on its own (transported securely, without credentials,
// with a clean path, inside the Canvas documents of one capability), and it
// must lie below the Canvas surface that the Gateway announced; a widget view
// may only ever show documents of that surface.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::quickchat_widget_url {

inline constexpr std::size_t k_max_url_bytes = 4096;

inline constexpr std::string_view k_too_long = "Quick Chat widget URL is too long.";
inline constexpr std::string_view k_invalid = "Quick Chat widget URL is invalid.";
inline constexpr std::string_view k_insecure = "Quick Chat widget URL is not a secure HTTP capability URL.";
inline constexpr std::string_view k_invalid_path = "Quick Chat widget URL has an invalid path.";
inline constexpr std::string_view k_invalid_encoding = "Quick Chat widget URL has invalid encoding.";
inline constexpr std::string_view k_unsafe_path = "Quick Chat widget URL has an unsafe path.";
inline constexpr std::string_view k_no_scope = "Quick Chat widget URL is missing its capability scope.";
inline constexpr std::string_view k_outside_documents = "Quick Chat widget URL is outside the Canvas document scope.";

// The parsed URL when `text` is a Canvas capability document URL; the
// sentence for the page otherwise. Its query and fragment are not looked at.
platform::Result<platform::url::Url> validate_quickchat_widget_url(std::string_view text);

// Of the decoded path segments, the index of "__zentrova__" in the last pair
// ("__zentrova__", "cap").
std::optional<std::size_t> find_capability_scope(std::span<const std::string> segments);

// Whether `widget` lies below the Canvas surface `surface_text`: the surface
// parses, carries no credentials, query or fragment, has the widget's origin,
// and the widget's path starts with the surface's path (trailing "/"
// removed) followed by "/__zentrova__/canvas/documents/".
bool widget_url_within_surface(const platform::url::Url& widget, std::string_view surface_text);

// Whether a widget view may go to `url`: never into a new window, and only
// to an empty frame document (which takes its parent's origin) or to a
// widget URL below the same surface.
bool widget_navigation_allowed(std::string_view url, bool new_window, std::string_view surface_text);

// HTTP to a loopback name or address: "localhost", a name ending in
// ".localhost", an IPv4 address whose first part is 127, or ::1. `url` is
// one that the URL parser produced.
bool is_loopback_host(const platform::url::Url& url);

}  // namespace zentrova_desktop::quickchat_widget_url
