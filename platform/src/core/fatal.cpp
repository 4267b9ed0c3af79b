#include "platform/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace platform {

void fatal(std::string_view line) noexcept {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace platform
