// The CLI lookup under the desktop state's cache: what a lookup that finds no
// CLI answers beside one whose CLI cannot be checked, when the cache is
// trusted or looked past, and what a lookup waiting for its CLI holds.
#include "core/desktop_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/crypto.hpp"
#include "scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zentrova_desktop;

class CliLookup : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        root = fs::path(tmp ? tmp : "/tmp") / ("cli-lookup-" + platform::crypto::uuid_v4());
        fs::create_directories(root / "home");
        fs::create_directories(root / "empty");
        env.set("HOME", (root / "home").string()).set("PATH", (root / "empty").string());
        state.emplace(*platform::url::Url::parse("korvi://localhost/index.html"));
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // A CLI that answers its version check with `status`.
    fs::path cli_exiting(const std::string& name, int status) {
        const fs::path program = root / name;
        std::ofstream(program) << "#!/bin/sh\nexit " << status << "\n";
        ::chmod(program.c_str(), 0755);
        return program;
    }

    test_support::ScopedEnv env;
    fs::path root;
    std::optional<DesktopState> state;
};

TEST_F(CliLookup, NotFoundIsAKindAndOtherFailuresSayWhy) {
    struct Case {
        std::string name;
        std::optional<std::string> override_value;
        std::string message;
        bool not_found;
    };
    const Case cases[] = {
        {"no CLI on PATH", std::nullopt, "Zentrova CLI not found", true},
        {"override names no program", (fs::path("/nonexistent") / "zentrova").string(),
         "Failed to run Zentrova CLI: No such file or directory (os error 2)", false},
        {"version check fails", cli_exiting("failing", 3).string(), "Zentrova CLI exited with exit status: 3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.set("ZENTROVA_DESKTOP_CLI", c.override_value);
        auto found = desktop_state::with_cli_lock(*state);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().is(desktop_state::k_cli_not_found), c.not_found);
        EXPECT_EQ(found.error().message, c.message);
        // The missing-CLI page shows a reason only for a CLI that is there.
        EXPECT_EQ(desktop_state::cli_lookup_reason(found.error()),
                  c.not_found ? std::nullopt : std::optional<std::string>(c.message));
        // A failed lookup leaves the cache as it was.
        EXPECT_FALSE(state->cli_cache.lock()->cli.has_value());
    }
}

TEST_F(CliLookup, TheCacheServesUntilItsCliFailsToStart) {
    const auto first = cli_exiting("first", 0);
    env.set("ZENTROVA_DESKTOP_CLI", first.string());
    auto found = desktop_state::with_cli_lock(*state);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->program, first);

    // Another CLI now resolves, but the cached one still starts.
    const auto second = cli_exiting("second", 0);
    env.set("ZENTROVA_DESKTOP_CLI", second.string());
    auto cached = desktop_state::with_cli_lock(*state);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->program, first);

    // Once any copy of it failed to start, the lookup looks afresh.
    found->mark_unavailable();
    auto fresh = desktop_state::with_cli_lock(*state);
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(fresh->program, second);
    EXPECT_EQ(state->cli_cache.lock()->cli->program, second);
}

// A lookup waits for a slow version check without the cache lock: the cache
// can be read meanwhile, and a CLI installed meanwhile (the install operation
// finishing) wins over the older answer the lookup then brings.
TEST_F(CliLookup, ALookupHoldsNoCacheLockAndYieldsToAnInstallMadeMeanwhile) {
    const fs::path started = root / "started";
    const fs::path release = root / "release";
    const fs::path slow = root / "slow";
    std::ofstream(slow) << "#!/bin/sh\n: > '" << started.string() << "'\nwhile [ ! -e '" << release.string()
                        << "' ]; do /bin/sleep 0.02; done\n";
    ::chmod(slow.c_str(), 0755);
    env.set("ZENTROVA_DESKTOP_CLI", slow.string());

    std::optional<desktop_state::CliLookup> looked_up;
    std::atomic<bool> done{false};
    std::thread lookup([&] {
        looked_up = desktop_state::with_cli_lock(*state);
        done = true;
    });
    while (!fs::exists(started) && !done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!fs::exists(started)) {
        lookup.join();
        FAIL() << "the version check did not run";
    }

    EXPECT_FALSE(desktop_state::cached_cli(*state).has_value());
    cli_location::LocalCli installed;
    installed.program = cli_exiting("installed", 0);
    desktop_state::install_cli(*state, installed);
    std::ofstream(release) << "";
    lookup.join();

    ASSERT_TRUE(looked_up && *looked_up) << (looked_up ? looked_up->error().message : "no answer");
    EXPECT_EQ((*looked_up)->program, installed.program);
    EXPECT_EQ(state->cli_cache.lock()->cli->program, installed.program);
}

}  // namespace
