// Staging and verification of the packaged runtime on fixture trees: the
// store's naming and modes, every way a tree can be damaged, redirected
// directories, a failed probe and two stagings at once.
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "runtime/packaged_runtime.hpp"
#include "runtime_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace pr = zentrova_desktop::packaged_runtime;
using runtime_fixture::entries_named;
using runtime_fixture::Fixture;
using runtime_fixture::fresh_dir;
using runtime_fixture::make_fixture;
using runtime_fixture::mode_of;
using runtime_fixture::read_file;
using runtime_fixture::write_file;
using zentrova_desktop::runtime_selection::RuntimeFlavor;

// These texts separate three kinds of damage: entries added or missing, entries that are links,
// and a resource file whose envelope does not fit.
const std::string k_file_set = "Embedded runtime manifest or file set changed; reinstall the app.";
const std::string k_unexpected = "Embedded runtime contains redirected or unexpected files.";
const std::string k_envelope = "Embedded Bun resource envelope changed; reinstall the app.";

// Sets the umask for one scope and restores it in the destructor, which also runs when an ASSERT
// leaves the test early. The umask belongs to the whole process, so other threads see the change
// too.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : m_old(::umask(mask)) {}
    ~UmaskScope() { ::umask(m_old); }

private:
    mode_t m_old;
};

// Gives each test a fresh root with an existing, empty home. The store directory below home is
// deliberately not made: several tests check that a refused installation did not create it.
class RuntimeStaging : public ::testing::Test {
protected:
    void SetUp() override {
        root = fresh_dir("staging");
        home = root / "home";
        fs::create_directories(home);
    }
    // A test that needs a second tree has to pass another name, or both would be generated at the
    // same place.
    Fixture fixture(const std::vector<std::string>& options = {}, const std::string& name = "resources") {
        return make_fixture(root / name, options);
    }
    fs::path store_root() const { return home / "tools/desktop-runtime"; }
    // The iterator throws if the store root is missing, so this is called after an installation
    // got far enough to create it. The order of entries is unspecified; the tests expect at most
    // one.
    std::vector<fs::path> store_entries() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(store_root())) out.push_back(e.path());
        return out;
    }

    fs::path root;
    fs::path home;
};

// With a CLI entry the directory is named by the SHA-256 of the manifest text alone; without one,
// the tag and a dash come first. Since the name depends on the text, a changed manifest leads to a
// new directory and not to an overwritten one.
TEST_F(RuntimeStaging, NamesTheStoreDirectoryAfterTheManifestText) {
    auto with_entry = fixture();
    ASSERT_TRUE(with_entry.manifest);
    const std::string digest = platform::crypto::sha256_hex(with_entry.text);
    EXPECT_EQ(pr::runtime_store_dir(home, with_entry.text, *with_entry.manifest), store_root() / digest);

    auto without_entry = fixture({"--no-entry"}, "bare");
    ASSERT_TRUE(without_entry.manifest);
    EXPECT_EQ(pr::runtime_store_dir(home, without_entry.text, *without_entry.manifest),
              store_root() / ("fixture-runtime-" + platform::crypto::sha256_hex(without_entry.text)));

    // The same tag with another text never shares a directory.
    auto other = fixture({"--no-entry", "--revision", "1.2.4+abcdef0"}, "other");
    EXPECT_NE(pr::runtime_store_dir(home, other.text, *other.manifest),
              pr::runtime_store_dir(home, without_entry.text, *without_entry.manifest));

    // The answer is the path of the executable inside the store directory, worked out from the
    // manifest without touching the disk.
    auto dir = pr::embedded_runtime_dir(home, with_entry.source());
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(*dir, store_root() / digest / "bin/bun");
    EXPECT_FALSE(fs::exists(store_root()));  // nothing is examined or created
}

TEST_F(RuntimeStaging, ListsManifestDirectoriesParentsFirst) {
    pr::Manifest m;
    // The digests are empty because the paths alone matter. In byte order '-' comes before '/', so
    // a/b-c/d sorts ahead of a/b/c, yet a/b must be listed before a/b-c. "a" holds three of the
    // files and appears once; "top" has no directory to add.
    m.files = {{"a/b/c", ""}, {"a/b-c/d", ""}, {"a/d", ""}, {"top", ""}};
    EXPECT_EQ(pr::manifest_directories(m), (std::vector<std::string>{"a", "a/b", "a/b-c"}));
}

