// Helpers of the runtime tests: a private HOME for each test, the fake CLI
// installed as the CLI, its scenario and its record of each run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "scoped_env.hpp"

namespace runtime_test {

using test_support::ScopedEnv;

// A UUID in the name keeps tests that run at once apart: with TMPDIR unset, the default gives
// /tmp/runtime-<uuid>. The directory exists on return.
inline std::filesystem::path fresh_dir(const std::string& what = "runtime") {
    const char* tmp = std::getenv("TMPDIR");
    auto dir = std::filesystem::path(tmp ? tmp : "/tmp") / (what + "-" + platform::crypto::uuid_v4());
    std::filesystem::create_directories(dir);
    return dir;
}

// Missing parent directories are created and old content is replaced. The stream closes on return,
// so a process started next reads the whole file.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file that can't be opened reads as an empty string, the same as an empty file; process_alive
// and gateway_pid take that to mean there is no process.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A loopback port that was free a moment ago.
inline int free_port() {
    // The port in `address` stays zero, so bind lets the kernel pick a free one and getsockname
    // writes that choice back into `address`.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Running, and not a zombie waiting to be reaped.
inline bool process_alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself hold spaces or parentheses, so the
    // last ") " ends it: in "42 (my) app) S 1" the state letter S is two characters after that
    // match.
    const auto close = stat.rfind(") ");
    return !stat.empty() && close != std::string::npos && stat[close + 2] != 'Z';
}

inline std::filesystem::path fake_cli_program() { return FAKE_CLI_PATH; }

// A test with its own HOME and the fake CLI chosen through the override
// variable; the fake records every run in `record_path`.
class FakeCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fresh_dir();
        home = root / "home";
        std::filesystem::create_directories(home);
        record_path = root / "record.jsonl";
        scenario_path = root / "scenario.json";
        // The record is set from the start, while the scenario stays unset until a test calls
        // scenario().
        env.set("HOME", home.string())
            .set("ZENTROVA_CONFIG_PATH", std::nullopt)
            .set("ZENTROVA_STATE_DIR", std::nullopt)
            .set("APPDIR", std::nullopt)
            .set("FAKE_CLI_OLD", std::nullopt)
            .set("ZENTROVA_DESKTOP_CLI", fake_cli_program().string())
            .set("FAKE_CLI_RECORD", record_path.string())
            .set("FAKE_CLI_SCENARIO", std::nullopt);
    }

    // Rules of {args, answers}; see tests/support/fake_cli/fake-cli.
    void scenario(const std::vector<nlohmann::json>& rules) {
        nlohmann::json doc = nlohmann::json::object();
        doc["rules"] = nlohmann::json::array();
        for (const auto& r : rules) doc["rules"].push_back(r);
        write_file(scenario_path, doc.dump());
        // The count kept beside the scenario goes too, so that one left by an earlier scenario
        // can't carry over into the new rules; removing a missing file is no error.
        std::filesystem::remove(scenario_path.string() + ".count");
        env.set("FAKE_CLI_SCENARIO", scenario_path.string());
    }
    static nlohmann::json rule(const std::vector<std::string>& args, const std::vector<nlohmann::json>& answers) {
        nlohmann::json r = nlohmann::json::object();
        r["args"] = args;
        // Set explicitly so that an empty `answers` is written as [] and not as null.
        r["answers"] = nlohmann::json::array();
        for (const auto& a : answers) r["answers"].push_back(a);
        return r;
    }
    // The document travels as text inside the answer: {"ok":true} becomes the string {"ok":true}
    // plus a newline under "stdout".
    static nlohmann::json json_answer(const nlohmann::json& doc) { return {{"stdout", doc.dump() + "\n"}}; }

    // One JSON document per line, in file order. With no record file the list is empty, so a test
    // can also check that nothing ran; a malformed line throws.
    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(record_path);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    ScopedEnv env;
    std::filesystem::path root, home, record_path, scenario_path;
};

}  // namespace runtime_test
