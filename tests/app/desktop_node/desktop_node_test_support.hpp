// What the desktop node's tests share: a saved-Gateway store in memory that
// can refuse, shell children, the fake CLI with its scenario and record, and
// timings short enough for a test.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "desktop_node/desktop_node.hpp"
#include "platform/process.hpp"
#include "profiles/saved_gateways.hpp"
#include "scoped_env.hpp"
#include "test_files.hpp"

namespace desktop_node_test {

using namespace std::chrono_literals;

struct StoreItem {
    std::optional<std::string> secret;
    std::optional<platform::Error> load_error;
    std::optional<platform::Error> save_error;
};

class MemoryBackend final : public zentrova_desktop::saved_gateways::SavedGatewayStoreBackend {
public:
    explicit MemoryBackend(std::shared_ptr<StoreItem> item) : m_item(std::move(item)) {}
    platform::Result<std::optional<std::string>> load_registry_secret() override {
        if (m_item->load_error) return std::unexpected(*m_item->load_error);
        return m_item->secret;
    }
    platform::Result<> save_registry_secret(std::string_view bytes) override {
        if (m_item->save_error) return std::unexpected(*m_item->save_error);
        m_item->secret = std::string(bytes);
        return {};
    }

private:
    std::shared_ptr<StoreItem> m_item;
};

inline std::shared_ptr<zentrova_desktop::saved_gateways::SavedGatewayStore> memory_store(
    const std::shared_ptr<StoreItem>& item) {
    return std::make_shared<zentrova_desktop::saved_gateways::SavedGatewayStore>(
        "org.zentrova.korvi.gateway-profiles.test", std::make_unique<MemoryBackend>(item));
}

// The registry's secret with the sharing preference as given.
inline std::string registry_with_sharing(std::optional<bool> sharing) {
    nlohmann::ordered_json doc = {
        {"version", 1}, {"profiles", nlohmann::json::array()}, {"selected", nullptr}, {"keep_computer_awake", false}};
    if (sharing) doc["desktop_sharing_enabled"] = *sharing;
    return doc.dump();
}

// The kill moment and the give-up moment scaled down; the rest as short.
inline zentrova_desktop::desktop_node::DesktopNodeTiming short_timing() {
    zentrova_desktop::desktop_node::DesktopNodeTiming timing;
    timing.poll = 10ms;
    timing.kill_after = 300ms;
    timing.give_up_after = 1500ms;
    timing.setup_limit = 20s;
    timing.pass_wait = 50ms;
    timing.retry_wait = 100ms;
    return timing;
}

inline platform::process::Command shell(const std::string& script) {
    platform::process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    return command;
}

// Whether a living process is left in the group (ended ones waiting for a
// late reaper do not count).
inline bool group_exists(pid_t group) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = test_support::read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        long process_group = 0;
        if (fields >> state >> parent >> process_group && process_group == group && state != "Z") return true;
    }
    return false;
}

