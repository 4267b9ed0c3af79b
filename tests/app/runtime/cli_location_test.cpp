// Where the CLI is found and how its children are started, checked through
// the fake CLI's own record of its arguments and environment.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/cli_location.hpp"
#include "runtime/cli_run.hpp"
#include "runtime_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zentrova_desktop;
using cli_location::CliError;
using runtime_test::FakeCliTest;
using ::testing::HasSubstr;

// Each test sets environment variables through `env`, lays out directories and links under `root`
// and `home`, and then calls the location functions. Resolving only decides which program to use,
// and `find_cli` goes on to run it with `--version`, so a bad path can pass the first step and
// fail the second. Where a child runs, the tests read back the arguments and environment it
// recorded, in the order of the runs. The fixture points `ZENTROVA_DESKTOP_CLI` at the fake CLI,
// so tests of the managed launcher or the `PATH` lookup must clear that variable first.
class CliLocation : public FakeCliTest {
protected:
    fs::path state() const { return home / ".zentrova"; }
    // A directory holding a program named zentrova that is the fake CLI.
    fs::path dir_with_zentrova(const std::string& name) {
        auto dir = root / name;
        fs::create_directories(dir);
        fs::create_symlink(runtime_test::fake_cli_program(), dir / "zentrova");
        return dir;
    }
};

// An override with a directory part that cannot be started gives `Run` with the system's reason,
// while a bare name gives `NotFound`. The override changes the program but not the state
// directory, which still comes from the home directory.
TEST_F(CliLocation, OverrideIsTakenUncheckedAndAMissingProgramIsARunError) {
    env.set("ZENTROVA_DESKTOP_CLI", (root / "missing").string());
    auto cli = cli_location::resolve_cli_path();
    ASSERT_TRUE(cli);
    EXPECT_FALSE(cli->default_location);
    EXPECT_EQ(cli->state_dir, state());
    auto found = cli_location::find_cli();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, CliError::Kind::Run);
    EXPECT_EQ(found.error().text(), "Failed to run Zentrova CLI: No such file or directory (os error 2)");
}

TEST_F(CliLocation, BareNameThatCannotStartIsNotFound) {
    // An unset override and an explicit `zentrova` must behave alike, since both end in a lookup
    // by bare name. The one `PATH` directory is never created, so the lookup has nowhere to
    // succeed.
    for (const std::optional<std::string>& override_value : {std::optional<std::string>(), std::optional<std::string>("zentrova")}) {
        env.set("ZENTROVA_DESKTOP_CLI", override_value).set("PATH", (root / "empty").string());
        auto found = cli_location::find_cli();
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().kind, CliError::Kind::NotFound);
        EXPECT_EQ(found.error().text(), "Zentrova CLI not found");
    }
}

TEST_F(CliLocation, HomeMissingIsAnEnvironmentError) {
    // An empty `HOME` counts as missing. Resolving already fails here, before any child starts,
    // because the state directory is derived from it.
    env.set("HOME", "");
    auto cli = cli_location::resolve_cli_path();
    ASSERT_FALSE(cli);
    EXPECT_EQ(cli.error().kind, CliError::Kind::Environment);
    EXPECT_EQ(cli.error().text(), "HOME is not set");
}

TEST_F(CliLocation, ManagedLauncherMustBeARegularFileLinksFollowed) {
    env.set("ZENTROVA_DESKTOP_CLI", std::nullopt);
    // A directory sits where the launcher belongs, so a mere existence test would accept it.
    // Resolving must fall back to the bare name, for which there is no launcher path.
    fs::create_directories(state() / "bin" / "zentrova");
    auto cli = cli_location::resolve_cli_path();
    ASSERT_TRUE(cli);
    EXPECT_EQ(cli->program, fs::path("zentrova"));
    EXPECT_FALSE(cli_location::cli_launcher_path(*cli));

    // The directory has to go first, because a link cannot be created over an existing name. The
    // link then counts as a regular file through its target, but the path reported is the link's
    // own.
    fs::remove(state() / "bin" / "zentrova");
    fs::create_symlink(runtime_test::fake_cli_program(), state() / "bin" / "zentrova");
    cli = cli_location::resolve_cli_path();
    ASSERT_TRUE(cli);
    EXPECT_EQ(cli->program, state() / "bin" / "zentrova");
    EXPECT_TRUE(cli->default_location);
    EXPECT_EQ(cli_location::cli_launcher_path(*cli), state() / "bin" / "zentrova");
    ASSERT_TRUE(cli_location::find_cli());
}

