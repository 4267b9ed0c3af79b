// The probe of a staged runtime, against fixture executables that answer
// rightly, wrongly, with a failing exit or not at all.
#include <string>

#include <gtest/gtest.h>

#include "runtime/packaged_runtime.hpp"
#include "runtime/runtime_probe.hpp"
#include "runtime_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace rp = zentrova_desktop::runtime_probe;
using runtime_fixture::entries_named;
using runtime_fixture::fresh_dir;
using runtime_fixture::make_fixture;

// One text per flavour covers a wrong answer, a failing exit and death by a signal alike; callers
// cannot tell these apart from the message.
const std::string k_jit_refused = "Embedded Bun did not report the admitted fork revision.";
const std::string k_aot_refused = "Embedded AOT executable did not report its admitted version.";

// Builds a separate tree for each behaviour and probes its executable in place, without staging it
// first.
TEST(RuntimeProbe, AcceptsOnlyTheAdmittedBuild) {
    struct Case {
        std::vector<std::string> options;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {{}, ""},
        {{"--probe", "wrong"}, k_jit_refused},
        {{"--probe", "exit1"}, k_jit_refused},
        {{"--probe", "signal"}, k_jit_refused},
        {{"--flavor", "aot"}, ""},
        {{"--flavor", "aot", "--probe", "wrong"}, k_aot_refused},
        {{"--flavor", "aot", "--probe", "exit1"}, k_aot_refused},
        {{"--flavor", "aot", "--probe", "signal"}, k_aot_refused},
        {{"--flavor", "aot", "--probe", "bare-word"}, k_aot_refused},
    };
    const fs::path root = fresh_dir("probe");
    int n = 0;
    for (const auto& c : cases) {
        std::vector<std::string> options = c.options;
        // A plain tree has files without the resource envelope. The probe starts the file directly
        // from the tree, so it has to be an executable as it stands.
        options.push_back("--plain");
        auto f = make_fixture(root / ("tree-" + std::to_string(n++)), options);
        ASSERT_TRUE(f.manifest);
        auto probed = rp::probe_embedded_runtime(f.tree / f.manifest->runtime.executable, *f.manifest);
        // Taken from the case's own options, before --plain was added, so the label names the
        // behaviour under test.
        const std::string label = c.options.empty() ? "jit good" : c.options.back();
        if (c.message.empty()) {
            EXPECT_TRUE(probed) << label << ": " << probed.error().message;
        } else {
            ASSERT_FALSE(probed) << label;
            EXPECT_EQ(probed.error().message, c.message) << label;
        }
        // Success or failure, no probe directory stays behind.
        EXPECT_TRUE(entries_named(f.tree, ".probe-").empty()) << label;
    }
}

