// The launcher script: rendered texts byte for byte, what reads back, and the
// switches that rewrite it only while nobody else has changed it.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/cli_launcher.hpp"
#include "runtime_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zentrova_desktop;
using namespace zentrova_desktop::cli_launcher;
using runtime_test::read_file;
using runtime_test::write_file;

// The paths need not exist, because rendering works on their text alone. Purpose and retention
// keep their defaults, which show in the rendered header as "gateway" and as no retention key at
// all.
Launcher jit_launcher() {
    Launcher l;
    l.runtime = {"/rt/bun", fs::path("/rt/libsqlite.so"), RuntimeFlavor::jit, std::nullopt};
    l.entry = "/p/dist/entry.js";
    return l;
}

// The JIT form hands the entry script to bun and exports the sqlite library. The AOT form executes
// the binary directly, exports nothing and also unsets BUN_BE_BUN. Unsetting comes first in both,
// so an inherited value cannot reach the runtime. Reading back depends on these exact bytes, so a
// change here makes launchers already on disk unrecognised.
TEST(LauncherRender, JitAndAotTextsByteForByte) {
    EXPECT_EQ(render_runtime_launcher(jit_launcher()).value(),
              "#!/bin/sh\n"
              "# Zentrova-Korvi runtime v1 {\"purpose\":\"gateway\",\"runtime\":{\"bun\":\"/rt/bun\",\"sqlite\":\"/rt/"
              "libsqlite.so\"},\"entry\":\"/p/dist/entry.js\"}\n"
              "unset ZENTROVA_SQLITE_LIBRARY LD_LIBRARY_PATH\n"
              "export ZENTROVA_SQLITE_LIBRARY='/rt/libsqlite.so'\n"
              "exec '/rt/bun' '--no-install' '/p/dist/entry.js' \"$@\"\n");
    Launcher aot;
    aot.purpose = LauncherPurpose::browser;
    aot.runtime = {"/rt/zentrova", std::nullopt, RuntimeFlavor::aot, fs::path("/rt/e")};
    aot.entry = "/rt/zentrova";
    // An empty previous runtime is written as null, whereas a launcher without any retention has
    // no such key.
    aot.retention = RuntimeRetention{"/rt/zentrova", std::nullopt};
    EXPECT_EQ(render_runtime_launcher(aot).value(),
              "#!/bin/sh\n"
              "# Zentrova-Korvi runtime v1 {\"purpose\":\"browser\",\"runtime\":{\"bun\":\"/rt/zentrova\",\"sqlite\":null,"
              "\"flavor\":\"aot\",\"entry\":\"/rt/e\"},\"entry\":\"/rt/zentrova\",\"retention\":{\"current\":\"/rt/"
              "zentrova\",\"previous\":null}}\n"
              "unset ZENTROVA_SQLITE_LIBRARY LD_LIBRARY_PATH BUN_BE_BUN\n"
              "exec '/rt/zentrova' \"$@\"\n");
}

TEST(LauncherRender, QuotingAndRefusedPaths) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote is added and the string is opened again: a'b becomes 'a'\''b'.
    EXPECT_EQ(shell_single_quote("/a'b").value(), "'/a'\\''b'");
    EXPECT_EQ(shell_single_quote("/a\nb").error().message, "Runtime paths must be single-line UTF-8.");
    // The explicit length keeps the NUL byte in the string; built from the bare literal it would
    // end at "/a".
    EXPECT_EQ(shell_single_quote(std::string("/a\0b", 4)).error().message, "Runtime paths must be single-line UTF-8.");
    EXPECT_EQ(shell_single_quote("/a\xff").error().message, "Runtime paths must be single-line UTF-8.");
    auto l = jit_launcher();
    // A refused path makes the whole rendering fail, so no half-valid script comes out. A carriage
    // return is refused like a newline.
    l.runtime.bun = "/r\r/bun";
    EXPECT_FALSE(render_runtime_launcher(l));
}