TEST_F(CliLocation, LauncherPathComparesComponentsAndIgnoresTheOverride) {
    cli_location::LocalCli cli;
    cli.state_dir = state();
    // Built as a string because joining with `/` would not produce the doubled slash. Both
    // spellings have the same path components, so they must compare equal.
    cli.program = state().string() + "/bin//zentrova";
    EXPECT_EQ(cli_location::cli_launcher_path(cli), state() / "bin" / "zentrova");
    // The program is now exactly the launcher's path, so this flag alone makes the answer empty.
    cli.default_location = false;
    cli.program = state() / "bin" / "zentrova";
    EXPECT_FALSE(cli_location::cli_launcher_path(cli));
}

TEST_F(CliLocation, BareNameIsLookedUpOnTheChildsPathStateDirectoriesFirst) {
    env.set("ZENTROVA_DESKTOP_CLI", std::nullopt);
    fs::create_directories(state() / "tools" / "node" / "bin");
    // Only the second of the two state directories holds the program, and `bin` beside it does not
    // exist. The lookup must pass over the missing directory and go on.
    fs::create_symlink(runtime_test::fake_cli_program(), state() / "tools" / "node" / "bin" / "zentrova");
    env.set("PATH", "/usr/bin:/bin");
    auto cli = cli_location::find_cli();
    ASSERT_TRUE(cli) << cli.error().text();
    // A single record shows that finding the CLI starts it once, and that the lookup used the same
    // extended `PATH` the child receives.
    const auto runs = records();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["args"], nlohmann::json({"--version"}));
    EXPECT_EQ(runs[0]["env"]["PATH"],
              (state() / "bin").string() + ":" + (state() / "tools/node/bin").string() + ":/usr/bin:/bin");
}

TEST_F(CliLocation, EmptyAndRelativePathEntriesAreSkipped) {
    env.set("ZENTROVA_DESKTOP_CLI", std::nullopt);
    const auto dir = dir_with_zentrova("cwd");
    const auto old_cwd = fs::current_path();
    // From inside this directory an empty entry or `.` would find the program, so `NotFound`
    // proves that they were skipped.
    fs::current_path(dir);
    env.set("PATH", ":.:cwd");
    auto found = cli_location::find_cli();
    // The working directory belongs to the whole process. It is restored before the assertions,
    // since a failing `ASSERT` returns at once and would leave later tests in the wrong place.
    fs::current_path(old_cwd);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, CliError::Kind::NotFound);
}

TEST_F(CliLocation, SearchPathKeepsEveryInheritedEntryAndRefusesASeparatorInTheStateDir) {
    // The duplicate and the empty entry both survive in the built value. Skipping unusable entries
    // is left to the lookup, so the child still sees the inherited text as it was.
    env.set("PATH", "/a::/a");
    auto path = cli_location::cli_search_path("/s");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, "/s/bin:/s/tools/node/bin:/a::/a");
    // Without an inherited `PATH` the value must not end in a colon, which would add an empty
    // entry.
    env.set("PATH", std::nullopt);
    EXPECT_EQ(cli_location::cli_search_path("/s").value(), "/s/bin:/s/tools/node/bin");
    // A colon inside the state directory would split it into two entries once joined, so building
    // the path fails instead.
    auto bad = cli_location::cli_search_path("/with:colon");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, CliError::Kind::Environment);
    EXPECT_EQ(bad.error().text(), "Could not construct PATH: path segment contains separator `:`");
}

TEST_F(CliLocation, PackagingLibraryPathIsRemovedOnlyUnderAnAppImage) {
    env.set("LD_LIBRARY_PATH", "/bundle/lib").set("APPDIR", "/bundle");
    auto cli = cli_location::resolve_cli_path().value();
    ASSERT_TRUE(cli_location::check_cli_runs(cli));
    // The same resolved `cli` is used for both runs, and only the environment changes in between.
    // The library path is therefore decided when the child starts, not when the CLI is resolved.
    env.set("APPDIR", std::nullopt);
    ASSERT_TRUE(cli_location::check_cli_runs(cli));
    const auto runs = records();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_FALSE(runs[0]["env"].contains("LD_LIBRARY_PATH"));
    EXPECT_EQ(runs[0]["env"]["APPDIR"], "/bundle");
    EXPECT_EQ(runs[1]["env"]["LD_LIBRARY_PATH"], "/bundle/lib");
    // The override reaches the child unchanged.
    EXPECT_EQ(runs[1]["env"]["ZENTROVA_DESKTOP_CLI"], runtime_test::fake_cli_program().string());
}

