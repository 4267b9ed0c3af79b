// The host parser and the IPv4 and IPv6 parsers and serialisers, step for
// step as the URL Standard gives them.
#include "platform/url/host.hpp"

#include "idna.hpp"
#include "platform/url/percent_encoding.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace platform::url {

namespace {

using detail::is_forbidden_domain_byte;
using detail::is_forbidden_host_byte;

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Values above 2^32 all fail the IPv4 parser the same way, so the number
// saturates instead of overflowing.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 33;

// The prefix picks the radix: "0x1F" is 31, "010" is 8, and "08" fails because 8 is no octal
// digit. A bare "0x" leaves no digits and counts as 0, while a lone "0" stays decimal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) noexcept {
    if (input.empty()) return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : input) {
        const int digit = hex_digit(c);
        if (digit < 0 || digit >= radix) return std::nullopt;
        // The cap keeps the next step within 64 bits, since 2^33 * 16 + 15 still fits. Once
        // reached it stays reached, because the radix is at least 8.
        value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                         kIpv4NumberCap);
    }
    return value;
}

// Decides whether parse_host() must read the name as IPv4. A last part made only of digits counts
// even if it is no valid number: "foo.09" answers true, so it is then refused as an address
// instead of passing as a domain.
bool ends_in_a_number(std::string_view text) {
    // Only the last one or two parts matter; no need to split the whole name.
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    const std::size_t dot = text.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? text : text.substr(dot + 1);
    if (!last.empty()) {
        bool digits = true;
        for (const char c : last) digits = digits && is_ascii_digit(c);
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

// Nothing is percent-decoded or lower-cased here: the bytes are checked as they came and then
// percent-encoded. Empty input is accepted and gets its own kind.
Result<Host> parse_opaque_host(std::string_view input) {
    for (const char c : input) {
        if (is_forbidden_host_byte(static_cast<unsigned char>(c))) {
            return fail("invalid host code point", "host-invalid-code-point");
        }
    }
    Host host;
    host.kind = input.empty() ? HostKind::empty : HostKind::opaque;
    host.text = percent_encode(input, EncodeSet::c0_control);
    return host;
}

}  // namespace

// Accepts one to four parts, each decimal, octal or hexadecimal. A lone "." keeps its dot and
// fails on its empty part.
Result<Ipv4Address> Ipv4Address::parse(std::string_view text) {
    // One trailing dot is allowed ("1.2.3.4."); the rest splits into parts.
    if (text.size() > 1 && text.back() == '.') text.remove_suffix(1);
    // At most three dots means at most four parts, which keeps the writes to numbers[] below in
    // bounds.
    if (std::count(text.begin(), text.end(), '.') > 3) return fail("invalid IPv4 address", "IPv4-too-many-parts");
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        const auto number = parse_ipv4_number(part);
        if (!number) return fail("invalid IPv4 address", "IPv4-non-numeric-part");
        numbers[count++] = *number;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return fail("invalid IPv4 address", "IPv4-out-of-range-part");
    }
    const std::uint64_t last = numbers[count - 1];
    // The last part fills all the bytes the earlier ones leave, so its limit is 256^(5 - count):
    // 2^32 for one part, 256 for four. "1.256" has two parts and a limit of 2^24, and gives
    // 1.0.1.0.
    if (last >= (std::uint64_t{1} << (8 * (5 - count)))) {
        return fail("invalid IPv4 address", "IPv4-out-of-range-part");
    }
    std::uint64_t value = last;
    // Earlier parts take the bytes from the top down: part 0 is shifted by 24, part 1 by 16, part
    // 2 by 8.
    for (std::size_t i = 0; i + 1 < count; ++i) value += numbers[i] << (8 * (3 - i));
    return Ipv4Address(static_cast<std::uint32_t>(value));
}

std::string Ipv4Address::to_string() const {
    std::string out;
    out.reserve(15);
    for (const std::uint8_t octet : octets()) {
        if (!out.empty()) out.push_back('.');
        if (octet >= 100) out.push_back(static_cast<char>('0' + octet / 100));
        // The test is on the whole octet, not on the tens digit, so the middle zero of 105 is
        // written.
        if (octet >= 10) out.push_back(static_cast<char>('0' + octet / 10 % 10));
        out.push_back(static_cast<char>('0' + octet % 10));
    }
    return out;
}

