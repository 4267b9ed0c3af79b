// URLs as the WHATWG URL Standard parses, compares and serialises them: the
// one URL type of the program. Parsing normalises (lower-case scheme and
// host, IDNA, IPv4 and IPv6 forms, default ports dropped, dot segments
// resolved, percent-encoding of what must be encoded), so two URLs denote the
// same resource exactly when their serialisations are equal.
//
//   auto url = Url::parse("HTTPS://Example.com:443/a/../b?x=1#top");
//   url->href();      // "https://example.com/b?x=1#top"
//   url->origin().serialize();  // "https://example.com"
#pragma once

#include "platform/error.hpp"
#include "platform/url/form_urlencoded.hpp"
#include "platform/url/host.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::url {

// http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme) noexcept;

// 80 for http and ws, 443 for https and wss, 21 for ftp; none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

// A URL's origin: a (scheme, host, port) tuple for http, https, ws, wss and
// ftp (and for a blob: URL that wraps one of the first two), otherwise
// opaque. The port is absent when it is the scheme's default.
struct Origin {
    bool opaque = true;
    std::string scheme;
    std::string host;  // as the URL writes it; IPv6 in brackets
    std::optional<std::uint16_t> port;

    // "scheme://host[:port]", or "null" for an opaque origin.
    std::string serialize() const;

    // Tuple origins are the same when scheme, host and port are; an opaque
    // origin is never the same as another (the Standard gives each one its
    // own identity, which a copied value cannot keep).
    bool same_origin(const Origin& other) const noexcept;
};

namespace detail {

// The URL record of the Standard. A list path is kept serialised: "" is the
// empty list, "/" the list of one empty segment, "/a/b" the list a, b.
struct UrlRecord {
    std::string scheme;
    std::string username;
    std::string password;
    Host host;
    std::optional<std::uint16_t> port;
    bool opaque_path = false;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

}  // namespace detail

class Url {
public:
    // about:blank, the address of an empty document, so that records that
    // hold a URL can be made before they have a real one.
    Url();

    // The basic URL parser: `input` is an absolute URL, or a URL relative to
    // `base`. The failure's message is a short reason ("invalid port") and
    // its kind the Standard's name for the error ("port-invalid").
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);

    // The serialisation. Every accessor below reads the normalised URL.
    const std::string& href() const noexcept { return m_href; }

    std::string_view scheme() const noexcept { return m_record.scheme; }  // "https"
    std::string protocol() const;                                         // "https:"
    std::string_view username() const noexcept { return m_record.username; }
    std::string_view password() const noexcept { return m_record.password; }
    bool has_credentials() const noexcept;
    // "hostname[:port]", empty without a host.
    std::string host() const;
    std::string_view hostname() const noexcept { return m_record.host.text; }
    // The explicit port; absent when none was given or it was the default.
    std::optional<std::uint16_t> port() const noexcept { return m_record.port; }
    // The explicit port, else the scheme's default.
    std::optional<std::uint16_t> port_or_default() const noexcept;
    std::string_view pathname() const noexcept { return m_record.path; }
    // "?query" and "#fragment", empty when absent or empty, as a browser
    // gives them; query() and fragment() tell an empty one from none.
    std::string search() const;
    std::string hash() const;
    std::optional<std::string_view> query() const noexcept;
    std::optional<std::string_view> fragment() const noexcept;

    bool is_special() const noexcept { return is_special_scheme(m_record.scheme); }
    // mailto:, tel:, about:, data:, javascript: and the like, whose path is
    // one text rather than segments.
    bool has_opaque_path() const noexcept { return m_record.opaque_path; }

    HostKind host_kind() const noexcept { return m_record.host.kind; }
    bool has_host() const noexcept { return m_record.host.kind != HostKind::none; }
    std::optional<Ipv4Address> ipv4() const noexcept;
    std::optional<Ipv6Address> ipv6() const noexcept;

    Origin origin() const;

    // The path's segments, still percent-encoded; none for an opaque path.
    std::optional<std::vector<std::string_view>> path_segments() const;
    // The query read as form-urlencoded pairs; none without a query.
    QueryPairs query_pairs() const;

    // Setters. Each behaves as the Standard's setter of the same name, but
    // all or nothing: when the value is refused, or the Standard would stop
    // part-way (a host followed by a bad port), the URL is left unchanged
    // and the result says why.
    Result<void> set_protocol(std::string_view value);
    Result<void> set_host(std::string_view value);
    Result<void> set_hostname(std::string_view value);
    Result<void> set_port(std::optional<std::uint16_t> port);
    // An empty value removes the query; "?" alone leaves an empty one.
    Result<void> set_search(std::string_view value);
    // An empty value removes the fragment; "#" alone leaves an empty one.
    Result<void> set_hash(std::string_view value);

    // Replaces the whole query by the serialised pairs; no pairs remove it.
    void set_query_pairs(const QueryPairs& pairs);
    // Appends one pair to the query's pairs (re-serialising the others).
    void append_query_pair(std::string_view name, std::string_view value);

    // Appends each text as one path segment, percent-encoded so that a "/"
    // or "%" inside it stays inside the segment. As when joining paths, one
    // empty last segment (a trailing "/") is dropped first, so /ui/ with
    // "chat" gives /ui/chat. Fails for an opaque path and for a segment that
    // is "." or "..", which a path cannot hold.
    Result<void> append_path_segments(std::span<const std::string_view> segments);

    friend bool operator==(const Url& a, const Url& b) noexcept { return a.m_href == b.m_href; }

private:
    explicit Url(detail::UrlRecord record);
    void reserialize();

    detail::UrlRecord m_record;
    std::string m_href;
};

}  // namespace platform::url
