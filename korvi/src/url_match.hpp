// The few URL comparisons the shell cannot avoid: whether a page is one of
// the application's own, and whether a page URL falls under a remote
// capability's pattern. Kept behind this small interface so that a full URL
// parser can take over without touching the gate.
#pragma once

#include <string>
#include <string_view>

namespace korvi::detail {

inline constexpr std::string_view app_scheme = "korvi";
inline constexpr std::string_view app_origin = "korvi://localhost";

// korvi://localhost followed by "/", "?", "#" or nothing.
bool is_app_url(std::string_view url) noexcept;

// Pattern "scheme://host[:port]/path-glob": scheme and authority must match
// exactly (a "*" in the host stands for one or more DNS labels, never a "/",
// ":" or "@"), the path glob is matched against the URL's path only. A URL
// with user information never matches.
bool url_matches_pattern(std::string_view pattern, std::string_view url) noexcept;

// "scheme://host[:port]" of an absolute URL, or "" when it has none.
std::string url_origin(std::string_view url);

}  // namespace korvi::detail
