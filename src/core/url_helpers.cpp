/*
 * Compares and builds URLs from their parsed parts, and looks at raw text only where the text as
 * written matters. Page checks strip query and fragment and compare the serialised rest, while the
 * chat route converts the Gateway URL, clears the same two parts and then appends path segments.
 * The guard for embedded views rests on same_document_url, which answers false whenever it cannot
 * be sure.
 */
#include "core/url_helpers.hpp"

#include <array>
#include <span>
#include <utility>

#include "platform/text.hpp"
#include "tunnel/ssh_tunnel.hpp"

namespace zentrova_desktop::url_helpers {

using platform::url::Url;

namespace {

constexpr std::string_view k_global_session = "global";

// Answers -1 for anything that is not a hex digit, so the caller can test the sign. Both letter
// cases count: 'b' and 'B' give 11.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One strict pass: unlike the URL parser's lenient decoder, a malformed
// escape fails the whole text, so that nothing half-decoded is judged.
std::optional<std::string> percent_decode_strict(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape takes three characters, the percent sign included. In "ab%4" only two remain
        // at i = 2, so the text fails before text[i + 2] could be read past its end.
        if (text.size() - i < 3) return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>((high << 4) | low));
        // Skips the two digits, and the loop's own step passes the percent sign. What was just
        // decoded is therefore not read again in this pass: "%2541" gives "%41", not "A".
        i += 2;
    }
    return out;
}

Url without_query_and_fragment(Url url) {
    // An empty value removes the part; neither setter can be refused.
    (void)url.set_search("");
    (void)url.set_hash("");
    return url;
}

bool hosts_equal(const Url& a, const Url& b) {
    // Two URLs without a host count as equal, and one with a host never equals one without.
    if (!a.has_host() || !b.has_host()) return a.has_host() == b.has_host();
    return a.hostname() == b.hostname();
}

}  // namespace

bool is_app_page_url(const Url& app_page_url, const Url& url) {
    // Only `url` is stripped, so the app page URL must itself carry no query or fragment;
    // otherwise nothing would match it.
    return without_query_and_fragment(url).href() == app_page_url.href();
}

bool is_app_page_url(const DesktopState& state, const Url& url) { return is_app_page_url(state.app_page_url, url); }

bool main_window_shows_app_page(const DesktopState& state, const korvi::WebView& view) {
    const auto text = view.url();
    if (!text) return false;
    const auto url = Url::parse(*text);
    return url && is_app_page_url(state, *url);
}

bool main_window_shows_app_page(const DesktopState& state, const korvi::Window& window) {
    const auto view = window.webview();
    return view && main_window_shows_app_page(state, *view);
}

bool is_connection_settings_url(const Url& app_page_url, const Url& url) {
    if (!is_app_page_url(app_page_url, url)) return false;
    for (const auto& pair : url.query_pairs()) {
        // Returns at the first pair of that name, so "?mode=error&mode=connectionSettings" answers
        // false.
        if (pair.name == "mode") return pair.value == k_mode_connection_settings;
    }
    return false;
}

bool is_connection_settings_url(const DesktopState& state, const Url& url) {
    return is_connection_settings_url(state.app_page_url, url);
}

Url append_mode_query(const Url& app_page_url, std::string_view mode) {
    Url url = app_page_url;
    url.set_query_pairs({{"mode", std::string(mode)}});
    return url;
}

Url append_mode_query(const DesktopState& state, std::string_view mode) {
    return append_mode_query(state.app_page_url, mode);
}

platform::Result<Url> build_chat_session_url(std::string_view gateway_url, std::string_view session_key,
                                             std::string_view agent_id) {
    auto parsed = Url::parse(gateway_url);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto dashboard = ssh_tunnel::gateway_http_url(*parsed);
    if (!dashboard) return std::unexpected(std::move(dashboard.error()));
    // Stripped after the conversion, so that whatever query or fragment the converted URL carries
    // is dropped before the route is added.
    Url url = without_query_and_fragment(std::move(*dashboard));
    // An opaque path, as in "mailto:x", has no segments to append to.
    if (url.has_opaque_path()) return platform::fail("Gateway URL has no path");

    const std::array<std::string_view, 1> chat{"chat"};
    if (!url.append_path_segments(chat)) return platform::fail("Gateway URL has no path");

    if (session_key == k_global_session) {
        const std::string_view trimmed = platform::text::trim(agent_id);
        // The trimmed copy serves only the test for a blank id; the id is appended as given. "."
        // and ".." are refused because URL paths read them as steps: "/chat/.." would lead out of
        // the chat route.
        if (trimmed.empty() || agent_id == "." || agent_id == "..") {
            return platform::fail("Choose the global session's agent.");
        }
        const std::array<std::string_view, 1> agent{agent_id};
        if (auto appended = url.append_path_segments(agent); !appended) {
            return std::unexpected(std::move(appended.error()));
        }
        return url;
    }
    url.append_query_pair("session", session_key);
    return url;
}

bool url_has_userinfo(std::string_view url_text) {
    const std::size_t separator = url_text.find("://");
    if (separator == std::string_view::npos) return false;
    std::string_view authority = url_text.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    return authority.find('@') != std::string_view::npos;
}

bool same_document_url(const Url& requested, const Url& reference) {
    // User info is looked for on the requested side only. With default ports filled in, an https
    // URL without a port agrees with one that names 443.
    return requested.scheme() == reference.scheme() && !url_has_userinfo(requested.href()) &&
           hosts_equal(requested, reference) && requested.port_or_default() == reference.port_or_default() &&
           requested.pathname() == reference.pathname() && requested.query() == reference.query();
}

bool same_document_url(std::string_view requested, const Url& reference) {
    const auto url = Url::parse(requested);
    if (!url) return false;
    // The text itself is checked too: parsing drops an empty user name
    // ("https://@host/"), and a text written with user info is refused as
    // written, whatever the parser makes of it.
    if (url_has_userinfo(requested)) return false;
    return same_document_url(*url, reference);
}

std::optional<std::string> percent_decode_fully(std::string_view text) {
    constexpr int k_max_passes = 8;
    std::string current(text);
    for (int pass = 1;; ++pass) {
        auto decoded = percent_decode_strict(current);
        // A percent sign that an earlier pass produced can fail the text too: "%25" becomes "%" on
        // the first pass, which the second refuses as malformed.
        if (!decoded || !platform::text::is_valid_utf8(*decoded)) return std::nullopt;
        // Tested before the pass limit, so a text that has settled by the eighth pass is still
        // answered. "%252F" becomes "%2F", then "/", and the third pass finds no change and
        // returns it.
        if (*decoded == current) return decoded;
        if (pass == k_max_passes) return std::nullopt;
        current = std::move(*decoded);
    }
}

NavigationHandler same_document_guard(Url view_url) {
    // The handler owns its copy of the URL, so it can outlive the caller's.
    return [view_url = std::move(view_url)](korvi::WebView&, const korvi::NavigationRequest& request) {
        return same_document_url(request.url, view_url);
    };
}

std::optional<korvi::NewWindowTarget> refuse_new_window(korvi::WebView&, const korvi::NavigationRequest&) {
    return std::nullopt;
}

}  // namespace zentrova_desktop::url_helpers
