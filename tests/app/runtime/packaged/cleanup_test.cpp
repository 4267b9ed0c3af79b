// The cleanup after a switch: the launcher's retention, pruning of the store
// and the scan of this user's running executables, on real staged runtimes.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "runtime/cli_launcher.hpp"
#include "runtime/packaged_runtime.hpp"
#include "runtime/runtime_cleanup.hpp"
#include "runtime_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace pr = zentrova_desktop::packaged_runtime;
namespace rc = zentrova_desktop::runtime_cleanup;
namespace cl = zentrova_desktop::cli_launcher;
using nlohmann::json;
using runtime_fixture::fresh_dir;
using runtime_fixture::make_fixture;
using runtime_fixture::write_file;
using zentrova_desktop::runtime_selection::BundledRuntime;

// These tests stage runtimes into a store below `state`, write a launcher script that names one of
// them, and run the cleanup with a service status from before the switch and one verified after
// it. They then check which runtime directories remain, what retention the launcher file now holds
// and what was printed on standard error. Others call the pruning step directly with a list of
// paths to keep. Runtimes have to be staged before the launcher is written, because the launcher
// is rendered from the paths that staging returns.
class RuntimeCleanup : public ::testing::Test {
protected:
    void SetUp() override {
        root = fresh_dir("cleanup");
        state = root / "state";
        fs::create_directories(state);
    }

    // Stages a runtime into the state directory's store.
    BundledRuntime stage(const std::string& tag, const std::vector<std::string>& extra = {}) {
        // The tag sets the runtimes of one test apart, so that each gets its own directory in the
        // store. Reusing a tag within a test would also reuse its resources directory.
        std::vector<std::string> options{"--tag", tag};
        options.insert(options.end(), extra.begin(), extra.end());
        auto f = make_fixture(root / ("resources-" + tag), options);
        auto runtime = pr::install_embedded_runtime(f.resolver(), state, f.source());
        EXPECT_TRUE(runtime) << runtime.error().message;
        return *runtime;
    }
    // The program lies at `bin/bun` inside a runtime, so two steps up give the runtime's own
    // directory.
    static fs::path dir_of(const BundledRuntime& runtime) { return runtime.bun.parent_path().parent_path(); }

    // The program has to be `bin/zentrova` below `state_dir`, or the cleanup does not take it for
    // the managed launcher and quietly does nothing.
    zentrova_desktop::cli_location::LocalCli cli() const {
        zentrova_desktop::cli_location::LocalCli local;
        local.program = state / "bin/zentrova";
        local.state_dir = state;
        return local;
    }
    // The runtime must have an entry, which is dereferenced without a check. Leaving out
    // `retention` writes a launcher that records none, as on a first switch.
    void write_launcher(const BundledRuntime& runtime, std::optional<cl::RuntimeRetention> retention = {}) {
        cl::Launcher launcher;
        launcher.runtime = runtime;
        launcher.entry = *runtime.entry;
        launcher.retention = std::move(retention);
        auto text = cl::render_runtime_launcher(launcher);
        ASSERT_TRUE(text) << text.error().message;
        write_file(state / "bin/zentrova", *text);
        fs::permissions(state / "bin/zentrova", fs::perms::owner_all);
    }
    // Reads the launcher back from disk, so it shows what the cleanup really wrote. An empty
    // result means that the launcher is readable but records no retention.
    std::optional<cl::RuntimeRetention> retention() const {
        auto file = cl::read_runtime_launcher(state / "bin/zentrova");
        EXPECT_TRUE(file && *file && (*file)->launcher);
        return (*file)->launcher->retention;
    }
    // The service command and the pin name the same program, and the intent is `known`. The
    // cleanup needs this agreement in the verified status, so a test breaks one field to see it
    // refused.
    static json status_on(const fs::path& program) {
        return {{"service",
                 {{"command", {{"programArguments", {program.string(), "gateway", "run"}}}},
                  {"runtimeIntent",
                   {{"status", "known"}, {"revision", "r1"}, {"definition", "d1"},
                    {"pin", {{"runtime", "bun"}, {"path", program.string()}}}}}}}};
    }
    // `current` is what the callback answers when the cleanup asks whether this switch is still
    // the latest one. An empty result means that nothing was reported, which covers both a full
    // cleanup and a quiet refusal, so callers also check the files.
    std::string run_cleanup(const BundledRuntime& runtime, const json& old_status, const json& verified,
                            bool current = true) {
        ::testing::internal::CaptureStderr();
        rc::cleanup_old_runtimes(cli(), runtime, old_status, verified, [current] { return current; });
        return ::testing::internal::GetCapturedStderr();
    }

