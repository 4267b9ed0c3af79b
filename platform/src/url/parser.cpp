// The basic URL parser and the URL serialiser, written as the Standard's
// state machine so that each state can be checked against its text. The
// input is walked byte by byte: every delimiter is ASCII, and percent-encoding
// a code point's UTF-8 bytes one at a time gives the same result as encoding
// the code point.
#include "parser.hpp"

#include "platform/url/percent_encoding.hpp"
#include "platform/text.hpp"

namespace platform::url::detail {

namespace {

// Turns URL text into a UrlRecord and a record back into text. basic_parse cleans the input, then
// moves one index over it: each state looks at the byte there, fills a shared buffer or the
// record, and picks the next state. A state that steps the index back hands the same byte to its
// successor. Missing parts come from the base on the relative and file routes, while a state
// override enters midway and often returns early. The record is written as parsing goes, so a
// failure can leave it partly changed.
constexpr int kEof = -1;

bool is_alpha(int c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }
char to_lower(int c) noexcept { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Only `a` is folded, so `lower` must already be in lower case. The fold touches ASCII letters
// alone.
bool iequals(std::string_view a, std::string_view lower) noexcept {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
    }
    return true;
}

// Path segments reach this check already percent-encoded, but the path set leaves "%" alone, so a
// dot typed as "%2E" still arrives in that form and has to be matched here.
bool is_single_dot(std::string_view s) noexcept { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) noexcept {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Two matching bytes are not enough: the letter must also end the input or be followed by a
// delimiter. "C:/x" and "C|" pass, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view rest) noexcept {
    if (rest.size() < 2 || !is_windows_drive_letter(rest.substr(0, 2))) return false;
    if (rest.size() == 2) return true;
    const char c = rest[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative, compare below 0x20
// and be trimmed as if it were a control.
bool is_c0_or_space(char c) noexcept { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) noexcept { return c == '\t' || c == '\n' || c == '\r'; }

bool has_credentials(const UrlRecord& url) noexcept { return !url.username.empty() || !url.password.empty(); }

// The path holds exactly one segment, and it is a normalised drive letter.
bool path_is_lone_drive_letter(const std::string& path) noexcept {
    return path.size() == 3 && path[0] == '/' && is_windows_drive_letter(std::string_view(path).substr(1), true);
}

// Drops the last segment together with its slash, so "/a/b" becomes "/a" and "/a" becomes empty. A
// file path such as "/C:" stays, so ".." cannot climb above the drive. It relies on a non-empty
// path holding a "/", which the path state ensures by writing one before each segment.
void shorten_path(UrlRecord& url) {
    if (url.scheme == "file" && path_is_lone_drive_letter(url.path)) return;
    if (url.path.empty()) return;
    url.path.erase(url.path.rfind('/'));
}

// The result is a view into `path` and lives no longer than it. For "/C:/x" the search from index
// 1 finds the slash at 3, and substr(1, 2) gives "C:".
std::string_view first_segment(const std::string& path) noexcept {
    if (path.empty()) return {};
    const std::size_t end = path.find('/', 1);
    return std::string_view(path).substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

Result<void> fail_with(const char* message, const char* kind) { return fail(message, kind); }

}  // namespace

// Matches exactly two bytes. With `normalized` only "C:" counts; otherwise the older "C|" spelling
// is accepted too.
bool is_windows_drive_letter(std::string_view text, bool normalized) noexcept {
    if (text.size() != 2 || !is_alpha(static_cast<unsigned char>(text[0]))) return false;
    return text[1] == ':' || (!normalized && text[1] == '|');
}

// An override that starts at query or fragment needs url.query or url.fragment to hold a value
// already, because those states write through the optional without a check.
Result<void> basic_parse(std::string_view input, const UrlRecord* base, UrlRecord& url,
                         std::optional<State> state_override) {
    // Preparation: trim (fresh parses only), drop tabs and newlines, and
    // repair invalid UTF-8 so that hosts and encodings see real text.
    if (!state_override) {
        while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
        while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
    }
    // Declared out here because `input` becomes a view of it and is read until the function
    // returns; `repaired` is in the same position. The copy is made only once a tab or newline
    // turns up, so ordinary input is not copied.
    std::string cleaned;
    for (const char c : input) {
        if (is_tab_or_newline(c)) {
            cleaned.reserve(input.size());
            for (const char d : input) {
                if (!is_tab_or_newline(d)) cleaned.push_back(d);
            }
            input = cleaned;
            break;
        }
    }
    std::string repaired;
    if (!platform::text::is_valid_utf8(input)) {
        repaired = platform::text::decode_utf8_lossy(input);
        input = repaired;
    }

    // Signed, because the index drops to -1 when a state hands back the first byte or the scheme
    // state starts over.
    const auto n = static_cast<std::ptrdiff_t>(input.size());
    State state = state_override.value_or(State::scheme_start);
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    bool special = is_special_scheme(url.scheme);

    // Bytes come back as 0 to 255, so one above 0x7F can't be mistaken for kEof.
    auto at = [&](std::ptrdiff_t i) -> int {
        return i >= 0 && i < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
    };
    // Plain bytes are taken in runs: from `from` up to the first byte that
    // the current state must look at by itself.
    auto run_end = [&](std::ptrdiff_t from, auto&& stops) {
        // The byte at `from` is taken untested, since the caller has already ruled on it. The run
        // is therefore at least one byte long, and `p = end - 1` followed by the loop's ++p always
        // moves forward.
        std::ptrdiff_t end = from + 1;
        while (end < n && !stops(input[static_cast<std::size_t>(end)])) ++end;
        return end;
    };
    auto slice = [&](std::ptrdiff_t from, std::ptrdiff_t to) {
        return input.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    };
    auto rest_from = [&](std::ptrdiff_t i) { return input.substr(static_cast<std::size_t>(std::min(i, n))); };
    // Scheme and `special` have to change together: the flag decides whether a backslash is a
    // delimiter, how the host is parsed and which query set is used.
    auto set_scheme = [&](std::string scheme) {
        url.scheme = std::move(scheme);
        special = is_special_scheme(url.scheme);
    };
    auto parse_host_into_url = [&](std::string_view text) -> Result<void> {
        auto host = parse_host(text, special);
        if (!host) return std::unexpected(std::move(host.error()));
        url.host = std::move(*host);
        return {};
    };

    // There is no end condition here because the states need one more pass with c == kEof to flush
    // the buffer and finish the record. The exit is the test below the switch.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::scheme_start:
                if (is_alpha(c)) {
                    buffer.push_back(to_lower(c));
                    state = State::scheme;
                } else if (!state_override) {
                    state = State::no_scheme;
                    --p;
                } else {
                    return fail_with("invalid scheme", "scheme-invalid");
                }
                break;

            case State::scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(to_lower(c));
                } else if (c == ':') {
                    if (state_override) {
                        // `special` still describes the old scheme at this point, as set_scheme
                        // runs only after the checks. A change between special and non-special
                        // schemes is refused, since the rest of the record was parsed under the
                        // old rules.
                        if (special != is_special_scheme(buffer)) {
                            return fail_with("scheme change not allowed", "scheme-change");
                        }
                        // A file URL carries neither credentials nor a port, so a record that has
                        // them can't become one.
                        if ((has_credentials(url) || url.port) && buffer == "file") {
                            return fail_with("scheme change not allowed", "scheme-change");
                        }
                        if (url.scheme == "file" && url.host.kind == HostKind::empty) {
                            return fail_with("scheme change not allowed", "scheme-change");
                        }
                    }
                    set_scheme(std::move(buffer));
                    // A moved-from string has an unspecified value, and the later states expect to
                    // start with an empty buffer.
                    buffer.clear();
                    if (state_override) {
                        // A stored port can become the default one under the new scheme: 443 is
                        // kept for http but has to go once the scheme is https.
                        if (url.port && url.port == default_port(url.scheme)) url.port.reset();
                        return {};
                    }
                    if (url.scheme == "file") {
                        state = State::file;
                    } else if (special && base && base->scheme == url.scheme) {
                        state = State::special_relative_or_authority;
                    } else if (special) {
                        state = State::special_authority_slashes;
                    } else if (at(p + 1) == '/') {
                        state = State::path_or_authority;
                        // Skips the slash just seen, so the next state looks at the byte after it:
                        // a second "/" opens an authority, anything else belongs to the path.
                        ++p;
                    } else {
                        url.opaque_path = true;
                        url.path.clear();
                        state = State::opaque_path;
                    }
                } else if (!state_override) {
                    buffer.clear();
                    state = State::no_scheme;
                    // The letters read so far were not a scheme after all. In "a/b" the "/" shows
                    // this at index 1, and the ++p of the loop then restarts at index 0 with the
                    // whole text as a relative reference.
                    p = -1;
                } else {
                    return fail_with("invalid scheme", "scheme-invalid");
                }
                break;

            case State::no_scheme:
                // The relative states dereference `base` without a check and depend on this test.
                // A base with an opaque path has no segments to resolve against, so it accepts
                // nothing but a fragment.
                if (!base || (base->opaque_path && c != '#')) {
                    return fail_with("relative URL without a base", "missing-scheme-non-relative-URL");
                }
                if (base->opaque_path && c == '#') {
                    set_scheme(base->scheme);
                    url.opaque_path = true;
                    url.path = base->path;
                    url.query = base->query;
                    url.fragment.emplace();
                    state = State::fragment;
                } else if (base->scheme != "file") {
                    state = State::relative;
                    --p;
                } else {
                    state = State::file;
                    --p;
                }
                break;

            case State::special_relative_or_authority:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::relative:
                set_scheme(base->scheme);
                if (c == '/' || (special && c == '\\')) {
                    state = State::relative_slash;
                } else {
                    // Everything is copied first and then overridden by what the input supplies.
                    // Empty input thus keeps the base's path and query, but not its fragment,
                    // which is not copied.
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query.emplace();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        // The last base segment is replaced, not extended: "c" against "/a/b"
                        // shortens the path to "/a", and the path state then appends "/c".
                        shorten_path(url);
                        state = State::path;
                        --p;
                    }
                }
                break;

            case State::relative_slash:
                if (special && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::path;
                    --p;
                }
                break;

            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && at(p + 1) == '/') {
                    ++p;
                } else {
                    --p;
                }
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p;
                }
                break;

