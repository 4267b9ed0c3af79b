// The remote Gateway record, its checks, the URL policy and SSH targets.
#include "profiles/remote_gateway.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>

#include "platform/text.hpp"

namespace zentrova_desktop::remote_gateway {

using platform::fail;
using platform::url::Ipv4Address;
using platform::url::Ipv6Address;
using platform::url::Url;

namespace {

// Checks remote connection requests and brings them to one normal form, so that two spellings of
// the same connection can be compared. URLs pass through a policy that turns http into ws and
// allows plaintext only to local or private hosts; SSH targets are split into destination and
// port. The identity, the comparison with stored settings and the displayed address are all built
// on these parsers. Nothing here touches the network or the file system, and bad input comes back
// as an error, an absent value or false.
constexpr std::string_view k_invalid_url =
    "Enter a valid Gateway URL, such as https://gateway.example.com.";
constexpr std::string_view k_invalid_ssh_target =
    "Enter a valid SSH target such as user@gateway.example.com or user@gateway:2222.";

// Changes only A to Z, whatever the locale; bytes of multi-byte characters pass through untouched.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Decodes one scalar value of valid UTF-8 at `i` and advances past it.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, and nothing checks that the remaining bytes exist, so the
    // caller must validate the text first. For C3 A9 the length is 2, the lead leaves 3, and (3 <<
    // 6) | 0x29 gives U+00E9.
    int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<std::size_t>(length);
    return c;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // from_chars takes no plus sign, so one is removed here; a second one fails the digit check.
    // "+22" and "0022" both give 22.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for unsigned sets ec, so it is refused rather than wrapped; "0" and
    // "65536" fail the range.
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The normal text of a parsed target. A host that holds a colon keeps its
// port even when it is 22: without it the text would split at that colon
// when read again.
std::string normal_ssh_target(const SshTarget& target) {
    // "gateway:22" shortens to "gateway", but "fe80::1:22" stays whole: cut to "fe80::1" it would
    // be read as host "fe80:" with port 1 and refused.
    const bool keep_port = target.port && (*target.port != 22 || target.destination.find(':') != std::string::npos);
    return keep_port ? target.destination + ":" + std::to_string(*target.port) : target.destination;
}

}  // namespace

bool is_blank_secret(const std::optional<SecretString>& text) {
    return !text || platform::text::trim(text->expose()).empty();
}

const platform::json::Record<RemoteGatewayRequest>& remote_gateway_request_record() {
    // Built once, on the first call, and shared afterwards. The order of the members is part of
    // the format, because a page may send the values by position; moving one would assign values
    // to the wrong fields.
    static const auto record = platform::json::Record<RemoteGatewayRequest>("struct RemoteGatewayRequest")
                                   .member("transport", &RemoteGatewayRequest::transport)
                                   .member("url", &RemoteGatewayRequest::url)
                                   .member("sshTarget", &RemoteGatewayRequest::sshTarget)
                                   .member("token", &RemoteGatewayRequest::token)
                                   .member("password", &RemoteGatewayRequest::password)
                                   .member("remotePort", &RemoteGatewayRequest::remotePort)
                                   .member("tlsFingerprint", &RemoteGatewayRequest::tlsFingerprint);
    return record;
}

const platform::json::Record<RemoteGatewaySummary>& remote_gateway_summary_record() {
    static const auto record = platform::json::Record<RemoteGatewaySummary>("struct RemoteGatewaySummary")
                                   .member("transport", &RemoteGatewaySummary::transport)
                                   .member("url", &RemoteGatewaySummary::url)
                                   .member("sshTarget", &RemoteGatewaySummary::sshTarget)
                                   .member("remotePort", &RemoteGatewaySummary::remotePort);
    return record;
}

// Covers only what can be judged without parsing. Whether the URL or SSH target is present and
// well formed is left to connection_identity.
Result<> validate_remote_gateway_request(const RemoteGatewayRequest& request) {
    if (request.transport != "direct" && request.transport != "ssh")
        return fail("Choose a direct connection or an SSH tunnel.");
    if (!is_blank_secret(request.token) && !is_blank_secret(request.password))
        return fail("Enter either a Gateway token or password, not both.");
    // Zero is the only value outside the range that a 16-bit port can hold.
    if (request.remotePort && *request.remotePort == 0) return fail("Gateway port must be between 1 and 65535.");
    return {};
}

Result<Url> check_gateway_url_policy(std::string_view text) {
    auto parsed = Url::parse(platform::text::trim(text));
    if (!parsed) return fail(std::string(k_invalid_url));
    Url url = std::move(*parsed);
    // A copy, because set_protocol changes the URL while the old scheme is still needed to choose
    // the new one.
    const std::string scheme(url.scheme());
    if (scheme == "http" || scheme == "https") {
        // The port keeps its meaning, since ws shares default port 80 with http and wss shares 443
        // with https.
        if (!url.set_protocol(scheme == "http" ? "ws" : "wss")) return fail("Gateway URL could not be normalized.");
    } else if (scheme != "ws" && scheme != "wss") {
        return fail("Gateway URL must use http://, https://, ws://, or wss://.");
    }
    if (!url.has_host() || url.hostname().empty()) return fail("Gateway URL must include a hostname.");
    if (!url.username().empty() || !url.password().empty() || url.query() || url.fragment())
        return fail("Gateway URL must not include credentials, query parameters, or fragments.");
    if (url.scheme() == "ws" && !is_local_or_private_host(url.hostname()))
        return fail(
            "Public Gateway hosts require HTTPS or WSS. Plaintext is limited to trusted local and private networks.");
    return url;
}

bool is_local_or_private_host(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    const std::string name = lower_ascii(host);
    // Both suffixes begin with a dot, so "printer.local" matches and "mylocal" does not. Names are
    // never looked up: any other name counts as public, even if it resolves to a private address.
    if (name == "localhost" || name.ends_with(".local") || name.ends_with(k_tailnet_dns_suffix)) return true;

    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET, name.c_str(), bytes.data()) == 1) {
        return is_private_ip_address(Ipv4Address((std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                                 (std::uint32_t{bytes[2]} << 8) | bytes[3]));
    }
    if (::inet_pton(AF_INET6, name.c_str(), bytes.data()) == 1) {
        Ipv6Address::Pieces pieces{};
        // Two bytes make one piece, high byte first: FE 80 becomes 0xFE80.
        for (std::size_t i = 0; i < 8; ++i)
            pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
        return is_private_ip_address(Ipv6Address(pieces));
    }
    return false;
}

