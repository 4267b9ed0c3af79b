// The short text that error sentences quote from what a child process printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::process {

// The output decoded as UTF-8 (each invalid sequence becomes U+FFFD), split
// into lines at "\n" (a "\r" before it belongs to the break; a last line
// without a break counts), each line trimmed of Unicode white space, empty
// lines dropped, every line equal to the one kept just before it dropped, and
// the last 12 lines joined with "\n". Nothing when no line is left.
std::optional<std::string> summarize_process_output(std::string_view bytes);

}  // namespace platform::process
