// UTF-8 scanning, validation and lossy decoding.
//
// The scanner follows the table of well-formed byte sequences of the Unicode
// standard (chapter 3, table 3-7): the second byte's range depends on the
// first, which rules out overlong forms, surrogates and values above
// U+10FFFF. When a sequence breaks off, the bytes taken so far form one
// maximal subpart and the byte that broke it starts a fresh scan.
#include <platform/text.hpp>

#include <cstdint>

namespace platform::text {

Utf8Char next_utf8_char(std::string_view bytes, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return {lead, 1, true};
    }

    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        // 80..C1 and F5..FF never begin a sequence.
        return {U'\uFFFD', 1, false};
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= bytes.size()) {
            return {U'\uFFFD', i, false};
        }
        const unsigned char b = byte(pos + i);
        const unsigned char low = i == 1 ? second_low : 0x80;
        const unsigned char high = i == 1 ? second_high : 0xBF;
        if (b < low || b > high) {
            return {U'\uFFFD', i, false};
        }
        value = (value << 6) | (b & 0x3F);
    }
    return {value, length, true};
}

void append_utf8(std::string& out, char32_t value) {
    const auto cp = static_cast<std::uint32_t>(value);
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Utf8Char step = next_utf8_char(bytes, pos);
        if (!step.valid) {
            return false;
        }
        pos += step.size;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t run_start = 0;  // start of the valid bytes not yet copied
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Utf8Char step = next_utf8_char(bytes, pos);
        if (!step.valid) {
            out.append(bytes.substr(run_start, pos - run_start));
            out.append("\xEF\xBF\xBD");
            run_start = pos + step.size;
        }
        pos += step.size;
    }
    out.append(bytes.substr(run_start));
    return out;
}

std::string_view truncate_chars(std::string_view s, std::size_t max_chars) noexcept {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max_chars && pos < s.size(); ++n) {
        pos += next_utf8_char(s, pos).size;
    }
    return s.substr(0, pos);
}

}  // namespace platform::text
