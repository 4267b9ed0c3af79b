// Hosts of URLs as the URL Standard parses them: domains (lower-cased and
// IDNA-processed), IPv4 addresses in all the number forms browsers accept
// (127.1, 0x7f.1, 017700000001), IPv6 addresses with their compressed
// serialisation, and the opaque hosts of non-special schemes.
#pragma once

#include "platform/error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

enum class HostKind {
    none,    // the URL has no host (mailto:x, /path-only non-special URLs)
    domain,  // an ASCII domain, after domain-to-ASCII
    ipv4,
    ipv6,
    opaque,  // the percent-encoded host of a non-special URL (korvi://localhost)
    empty,   // the empty host, as in file:///tmp or sc://
};

class Ipv4Address {
public:
    constexpr Ipv4Address() = default;
    constexpr explicit Ipv4Address(std::uint32_t value) : m_value(value) {}

    // The Standard's IPv4 parser: one to four dot-separated parts, each
    // decimal, octal (leading 0) or hexadecimal (0x); the last part fills
    // the remaining bytes. One trailing dot is allowed.
    static Result<Ipv4Address> parse(std::string_view text);

    constexpr std::uint32_t value() const noexcept { return m_value; }
    constexpr std::array<std::uint8_t, 4> octets() const noexcept {
        return {static_cast<std::uint8_t>(m_value >> 24), static_cast<std::uint8_t>(m_value >> 16),
                static_cast<std::uint8_t>(m_value >> 8), static_cast<std::uint8_t>(m_value)};
    }
    // Dotted decimal.
    std::string to_string() const;

    friend constexpr bool operator==(Ipv4Address, Ipv4Address) = default;

private:
    std::uint32_t m_value = 0;
};

class Ipv6Address {
public:
    using Pieces = std::array<std::uint16_t, 8>;

    constexpr Ipv6Address() = default;
    constexpr explicit Ipv6Address(const Pieces& pieces) : m_pieces(pieces) {}

    // The Standard's IPv6 parser, for the text between the brackets.
    static Result<Ipv6Address> parse(std::string_view text);

    constexpr const Pieces& pieces() const noexcept { return m_pieces; }
    std::array<std::uint8_t, 16> bytes() const noexcept;
    // a.b.c.d for ::ffff:a.b.c.d, else nothing. Private-range checks judge
    // a mapped address by its IPv4 form.
    std::optional<Ipv4Address> mapped_ipv4() const noexcept;
    // Lower-case hex, the first longest run of two or more zero pieces
    // compressed to "::", no brackets.
    std::string to_string() const;

    friend constexpr bool operator==(const Ipv6Address&, const Ipv6Address&) = default;

private:
    Pieces m_pieces{};
};

struct Host {
    HostKind kind = HostKind::none;
    // The host as a URL writes it: the domain, the opaque host, dotted IPv4,
    // or the IPv6 address in brackets; empty for none and empty.
    std::string text;
    Ipv4Address ipv4;  // meaningful when kind is ipv4
    Ipv6Address ipv6;  // meaningful when kind is ipv6

    friend bool operator==(const Host&, const Host&) = default;
};

// The Standard's host parser. `special` selects the rules of special schemes
// (domain-to-ASCII and IPv4); otherwise the host is opaque.
Result<Host> parse_host(std::string_view input, bool special = true);

}  // namespace platform::url
