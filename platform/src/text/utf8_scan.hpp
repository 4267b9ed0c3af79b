// One step of a UTF-8 scan, shared by the text helpers: the next character of
// a byte string, or the maximal subpart of an ill-formed sequence standing in
// for one.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::text::detail {

struct Step {
    char32_t value;    // the scalar value; U+FFFD when !valid
    std::size_t size;  // bytes taken, at least 1
    bool valid;
};

// `pos` must be below bytes.size().
Step next_char(std::string_view bytes, std::size_t pos) noexcept;

}  // namespace platform::text::detail