    fs::path root;
    fs::path state;
};

TEST_F(RuntimeCleanup, KeepsTheNewAndThePreviousRuntimeAndPrunesOlderOnes) {
    auto oldest = stage("oldest");
    auto previous = stage("previous");
    auto current = stage("current");
    write_launcher(current);

    // The old status supplies the previous runtime and the verified one the current. Nothing names
    // `oldest`, so it is the one to go.
    EXPECT_EQ(run_cleanup(current, status_on(previous.bun), status_on(current.bun)), "");
    EXPECT_EQ(retention(), (cl::RuntimeRetention{current.bun, previous.bun}));
    EXPECT_TRUE(fs::exists(dir_of(current)));
    EXPECT_TRUE(fs::exists(dir_of(previous)));
    EXPECT_FALSE(fs::exists(dir_of(oldest)));

    // The next activation finds the service on the new runtime already: the
    // previous one comes from the retention written above and survives.
    auto later = stage("later");
    write_launcher(current, cl::RuntimeRetention{current.bun, previous.bun});
    EXPECT_EQ(run_cleanup(current, status_on(current.bun), status_on(current.bun)), "");
    EXPECT_EQ(retention(), (cl::RuntimeRetention{current.bun, previous.bun}));
    EXPECT_TRUE(fs::exists(dir_of(previous)));
    // `later` was staged last but is named by neither a status nor the retention. Being named
    // decides what stays, not the order of staging.
    EXPECT_FALSE(fs::exists(dir_of(later)));
}

TEST_F(RuntimeCleanup, DeletesNothingWithoutAPreviousRuntime) {
    auto other = stage("other");
    auto current = stage("current");
    write_launcher(current, cl::RuntimeRetention{other.bun, std::nullopt});
    // The service already ran on the new runtime, and the retention's current
    // was another one: no previous runtime is known.
    EXPECT_EQ(run_cleanup(current, status_on(current.bun), status_on(current.bun)), "");
    // The retention is still brought up to date, with no previous runtime, although pruning is
    // skipped and `other` stays on disk.
    EXPECT_EQ(retention(), (cl::RuntimeRetention{current.bun, std::nullopt}));
    EXPECT_TRUE(fs::exists(dir_of(other)));
}

TEST_F(RuntimeCleanup, StopsEarlyAndSaysWhy) {
    auto previous = stage("previous");
    auto current = stage("current");
    write_launcher(current);

    EXPECT_EQ(run_cleanup(current, status_on(previous.bun), status_on(current.bun), false),
              "Old bundled runtime cleanup skipped: Runtime setup was superseded; retry from the current Gateway "
              "selection.\n");
    // The command and the pin are still right here. Only the intent's status differs, and that is
    // enough to stop the cleanup.
    json pending = status_on(current.bun);
    pending["service"]["runtimeIntent"]["status"] = "migrationPending";
    EXPECT_EQ(run_cleanup(current, status_on(previous.bun), pending),
              "Old bundled runtime cleanup skipped: Update the installed Zentrova CLI before selecting the bundled "
              "runtime; this CLI cannot verify the current runtime pin and service definition.\n");
    EXPECT_EQ(retention(), std::nullopt);  // the launcher was not touched

    // A CLI that is not the managed launcher: nothing to record, quietly.
    auto elsewhere = cli();
    elsewhere.program = root / "other/zentrova";
    ::testing::internal::CaptureStderr();
    // Called directly because `run_cleanup` passes the managed launcher. Everything else would
    // allow a cleanup, so the program's path alone makes it stop.
    rc::cleanup_old_runtimes(elsewhere, current, status_on(previous.bun), status_on(current.bun), [] { return true; });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The Node form of the launcher: quietly nothing.
    write_file(state / "bin/zentrova", "#!/usr/bin/env node\nimport('" + current.entry->string() + "');\n");
    EXPECT_EQ(run_cleanup(current, status_on(previous.bun), status_on(current.bun)), "");
    // Checked once after all four refused calls, so it shows that none of them pruned the runtime.
    EXPECT_TRUE(fs::exists(dir_of(previous)));
}