TEST_F(RuntimeStaging, StagesAJitRuntimeWithItsModes) {
    auto f = fixture({"--sqlite"});
    // With no bits masked, the modes below are those the staging itself asks for.
    UmaskScope mask(0);
    auto runtime = pr::install_embedded_runtime(f.resolver(), home, f.source());
    ASSERT_TRUE(runtime) << runtime.error().message;
    const fs::path dir = pr::runtime_store_dir(home, f.text, *f.manifest);
    EXPECT_EQ(runtime->bun, dir / "bin/bun");
    EXPECT_EQ(runtime->flavor, RuntimeFlavor::jit);
    EXPECT_EQ(runtime->entry, dir / pr::k_cli_entry);
    EXPECT_EQ(runtime->sqlite, dir / pr::k_sqlite_library);

    EXPECT_EQ(read_file(dir / "manifest.json"), f.text);
    // The resource file begins with an envelope header that staging strips, so the store holds the
    // bare executable.
    EXPECT_EQ(read_file(dir / "bin/bun"), read_file(f.tree / "bin/bun").substr(pr::k_envelope_header.size()));
    // No umask leaves the tree writable by others; files are read-only.
    EXPECT_EQ(mode_of(dir / "bin/bun"), 0555u);
    EXPECT_EQ(mode_of(dir / pr::k_cli_entry), 0555u);
    EXPECT_EQ(mode_of(dir / "manifest.json"), 0644u);
    EXPECT_EQ(mode_of(dir), 0755u);
    EXPECT_EQ(mode_of(dir / "package/node_modules"), 0755u);
    EXPECT_EQ(mode_of(store_root()), 0755u);
    // A single entry also means that no temporary staging directory was left beside the published
    // one.
    EXPECT_EQ(store_entries(), std::vector<fs::path>{dir});

    // A second install verifies and reuses it.
    auto again = pr::install_embedded_runtime(f.resolver(), home, f.source());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *runtime);
}

// Shows which modes are asked for and which are forced. The mask 077 turns 0644 into 0600 and 0755
// into 0700, while runtime files keep 0555, which that mask would have cut to 0500; their mode is
// therefore set regardless of the umask.
TEST_F(RuntimeStaging, ManifestAndDirectoriesFollowATighterUmask) {
    auto f = fixture();
    UmaskScope mask(077);
    auto runtime = pr::install_embedded_runtime(f.resolver(), home, f.source());
    ASSERT_TRUE(runtime) << runtime.error().message;
    const fs::path dir = pr::runtime_store_dir(home, f.text, *f.manifest);
    EXPECT_EQ(mode_of(dir / "bin/bun"), 0555u);
    EXPECT_EQ(mode_of(dir / "manifest.json"), 0600u);
    EXPECT_EQ(mode_of(dir / "package"), 0700u);
}

TEST_F(RuntimeStaging, StagesAnAotRuntimeAndLeavesNoProbeDirectory) {
    auto f = fixture({"--flavor", "aot"});
    auto runtime = pr::install_embedded_runtime(f.resolver(), home, f.source());
    ASSERT_TRUE(runtime) << runtime.error().message;
    const fs::path dir = pr::runtime_store_dir(home, f.text, *f.manifest);
    // "fixture-runtime-" is 16 characters long. An AOT runtime has no CLI entry, so its directory
    // carries the tag before the digest.
    EXPECT_EQ(dir.filename().string().substr(0, 16), "fixture-runtime-");
    EXPECT_EQ(runtime->bun, dir / "standalone/zentrova");
    EXPECT_EQ(runtime->flavor, RuntimeFlavor::aot);
    EXPECT_FALSE(runtime->entry);
    EXPECT_FALSE(runtime->sqlite);
    // Both searches cover the whole home, so a directory left at any depth would be found.
    EXPECT_TRUE(entries_named(home, ".probe-").empty());
    EXPECT_TRUE(entries_named(home, ".stage-").empty());
}