bool is_private_ip_address(const Ipv4Address& address) {
    const std::uint32_t v = address.value();
    const auto in = [v](std::uint32_t network, int bits) { return (v >> (32 - bits)) == (network >> (32 - bits)); };
    return in(0x0A000000, 8) || in(0x7F000000, 8) || in(0x64400000, 10) || in(0xA9FE0000, 16) ||
           in(0xAC100000, 12) || in(0xC0A80000, 16);
}

bool is_private_ip_address(const Ipv6Address& address) {
    const auto& p = address.pieces();
    const bool loopback = p == Ipv6Address::Pieces{0, 0, 0, 0, 0, 0, 0, 1};
    // The masks test fc00::/7 and fe80::/10: 0xFD12 & 0xFE00 is 0xFC00, so fd12:: is private.
    return loopback || (p[0] & 0xFE00) == 0xFC00 || (p[0] & 0xFFC0) == 0xFE80;
}

Result<SshTarget> parse_ssh_target(std::string_view text) {
    const auto refuse = [] { return fail(std::string(k_invalid_ssh_target)); };
    const std::string_view trimmed = platform::text::trim(text);
    // The validity check has to come before the loop, because next_scalar trusts the lengths that
    // the lead bytes announce.
    if (trimmed.empty() || !platform::text::is_valid_utf8(trimmed)) return refuse();
    for (std::size_t i = 0; i < trimmed.size();) {
        const char32_t c = next_scalar(trimmed, i);
        // Refuses ASCII controls and space, delete with the C1 controls, and Unicode white space.
        // Whole characters are tested since a no-break space, for one, takes two bytes.
        if (c <= 0x20 || (c >= 0x7F && c <= 0x9F) || platform::text::is_white_space(c)) return refuse();
    }
    // A leading dash could be taken for an option on a command line; the host after "user@" gets
    // the same check below.
    if (trimmed.front() == '-') return refuse();

    std::string_view user;
    std::string_view host_part = trimmed;
    if (const auto at = trimmed.find('@'); at != std::string_view::npos) {
        if (trimmed.find('@', at + 1) != std::string_view::npos) return refuse();
        user = trimmed.substr(0, at);
        host_part = trimmed.substr(at + 1);
        if (user.empty() || host_part.empty()) return refuse();
    }
    if (host_part.front() == '-') return refuse();

    std::string_view host = host_part;
    std::optional<std::uint16_t> port;
    // The last colon separates the port, so "user@gateway:2222" gives host "gateway" and port
    // 2222. A colon with nothing behind it is an error, not a missing port.
    if (const auto colon = host_part.rfind(':'); colon != std::string_view::npos) {
        host = host_part.substr(0, colon);
        if (host.empty()) return refuse();
        port = parse_port(host_part.substr(colon + 1));
        if (!port) return refuse();
    }
    // Catches addresses without a port that were split in the middle: "::1" arrives here as host
    // ":" with port 1.
    if (host.front() == ':' || host.front() == '-' || host.back() == ':' || host.find('@') != std::string_view::npos)
        return refuse();

    SshTarget target;
    target.destination = user.empty() ? std::string(host) : std::string(user) + "@" + std::string(host);
    target.port = port;
    return target;
}

