// Files and waits in tests: reading a whole file, bytes as they are (a missing
// file reads as empty, which the test's own expectation then reports), where
// a test's files go, and polling for a state with a bound.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace test_support {

// A file can go while it is read (the /proc entry of a process that ends
// meanwhile, whose read fails with ESRCH): it then reads as empty too.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    try {
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

inline std::filesystem::path temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir ? dir : "/tmp";
}

// True once `done` holds; checked every 50 ms and once more at the bound.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

}  // namespace test_support