class LauncherFiles : public ::testing::Test {
protected:
    void SetUp() override {
        prefix = runtime_test::fresh_dir("launcher");
        launcher = prefix / "bin" / "zentrova";
        fs::create_directories(prefix / "bin");
    }
    fs::path prefix, launcher;
};

// An unrecognised text is a successful read with an empty value, while a missing file is an error.
// Callers have to tell the two apart.
TEST_F(LauncherFiles, ManagedFormRoundTripsAndAnyEditIsUnrecognised) {
    auto with_quote = jit_launcher();
    // The apostrophe is plain in the JSON header but escaped on the exec line, so this entry
    // checks that both spellings lead back to the same path.
    with_quote.entry = prefix / "it's" / "dist" / "entry.js";
    for (const auto& l : {jit_launcher(), with_quote}) {
        const auto text = render_runtime_launcher(l).value();
        write_file(launcher, text);
        auto read = read_runtime_launcher(launcher).value();
        ASSERT_TRUE(read);
        ASSERT_TRUE(read->launcher);
        EXPECT_EQ(*read->launcher, l);
        EXPECT_EQ(read->entry, l.entry);
        EXPECT_EQ(read->text, text);
    }
    const auto text = render_runtime_launcher(jit_launcher()).value();
    // The same JSON with two keys swapped: the meaning is unchanged, but the bytes are not those
    // that rendering produces, and that is enough to reject it.
    const std::string reordered =
        "#!/bin/sh\n# Zentrova-Korvi runtime v1 {\"runtime\":{\"bun\":\"/rt/bun\",\"sqlite\":\"/rt/libsqlite.so\"},"
        "\"purpose\":\"gateway\",\"entry\":\"/p/dist/entry.js\"}\n" +
        text.substr(text.find("unset"));
    // A trailing space, a missing final newline, the swapped keys, and 64 KiB plus one byte of
    // "#".
    for (const std::string& edited : {text + " ", text.substr(0, text.size() - 1), reordered, std::string(65537, '#')}) {
        write_file(launcher, edited);
        EXPECT_FALSE(read_runtime_launcher(launcher).value());
    }
    EXPECT_FALSE(read_runtime_launcher(prefix / "missing"));
}

TEST_F(LauncherFiles, NodeFormIsRecognisedOnlyInsideItsPrefix) {
    const auto script = prefix / "lib" / "dist" / "entry.js";
    write_file(script, "");
    // The Node form is a bash script of three lines that carries no JSON header. Its entry has to
    // be taken from the exec line.
    const auto node_text = [&](const fs::path& s) {
        return "#!/usr/bin/env bash\nset -euo pipefail\nexec \"" + prefix.string() + "/tools/node/bin/node\" \"" +
               s.string() + "\" \"$@\"\n";
    };
    write_file(launcher, node_text(script));
    auto read = read_runtime_launcher(launcher).value();
    ASSERT_TRUE(read);
    // The form is recognised, but there is no managed launcher to report, so only entry is filled
    // in, with links resolved.
    EXPECT_FALSE(read->launcher);
    EXPECT_EQ(read->entry, fs::canonical(script));

    const auto outside = runtime_test::fresh_dir("outside") / "dist" / "entry.js";
    write_file(outside, "");
    fs::create_directories(prefix / "link");
    // By its text the path lies under the prefix, but through the link it resolves outside. The
    // check has to use the resolved path.
    fs::create_symlink(outside.parent_path(), prefix / "link" / "dist");
    write_file(launcher, node_text(prefix / "link" / "dist" / "entry.js"));
    EXPECT_FALSE(read_runtime_launcher(launcher).value());
    // Inside double quotes the shell would expand $x, so the text on the exec line is not the path
    // that would run.
    write_file(launcher, node_text(prefix / "lib" / "$x" / "dist" / "entry.js"));
    EXPECT_FALSE(read_runtime_launcher(launcher).value());
}

