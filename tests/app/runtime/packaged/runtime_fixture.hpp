// Helpers of the packaged-runtime tests: fresh directories, runtime trees
// built by the fixture generator, and reading files and modes back.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/process.hpp"
#include "runtime/packaged_runtime.hpp"

namespace runtime_fixture {

namespace fs = std::filesystem;
namespace pr = zentrova_desktop::packaged_runtime;

// The random part gives every call its own directory, so tests running side by side do not meet,
// even with the same name.
inline fs::path fresh_dir(const std::string& what) {
    const char* tmp = std::getenv("TMPDIR");
    auto dir = fs::path(tmp ? tmp : "/tmp") / (what + "-" + platform::crypto::uuid_v4());
    fs::create_directories(dir);
    return dir;
}

// A file that cannot be opened gives an empty string and no failure, so comparing two unreadable
// files would succeed.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncating an existing file keeps its mode; a read-only file needs its write permission back
// before this is called.
inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// lstat reports a link itself, not its target. The mask removes the file type and keeps the
// permission bits, so results compare directly with values like 0755.
inline mode_t mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Every entry under root whose name starts with the prefix.
inline std::vector<fs::path> entries_named(const fs::path& root, const std::string& prefix) {
    // A root that does not exist also gives an empty list, because the error code ends the loop.
    std::vector<fs::path> out;
    std::error_code code;
    for (auto it = fs::recursive_directory_iterator(root, code); !code && it != fs::recursive_directory_iterator();
         it.increment(code))
        if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
    return out;
}

// A runtime tree with the manifest text it was built from.
struct Fixture {
    fs::path tree;
    std::string text;
    platform::Result<pr::Manifest> manifest;

    // Points into this fixture, which must outlive the returned source.
    pr::ManifestSource source() const { return {text, &manifest}; }
    // Captures its own copy of the path, so it does not depend on the fixture's lifetime.
    pr::ResourceResolver resolver() const {
        return [tree = tree](std::string_view name) -> platform::Result<fs::path> {
            if (name != pr::k_resource_name) return platform::fail("unknown resource");
            return tree;
        };
    }
};

// The generator puts the manifest beside the tree: for out ".../tree" it is
// ".../tree.manifest.json". A fatal assertion cannot be used in a function that returns a value,
// so a failed run is recorded and the caller should still test the manifest.
inline Fixture make_fixture(const fs::path& out, const std::vector<std::string>& options = {}) {
    platform::process::Command command;
    command.program = RUNTIME_FIXTURE_PYTHON;
    command.args = {RUNTIME_FIXTURE_PATH, out.string()};
    command.args.insert(command.args.end(), options.begin(), options.end());
    auto ran = platform::process::run_captured(command);
    EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->stderr_bytes : ran.error().message);
    Fixture fixture{out, read_file(out.parent_path() / (out.filename().string() + ".manifest.json")),
                    platform::fail("unread")};
    fixture.manifest = pr::read_manifest(fixture.text);
    return fixture;
}

}  // namespace runtime_fixture