// Replaces the executable with a script that prints a chosen text. Its digest in the manifest no
// longer fits, which does not matter here: the probe judges the answer, not the file's content.
TEST(RuntimeProbe, ReadsTheVersionWordOfAnAotAnswer) {
    const fs::path root = fresh_dir("probe-words");
    auto f = make_fixture(root / "tree", {"--flavor", "aot", "--plain"});
    ASSERT_TRUE(f.manifest);
    const fs::path exe = f.tree / "standalone/zentrova";
    struct Case {
        const char* output;
        bool accepted;
    };
    // A leading "Zentrova " is dropped, then the first word must equal the manifest's version.
    // "Zentrova2026.1.0" has no blank after the name, so nothing is dropped and the whole word is
    // compared; "zentrova 2026.1.0" fails because the lower-case name is itself the first word.
    const Case cases[] = {
        {"Zentrova 2026.1.0 (fixture) more words", true},
        {"  2026.1.0\n", true},
        {"2026.1.0 trailing", true},
        {"Zentrova", false},
        {"Zentrova  2026.1.0", true},  // the second blank is white space before the word
        {"Zentrova2026.1.0", false},
        {"zentrova 2026.1.0", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // printf '%s' adds no newline, so the probe sees the text exactly as listed. The text sits
        // in single quotes in the script, so a new case must not contain one.
        runtime_fixture::write_file(exe, std::string("#!/bin/sh\nprintf '%s' '") + c.output + "'\n");
        fs::permissions(exe, fs::perms::owner_all);
        auto probed = rp::probe_embedded_runtime(exe, *f.manifest);
        EXPECT_EQ(bool(probed), c.accepted) << c.output;
    }
}

// The script writes its environment to a file outside the probe directory, because that directory
// is gone once the probe returns. It also leaves a file in HOME, so the removal has to cope with a
// directory that is not empty.
TEST(RuntimeProbe, GivesTheEnvironmentOnlyThePrivateProbeDirectory) {
    const fs::path root = fresh_dir("probe-env");
    auto f = make_fixture(root / "tree", {"--flavor", "aot", "--plain"});
    const fs::path exe = f.tree / "standalone/zentrova";
    const fs::path seen = root / "seen";
    runtime_fixture::write_file(
        exe, "#!/bin/sh\nenv | sort > '" + seen.string() + "'\ntouch \"$HOME/left-behind\"\necho 'Zentrova 2026.1.0'\n");
    fs::permissions(exe, fs::perms::owner_all);
    ASSERT_TRUE(rp::probe_embedded_runtime(exe, *f.manifest));
    const std::string env = runtime_fixture::read_file(seen);
    // The 5 skips "HOME=" itself. Sorted output puts HOME before XDG_CONFIG_HOME, whose tail would
    // match as well.
    auto probe_home = env.substr(env.find("HOME=") + 5);
    probe_home = probe_home.substr(0, probe_home.find('\n'));
    // The probe directory is made beside the executable, not in the system's temporary directory.
    EXPECT_EQ(fs::path(probe_home).parent_path(), exe.parent_path());
    EXPECT_TRUE(fs::path(probe_home).filename().string().starts_with(".probe-"));
    // The newline in the search makes the whole value match; a path below the probe directory
    // would not do.
    for (const char* name : {"ZENTROVA_STATE_DIR=", "TMPDIR=", "TMP=", "TEMP="})
        EXPECT_NE(env.find(name + probe_home + "\n"), std::string::npos) << name;
    EXPECT_NE(env.find("ZENTROVA_CONFIG_PATH=" + probe_home + "/zentrova.json\n"), std::string::npos);
    EXPECT_EQ(env.find("XDG_CONFIG_HOME="), std::string::npos);
    EXPECT_FALSE(fs::exists(probe_home));
}

TEST(RuntimeProbe, ReportsWhatKeepsItFromRunning) {
    const fs::path root = fresh_dir("probe-errors");
    auto jit = make_fixture(root / "jit", {"--plain"});
    auto missing = rp::probe_embedded_runtime(root / "absent/bun", *jit.manifest);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Embedded Bun cannot run: No such file or directory (os error 2)");

    auto aot = make_fixture(root / "aot", {"--flavor", "aot", "--plain"});
    // Here the parent directory exists and just the file is absent, so the check for leftover
    // probe directories below has somewhere to look.
    auto no_exe = rp::probe_embedded_runtime(aot.tree / "standalone/absent", *aot.manifest);
    ASSERT_FALSE(no_exe);
    EXPECT_EQ(no_exe.error().message, "Embedded AOT executable cannot run: No such file or directory (os error 2)");
    EXPECT_TRUE(entries_named(aot.tree, ".probe-").empty());

    // A bare file name has an empty parent path, which leaves no place for the probe directory.
    auto no_parent = rp::probe_embedded_runtime("zentrova", *aot.manifest);
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().message, "Embedded executable has no parent.");

    // A manifest without the version passes the identity check, so the probe has to refuse it
    // itself. A version that is not text, such as 7, counts as missing.
    auto m = *aot.manifest;
    m.runtime.standalone->erase("zentrova");
    auto no_version = rp::probe_embedded_runtime(aot.tree / "standalone/zentrova", m);
    ASSERT_FALSE(no_version);
    EXPECT_EQ(no_version.error().message, "Standalone manifest has no Zentrova version.");
    (*m.runtime.standalone)["zentrova"] = {{"version", 7}};
    EXPECT_EQ(rp::probe_embedded_runtime(aot.tree / "standalone/zentrova", m).error().message,
              "Standalone manifest has no Zentrova version.");
}

// The script logs its arguments, answers --revision wrongly and would answer -p with the right
// commit. A log holding just "--revision" shows that the probe stopped at the first bad answer and
// did not let a good second one make up for it.
TEST(RuntimeProbe, RunsTheSecondJitCommandOnlyAfterTheFirstWasAccepted) {
    const fs::path root = fresh_dir("probe-order");
    auto f = make_fixture(root / "tree", {"--plain"});
    const fs::path exe = f.tree / "bin/bun";
    const fs::path log = root / "log";
    runtime_fixture::write_file(exe, "#!/bin/sh\necho \"$*\" >> '" + log.string() +
                                         "'\ncase \"$1\" in --revision) echo wrong ;; -p) echo '" +
                                         f.manifest->commit + "' ;; esac\n");
    fs::permissions(exe, fs::perms::owner_all);
    EXPECT_FALSE(rp::probe_embedded_runtime(exe, *f.manifest));
    EXPECT_EQ(runtime_fixture::read_file(log), "--revision\n");
}

}  // namespace
