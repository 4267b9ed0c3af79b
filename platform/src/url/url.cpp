// The Url type: parsing entry point, accessors, origin and the setters, each
// setter running the parser's state override on a copy so that a refused
// value leaves the URL as it was.
#include "platform/url/url.hpp"

#include "parser.hpp"
#include "platform/url/percent_encoding.hpp"

namespace platform::url {

namespace {

using detail::State;
using detail::UrlRecord;

// A pushed segment must stay one segment: on top of the path set, the
// separators and "%" itself are encoded.
void encode_path_segment(std::string& out, std::string_view segment) {
    // The segment is handled byte by byte; for example "a/b%2F" is written as "a%2Fb%252F", so a
    // reader that decodes it once gets the same text back.
    for (const char c : segment) {
        if (c == '/' || c == '\\' || c == '%') {
            static constexpr char kHex[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            // High four bits first: "/" is 0x2F, so the digits are "2" and "F", and a backslash,
            // 0x5C, becomes "%5C".
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        } else {
            percent_encode_to(out, std::string_view(&c, 1), EncodeSet::path);
        }
    }
}

// An opaque path that lost the query and fragment behind it must not end in
// spaces, which a new parse would strip.
void strip_trailing_spaces_from_opaque_path(UrlRecord& url) {
    // While a query or fragment still follows, the spaces are not at the end of the URL and stay
    // as they are.
    if (!url.opaque_path || url.fragment || url.query) return;
    while (!url.path.empty() && url.path.back() == ' ') url.path.pop_back();
}

// Guards set_port: without a non-empty host there is nothing for a port to belong to, and file
// URLs take none even when they name a host.
bool cannot_have_credentials_or_port(const UrlRecord& url) noexcept {
    return url.host.kind == HostKind::none || url.host.kind == HostKind::empty || url.scheme == "file";
}

}  // namespace

// The comparison is byte for byte, so the scheme must already be in lower case and without its
// colon.
bool is_special_scheme(std::string_view scheme) noexcept {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// "file" is special but has no port, so it gets nullopt just like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::string Origin::serialize() const {
    if (opaque) return "null";
    std::string out;
    // The 9 extra bytes hold "://" (3), ":" (1) and the five digits of the largest port, 65535.
    out.reserve(scheme.size() + host.size() + 9);
    out.append(scheme).append("://").append(host);
    if (port) out.append(":").append(std::to_string(*port));
    return out;
}

// An opaque origin equals nothing, not even itself. An unset port matches only an unset port, so a
// scheme's default port has to be stored as unset for equal origins to compare equal.
bool Origin::same_origin(const Origin& other) const noexcept {
    return !opaque && !other.opaque && scheme == other.scheme && host == other.host && port == other.port;
}

// A default Url is "about:blank" rather than an empty value, so m_href holds a complete URL from
// the start.
Url::Url() {
    m_record.scheme = "about";
    m_record.opaque_path = true;
    m_record.path = "blank";
    reserialize();
}

Url::Url(UrlRecord record) : m_record(std::move(record)) { reserialize(); }

// m_href is derived from m_record. Whatever changes the record must call this afterwards, or the
// URL's text would still describe the old state.
void Url::reserialize() { detail::serialize(m_record, m_href); }

// The base is only read, and may be null. On failure the partly filled record is dropped, so no
// half-parsed Url gets out.
Result<Url> Url::parse(std::string_view input, const Url* base) {
    UrlRecord record;
    if (auto ok = detail::basic_parse(input, base ? &base->m_record : nullptr, record); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return Url(std::move(record));
}

std::string Url::protocol() const {
    std::string out(m_record.scheme);
    out.push_back(':');
    return out;
}

bool Url::has_credentials() const noexcept { return !m_record.username.empty() || !m_record.password.empty(); }

// The port appears only when the record holds one, as in "example.com:8080"; port_or_default() is
// the accessor that fills in the scheme's own.
std::string Url::host() const {
    std::string out(m_record.host.text);
    if (m_record.host.kind != HostKind::none && m_record.port) {
        out.push_back(':');
        out.append(std::to_string(*m_record.port));
    }
    return out;
}

std::optional<std::uint16_t> Url::port_or_default() const noexcept {
    return m_record.port ? m_record.port : default_port(m_record.scheme);
}

// A missing query and an empty one both give an empty string here; query() tells them apart.
std::string Url::search() const {
    if (!m_record.query || m_record.query->empty()) return {};
    return "?" + *m_record.query;
}

std::string Url::hash() const {
    if (!m_record.fragment || m_record.fragment->empty()) return {};
    return "#" + *m_record.fragment;
}

// The view points into the record, so it is valid only until this Url is changed or destroyed.
std::optional<std::string_view> Url::query() const noexcept {
    if (!m_record.query) return std::nullopt;
    return std::string_view(*m_record.query);
}

std::optional<std::string_view> Url::fragment() const noexcept {
    if (!m_record.fragment) return std::nullopt;
    return std::string_view(*m_record.fragment);
}

std::optional<Ipv4Address> Url::ipv4() const noexcept {
    if (m_record.host.kind != HostKind::ipv4) return std::nullopt;
    return m_record.host.ipv4;
}

std::optional<Ipv6Address> Url::ipv6() const noexcept {
    if (m_record.host.kind != HostKind::ipv6) return std::nullopt;
    return m_record.host.ipv6;
}

Origin Url::origin() const {
    const std::string_view scheme = m_record.scheme;
    if (scheme == "blob") {
        // A blob: URL has the origin of the http(s) URL it wraps.
        auto inner = Url::parse(m_record.path);
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
        return Origin{};
    }
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
        return Origin{false, m_record.scheme, m_record.host.text, m_record.port};
    }
    return Origin{};
}

std::optional<std::vector<std::string_view>> Url::path_segments() const {
    if (m_record.opaque_path) return std::nullopt;
    std::vector<std::string_view> segments;
    const std::string_view path = m_record.path;
    // Starting at 1 skips the leading slash. "/a/b" gives "a" and "b", "/a/" gives "a" and an
    // empty segment, "/" gives one empty segment, and an empty path gives none.
    for (std::size_t start = 1; start <= path.size();) {
        // Without another slash find returns npos, which min turns into the end of the path.
        const std::size_t slash = std::min(path.find('/', start), path.size());
        segments.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return segments;
}

QueryPairs Url::query_pairs() const {
    if (!m_record.query) return {};
    return parse_form_urlencoded(*m_record.query);
}

Result<void> Url::set_protocol(std::string_view value) {
    UrlRecord copy = m_record;
    std::string input(value);
    // The scheme is passed without its colon, and the parser needs one to see where the scheme
    // ends.
    input.push_back(':');
    if (auto ok = detail::basic_parse(input, nullptr, copy, State::scheme_start); !ok) return ok;
    m_record = std::move(copy);
    reserialize();
    return {};
}

Result<void> Url::set_host(std::string_view value) {
    if (m_record.opaque_path) return fail("URL has an opaque path and no host", "opaque-path");
    UrlRecord copy = m_record;
    if (auto ok = detail::basic_parse(value, nullptr, copy, State::host); !ok) return ok;
    m_record = std::move(copy);
    reserialize();
    return {};
}

Result<void> Url::set_hostname(std::string_view value) {
    if (m_record.opaque_path) return fail("URL has an opaque path and no host", "opaque-path");
    UrlRecord copy = m_record;
    // Differs from set_host only in the state the parser starts from.
    if (auto ok = detail::basic_parse(value, nullptr, copy, State::hostname); !ok) return ok;
    m_record = std::move(copy);
    reserialize();
    return {};
}

Result<void> Url::set_port(std::optional<std::uint16_t> port) {
    if (cannot_have_credentials_or_port(m_record)) return fail("URL cannot have a port", "port-not-allowed");
    // Port 443 on an https URL is stored as unset, which keeps it out of the text and lets origins
    // compare equal. Passing nullopt clears the port.
    if (port && port == default_port(m_record.scheme)) port.reset();
    m_record.port = port;
    reserialize();
    return {};
}

Result<void> Url::set_search(std::string_view value) {
    // An empty value removes the query altogether, whereas a lone "?" goes on to the parse below
    // with a query that is present but empty.
    if (value.empty()) {
        m_record.query.reset();
        strip_trailing_spaces_from_opaque_path(m_record);
        reserialize();
        return {};
    }
    if (value.front() == '?') value.remove_prefix(1);
    UrlRecord copy = m_record;
    // Clears the copy's old query, so the parser starts from an empty one and no old text is
    // carried over.
    copy.query.emplace();
    if (auto ok = detail::basic_parse(value, nullptr, copy, State::query); !ok) return ok;
    m_record = std::move(copy);
    reserialize();
    return {};
}

Result<void> Url::set_hash(std::string_view value) {
    if (value.empty()) {
        m_record.fragment.reset();
        // Matters only if no query is left either; otherwise the helper returns without touching
        // the path.
        strip_trailing_spaces_from_opaque_path(m_record);
        reserialize();
        return {};
    }
    if (value.front() == '#') value.remove_prefix(1);
    UrlRecord copy = m_record;
    copy.fragment.emplace();
    if (auto ok = detail::basic_parse(value, nullptr, copy, State::fragment); !ok) return ok;
    m_record = std::move(copy);
    reserialize();
    return {};
}

// The serialized pairs go into the record without a parser run, so this cannot fail. An empty list
// removes the query instead of leaving a bare "?".
void Url::set_query_pairs(const QueryPairs& pairs) {
    std::string serialized = serialize_form_urlencoded(pairs);
    if (serialized.empty()) {
        m_record.query.reset();
        strip_trailing_spaces_from_opaque_path(m_record);
    } else {
        m_record.query = std::move(serialized);
    }
    reserialize();
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
    // The whole query is decoded and written again, so existing pairs may change their spelling,
    // such as "%20" becoming "+".
    QueryPairs pairs = query_pairs();
    pairs.push_back({std::string(name), std::string(value)});
    set_query_pairs(pairs);
}

Result<void> Url::append_path_segments(std::span<const std::string_view> segments) {
    if (m_record.opaque_path) return fail("URL has an opaque path and no path segments", "opaque-path");
    // All segments are checked before the path is touched, so a refusal leaves the URL unchanged.
    // An encoded "%2e" needs no check here, since its "%" is encoded and it becomes "%252e".
    for (const std::string_view segment : segments) {
        if (segment == "." || segment == "..") {
            return fail("a path segment cannot be \".\" or \"..\"", "path-segment-invalid");
        }
    }
    if (segments.empty()) return {};
    std::string& path = m_record.path;
    // Drops one trailing slash, as each segment brings its own: "/a/" plus "b" gives "/a/b", not
    // "/a//b". An empty segment adds just a slash, turning "/a" into "/a/".
    if (!path.empty() && path.back() == '/') path.pop_back();
    for (const std::string_view segment : segments) {
        path.push_back('/');
        encode_path_segment(path, segment);
    }
    reserialize();
    return {};
}

}  // namespace platform::url