            case State::authority:
                if (c == '@') {
                    // An earlier "@" turned out to be part of the credentials, so it is put back
                    // in encoded form. For "a@b@h" the first "@" writes "a" to the username and
                    // the second appends "%40b".
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (std::size_t i = 0; i < buffer.size(); ++i) {
                        // Only the first ":" separates the username from the password, and the
                        // flag outlives this loop so that it holds across several "@". Later
                        // colons are data: "u:p:q@" gives the password "p%3Aq".
                        if (buffer[i] == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        std::string& target = password_token_seen ? url.password : url.username;
                        percent_encode_to(target, std::string_view(buffer).substr(i, 1), EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail_with("missing host", "host-missing");
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    const std::ptrdiff_t end = run_end(p, [&](char d) {
                        return d == '@' || d == '/' || d == '?' || d == '#' || (special && d == '\\');
                    });
                    buffer.append(input.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p)));
                    p = end - 1;
                }
                break;

            case State::host:
            case State::hostname:
                if (state_override && url.scheme == "file") {
                    --p;
                    state = State::file_host;
                } else if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail_with("missing host", "host-missing");
                    // The hostname override sets no port, so a ":" outside brackets is refused
                    // before the host is touched.
                    if (state_override == State::hostname) return fail_with("invalid host", "host-invalid");
                    if (auto ok = parse_host_into_url(buffer); !ok) return ok;
                    buffer.clear();
                    state = State::port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    // Stepping back lets path_start see the same delimiter, or the end of input,
                    // again.
                    --p;
                    if (special && buffer.empty()) return fail_with("missing host", "host-missing");
                    // Emptying the host would leave credentials or a port with nothing to belong
                    // to.
                    if (state_override && buffer.empty() && (has_credentials(url) || url.port)) {
                        return fail_with("missing host", "host-missing");
                    }
                    if (auto ok = parse_host_into_url(buffer); !ok) return ok;
                    buffer.clear();
                    state = State::path_start;
                    if (state_override) return {};
                } else {
                    // A ":" inside brackets is part of an IPv6 address such as "[::1]" and must
                    // not start a port. Runs stop at both brackets so that the flag is updated for
                    // each one.
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    const std::ptrdiff_t end = run_end(p, [&](char d) {
                        return d == ':' || d == '/' || d == '?' || d == '#' || d == '[' || d == ']' ||
                               (special && d == '\\');
                    });
                    buffer.append(input.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p)));
                    p = end - 1;
                }
                break;

            case State::port:
                if (is_digit(c)) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\') ||
                           state_override) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (const char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Testing after each digit keeps the sum from overflowing however long
                            // the input is: the largest value before a test is 65535 * 10 + 9 =
                            // 655359. Leading zeros do no harm, "0080" gives 80.
                            if (port > 65535) return fail_with("port out of range", "port-out-of-range");
                        }
                        if (default_port(url.scheme) == port) {
                            url.port.reset();
                        } else {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                        if (state_override) return {};
                    }
                    if (state_override) {
                        // "host:" sets the host alone; "host:x" is a bad port.
                        if (c == kEof && state_override != State::port) return {};
                        return fail_with("invalid port", "port-invalid");
                    }
                    state = State::path_start;
                    --p;
                } else {
                    return fail_with("invalid port", "port-invalid");
                }
                break;

            case State::file:
                set_scheme("file");
                url.host = Host{HostKind::empty, {}, {}, {}};
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base && base->scheme == "file") {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query.emplace();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        // A drive letter in the input replaces the base path outright: "D:/b"
                        // against "/C:/a/x" gives "/D:/b". Anything else only replaces the last
                        // segment.
                        if (!starts_with_windows_drive_letter(rest_from(p))) {
                            shorten_path(url);
                        } else {
                            url.path.clear();
                        }
                        state = State::path;
                        --p;
                    }
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    if (base && base->scheme == "file") {
                        url.host = base->host;
                        const std::string_view first = first_segment(base->path);
                        if (!starts_with_windows_drive_letter(rest_from(p)) &&
                            is_windows_drive_letter(first, true)) {
                            url.path.push_back('/');
                            url.path.append(first);
                        }
                    }
                    state = State::path;
                    --p;
                }
                break;

            case State::file_host:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (!state_override && is_windows_drive_letter(buffer)) {
                        // The drive letter quirk: the buffer is not reset and
                        // becomes the first path segment.
                        state = State::path;
                    } else if (buffer.empty()) {
                        url.host = Host{HostKind::empty, {}, {}, {}};
                        if (state_override) return {};
                        state = State::path_start;
                    } else {
                        auto host = parse_host(buffer, true);
                        if (!host) return std::unexpected(std::move(host.error()));
                        if (host->kind == HostKind::domain && host->text == "localhost") {
                            *host = Host{HostKind::empty, {}, {}, {}};
                        }
                        url.host = std::move(*host);
                        if (state_override) return {};
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::path_start:
                if (special) {
                    state = State::path;
                    if (c != '/' && c != '\\') --p;
                } else if (!state_override && c == '?') {
                    url.query.emplace();
                    state = State::query;
                } else if (!state_override && c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                } else if (c != kEof) {
                    state = State::path;
                    if (c != '/') --p;
                } else if (state_override && url.host.kind == HostKind::none) {
                    url.path.push_back('/');
                }
                break;

            case State::path:
                if (c == kEof || c == '/' || (special && c == '\\') || (!state_override && (c == '?' || c == '#'))) {
                    const bool slash = c == '/' || (special && c == '\\');
                    if (is_double_dot(buffer)) {
                        shorten_path(url);
                        // When ".." ends the path, the directory keeps its trailing slash:
                        // "/a/b/.." is shortened to "/a" and becomes "/a/". If a slash follows,
                        // the next segment brings its own.
                        if (!slash) url.path.push_back('/');
                    } else if (is_single_dot(buffer)) {
                        if (!slash) url.path.push_back('/');
                    } else {
                        // Only the first segment of a file path can be a drive letter, hence the
                        // test for an empty path. "C|" is rewritten to "C:", the form that
                        // shorten_path and the base checks recognise.
                        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
                            buffer[1] = ':';
                        }
                        url.path.push_back('/');
                        url.path.append(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query.emplace();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::fragment;
                    }
                } else {
                    // Under an override "?" and "#" do not end the path. They stay in the run, and
                    // the path set turns them into "%3F" and "%23".
                    const std::ptrdiff_t end = run_end(p, [&](char d) {
                        return d == '/' || (special && d == '\\') || (!state_override && (d == '?' || d == '#'));
                    });
                    percent_encode_to(buffer, slice(p, end), EncodeSet::path);
                    p = end - 1;
                }
                break;

            case State::opaque_path:
                if (c == '?') {
                    url.query.emplace();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                } else if (c != kEof) {
                    const std::ptrdiff_t end = run_end(p, [](char d) { return d == '?' || d == '#'; });
                    // Only controls and non-ASCII bytes are encoded here, so spaces and quotes in
                    // an opaque path stay as written.
                    percent_encode_to(url.path, slice(p, end), EncodeSet::c0_control);
                    p = end - 1;
                }
                break;

            case State::query:
                if ((!state_override && c == '#') || c == kEof) {
                    if (c == '#') {
                        url.fragment.emplace();
                        state = State::fragment;
                    }
                } else {
                    const std::ptrdiff_t end = run_end(p, [&](char d) { return !state_override && d == '#'; });
                    percent_encode_to(*url.query, slice(p, end), special ? EncodeSet::special_query : EncodeSet::query);
                    p = end - 1;
                }
                break;

            case State::fragment:
                if (c != kEof) {
                    // Nothing ends a fragment but the end of input, so the rest is taken in one
                    // step, a further "#" included.
                    percent_encode_to(*url.fragment, slice(p, n), EncodeSet::fragment);
                    p = n - 1;
                }
                break;
        }
        if (p >= n) break;
    }
    return {};
}

