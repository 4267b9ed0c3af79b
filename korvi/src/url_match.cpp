// Small URL comparisons of the gate; see url_match.hpp.
#include "url_match.hpp"

#include <algorithm>

#include "korvi/permissions.hpp"

namespace korvi::detail {
namespace {

// Cuts URLs into scheme, authority and path by plain text search, then compares those pieces to
// recognise the app's own pages, test a URL against a pattern and build an origin. The pieces are
// views into the caller's string and last only as long as it does. Callers must check the ok flag
// before relying on them.
struct Split {
    std::string_view scheme;
    std::string_view authority;
    std::string_view path;
    bool ok = false;
};

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

Split split(std::string_view url) noexcept {
    Split s;
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return s;
    s.scheme = url.substr(0, sep);
    std::string_view rest = url.substr(sep + 3);
    const auto end = rest.find_first_of("/?#");
    s.authority = rest.substr(0, end);
    if (end == std::string_view::npos) {
        s.path = "/";
    } else {
        std::string_view tail = rest.substr(end);
        const auto q = tail.find_first_of("?#");
        s.path = tail.substr(0, q);
        if (s.path.empty()) s.path = "/";
    }
    s.ok = !s.authority.empty();
    return s;
}

// Host pattern "*.example.com" or "*": the star covers whole labels only.
bool authority_matches(std::string_view pattern, std::string_view authority) noexcept {
    if (authority.find('@') != std::string_view::npos) return false;
    if (pattern.find('*') == std::string_view::npos) return iequal(pattern, authority);
    const auto star = pattern.find('*');
    const std::string_view head = pattern.substr(0, star);
    const std::string_view tail = pattern.substr(star + 1);
    // The star must stand for at least one character, and this also keeps the lengths below from
    // wrapping. For "*.example.com" the tail has 12 characters, so "a.example.com" with 13 passes
    // and "example.com" with 11 fails.
    if (authority.size() < head.size() + tail.size() + 1) return false;
    if (!iequal(authority.substr(0, head.size()), head)) return false;
    if (!iequal(authority.substr(authority.size() - tail.size()), tail)) return false;
    const std::string_view middle = authority.substr(head.size(), authority.size() - head.size() - tail.size());
    return middle.find_first_of("/:@") == std::string_view::npos;
}

}  // namespace

bool is_app_url(std::string_view url) noexcept {
    const Split s = split(url);
    // The scheme ignores case, but the authority must be exactly "localhost", so a port makes it
    // fail.
    return s.ok && iequal(s.scheme, app_scheme) && s.authority == "localhost";
}

bool url_matches_pattern(std::string_view pattern, std::string_view url) noexcept {
    const Split p = split(pattern);
    const Split u = split(url);
    if (!p.ok || !u.ok) return false;
    if (!iequal(p.scheme, u.scheme)) return false;
    if (!authority_matches(p.authority, u.authority)) return false;
    return glob_match(p.path, u.path);
}

// Lowercases the scheme only; the authority stays as written.
std::string url_origin(std::string_view url) {
    const Split s = split(url);
    if (!s.ok) return {};
    std::string out;
    for (char c : s.scheme) out += lower(c);
    out += "://";
    out += s.authority;
    return out;
}

}  // namespace korvi::detail
