// The test suite runs every benchmark once so that none rots
// (ZENTROVA_BENCH_SMOKE=1, set by the suite). The benchmarks that start the
// whole program and wait on it take their figures from fixed iterations and
// idle windows of seconds; in that pass one short iteration proves as much.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

namespace bench_support {

inline bool smoke_pass() {
    const char* value = std::getenv("ZENTROVA_BENCH_SMOKE");
    return value != nullptr && std::string_view(value) == "1";
}

// `full` for a real run, a tenth of it (at least 100 ms) for the smoke pass.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> full) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(full);
    if (!smoke_pass()) return ms;
    return std::max(std::chrono::milliseconds(100), ms / 10);
}

inline int iterations(int full) { return smoke_pass() ? 1 : full; }

}  // namespace bench_support