// The resource tree is verified before anything is written, which is why even the store root must
// be absent after a refusal. Compare AFailedProbePublishesNothing, where the failure comes later
// and the root exists.
TEST_F(RuntimeStaging, RefusesADamagedResourceTreeAndPublishesNothing) {
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    // An upper-case digest passes the identity check, but the comparison with the computed digest
    // is exact, so that case ends as a checksum failure. A plain tree fails although its files are
    // intact, because they lack the envelope.
    const Case cases[] = {
        {{"--damage", "digest:bin/bun"}, "Embedded runtime checksum changed: bin/bun; reinstall the app."},
        {{"--damage", "byte:package/node_modules/zentrova/package.json"},
         "Embedded runtime checksum changed: package/node_modules/zentrova/package.json; reinstall the app."},
        {{"--damage", "upper-digest:bin/bun"}, "Embedded runtime checksum changed: bin/bun; reinstall the app."},
        {{"--damage", "extra-file"}, k_file_set},
        {{"--damage", "extra-dir"}, k_file_set},
        {{"--damage", "missing:package/node_modules/dep1/lib/file1.js"}, k_file_set},
        {{"--damage", "manifest-copy"}, k_file_set},
        // Listed as a runtime file, it is not a path a runtime may hold.
        {{"--damage", "top-manifest"}, std::string(pr::k_identity_text)},
        {{"--damage", "link:package/node_modules/zentrova/zentrova.mjs"}, k_unexpected},
        {{"--damage", "short:bin/bun"}, k_envelope},
        {{"--damage", "envelope:package/node_modules/zentrova/zentrova.mjs"}, k_envelope},
        {{"--plain"}, k_envelope},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new name per case keeps one case's damage out of the next tree.
        auto f = fixture(c.options, "damaged-" + std::to_string(n++));
        ASSERT_TRUE(f.manifest) << c.message;
        auto runtime = pr::install_embedded_runtime(f.resolver(), home, f.source());
        ASSERT_FALSE(runtime) << c.options.back();
        EXPECT_EQ(runtime.error().message, c.message) << c.options.back();
        EXPECT_FALSE(fs::exists(store_root())) << c.options.back();
    }
}

TEST_F(RuntimeStaging, RefusesAManifestOfAnotherPlatformOrNone) {
    auto f = fixture();
    auto m = *f.manifest;
    m.arch = "arm64";
    // The parsed manifest is handed over separately from its text, so the platform can be changed
    // while text and resource tree stay good. The source takes an address, so this result has to
    // live through the calls below.
    platform::Result<pr::Manifest> other = m;
    auto runtime = pr::install_embedded_runtime(f.resolver(), home, {f.text, &other});
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message, pr::k_identity_text);

    // A manifest that could not be read is reported as no runtime at all, with the text that fits
    // the call, and the reading error itself is not passed on.
    platform::Result<pr::Manifest> unreadable = platform::fail("unreadable");
    runtime = pr::install_embedded_runtime(f.resolver(), home, {f.text, &unreadable});
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message, pr::k_no_runtime_install_text);
    auto dir = pr::embedded_runtime_dir(home, {f.text, &unreadable});
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message, pr::k_no_runtime_text);
    dir = pr::embedded_runtime_dir(home, {f.text, &other});
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message, pr::k_identity_text);
}

// A home that is relative or contains ".." is refused before a store path is built from it. The
// resolver's own error is kept and appended after the general sentence.
TEST_F(RuntimeStaging, ChecksHomeAndResourcesFirst) {
    auto f = fixture();
    for (const char* bad : {"relative/home", "/tmp/../etc"}) {
        auto runtime = pr::install_embedded_runtime(f.resolver(), bad, f.source());
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error().message, "The Zentrova home must be an absolute, non-traversing path.");
    }
    auto failing = [](std::string_view) -> platform::Result<fs::path> { return platform::fail("no resource dir"); };
    auto runtime = pr::install_embedded_runtime(failing, home, f.source());
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message, "Embedded runtime resources are unavailable: no resource dir");
}