// Fills the pieces from left to right, noting in compress the index just after a "::", and moves
// the pieces that follow it to the end once the input is used up.
Result<Ipv6Address> Ipv6Address::parse(std::string_view input) {
    auto invalid = [](const char* kind) { return fail("invalid IPv6 address", kind); };
    Pieces address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const std::size_t n = input.size();
    // Reading past the end answers -1, which equals no byte value, so the lookahead below needs no
    // bounds checks.
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return invalid("IPv6-invalid-compression");
        p += 2;
        // A "::" takes up one zero piece itself; the final shift widens it as needed.
        ++piece_index;
        compress = piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8) return invalid("IPv6-too-many-pieces");
        // The first colon of an inner "::" was consumed after the piece before it, so a colon here
        // is the second one.
        if (at(p) == ':') {
            if (compress) return invalid("IPv6-multiple-compression");
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Stops after four digits, so value fits 16 bits. A fifth digit is left unread and fails
        // the separator check below.
        while (length < 4 && at(p) != -1 && hex_digit(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_digit(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return invalid("IPv4-in-IPv6-invalid-code-point");
            // The digits just read as hexadecimal were the first decimal octet, so go back and
            // read them again as decimal.
            p -= length;
            // The dotted form fills two pieces, so it can start at index 6 at the latest.
            if (piece_index > 6) return invalid("IPv4-in-IPv6-too-many-pieces");
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return invalid("IPv4-in-IPv6-invalid-code-point");
                    }
                }
                if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) {
                    return invalid("IPv4-in-IPv6-invalid-code-point");
                }
                while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
                    const unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        // A first digit of 0 must stand alone: another digit after it is refused,
                        // so "01" fails here although Ipv4Address::parse() would read it as octal.
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return invalid("IPv4-in-IPv6-invalid-code-point");
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    // Checked after each digit, so the number cannot grow far enough to overflow.
                    if (*ipv4_piece > 255) return invalid("IPv4-in-IPv6-out-of-range-part");
                    ++p;
                }
                // Two octets share a piece, the first ending up in the high byte: 192 and then 168
                // give 0xC0A8. The index therefore moves on after the second and fourth octets
                // only.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return invalid("IPv4-in-IPv6-too-few-parts");
            // The inner loop ran to the end of the input, so a dotted form can only be the last
            // thing in an address.
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon must be followed by something: "1:" fails here, while "1::" goes on
            // to the compression branch.
            if (at(p) == -1) return invalid("IPv6-invalid-code-point");
        } else if (at(p) != -1) {
            return invalid("IPv6-invalid-code-point");
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // swaps counts the pieces read after the "::". They trade places with the zeros at the
        // end, last one first: "1::2" is stored as 1, 0, 2 with compress at 2, so one swap moves
        // the 2 to index 7.
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return invalid("IPv6-too-few-pieces");
    }
    return Ipv6Address(address);
}

// Each piece is written high byte first, which is network byte order whatever the host's own
// order.
std::array<std::uint8_t, 16> Ipv6Address::bytes() const noexcept {
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(m_pieces[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(m_pieces[i]);
    }
    return out;
}

// Matches ::ffff:0:0/96 only: five zero pieces, then 0xFFFF. The last two pieces form the address,
// so 0xC0A8 and 0x0001 give 192.168.0.1.
std::optional<Ipv4Address> Ipv6Address::mapped_ipv4() const noexcept {
    for (std::size_t i = 0; i < 5; ++i) {
        if (m_pieces[i] != 0) return std::nullopt;
    }
    if (m_pieces[5] != 0xFFFF) return std::nullopt;
    return Ipv4Address((std::uint32_t{m_pieces[6]} << 16) | m_pieces[7]);
}

std::string Ipv6Address::to_string() const {
    // The first longest run of at least two zero pieces is compressed.
    std::optional<std::size_t> compress;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (m_pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && m_pieces[end] == 0) ++end;
        // The strict comparison keeps the earlier of two equal runs, and best starting at 1 leaves
        // a single zero uncompressed.
        if (end - i > best) {
            best = end - i;
            compress = i;
        }
        i = end;
    }
    std::string out;
    out.reserve(40);
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        // Skips the rest of the compressed run. The first non-zero piece ends the skipping, so
        // later zeros are printed: 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
        if (ignore0 && m_pieces[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // A piece before the run has already written its own ":", so one more completes the
            // "::"; at index 0 both are needed.
            out.append(i == 0 ? "::" : ":");
            ignore0 = true;
            continue;
        }
        char buffer[8];
        const int n = std::snprintf(buffer, sizeof buffer, "%x", unsigned{m_pieces[i]});
        out.append(buffer, static_cast<std::size_t>(n));
        if (i != 7) out.push_back(':');
    }
    return out;
}

// Brackets select IPv6 whether or not the scheme is special. Otherwise only special hosts go
// through decoding, conversion to ASCII and the IPv4 test.
Result<Host> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return fail("unclosed IPv6 address", "IPv6-unclosed");
        auto address = Ipv6Address::parse(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(std::move(address.error()));
        Host host;
        host.kind = HostKind::ipv6;
        host.ipv6 = *address;
        host.text.reserve(42);
        host.text.push_back('[');
        // The text is rebuilt from the parsed pieces, so different spellings of one address yield
        // the same host text.
        host.text.append(address->to_string());
        host.text.push_back(']');
        return host;
    }
    if (!special) return parse_opaque_host(input);

    // The domain is the percent-decoded input read as UTF-8.
    std::string decoded;
    // This view may move on to decoded or repaired, so both strings are declared in this scope and
    // must outlive its last use.
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
        decoded = percent_decode(input);
        domain = decoded;
    }
    std::string repaired;
    if (!platform::text::is_valid_utf8(domain)) {
        repaired = platform::text::decode_utf8_lossy(domain);
        domain = repaired;
    }
    auto ascii = detail::domain_to_ascii(domain);
    if (!ascii) return std::unexpected(std::move(ascii.error()));
    // Checked after decoding and conversion, because percent-decoding can bring such bytes in and
    // plain ASCII labels are only lower-cased: "a%2Fb" becomes "a/b" and is refused here.
    for (const char c : *ascii) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
            return fail("invalid domain code point", "domain-invalid-code-point");
        }
    }
    Host host;
    // Testing the converted name catches encoded digits too: "%31.2" becomes "1.2" and then
    // 1.0.0.2. From here a failed IPv4 parse is an error, with no fallback to a domain.
    if (ends_in_a_number(*ascii)) {
        auto address = Ipv4Address::parse(*ascii);
        if (!address) return std::unexpected(std::move(address.error()));
        host.kind = HostKind::ipv4;
        host.ipv4 = *address;
        host.text = address->to_string();
        return host;
    }
    host.kind = HostKind::domain;
    host.text = std::move(*ascii);
    return host;
}

}  // namespace platform::url
