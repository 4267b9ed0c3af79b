// The program's lines on standard error. Every line is written whole, with one
// write under one lock, so lines from different threads never interleave, and
// ends with exactly one newline. Texts often carry outside words (a child's
// output, a server's message, a file name): control characters in them are
// shown as \xNN, so they can neither start a line of their own nor reach the
// terminal as escape sequences. Secrets never go into a line.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace platform::log {

// One line made of `parts`, joined as they are.
void line(std::initializer_list<std::string_view> parts) noexcept;

// `text` as one line.
inline void line(std::string_view text) noexcept { line({text}); }

// `parts` joined and made safe as line() writes them, without the newline.
std::string render(std::initializer_list<std::string_view> parts);

}  // namespace platform::log