std::optional<std::string> normalize_optional_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto trimmed = platform::text::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<SecretString> normalize_optional_text(const std::optional<SecretString>& text) {
    if (!text) return std::nullopt;
    const auto trimmed = platform::text::trim(text->expose());
    if (trimmed.empty()) return std::nullopt;
    return SecretString(trimmed);
}

// Separators are not accepted, so a fingerprint written with colons fails. As case is kept, two
// spellings of one fingerprint compare as different text.
Result<std::string> normalize_tls_fingerprint(std::string_view text) {
    const auto trimmed = platform::text::trim(text);
    bool ok = trimmed.size() == 64;
    for (char c : trimmed) ok = ok && is_hex_digit(c);
    if (!ok) return fail("Gateway TLS fingerprint must be 64 hexadecimal characters.");
    return std::string(trimmed);
}

// Credentials and the TLS fingerprint are left out of the comparison. Types are tested before each
// read because the JSON library throws on a mismatch; a hand-edited value of the wrong type simply
// means "not the same".
bool same_remote_connection(const nlohmann::json& stored, const RemoteGatewayRequest& request) {
    if (!stored.is_object()) return false;
    const auto member = [&](const char* key) -> const nlohmann::json* {
        const auto it = stored.find(key);
        return it == stored.end() ? nullptr : &*it;
    };

    // Stored settings without a transport, or with null, count as direct.
    std::string transport = "direct";
    if (const auto* t = member("transport"); t != nullptr && !t->is_null()) {
        if (!t->is_string()) return false;
        transport = t->get<std::string>();
    }
    if (transport != request.transport) return false;

    if (transport == "ssh") {
        const auto* target = member("sshTarget");
        if (target == nullptr || !target->is_string() || !request.sshTarget) return false;
        auto ours = parse_ssh_target(target->get_ref<const std::string&>());
        auto theirs = parse_ssh_target(*request.sshTarget);
        if (!ours || !theirs || *ours != *theirs) return false;
        std::uint16_t port = k_default_remote_port;
        if (const auto* p = member("remotePort"); p != nullptr && !p->is_null()) {
            if (!p->is_number_integer()) return false;
            // The library keeps signed and unsigned integers apart. Reading each in its own type
            // before the range check keeps a huge unsigned value from turning negative; a port
            // such as 18789.0 is a float and was refused above.
            if (p->is_number_unsigned()) {
                const auto v = p->get<std::uint64_t>();
                if (v < 1 || v > 65535) return false;
                port = static_cast<std::uint16_t>(v);
            } else {
                const auto v = p->get<std::int64_t>();
                if (v < 1 || v > 65535) return false;
                port = static_cast<std::uint16_t>(v);
            }
        }
        // Both sides fall back to the same default, so a stored record without a port equals a
        // request that names 18789.
        return port == request.remotePort.value_or(k_default_remote_port);
    }
    if (transport == "direct") {
        const auto* url = member("url");
        if (url == nullptr || !url->is_string() || !request.url) return false;
        auto ours = check_gateway_url_policy(url->get_ref<const std::string&>());
        auto theirs = check_gateway_url_policy(*request.url);
        return ours && theirs && ours->href() == theirs->href();
    }
    return false;
}

