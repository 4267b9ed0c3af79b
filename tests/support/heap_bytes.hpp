// The bytes in use on the process heap, for the tests that measure what a
// buffer holds. Such a test runs in a process of its own: no other test's
// threads may allocate meanwhile.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator, which replaces the C library's; g++ ships no
// header for its interface.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace test_support {

// As the allocator counts them.
inline std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace test_support