// Damages an installed store directory in one way, expects the next installation to report it,
// then undoes the damage and expects success. This shows that an existing directory is verified
// again on reuse and that a refusal changes nothing in it.
TEST_F(RuntimeStaging, ReportsADamagedStoreDirectoryAndLeavesIt) {
    auto f = fixture();
    ASSERT_TRUE(pr::install_embedded_runtime(f.resolver(), home, f.source()));
    const fs::path dir = pr::runtime_store_dir(home, f.text, *f.manifest);
    const fs::path file = dir / "package/node_modules/dep2/lib/file2.js";

    struct Case {
        const char* name;
        std::function<void()> damage;
        std::function<void()> repair;
        std::string message;
    };
    const std::string original = read_file(file);
    const Case cases[] = {
        {"one byte changed",
         [&] {
             // Staged files have mode 0555, so the write permission must be added first. It stays
             // on after the repair and the installation still succeeds, so that extra bit does not
             // count as damage.
             fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
             std::string changed = original;
             // Flipping one bit keeps the file's size and name, which leaves the digest as the one
             // thing that can reveal the change.
             changed[0] ^= 1;
             write_file(file, changed);
         },
         [&] { write_file(file, original); },
         "Embedded runtime checksum changed: package/node_modules/dep2/lib/file2.js; reinstall the app."},
        {"extra file", [&] { write_file(dir / "package/extra.js", "x"); },
         [&] { fs::remove(dir / "package/extra.js"); }, k_file_set},
        {"extra empty directory", [&] { fs::create_directory(dir / "package/empty"); },
         [&] { fs::remove(dir / "package/empty"); }, k_file_set},
        {"missing file", [&] { fs::rename(file, root / "moved"); }, [&] { fs::rename(root / "moved", file); },
         k_file_set},
        {"symbolic link", [&] { fs::create_symlink("/etc/hostname", dir / "package/link"); },
         [&] { fs::remove(dir / "package/link"); }, k_unexpected},
        {"store directory is a link",
         [&] {
             // The tree behind the link is complete and unchanged; the redirection alone is the
             // reason for refusal.
             fs::rename(dir, root / "real");
             fs::create_directory_symlink(root / "real", dir);
         },
         [&] {
             fs::remove(dir);
             fs::rename(root / "real", dir);
         },
         "Embedded runtime directory is redirected."},
    };
    for (const auto& c : cases) {
        c.damage();
        auto runtime = pr::install_embedded_runtime(f.resolver(), home, f.source());
        ASSERT_FALSE(runtime) << c.name;
        EXPECT_EQ(runtime.error().message, c.message) << c.name;
        // A checksum failure must not lead to a silent restaging: the changed bytes are still
        // there afterwards.
        if (std::string(c.name) == "one byte changed") {
            EXPECT_NE(read_file(file), original);  // left, not repaired
        }
        c.repair();
        // Undoing the damage has to be enough. A refusal that left a mark or a half-made directory
        // would fail here and spoil the cases that follow.
        EXPECT_TRUE(pr::install_embedded_runtime(f.resolver(), home, f.source())) << c.name;
    }
}

TEST_F(RuntimeStaging, RefusesAStateDirectoryReachedThroughALink) {
    auto f = fixture();
    // The link leads to the real, usable home, so nothing but the link itself can be the cause.
    // The real store root is then checked to make sure nothing was created through it.
    fs::create_directory_symlink(home, root / "linked-home");
    auto runtime = pr::install_embedded_runtime(f.resolver(), root / "linked-home", f.source());
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message,
              "Runtime directory is unavailable or redirected: " + (root / "linked-home").string());
    EXPECT_FALSE(fs::exists(store_root()));
}

TEST_F(RuntimeStaging, EnsureRuntimeDirCreatesTheChainAndRefusesRedirection) {
    UmaskScope mask(0);
    // None of the three directories exists yet. The modes of the first and last show that parents
    // made on the way get 0755 like the target.
    const fs::path chain = root / "a/b/c";
    ASSERT_TRUE(pr::ensure_runtime_dir(chain));
    EXPECT_EQ(mode_of(root / "a"), 0755u);
    EXPECT_EQ(mode_of(chain), 0755u);
    // Calling it again on an existing chain succeeds, so callers need not look first.
    EXPECT_TRUE(pr::ensure_runtime_dir(chain));

    write_file(root / "file", "x");
    // The message names the component that stopped the walk, root/file, and not the longer path
    // that was asked for.
    auto through_file = pr::ensure_runtime_dir(root / "file/below");
    ASSERT_FALSE(through_file);
    EXPECT_EQ(through_file.error().message, "Runtime directory is unavailable or redirected: " + (root / "file").string());

    // root/a/b exists, so link/b would resolve to a directory; the walk still stops at the link,
    // because components are judged without following them.
    fs::create_directory_symlink(root / "a", root / "link");
    auto through_link = pr::ensure_runtime_dir(root / "link/b");
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().message,
              "Runtime directory is unavailable or redirected: " + (root / "link").string());
}