// Takes the request by value because it is rewritten field by field and then moved into the
// result.
Result<ConnectionIdentity> connection_identity(RemoteGatewayRequest request) {
    if (auto valid = validate_remote_gateway_request(request); !valid) return std::unexpected(valid.error());
    request.token = normalize_optional_text(request.token);
    request.password = normalize_optional_text(request.password);
    // A blank URL becomes absent before the policy sees it, so a direct request gets "Enter the
    // Gateway URL." below. Any other URL must pass the policy, even when the transport is SSH.
    if (request.url && !platform::text::trim(*request.url).empty()) {
        auto url = check_gateway_url_policy(*request.url);
        if (!url) return std::unexpected(url.error());
        request.url = url->href();
    } else {
        request.url.reset();
    }
    // A fingerprint that is present but blank is an error here, unlike a blank token, which
    // becomes absent.
    if (request.tlsFingerprint) {
        auto fingerprint = normalize_tls_fingerprint(*request.tlsFingerprint);
        if (!fingerprint) return std::unexpected(fingerprint.error());
        request.tlsFingerprint = std::move(*fingerprint);
    }

    ConnectionIdentity out;
    if (request.transport == "direct") {
        // Clears leftover SSH fields, so that requests differing only in them end up equal.
        request.sshTarget.reset();
        request.remotePort.reset();
        if (!request.url) return fail("Enter the Gateway URL.");
        out.identity = *request.url;
    } else {
        if (!request.sshTarget) return fail("Enter the SSH host running your Gateway.");
        auto target = parse_ssh_target(*request.sshTarget);
        if (!target) return std::unexpected(target.error());
        request.sshTarget = normal_ssh_target(*target);
        request.remotePort = request.remotePort.value_or(k_default_remote_port);
        out.identity = "ssh://" + *request.sshTarget + "/" + std::to_string(*request.remotePort);
    }
    out.request = std::move(request);
    return out;
}

Result<std::string> ssh_gateway_display_url(const RemoteGatewayRequest& request, const Url& gateway_url) {
    // A view into gateway_url, valid for the length of the call. Trailing slashes are dropped, so
    // a bare "/" adds nothing to the address.
    std::string_view path = gateway_url.pathname();
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (request.transport == "ssh") {
        if (!request.sshTarget) return fail("The SSH Gateway target is missing.");
        auto target = parse_ssh_target(*request.sshTarget);
        if (!target) return std::unexpected(target.error());
        return "ssh://" + target->destination + ":" + std::to_string(target->port.value_or(22)) + "/" +
               std::to_string(request.remotePort.value_or(k_default_remote_port)) + std::string(path);
    }
    return gateway_url.origin().serialize() + std::string(path);
}

}  // namespace zentrova_desktop::remote_gateway
