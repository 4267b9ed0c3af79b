// The program's own threads do not grow with the machine: once it has
// settled on its main page, its main process runs the same threads, and few,
// whether it may use two processors of a machine that reports two or every
// processor of one that reports sixty-four. The reported count comes from a
// preloaded library (REPORTED_PROCESSORS_LIBRARY); the web processes are
// not counted.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "program_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using app_test::Program;

// The OS names of a process's threads, sorted, without the test program's
// control threads ("test-...").
std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        if (std::getline(in, name) && !name.starts_with("test-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += "  " + name + "\n";
    return text;
}

// Threads that had something to do at start-up (the blocking pool's, the
// Chrome setup worker) end after ten idle seconds.
constexpr auto k_idle_end = 10s;

// The program's threads once it has settled: its main page loaded, the
// threads of start-up's work ended, and the same threads for a few seconds
// in a row. Empty when it never settles.
std::vector<std::string> settled_threads(Program& program) {
    if (!program.wait_for_app_page()) return {};
    std::this_thread::sleep_for(k_idle_end + 2s);
    std::vector<std::string> last = thread_names(program.pid());
    auto since = std::chrono::steady_clock::now();
    const auto deadline = since + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(250ms);
        auto now = thread_names(program.pid());
        if (now != last) {
            last = std::move(now);
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= 4s) {
            return last;
        }
    }
    return {};
}

// Eight of them are the main thread and GLib's, JavaScriptCore's and
// WebKit's own; the rest are the program's long-lived threads and its two
// run-time workers. The main page's discovery keeps no blocking thread, and
// the shortcut is read on the D-Bus thread.
constexpr std::size_t k_most_threads = 16;

// The first two processors this process may use, as taskset names them.
std::string two_processors() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
    std::string cpus;
    for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        cpus += (found++ == 0 ? "" : ",") + std::to_string(cpu);
    }
    return cpus;
}

TEST(ThreadCountRoad, TheMainProcessRunsTheSameFewThreadsOnTwoProcessorsAndOnSixtyFour) {
    const std::string two = two_processors();
    if (two.find(',') == std::string::npos) GTEST_SKIP() << "this process may use only one processor";
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The preloaded library comes before the sanitizer's runtime.
    const std::string asan_options = std::string(asan ? asan : "") + ":verify_asan_link_order=0";

    struct Case {
        const char* name;
        std::string cpus;
        const char* reported;
    };
    std::vector<std::vector<std::string>> seen;
    for (const Case& c : {Case{"threads-two", two, "2"}, Case{"threads-many", "", "64"}}) {
        std::vector<std::pair<std::string, std::string>> env = {
            {"LD_PRELOAD", REPORTED_PROCESSORS_LIBRARY},
            {"ZENTROVA_TEST_REPORTED_CPUS", c.reported},
            {"ASAN_OPTIONS", asan_options}};
        if (!c.cpus.empty()) env.emplace_back("PROGRAM_CPUS", c.cpus);
        Program program(c.name, {}, env);
        auto names = settled_threads(program);
        ASSERT_FALSE(names.empty()) << c.name << " never settled:\n" << program.stderr_text();
        EXPECT_LE(names.size(), k_most_threads) << c.name << ":\n" << listed(names);
        seen.push_back(std::move(names));
        ASSERT_TRUE(program.request({{"op", "exit"}, {"code", 0}}).contains("ok"));
        ASSERT_TRUE(program.wait_exit()) << program.stderr_text();
    }
    EXPECT_EQ(seen[0], seen[1]) << "on two processors:\n" << listed(seen[0]) << "on sixty-four:\n" << listed(seen[1]);
}

}  // namespace
