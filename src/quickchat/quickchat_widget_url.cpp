/*
 * Decides which addresses a widget view may load. A URL is first checked by itself, for scheme,
 * host and path shape, and then against the current Canvas surface, for origin and path prefix.
 * The navigation rule runs both checks in that order, and the layout sync does the same for each
 * layout. The shape check works on decoded segments, while the surface check compares the paths as
 * the parser wrote them.
 */
#include "quickchat/quickchat_widget_url.hpp"

#include <vector>

#include "core/url_helpers.hpp"
#include "platform/text.hpp"

namespace zentrova_desktop::quickchat_widget_url {

namespace {

constexpr std::string_view k_scope_marker = "__zentrova__";
constexpr std::string_view k_documents_area = "/__zentrova__/canvas/documents/";

platform::Result<platform::url::Url> fail(std::string_view sentence) {
    return platform::fail(std::string(sentence));
}

// The path's parts after the leading "/", split at every "/".
std::vector<std::string_view> path_parts(std::string_view path) {
    // Empty parts are kept so that the caller can refuse them: "/a//b" gives "a", "", "b", and
    // "/a/" gives "a", "".
    std::vector<std::string_view> parts;
    if (path.empty()) return parts;
    std::size_t start = path.front() == '/' ? 1 : 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

}  // namespace

bool is_loopback_host(const platform::url::Url& url) {
    using platform::url::HostKind;
    switch (url.host_kind()) {
        case HostKind::domain: {
            const std::string_view host = url.hostname();
            return host == "localhost" || host.ends_with(".localhost");
        }
        case HostKind::ipv4: return url.ipv4() && url.ipv4()->octets()[0] == 127;
        case HostKind::ipv6: {
            // An IPv4-mapped address is another host, whatever it maps.
            constexpr platform::url::Ipv6Address::Pieces loopback{0, 0, 0, 0, 0, 0, 0, 1};
            return url.ipv6() && url.ipv6()->pieces() == loopback;
        }
        default: return false;
    }
}

// Searches from the end, so the last marker followed by "cap" wins. The size check comes first
// because `size() - 1` would wrap round on an empty list.
std::optional<std::size_t> find_capability_scope(std::span<const std::string> segments) {
    if (segments.size() < 2) return std::nullopt;
    for (std::size_t j = segments.size() - 1; j-- > 0;) {
        if (segments[j] == k_scope_marker && segments[j + 1] == "cap") return j;
    }
    return std::nullopt;
}

platform::Result<platform::url::Url> validate_quickchat_widget_url(std::string_view text) {
    // Measured before trimming, so surrounding blanks count towards the limit.
    if (text.size() > k_max_url_bytes) return fail(k_too_long);
    auto parsed = platform::url::Url::parse(platform::text::trim(text));
    if (!parsed) return fail(k_invalid);
    const platform::url::Url& url = *parsed;

    // Plain http is accepted for a loopback host only; https may name any host.
    if (url.scheme() == "http") {
        if (!is_loopback_host(url)) return fail(k_insecure);
    } else if (url.scheme() != "https") {
        return fail(k_insecure);
    }
    if (url_helpers::url_has_userinfo(url.href()) || !url.has_host()) return fail(k_insecure);

    std::vector<std::string> decoded;
    for (std::string_view part : path_parts(url.pathname())) {
        if (part.empty()) return fail(k_invalid_path);
        decoded.emplace_back();
        // Decoding comes before the checks because the split saw only literal slashes: "a%2Fb" is
        // one part here but decodes to "a/b", which is refused.
        auto plain = url_helpers::percent_decode_fully(part);
        if (!plain) return fail(k_invalid_encoding);
        if (*plain == "." || *plain == ".." || plain->find_first_of("/\\") != std::string::npos)
            return fail(k_unsafe_path);
        decoded.back() = std::move(*plain);
    }
    if (decoded.empty()) return fail(k_invalid_path);

    const auto scope = find_capability_scope(decoded);
    if (!scope) return fail(k_no_scope);
    // For "/__zentrova__/cap/T/__zentrova__/canvas/documents/D/index.html" the scope is at 0 and
    // there are 8 segments, just enough. Without the file name there are 7, and the URL is
    // refused.
    const std::size_t i = *scope;
    // The scope, its token, and below it the documents area with a document
    // and at least one segment of a file inside that document.
    const bool inside = decoded.size() >= i + 8 && !decoded[i + 2].empty() && decoded[i + 3] == k_scope_marker &&
                        decoded[i + 4] == "canvas" && decoded[i + 5] == "documents";
    if (!inside) return fail(k_outside_documents);
    return std::move(*parsed);
}

// The surface's own path leads the prefix: "/__zentrova__/cap/T/" loses its last slash and becomes
// "/__zentrova__/cap/T/__zentrova__/canvas/documents/". A widget under another token therefore
// does not match, even on the same origin.
bool widget_url_within_surface(const platform::url::Url& widget, std::string_view surface_text) {
    auto surface = platform::url::Url::parse(surface_text);
    if (!surface) return false;
    if (url_helpers::url_has_userinfo(surface->href()) || surface->query() || surface->fragment()) return false;
    const platform::url::Origin origin = surface->origin();
    // An opaque origin is refused outright, before any comparison.
    if (origin.opaque || !origin.same_origin(widget.origin())) return false;
    std::string_view base = surface->pathname();
    while (base.ends_with('/')) base.remove_suffix(1);
    std::string prefix(base);
    prefix += k_documents_area;
    return widget.pathname().starts_with(prefix);
}

// A new window is refused whatever its address, even "about:blank". In the view itself the two
// exact about: addresses pass without a surface; everything else must meet both widget checks.
bool widget_navigation_allowed(std::string_view url, bool new_window, std::string_view surface_text) {
    if (new_window) return false;
    if (url == "about:blank" || url == "about:srcdoc") return true;
    auto widget = validate_quickchat_widget_url(url);
    return widget && widget_url_within_surface(*widget, surface_text);
}

}  // namespace zentrova_desktop::quickchat_widget_url