TEST_F(LauncherFiles, ReplaceSkipsAnUnchangedTextAndRefusesAConcurrentChange) {
    const auto l = jit_launcher();
    write_file(launcher, render_runtime_launcher(l).value());
    auto existing = read_runtime_launcher(launcher).value().value();
    struct stat before {};
    ::stat(launcher.c_str(), &before);
    ASSERT_TRUE(replace_runtime_launcher(existing, l));
    struct stat after {};
    ::stat(launcher.c_str(), &after);
    // An unchanged inode shows that the file was not swapped for a new one when the rendered text
    // is the same.
    EXPECT_EQ(before.st_ino, after.st_ino);

    auto changed = l;
    changed.entry = "/other/dist/entry.js";
    // This happens after existing was read, so the text remembered there no longer matches the
    // disk. The replacement must be refused and the other writer's text kept.
    write_file(launcher, "somebody else\n");
    auto refused = replace_runtime_launcher(existing, changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, k_changed_text);
    EXPECT_EQ(read_file(launcher), "somebody else\n");
    // A refused replacement leaves no file of its own behind in bin.
    for (const auto& entry : fs::directory_iterator(prefix / "bin"))
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(::testing::StartsWith(".zentrova-korvi-launcher-")));
}

class LauncherSwitch : public LauncherFiles {
protected:
    void SetUp() override {
        LauncherFiles::SetUp();
        // Paths are made canonical so that they compare equal to resolved ones even if the
        // temporary directory is reached through a link. The launcher path is built again below
        // because the prefix may have changed.
        rt = fs::canonical(runtime_test::fresh_dir("rt"));
        // Empty files are enough: these tests check paths and launcher texts and never execute a
        // runtime.
        write_file(rt / "bun", "");
        write_file(rt / "libsqlite.so", "");
        write_file(rt / "zentrova", "");
        prefix = fs::canonical(prefix);
        launcher = prefix / "bin" / "zentrova";
        entry = prefix / "lib" / "dist" / "entry.js";
        write_file(entry, "");
    }
    BundledRuntime jit() const { return {rt / "bun", rt / "libsqlite.so", RuntimeFlavor::jit, std::nullopt}; }
    // AOT needs neither a sqlite library nor an entry; without an entry, the binary itself stands
    // in for it.
    BundledRuntime aot() const { return {rt / "zentrova", std::nullopt, RuntimeFlavor::aot, std::nullopt}; }
    cli_location::LocalCli cli() const {
        cli_location::LocalCli c;
        c.program = launcher;
        c.state_dir = prefix;
        return c;
    }
    fs::path rt, entry;
};