void serialize(const UrlRecord& url, std::string& out, bool exclude_fragment) {
    out.clear();
    // The 12 covers the fixed punctuation: ":" and "//" and the ":" and "@" of the credentials
    // make 5, and a port of up to ":65535" adds 6. It only saves reallocations, so a wrong sum
    // would not change the result.
    out.reserve(url.scheme.size() + url.username.size() + url.password.size() + url.host.text.size() +
                url.path.size() + (url.query ? url.query->size() + 1 : 0) +
                (url.fragment ? url.fragment->size() + 1 : 0) + 12);
    out.append(url.scheme);
    out.push_back(':');
    if (url.host.kind != HostKind::none) {
        out.append("//");
        if (has_credentials(url)) {
            out.append(url.username);
            // The ":" is written only for a non-empty password, while a password without a
            // username still gives ":p@".
            if (!url.password.empty()) {
                out.push_back(':');
                out.append(url.password);
            }
            out.push_back('@');
        }
        out.append(url.host.text);
        if (url.port) {
            out.push_back(':');
            out.append(std::to_string(*url.port));
        }
    } else if (!url.opaque_path && url.path.size() > 1 && url.path[0] == '/' && url.path[1] == '/') {
        // Without this a path that starts with an empty segment would read
        // back as an authority.
        out.append("/.");
    }
    out.append(url.path);
    if (url.query) {
        out.push_back('?');
        out.append(*url.query);
    }
    if (!exclude_fragment && url.fragment) {
        out.push_back('#');
        out.append(*url.fragment);
    }
}

}  // namespace platform::url::detail
