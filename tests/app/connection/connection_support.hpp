// A shell for the connection's tests: records what the connection emits and
// posts, answers window look-ups from a flag, and keeps the configuration
// directory in the test's private home.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/connection_hooks.hpp"

namespace zentrova_desktop::connection_testing {

using namespace std::chrono_literals;

struct Emitted {
    std::string window;
    std::string event;
    std::string payload;
};

// One mutex guards the recorded events and the post count, so calls may come from other threads
// while the test reads. Events are only appended, so the record keeps the whole history in order.
class FakeShell final : public connection_hooks::ConnectionShell {
public:
    explicit FakeShell(std::filesystem::path dir) : m_dir(std::move(dir)) {}

    platform::Result<void> emit(std::string_view window, std::string_view event, std::string payload) override {
        std::lock_guard lock(m_mutex);
        // A failed emit records nothing and wakes no waiter.
        if (fail_emits) return platform::fail("window is gone");
        m_emitted.push_back({std::string(window), std::string(event), std::move(payload)});
        m_changed.notify_all();
        return {};
    }
    platform::Result<void> post_to_main(std::function<void()> task) override {
        std::lock_guard lock(m_mutex);
        // The task is counted and dropped, never run, so a test cannot wait for its effects.
        ++m_posts;
        (void)task;
        return {};
    }
    bool window_exists(std::string_view label) override { return label == "quickchat" && quickchat_open.load(); }
    platform::Result<std::filesystem::path> app_config_dir() override { return m_dir; }

    std::vector<Emitted> emitted() const {
        std::lock_guard lock(m_mutex);
        return m_emitted;
    }
    std::size_t posts() const {
        std::lock_guard lock(m_mutex);
        return m_posts;
    }
    // The payloads of "quickchat:gateway-state" so far, parsed.
    std::vector<nlohmann::json> states() const {
        std::vector<nlohmann::json> out;
        // emitted() returns a copy taken under the lock, so the parsing runs unlocked. A payload
        // that is not JSON throws.
        for (const auto& e : emitted())
            if (e.event == "quickchat:gateway-state") out.push_back(nlohmann::json::parse(e.payload));
        return out;
    }
    // The predicate runs with m_mutex held, so it must use the vector it is given; calling
    // emitted(), posts() or states() from it would lock the same mutex twice. False means the
    // limit passed with the predicate still false.
    bool wait_until(const std::function<bool(const std::vector<Emitted>&)>& done, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return done(m_emitted); });
    }
    // The whole history is searched, so a state emitted before the call satisfies it at once. To
    // wait for a repeat, count the matches through wait_until.
    bool wait_for_state(const std::string& state, std::chrono::milliseconds limit = 20s) {
        return wait_until(
            [&](const std::vector<Emitted>& all) {
                for (const auto& e : all)
                    if (e.event == "quickchat:gateway-state" && nlohmann::json::parse(e.payload)["state"] == state)
                        return true;
                return false;
            },
            limit);
    }

    std::atomic<bool> quickchat_open{true};
    bool fail_emits = false;

private:
    std::filesystem::path m_dir;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Emitted> m_emitted;
    std::size_t m_posts = 0;
};

inline std::filesystem::path test_config_dir() {
    const char* home = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base = home ? home : std::filesystem::temp_directory_path();
    return base / "ai.zentrova.desktop";
}

// Polls a condition every few milliseconds; false when the limit passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    return done();
}

}  // namespace zentrova_desktop::connection_testing
