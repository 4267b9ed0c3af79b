// The Unicode White_Space property and the trimming, splitting and collapsing
// built on it. The property list is short and stable, so it is spelled out
// rather than taken from a locale, whose isspace differs between systems and
// misses U+0085 and U+00A0.

#include <platform/text.hpp>

namespace platform::text {

bool is_white_space(char32_t c) noexcept {
    if (c < 0x80) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20;
    }
    switch (c) {
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

bool white_at(const Utf8Char& step) noexcept {
    return step.valid && is_white_space(step.value);
}

}  // namespace

std::string_view trim(std::string_view s) noexcept {
    std::size_t begin = s.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const Utf8Char step = next_utf8_char(s, pos);
        if (!white_at(step)) {
            if (begin == s.size()) begin = pos;
            end = pos + step.size;
        }
        pos += step.size;
    }
    return begin >= end ? s.substr(s.size()) : s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t piece_start = 0;
    bool in_piece = false;
    for (std::size_t pos = 0; pos < s.size();) {
        const Utf8Char step = next_utf8_char(s, pos);
        const bool white = white_at(step);
        if (white && in_piece) {
            pieces.push_back(s.substr(piece_start, pos - piece_start));
            in_piece = false;
        } else if (!white && !in_piece) {
            piece_start = pos;
            in_piece = true;
        }
        pos += step.size;
    }
    if (in_piece) {
        pieces.push_back(s.substr(piece_start));
    }
    return pieces;
}

std::string collapse_white_space(std::string_view s) {
    std::string out;
    for (const std::string_view piece : split_white_space(s)) {
        if (!out.empty()) out.push_back(' ');
        out.append(piece);
    }
    return out;
}

}  // namespace platform::text