TEST_F(RuntimeCleanup, ReportsARedirectedOrMissingStore) {
    // The state directory exists but holds no store yet. That is returned as an error instead of
    // being treated as an empty store.
    auto missing = rc::prune_runtime_store(state, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    fs::create_directories(root / "elsewhere");
    fs::create_directories(state / "tools");
    // The link leads to a real directory, so following it would work. Pruning must refuse it, or
    // it could delete directories outside the state directory.
    fs::create_directory_symlink(root / "elsewhere", state / "tools/desktop-runtime");
    auto redirected = rc::prune_runtime_store(state, {});
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().message, "Runtime store is redirected.");

    // Through the cleanup it is one line on standard error.
    fs::remove(state / "tools/desktop-runtime");
    fs::create_directory_symlink(root / "elsewhere", state / "tools/desktop-runtime");
    // These two runtimes are paths only, with nothing on disk. That is enough to render a launcher
    // and build the statuses, and the cleanup then gets as far as the store itself.
    auto previous = BundledRuntime{root / "p/bin/bun", std::nullopt, {}, root / "p/entry.mjs"};
    auto current = BundledRuntime{root / "c/bin/bun", std::nullopt, {}, root / "c/entry.mjs"};
    write_launcher(current);
    EXPECT_EQ(run_cleanup(current, status_on(previous.bun), status_on(current.bun)),
              "Old bundled runtime cleanup skipped: Runtime store is redirected.\n");
}

TEST_F(RuntimeCleanup, TouchesOnlyWhatIsAStagedRuntime) {
    auto kept = stage("kept");
    auto pruned = stage("pruned");
    const fs::path store = state / "tools/desktop-runtime";
    fs::create_directories(store / "no-manifest/bin");
    write_file(store / "no-manifest/bin/bun", "x");
    // A real manifest under a name that is not derived from it.
    fs::create_directories(store / "renamed");
    fs::copy_file(dir_of(pruned) / "manifest.json", store / "renamed/manifest.json");
    write_file(store / "unreadable/manifest.json", "{not json");
    write_file(store / "a-file", "x");
    // The link points at a runtime that is about to be deleted, which tests that pruning handles
    // the directory and leaves the link alone.
    fs::create_directory_symlink(dir_of(pruned), store / "a-link");

    // The keep list holds the path of a program, not of a directory. One path inside a runtime
    // protects the whole of it.
    ASSERT_TRUE(rc::prune_runtime_store(state, {kept.bun}));
    EXPECT_TRUE(fs::exists(dir_of(kept)));
    EXPECT_FALSE(fs::exists(dir_of(pruned)));
    for (const char* name : {"no-manifest", "renamed", "unreadable", "a-file"})
        EXPECT_TRUE(fs::exists(store / name)) << name;
    // The link's target is gone by now, so `exists` would follow it and answer false. Only a look
    // at the link itself shows that it was left in place.
    EXPECT_TRUE(fs::is_symlink(store / "a-link"));
}

TEST_F(RuntimeCleanup, AVanishedKeepPathProtectsItsRuntimeWithoutBlockingTheRest) {
    auto kept = stage("kept", {"--sqlite"});
    auto pruned = stage("pruned");
    // The file is deleted but its path is still passed as the only one to keep. The path must be
    // matched to its runtime without the file being there, or `kept` would be pruned.
    fs::remove(*kept.sqlite);
    ASSERT_TRUE(rc::prune_runtime_store(state, {*kept.sqlite}));
    EXPECT_TRUE(fs::exists(dir_of(kept)));
    EXPECT_FALSE(fs::exists(dir_of(pruned)));
    // A keep path outside every runtime protects nothing but blocks nothing.
    auto other = stage("other");
    // The first path belongs to no runtime and does not exist. The second must still be honoured
    // after it, and `other` must still be pruned.
    ASSERT_TRUE(rc::prune_runtime_store(state, {root / "gone/bin/bun", kept.bun}));
    EXPECT_FALSE(fs::exists(dir_of(other)));
}