TEST_F(RuntimeStaging, CallersMakingTheSameDirectoriesAtOnceAllSucceed) {
    // The look and the mkdir are apart, so a lost race must read as success.
    constexpr int k_rounds = 50;
    // Eight callers over fifty rounds give the race many chances; each round uses a new path,
    // since a chain that exists has nothing left to race for.
    constexpr int k_callers = 8;
    for (int round = 0; round < k_rounds; ++round) {
        const fs::path chain = root / ("race-" + std::to_string(round)) / "a/b/c";
        // Works as a starting gate: each caller counts itself in and spins until all eight have
        // arrived, so their first mkdir calls fall close together.
        std::atomic<int> ready{0};
        std::vector<std::future<bool>> callers;
        // std::launch::async is needed here. A deferred call would start at get(), one at a time,
        // and the first would wait forever for the others to arrive.
        for (int i = 0; i < k_callers; ++i)
            callers.push_back(std::async(std::launch::async, [&] {
                ready.fetch_add(1);
                while (ready.load() < k_callers) std::this_thread::yield();
                auto made = pr::ensure_runtime_dir(chain);
                // A fatal assertion cannot be used in a lambda that returns a value, so the
                // message is recorded here and the result is checked by the test's own thread.
                if (!made) ADD_FAILURE() << made.error().message;
                return bool(made);
            }));
        // get() keeps the round's locals alive while callers still use them by reference. If the
        // assertion leaves early, the remaining futures are destroyed before those locals and wait
        // for their threads.
        for (auto& caller : callers) ASSERT_TRUE(caller.get()) << "round " << round;
    }
}

// These trees pass verification, so staging proceeds until the executable is run. Publishing comes
// after the probe: a runtime that answers wrongly must leave the store empty, without a staging or
// a probe directory.
TEST_F(RuntimeStaging, AFailedProbePublishesNothing) {
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    const Case cases[] = {
        {{"--probe", "wrong"}, "Embedded Bun did not report the admitted fork revision."},
        {{"--probe", "exit1"}, "Embedded Bun did not report the admitted fork revision."},
        {{"--flavor", "aot", "--probe", "wrong"}, "Embedded AOT executable did not report its admitted version."},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto f = fixture(c.options, "probe-" + std::to_string(n++));
        auto runtime = pr::install_embedded_runtime(f.resolver(), home, f.source());
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error().message, c.message);
        // The store root was created; nothing is in it.
        EXPECT_TRUE(store_entries().empty());
        EXPECT_TRUE(entries_named(home, ".probe-").empty());
    }
}

// Both calls find no store directory and prepare their own copy, but one of them gets to publish
// it. The other has to accept the directory that is now there and return the same paths, leaving
// no second entry behind.
TEST_F(RuntimeStaging, TwoStagingsAtOncePublishOneDirectory) {
    const fs::path meeting = root / "meeting";
    fs::create_directories(meeting);
    // The fixture is given the meeting directory and the number 2. The arrived- entries counted at
    // the end are the evidence that two probes took place; had one call merely reused the other's
    // finished directory, there would be one.
    auto f = fixture({"--rendezvous", meeting.string() + ":2", "--files", "40"});
    auto stage = [&] { return pr::install_embedded_runtime(f.resolver(), home, f.source()); };
    auto first = std::async(std::launch::async, stage);
    auto second = std::async(std::launch::async, stage);
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(*a, *b);
    // Both probes ran, so both really staged.
    EXPECT_EQ(entries_named(meeting, "arrived-").size(), 2u);
    EXPECT_EQ(store_entries(), std::vector<fs::path>{pr::runtime_store_dir(home, f.text, *f.manifest)});
}

