// Helpers shared by the profile tests: environment variables set for one
// test, a fresh directory under the test's private TMPDIR, files, and the
// plainest direct request.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/crypto.hpp"
#include "profiles/remote_gateway.hpp"
#include "scoped_env.hpp"

namespace profiles_test {

// Sets (or unsets, with none) variables and restores them when it ends.
using test_support::ScopedEnv;

inline std::filesystem::path fresh_dir() {
    const char* tmp = std::getenv("TMPDIR");
    auto dir = std::filesystem::path(tmp ? tmp : "/tmp") / ("profiles-" + platform::crypto::uuid_v4());
    std::filesystem::create_directories(dir);
    return dir;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A direct connection to `url` with nothing else set.
inline zentrova_desktop::remote_gateway::RemoteGatewayRequest direct_request(std::string url) {
    zentrova_desktop::remote_gateway::RemoteGatewayRequest r;
    r.transport = "direct";
    r.url = std::move(url);
    return r;
}

}  // namespace profiles_test