TEST_F(CliLocation, PackagedRuntimeChildGetsItsOwnLibraryAndNothingInherited) {
    // Inherited values that must not reach the child as they are: the first is replaced or removed
    // depending on the runtime, the other two are removed for both.
    env.set("ZENTROVA_SQLITE_LIBRARY", "/inherited.so").set("LD_LIBRARY_PATH", "/lib").set("BUN_BE_BUN", "1");
    auto base = cli_location::resolve_cli_path().value();
    runtime_selection::BundledRuntime jit{runtime_test::fake_cli_program(), fs::path("/rt/libsqlite.so"),
                                          runtime_selection::RuntimeFlavor::jit, std::nullopt};
    // For the `jit` runtime the entry script goes in front of the caller's arguments, after
    // `--no-install`, so `gateway status` becomes four arguments.
    auto through_jit = cli_location::cli_with_runtime(base, jit, "/rt/entry.js");
    EXPECT_EQ(through_jit.available, base.available);
    ASSERT_TRUE(cli_run::run_cli_output(through_jit, {"gateway", "status"}));
    runtime_selection::BundledRuntime aot{runtime_test::fake_cli_program(), std::nullopt,
                                          runtime_selection::RuntimeFlavor::aot, std::nullopt};
    // The `aot` runtime takes the caller's arguments with nothing in front. It has no library of
    // its own, so the inherited variable must vanish rather than pass through.
    ASSERT_TRUE(cli_run::run_cli_output(cli_location::cli_with_runtime(base, aot, aot.bun), {"--version"}));
    const auto runs = records();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["args"], nlohmann::json({"--no-install", "/rt/entry.js", "gateway", "status"}));
    EXPECT_EQ(runs[0]["env"]["ZENTROVA_SQLITE_LIBRARY"], "/rt/libsqlite.so");
    EXPECT_EQ(runs[1]["args"], nlohmann::json({"--version"}));
    for (const auto& run : runs) {
        EXPECT_FALSE(run["env"].contains("LD_LIBRARY_PATH"));
        EXPECT_FALSE(run["env"].contains("BUN_BE_BUN"));
        EXPECT_THAT(run["env"]["PATH"].get<std::string>(), HasSubstr((state() / "bin").string()));
    }
    EXPECT_FALSE(runs[1]["env"].contains("ZENTROVA_SQLITE_LIBRARY"));
}

TEST_F(CliLocation, VersionMatchTable) {
    struct Case {
        std::string stdout_text;
        int exit;
        bool matches;
    };
    // The version must be a whole word, either alone or after `Zentrova` in that exact case, and
    // later words are ignored. So `2.0.10` does not match `2.0.1`, and a matching text does not
    // count when the exit status is 1.
    const Case cases[] = {
        {"Zentrova 2.0.1 (abc) extra\n", 0, true},
        {"  2.0.1\n", 0, true},
        {"zentrova 2.0.1\n", 0, false},
        {"Zentrova 2.0.1\n", 1, false},
        {"Zentrova 2.0.10\n", 0, false},
        {"\n", 0, false},
    };
    auto cli = cli_location::resolve_cli_path().value();
    for (const auto& c : cases) {
        scenario({rule({"--version"}, {{{"stdout", c.stdout_text}, {"exit", c.exit}}})});
        EXPECT_EQ(cli_location::cli_version_matches(cli, "2.0.1"), c.matches) << c.stdout_text;
    }
}

TEST_F(CliLocation, AtPrefixRunsTheLauncherUnderThePrefix) {
    const auto prefix = root / "prefix";
    // Unlike an override, a prefix without a launcher fails right here, with `Run` and not
    // `NotFound`.
    auto missing = cli_location::cli_at_prefix(prefix);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CliError::Kind::Run);
    fs::create_directories(prefix / "bin");
    fs::create_symlink(runtime_test::fake_cli_program(), prefix / "bin" / "zentrova");
    auto cli = cli_location::cli_at_prefix(prefix);
    ASSERT_TRUE(cli);
    // The prefix itself becomes the state directory, which is why the launcher below it is
    // recognised as the managed one.
    EXPECT_EQ(cli->state_dir, prefix);
    EXPECT_EQ(cli_location::cli_launcher_path(*cli), prefix / "bin" / "zentrova");
}

TEST_F(CliLocation, UnsuccessfulVersionRunIsReportedWithItsStatus) {
    // The program starts but ends with status 4. That is a `Run` error carrying the status, so it
    // is not mistaken for a CLI that is absent.
    scenario({rule({"--version"}, {{{"exit", 4}}})});
    auto found = cli_location::find_cli();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, CliError::Kind::Run);
    EXPECT_EQ(found.error().text(), "Zentrova CLI exited with exit status: 4");
}

}  // namespace