// Another program's group under an id of the test's choosing: a shell
// leading a group of its own. Ended (the whole group) and reaped when
// dropped, or by end().
class OtherGroup {
public:
    explicit OtherGroup(pid_t pid) : m_pid(pid) {}
    OtherGroup(OtherGroup&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)) {}
    OtherGroup& operator=(OtherGroup&&) = delete;
    ~OtherGroup() { end(); }

    // Not ended yet (an ended leader stays unreaped until end()).
    bool running() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }
    void end() {
        if (m_pid <= 0) return;
        // The leader is not reaped yet, so the id is still this group's.
        ::kill(-m_pid, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

private:
    pid_t m_pid;
};

namespace detail {

// struct clone_args up to set_tid_size, as clone3 reads it.
struct CloneArgs {
    std::uint64_t flags = 0;
    std::uint64_t pidfd = 0;
    std::uint64_t child_tid = 0;
    std::uint64_t parent_tid = 0;
    std::uint64_t exit_signal = 0;
    std::uint64_t stack = 0;
    std::uint64_t stack_size = 0;
    std::uint64_t tls = 0;
    std::uint64_t set_tid = 0;
    std::uint64_t set_tid_size = 0;
};

// A child under exactly `pid`: its pid in the child, else -1 with errno
// (EEXIST when the pid is in use, EPERM without the privilege).
inline long clone_with_pid(pid_t pid) {
    pid_t wanted = pid;
    CloneArgs args;
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
    args.set_tid_size = 1;
    return ::syscall(SYS_clone3, &args, sizeof args);
}

}  // namespace detail

// Whether this process may choose a child's pid: clone3's set_tid needs
// CAP_SYS_ADMIN or CAP_CHECKPOINT_RESTORE over the pid namespace. Asked for
// pid 1, which is always in use, so that no child starts.
inline bool pids_can_be_chosen() {
    const long pid = detail::clone_with_pid(1);
    if (pid == 0) ::syscall(SYS_exit_group, 127L);
    return pid < 0 && errno == EEXIST;
}

// A shell running `script` as the leader of a group of its own under pid
// `wanted`, nothing when the pid is in use (by the process that had it, or
// by another one that took it once it was free), or why the shell could not
// start. The kernel hands out the pid asked for or none, so no other process
// on the machine can take it in between, and pids are otherwise given in
// turn: a freed pid goes to another process only once they have come round.
inline platform::Result<std::optional<OtherGroup>> group_with_pid(pid_t wanted, const std::string& script) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return platform::fail(std::string("pipe2: ") + std::strerror(errno));
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    const long parent = ::getpid();
    // No handler of ours runs in the child before its exec.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const long pid = detail::clone_with_pid(wanted);
    if (pid == 0) {
        // A copy of this thread alone: system calls only, up to the exec.
        int error = 0;
        if (::syscall(SYS_setpgid, 0L, 0L) != 0 ||
            ::syscall(SYS_prctl, static_cast<long>(PR_SET_PDEATHSIG), static_cast<long>(SIGKILL), 0L, 0L, 0L) != 0) {
            error = errno;
        } else {
            // A test that ended before the line above sends no signal.
            if (::syscall(SYS_getppid) != parent) ::syscall(SYS_exit_group, 127L);
            ::syscall(SYS_close_range, 3L, ~0UL, static_cast<long>(1U << 2) /* CLOSE_RANGE_CLOEXEC */);
            const unsigned long empty_mask = 0;
            ::syscall(SYS_rt_sigprocmask, static_cast<long>(SIG_SETMASK), &empty_mask, nullptr, 8L);
            ::syscall(SYS_execve, argv[0], argv, environ);
            error = errno;
        }
        ::syscall(SYS_write, static_cast<long>(report[1]), &error, sizeof error);
        ::syscall(SYS_exit_group, 127L);
    }
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        if (clone_error == EEXIST) return std::nullopt;
        return platform::fail("could not start a group under pid " + std::to_string(wanted) + ": " +
                              std::strerror(clone_error));
    }
    OtherGroup group(static_cast<pid_t>(pid));
    int exec_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got != 0) return platform::fail(std::string("the group's shell did not start: ") + std::strerror(exec_error));
    return std::optional<OtherGroup>(std::move(group));
}

// The group given a freed id (by group_with_pid, running a script that
// notes every SIGTERM in `heard`) got no signal: it still runs and noted
// nothing. Then it is ended.
inline void expect_untouched_then_end(OtherGroup& other, const std::filesystem::path& heard) {
    EXPECT_TRUE(other.running()) << "the other group was killed";
    EXPECT_EQ(test_support::read_file(heard), "") << "the other group got SIGTERM";
    other.end();
}

inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
    {
        std::ofstream out(path);
        out << "#!/bin/sh\n" << body;
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// The fake CLI (tests/support/fake_cli) as the desktop's CLI, with a
// scenario of {args, answers} rules and a record of every run.
class FakeCli {
public:
    FakeCli() {
        root = std::filesystem::path(test_support::temp_dir()) / "fake-cli";
        std::filesystem::create_directories(root);
        record = root / "record.jsonl";
        scenario_path = root / "scenario.json";
        env.set("ZENTROVA_DESKTOP_CLI", FAKE_CLI_PATH)
            .set("FAKE_CLI_RECORD", record.string())
            .set("FAKE_CLI_SCENARIO", scenario_path.string())
            .set("APPDIR", std::nullopt);
        answer({});
    }

    void answer(const std::vector<nlohmann::json>& rules) {
        nlohmann::json doc = {{"rules", nlohmann::json::array()}};
        for (const auto& r : rules) doc["rules"].push_back(r);
        std::ofstream(scenario_path) << doc.dump();
        std::filesystem::remove(scenario_path.string() + ".count");
    }

    static nlohmann::json rule(const std::vector<std::string>& args, nlohmann::json answer) {
        return {{"args", args}, {"answers", nlohmann::json::array({std::move(answer)})}};
    }

    std::vector<nlohmann::json> runs() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) {
            // The newest run may still be appending its line.
            auto parsed = nlohmann::json::parse(line, nullptr, false);
            if (!parsed.is_discarded()) out.push_back(std::move(parsed));
        }
        return out;
    }
    std::vector<std::vector<std::string>> run_args() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& run : runs()) out.push_back(run["args"].get<std::vector<std::string>>());
        return out;
    }

    test_support::ScopedEnv env;
    std::filesystem::path root;
    std::filesystem::path record;
    std::filesystem::path scenario_path;
};

}  // namespace desktop_node_test