TEST_F(RuntimeCleanup, ARuntimeInUseByARunningProcessSurvives) {
    auto busy = stage("busy", {"--with-binary", "/bin/sleep"});
    auto idle = stage("idle");
    // The running program is a helper deep inside the package, not the runtime's `bun`. An
    // executable anywhere below the runtime's directory has to count as use.
    const fs::path program = dir_of(busy) / "package/node_modules/helper/run";
    platform::process::Command command;
    command.program = program.string();
    // Five minutes, far longer than the wait below, so the child is still running when the store
    // is pruned.
    command.args = {"300"};
    command.stdin_mode = command.stdout_mode = command.stderr_mode = platform::process::Stdio::null_device;
    auto child = platform::process::spawn(command);
    ASSERT_TRUE(child) << child.error().message;

    // Wait until the child runs the program, not the spawner any more.
    const fs::path exe = fs::path("/proc") / std::to_string(child->pid()) / "exe";
    bool running = false;
    // Up to 3000 tries with 10 ms between them, about 30 seconds in all.
    for (int i = 0; i < 3000 && !running; ++i) {
        std::error_code code;
        // A failed read gives an empty path instead of throwing. It does not equal `program`, so
        // the loop simply tries again.
        running = fs::read_symlink(exe, code) == program;
        if (!running) ::usleep(10000);
    }
    ASSERT_TRUE(running);
    auto executables = rc::running_user_executables();
    ASSERT_TRUE(executables) << executables.error().message;
    EXPECT_NE(std::find(executables->begin(), executables->end(), program), executables->end());
    // The scan must also list the test's own process, not just its children.
    EXPECT_NE(std::find(executables->begin(), executables->end(), fs::read_symlink("/proc/self/exe")),
              executables->end());

    // The keep list names nothing in the store, so only the running process can save `busy`.
    // `idle` shows that pruning did take place.
    ASSERT_TRUE(rc::prune_runtime_store(state, {root / "nothing"}));
    EXPECT_TRUE(fs::exists(dir_of(busy)));
    EXPECT_FALSE(fs::exists(dir_of(idle)));
    // The child is stopped only after the checks, since it has to be alive while the store is
    // pruned, and is then reaped so that no zombie is left behind.
    ASSERT_TRUE(child->kill(SIGKILL));
    ASSERT_TRUE(child->wait());
}

TEST_F(RuntimeCleanup, AZombieDoesNotStopTheScan) {
    // A child that has ended but is not reaped yet is a zombie: its exe link
    // cannot be read.
    platform::process::Command command;
    command.program = "/bin/true";
    // The program ends at once, and it stays a zombie for as long as nobody waits for it.
    auto child = platform::process::spawn(command);
    ASSERT_TRUE(child);
    const fs::path stat = fs::path("/proc") / std::to_string(child->pid()) / "stat";
    bool zombie = false;
    for (int i = 0; i < 3000 && !zombie; ++i) {
        auto text = runtime_fixture::read_file(stat);
        // The state letter follows the program's name, which stands in parentheses and may itself
        // contain spaces or parentheses, so the search runs from the end. In `123 (true) Z 1` the
        // match is at 9, and the letter is two further on, at 11.
        auto close = text.rfind(") ");
        // The `npos` test must come first. Adding 2 to `npos` wraps round to 1, and `substr` would
        // throw on an empty text.
        zombie = close != std::string::npos && text.substr(close + 2, 1) == "Z";
        if (!zombie) ::usleep(10000);
    }
    ASSERT_TRUE(zombie);
    // The scan has to come before `wait`, because reaping the child removes its entry under
    // `/proc` and there would be no zombie left to meet.
    auto executables = rc::running_user_executables();
    EXPECT_TRUE(executables) << executables.error().message;
    ASSERT_TRUE(child->wait());
}

}  // namespace
