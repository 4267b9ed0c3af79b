// Helpers shared by the child-process tests: a private scratch directory,
// commands that run a /bin/sh script, and descriptor counting.
#pragma once

#include <platform/process.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

namespace process_test {

namespace fs = std::filesystem;
namespace proc = platform::process;

// Gives a test a private directory, made on construction and removed with its contents on
// destruction, and functions that build /bin/sh commands, write and read files and count this
// process's descriptors. A test typically writes a script into the directory, runs it as a command
// and reads back what it left.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "proc-test.XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        m_path = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// A command running `script` with /bin/sh; extra arguments become $1...
inline proc::Command sh(const std::string& script, std::initializer_list<std::string> args = {}) {
    proc::Command command;
    command.program = "/bin/sh";
    // The last "sh" becomes $0, so that the caller's first argument lands in $1.
    command.args = {"-c", script, "sh"};
    command.args.insert(command.args.end(), args);
    return command;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_script(const fs::path& path, const std::string& body, fs::perms perms) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, perms);
}

inline std::size_t open_descriptor_count() {
    std::size_t count = 0;
    // The iterator's own descriptor is counted too, so compare two counts rather than trust one.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace process_test