TEST_F(LauncherSwitch, LinkCreatesAManagedLauncherAndSwitchesOverIt) {
    // Linking has to create bin itself, and the launcher it writes is accessible to its owner
    // only.
    fs::remove_all(prefix / "bin");
    ASSERT_TRUE(link_bundled_cli(prefix, jit(), entry, LauncherPurpose::gateway));
    struct stat st {};
    ASSERT_EQ(::stat(launcher.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto read = read_runtime_launcher(launcher).value().value();
    EXPECT_EQ(read.launcher->entry, entry);

    // A retention recorded before is carried over.
    auto with_retention = *read.launcher;
    // "/old/bun" is only a recorded path. Switching copies the whole retention unchanged, even
    // though the runtime itself is replaced.
    with_retention.retention = RuntimeRetention{rt / "bun", fs::path("/old/bun")};
    write_file(launcher, render_runtime_launcher(with_retention).value());
    ASSERT_TRUE(switch_cli_launcher(cli(), aot(), LauncherPurpose::gateway));
    read = read_runtime_launcher(launcher).value().value();
    EXPECT_EQ(read.launcher->runtime, aot());
    // The entry changes with the flavor: entry.js gives way to the AOT binary.
    EXPECT_EQ(read.launcher->entry, rt / "zentrova");
    EXPECT_EQ(read.launcher->retention, with_retention.retention);

    // The launcher now names the binary as its entry, and jit() brings none of its own, so bun
    // would have no script to run.
    auto jit_after_aot = select_bundled_runtime(cli(), jit());
    ASSERT_FALSE(jit_after_aot);
    EXPECT_EQ(jit_after_aot.error().message,
              "This JIT build needs its matching Zentrova package. Install the CLI from this app before switching "
              "from AOT.");
}

TEST_F(LauncherSwitch, RefusedSelectionsAndLaunchers) {
    fs::create_symlink(rt / "libsqlite.so", rt / "link.so");
    // The link points to a perfectly good library and is still refused, since its target could be
    // changed later under the same path.
    auto linked = jit();
    linked.sqlite = rt / "link.so";
    EXPECT_EQ(check_runtime_paths(linked).error().message, "Bundled runtime paths must be immutable, absolute files.");
    auto relative = jit();
    relative.bun = "bun";
    EXPECT_FALSE(check_runtime_paths(relative));
    const auto outside = runtime_test::fresh_dir("elsewhere") / "entry.js";
    write_file(outside, "");
    // The entry exists, but it lies outside the prefix being linked.
    EXPECT_EQ(link_bundled_cli(prefix, jit(), outside, LauncherPurpose::gateway).error().message,
              "The CLI entry point must belong to its managed installation.");
    // A launcher edited by hand is overwritten neither by linking nor by switching. The two report
    // it with different messages, and its text must be intact after all the refusals.
    write_file(launcher, "#!/bin/sh\necho hand-edited\n");
    EXPECT_EQ(link_bundled_cli(prefix, jit(), entry, LauncherPurpose::gateway).error().message,
              "The existing CLI launcher is not a recognized managed installation.");
    EXPECT_EQ(switch_cli_launcher(cli(), jit(), LauncherPurpose::gateway).error().message,
              "The CLI launcher is not a recognized managed installation.");
    auto overridden = cli();
    // A CLI that is not at the default location is not switched; the caller gets the same message
    // as for a foreign launcher.
    overridden.default_location = false;
    EXPECT_EQ(switch_cli_launcher(overridden, jit(), LauncherPurpose::gateway).error().message,
              "The CLI launcher is not a recognized managed installation.");
    EXPECT_EQ(read_file(launcher), "#!/bin/sh\necho hand-edited\n");
    // The callback says whether the setup is still wanted. False stops it with a message that
    // tells the user to retry.
    EXPECT_EQ(ensure_runtime_setup_current([] { return false; }).error().message,
              "Runtime setup was superseded; retry from the current Gateway selection.");
}

TEST_F(LauncherSwitch, SelectionForOneRun) {
    // bin is empty at this point, so both selections work without a launcher. An entry carried by
    // the runtime is used as it is; AOT without one falls back to its binary.
    auto with_entry = jit();
    with_entry.entry = rt / "bun";
    auto selected = select_bundled_runtime(cli(), with_entry).value();
    EXPECT_EQ(selected.runtime_entry, rt / "bun");
    EXPECT_EQ(select_bundled_runtime(cli(), aot()).value().runtime_entry, rt / "zentrova");
    // A Node-form launcher keeps the CLI as it is for a jit runtime without entry.
    write_file(launcher, "#!/usr/bin/env bash\nset -euo pipefail\nexec \"" + prefix.string() +
                             "/tools/node/bin/node\" \"" + entry.string() + "\" \"$@\"\n");
    auto unchanged = select_bundled_runtime(cli(), jit()).value();
    // An empty runtime means that the CLI starts through its own script, with nothing bundled put
    // in its place.
    EXPECT_FALSE(unchanged.runtime);
    // Linking accepts the Node form as an existing installation and rewrites it as a managed
    // launcher, here for the browser purpose, with the given entry.
    ASSERT_TRUE(link_bundled_cli(prefix, jit(), entry, LauncherPurpose::browser));
    EXPECT_EQ(read_runtime_launcher(launcher).value().value().launcher->entry, entry);
}

}  // namespace
