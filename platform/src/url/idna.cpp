// Domain to ASCII through libidn2's UTS #46 processing (non-transitional, NFC).
//
// The Standard asks for UTS #46 ToASCII with CheckHyphens, UseSTD3ASCIIRules
// and VerifyDnsLength off. libidn2 maps by UTS #46 but then validates each
// label by IDNA2008, which is stricter, so labels are handed to it one at a
// time and only when they need it: an ASCII label that does not start with
// "xn--" is only lower-cased, as the Standard's own fast path does. What
// still differs from a browser, always as a refusal here where a browser
// accepts:
//   - code points that IDNA2008 disallows but UTS #46 keeps valid: symbols
//     and emoji such as U+2603 or U+1F4A9 (also in their xn-- form), and
//     ASCII punctuation such as "+" or "'" in a label that is not plain
//     ASCII;
//   - hyphen rules (leading or trailing "-", "--" in the third and fourth
//     position) on labels that are not plain ASCII;
//   - the DNS lengths (63 bytes a label, 255 a name) on those labels;
//   - code points newer than libidn2's Unicode tables.
// The URL tests list these cases and the cross-check against Node counts
// them apart.
#include "idna.hpp"

#include <idn2.h>

#include <cstdlib>
#include <memory>

namespace platform::url::detail {

namespace {

bool is_ascii(std::string_view text) noexcept {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool starts_with_ace_prefix(std::string_view label) noexcept {
    return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
           label[2] == '-' && label[3] == '-';
}

void append_lower(std::string& out, std::string_view text) {
    for (const char c : text) out.push_back(ascii_lower(c));
}

// Length of the label separator at `at` (".", U+3002, U+FF0E, U+FF61), or 0.
// UTS #46 maps the three wide forms to "." before it splits the name.
std::size_t separator_length(std::string_view text, std::size_t at) noexcept {
    if (text[at] == '.') return 1;
    if (at + 3 > text.size()) return 0;
    const auto b0 = static_cast<unsigned char>(text[at]);
    const auto b1 = static_cast<unsigned char>(text[at + 1]);
    const auto b2 = static_cast<unsigned char>(text[at + 2]);
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x82) return 3;
    if (b0 == 0xEF && b1 == 0xBC && b2 == 0x8E) return 3;
    if (b0 == 0xEF && b1 == 0xBD && b2 == 0xA1) return 3;
    return 0;
}

struct FreeIdn2 {
    void operator()(std::uint8_t* p) const noexcept { idn2_free(p); }
};

Result<void> append_label(std::string& out, std::string_view label) {
    if (is_ascii(label) && !starts_with_ace_prefix(label)) {
        append_lower(out, label);
        return {};
    }
    // ASCII maps to itself (or its lower case), so a forbidden byte fails
    // the name anyway; and libidn2 reads up to the first NUL only.
    for (const char c : label) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
            return fail("invalid domain code point", "domain-invalid-code-point");
        }
    }
    const std::string input(label);
    std::uint8_t* raw = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()), &raw,
                                  IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    const std::unique_ptr<std::uint8_t, FreeIdn2> owned(raw);
    if (rc != IDN2_OK) return fail("invalid international domain name", "domain-to-ASCII");
    out.append(reinterpret_cast<const char*>(raw));
    return {};
}

}  // namespace

bool is_forbidden_host_byte(unsigned char c) noexcept {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_byte(unsigned char c) noexcept {
    return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
    std::string out;
    out.reserve(domain.size());
    if (is_ascii(domain)) {
        bool plain = true;
        for (std::size_t start = 0; start <= domain.size();) {
            const std::size_t dot = std::min(domain.find('.', start), domain.size());
            if (starts_with_ace_prefix(domain.substr(start, dot - start))) {
                plain = false;
                break;
            }
            start = dot + 1;
        }
        if (plain) {
            append_lower(out, domain);
            return out;
        }
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i <= domain.size();) {
        const std::size_t sep = i == domain.size() ? 1 : separator_length(domain, i);
        if (sep == 0) {
            ++i;
            continue;
        }
        if (auto ok = append_label(out, domain.substr(start, i - start)); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        if (i == domain.size()) break;
        out.push_back('.');
        i += sep;
        start = i;
    }
    if (out.empty()) return fail("empty host", "domain-to-ASCII");
    return out;
}

}  // namespace platform::url::detail
