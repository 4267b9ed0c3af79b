/*
 * Logs a final line, then aborts, so callers never regain control.
 */
#include "platform/fatal.hpp"

#include <cstdlib>

#include "platform/log.hpp"

namespace platform {

void fatal(std::string_view line) noexcept {
    log::line(line);
    std::abort();
}

}  // namespace platform
