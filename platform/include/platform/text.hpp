// Unicode text helpers for UTF-8 strings: the White_Space property (trimming,
// splitting, collapsing), cutting to a number of characters, and checking or
// lossily decoding UTF-8 that came from outside (child output, files, TXT
// records).
//
// A "character" here is a Unicode scalar value. Functions that take text that
// may not be valid UTF-8 treat each invalid sequence (its maximal subpart) as
// one character that is not white space, so they never split a valid
// sequence and never drop bytes they were not asked to drop.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Not the
// same as isspace: U+0085 and U+00A0 count, U+200B and U+FEFF do not.
bool is_white_space(char32_t c) noexcept;

// The text without white space at either end; a view into `s`.
std::string_view trim(std::string_view s) noexcept;

// The pieces of `s` between runs of white space, in order, empty pieces left
// out; views into `s`. The first piece is the first white-space-separated
// word.
std::vector<std::string_view> split_white_space(std::string_view s);

// The pieces of split_white_space joined with one space: every run of white
// space becomes one U+0020, and white space at either end goes.
std::string collapse_white_space(std::string_view s);

// The longest prefix of `s` holding at most `max_chars` characters; a view
// into `s` that ends on a character boundary.
std::string_view truncate_chars(std::string_view s, std::size_t max_chars) noexcept;

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` as UTF-8 with each maximal subpart of an ill-formed sequence
// replaced by U+FFFD, the practice of the Unicode standard and the WHATWG
// Encoding standard. Valid input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// One character of a UTF-8 byte string: the character at `pos` (which must be
// below bytes.size()) with its size, or, where the sequence there is
// ill-formed, U+FFFD standing for its maximal subpart.
struct Utf8Char {
    char32_t value;    // the scalar value; U+FFFD when !valid
    std::size_t size;  // bytes taken, at least 1
    bool valid;
};
Utf8Char next_utf8_char(std::string_view bytes, std::size_t pos) noexcept;

// `value`, a Unicode scalar value, appended to `out` as UTF-8.
void append_utf8(std::string& out, char32_t value);

// The value of an ASCII hexadecimal digit of either case, or -1.
int hex_digit_value(char32_t c) noexcept;

// Whether `a` and `b` are equal when ASCII letters are compared without case;
// other bytes must match exactly (no locale, no Unicode case folding).
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// `s` with its ASCII capitals lowered; other bytes as they are.
std::string ascii_lower(std::string_view s);

}  // namespace platform::text