// The answer has two layers, so two assertions are needed: the outer result says whether anything
// failed, the inner value whether there is a runtime to use.
TEST_F(RuntimeStaging, TheInstallerGetsTheFileTheLauncherRuns) {
    auto jit = fixture();
    auto answer = pr::embedded_runtime_for_installer(jit.resolver(), home, jit.source());
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_TRUE(*answer);
    // For a JIT runtime the installer gets the CLI entry that Bun is to run; for AOT, below, it
    // gets the executable itself.
    EXPECT_EQ((*answer)->entry, *(*answer)->runtime.entry);

    auto aot = fixture({"--flavor", "aot"}, "aot");
    answer = pr::embedded_runtime_for_installer(aot.resolver(), home, aot.source());
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_TRUE(*answer);
    EXPECT_EQ((*answer)->entry, (*answer)->runtime.bun);

    // A runtime without the CLI's package: the installer runs its script.
    const fs::path prefix = root / "prefix";
    auto bare = fixture({"--no-entry"}, "bare");
    answer = pr::embedded_runtime_for_installer(bare.resolver(), prefix, bare.source());
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_FALSE(*answer);
    EXPECT_FALSE(fs::exists(prefix));
}

}  // namespace

namespace {

// Runs the staging script through the Python interpreter and captures its output. A value in the
// result means that the process ran; whether it succeeded is in its exit status, so callers check
// both.
platform::Result<platform::process::CapturedOutput> stage_runtime(const std::vector<std::string>& args) {
    platform::process::Command command;
    command.program = RUNTIME_FIXTURE_PYTHON;
    command.args = {STAGE_RUNTIME_PATH};
    command.args.insert(command.args.end(), args.begin(), args.end());
    return platform::process::run_captured(command);
}

// What the build step stages is what the app verifies and installs.
TEST_F(RuntimeStaging, TheBuildStepStagesATreeTheAppAccepts) {
    // Both flavours go into the same home, where their different manifest texts give them separate
    // store directories.
    for (const char* flavor : {"jit", "aot"}) {
        const fs::path dest = root / (std::string("staged-") + flavor);
        auto ran = stage_runtime({"--flavor", flavor, "--dest", dest.string()});
        ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->stderr_bytes : ran.error().message);
        // The script writes the manifest inside the destination, unlike the fixture generator,
        // which puts it beside the tree, so the fixture is put together by hand. The manifest
        // starts as an error and is read from the text in the next step.
        Fixture staged{dest, read_file(dest / "manifest.json"), platform::fail("unread")};
        staged.manifest = pr::read_manifest(staged.text);
        ASSERT_TRUE(staged.manifest) << flavor;
        EXPECT_EQ(pr::flavor_name(staged.manifest->runtime.flavor), flavor);
        auto runtime = pr::install_embedded_runtime(staged.resolver(), home, staged.source());
        EXPECT_TRUE(runtime) << flavor << ": " << runtime.error().message;
    }

    // From a plain runtime tree with its manifest.
    auto plain = fixture({"--plain"}, "plain");
    const fs::path dest = root / "staged-from";
    auto ran = stage_runtime({"--from", plain.tree.string(), "--dest", dest.string()});
    ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->stderr_bytes : ran.error().message);
    // The text must be carried over byte for byte, since the store directory's name is a digest of
    // it; writing the same JSON in another layout would change the name.
    EXPECT_EQ(read_file(dest / "manifest.json"), read_file(plain.tree / "manifest.json"));
    EXPECT_TRUE(pr::verify_embedded_runtime(dest, plain.text, *plain.manifest, true));

    // A tree whose file does not match the manifest is refused.
    auto damaged = fixture({"--plain", "--damage", "byte:bin/bun"}, "plain-damaged");
    ran = stage_runtime({"--from", damaged.tree.string(), "--dest", (root / "refused").string()});
    ASSERT_TRUE(ran);
    EXPECT_FALSE(ran->status.success());
    EXPECT_FALSE(fs::exists(root / "refused"));

    // Nothing given: nothing is staged and an earlier tree is gone.
    ran = stage_runtime({"--dest", dest.string()});
    ASSERT_TRUE(ran && ran->status.success());
    EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
