// Fatal programming errors: one line on standard error, then abort. Used for
// states the program must never reach (a poisoned lock, a missing managed
// state), never for failures a user can cause.
#pragma once

#include <string_view>

namespace platform {

[[noreturn]] void fatal(std::string_view line) noexcept;

}  // namespace platform
