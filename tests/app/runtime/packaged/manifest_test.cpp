// The manifest: strict reading, the identity check, the entry path and the
// flavour, and what a build without a staged runtime answers.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/packaged_runtime.hpp"

namespace {

namespace pr = zentrova_desktop::packaged_runtime;
using nlohmann::ordered_json;
using zentrova_desktop::runtime_selection::RuntimeFlavor;

// Sixty-four hexadecimal characters satisfy the shape rule for a digest. Nothing in these tests
// hashes a file, so the value has no content to match; the AOT cases do compare it with the digest
// inside the standalone description, which is why both places use this constant.
const std::string k_digest(64, 'a');
const std::string k_commit(40, 'c');

// The smallest document that reads and passes the identity check. The double braces around bin/bun
// make "files" an object with one member; with single braces the pair would become an array of two
// strings. Callers change their own copy, so no case sees another's edits.
ordered_json base_doc() {
    return {{"tag", "rt-1.0"},       {"commit", k_commit}, {"revision", "1.0+ccccccc"},
            {"platform", "linux"},   {"arch", "x64"},      {"files", {{"bin/bun", k_digest}}},
            {"runtime", {{"flavor", "jit"}, {"executable", "bin/bun"}}}};
}

TEST(RuntimeManifestRead, ReadsAWellFormedManifestWithItsDefaults) {
    // Without a "runtime" member the manifest still reads and gets the default record, a runtime
    // whose executable is bin/bun.
    auto doc = base_doc();
    doc.erase("runtime");
    auto manifest = pr::read_manifest(doc.dump(2));
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->runtime, pr::ManifestRuntime{});
    EXPECT_EQ(manifest->runtime.executable, "bin/bun");
    EXPECT_FALSE(manifest->authenticode_signed);
    EXPECT_FALSE(manifest->test_only);

    doc = base_doc();
    // Null in an optional member reads the same as leaving the member out. That leniency does not
    // extend to "runtime" itself, which the next test expects to be refused when it is null.
    doc["runtime"]["entry"] = nullptr;
    doc["runtime"]["standalone"] = nullptr;
    doc["testOnly"] = nullptr;
    doc["authenticodeSigned"] = true;
    manifest = pr::read_manifest(doc.dump());
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_FALSE(manifest->runtime.entry);
    EXPECT_FALSE(manifest->runtime.standalone);
    EXPECT_FALSE(manifest->test_only);
    EXPECT_EQ(manifest->authenticode_signed, true);
}

TEST(RuntimeManifestRead, RefusesWhatTheRecordsDoNotDeclare) {
    struct Case {
        const char* name;
        std::string text;
    };
    // Applies one change to a fresh document and returns its text, so each case differs from the
    // good manifest in one place.
    auto with = [](const std::function<void(ordered_json&)>& change) {
        auto doc = base_doc();
        change(doc);
        return doc.dump();
    };
    // An in-memory JSON object cannot hold two members of one name, so repeated keys have to be
    // made in the text. Dropping the opening brace with substr(1) and putting a new start in front
    // yields {"tag":"a","tag":"rt-1.0",... for the "tag given twice" case.
    const std::string base = base_doc().dump();
    const Case cases[] = {
        {"runtime null", with([](auto& d) { d["runtime"] = nullptr; })},
        {"runtime not an object", with([](auto& d) { d["runtime"] = "jit"; })},
        {"unknown top-level key", with([](auto& d) { d["extra"] = 1; })},
        {"unknown runtime key", with([](auto& d) { d["runtime"]["extra"] = 1; })},
        {"missing tag", with([](auto& d) { d.erase("tag"); })},
        {"missing files", with([](auto& d) { d.erase("files"); })},
        {"missing flavor", with([](auto& d) { d["runtime"].erase("flavor"); })},
        {"unknown flavor", with([](auto& d) { d["runtime"]["flavor"] = "interpreted"; })},
        {"tag not text", with([](auto& d) { d["tag"] = 7; })},
        {"digest not text", with([](auto& d) { d["files"]["bin/bun"] = 1; })},
        {"testOnly not boolean", with([](auto& d) { d["testOnly"] = "yes"; })},
        {"entry not text", with([](auto& d) { d["runtime"]["entry"] = 3; })},
        {"not an object", "[]"},
        {"not JSON", "{\"tag\":"},
        {"tag given twice", "{\"tag\":\"a\"," + base.substr(1)},
        {"file given twice",
         with([](auto& d) { d["files"]["bin/bun"] = "DUP"; })},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        // The table entry for this case just plants the marker value DUP; the repetition is added
        // here, giving "bin/bun":"aaa...","bin/bun":"DUP". The search relies on dump() writing no
        // blanks around the colon. Should the marker not be found, insert would throw
        // std::out_of_range and the test would fail rather than pass by accident.
        if (std::string(c.name) == "file given twice") {
            // Two members of the same path inside "files".
            auto at = text.find("\"bin/bun\":\"DUP\"");
            text.insert(at, "\"bin/bun\":\"" + k_digest + "\",");
        }
        EXPECT_FALSE(pr::read_manifest(text)) << c.name;
        // The flavour is asked of the reading result itself, so a failed reading has to come out
        // as no flavour instead of the default one.
        EXPECT_FALSE(pr::manifest_flavor(pr::read_manifest(text))) << c.name;
    }
}

// Goes through read_manifest rather than filling the record by hand, so the identity cases start
// from what a reading yields. The result is dereferenced unchecked: base_doc must stay readable.
pr::Manifest base_manifest() { return *pr::read_manifest(base_doc().dump()); }

// Turns the JIT manifest into one that passes the AOT rules. The standalone description repeats
// facts held elsewhere, and the check compares them: its target with the platform and arch, its
// digest with the one in files, and its path "zentrova", relative to the standalone directory,
// with the executable "standalone/zentrova".
pr::Manifest aot_manifest() {
    pr::Manifest m = base_manifest();
    // The whole map is replaced, not extended, because an AOT manifest that still listed bin/bun
    // would be refused as having a file outside standalone.
    m.files = {{"standalone/zentrova", k_digest}, {"standalone/manifest.json", k_digest}};
    m.runtime.flavor = RuntimeFlavor::aot;
    m.runtime.executable = "standalone/zentrova";
    m.runtime.standalone = nlohmann::json{{"mode", "aot"},
                                          {"target", {{"platform", "linux"}, {"arch", "x64"}}},
                                          {"executable", {{"path", "zentrova"}, {"sha256", k_digest}}},
                                          {"zentrova", {{"version", "2026.1.0"}}}};
    return m;
}

// Runs one change at a time against the JIT rules. "as shipped" has to pass with platform linux
// and arch x64, so the table expects a build for that target. Whatever rule is broken, the caller
// gets the same text, k_identity_text, and the case name is what tells failures apart.
TEST(RuntimeManifestIdentity, ChecksEveryRule) {
    struct Case {
        const char* name;
        std::function<void(pr::Manifest&)> change;
        bool passes;
    };
    const std::string entry(pr::k_cli_entry);
    // Lengths are exact and letter case is free: a commit has 40 hexadecimal characters, so 39, 41
    // and forty times 'g' fail while forty times 'C' passes, and a digest has 64. A tag may hold
    // dots, dashes and underscores, but "." and ".." are refused although they consist of allowed
    // characters, since as path names they would mean a directory.
    const Case cases[] = {
        {"as shipped", [](auto&) {}, true},
        {"tag with dot and underscore", [](auto& m) { m.tag = "a.b_c-1"; }, true},
        {"tag .", [](auto& m) { m.tag = "."; }, false},
        {"tag ..", [](auto& m) { m.tag = ".."; }, false},
        {"tag with slash", [](auto& m) { m.tag = "a/b"; }, false},
        {"tag with blank", [](auto& m) { m.tag = "a b"; }, false},
        {"empty tag", [](auto& m) { m.tag = ""; }, false},
        {"platform", [](auto& m) { m.platform = "darwin"; }, false},
        {"arch", [](auto& m) { m.arch = "arm64"; }, false},
        {"commit of 39", [](auto& m) { m.commit = std::string(39, 'c'); }, false},
        {"commit of 41", [](auto& m) { m.commit = std::string(41, 'c'); }, false},
        {"commit upper case", [](auto& m) { m.commit = std::string(40, 'C'); }, true},
        {"commit not hex", [](auto& m) { m.commit = std::string(40, 'g'); }, false},
        {"empty revision", [](auto& m) { m.revision = ""; }, false},
        {"executable not listed", [](auto& m) { m.files = {{"bin/other", std::string(64, 'a')}}; }, false},
        {"digest upper case", [](auto& m) { m.files["bin/bun"] = std::string(64, 'A'); }, true},
        {"digest of 63", [](auto& m) { m.files["bin/bun"] = std::string(63, 'a'); }, false},
        {"sqlite library", [](auto& m) { m.files["lib/libsqlite3.dylib"] = std::string(64, 'a'); }, true},
        {"other top-level file", [](auto& m) { m.files["README"] = std::string(64, 'a'); }, false},
        {"package without entry", [](auto& m) { m.files["package/x.js"] = std::string(64, 'a'); }, false},
        {"package with entry",
         [&](auto& m) {
             // The same package/x.js fails in the case before this one; listing the CLI entry
             // beside it is what makes the package acceptable.
             m.files[entry] = std::string(64, 'a');
             m.files["package/x.js"] = std::string(64, 'a');
         },
         true},
        {"explicit entry as shipped",
         [&](auto& m) {
             m.files[entry] = std::string(64, 'a');
             m.runtime.entry = entry;
         },
         true},
        {"explicit entry elsewhere",
         [](auto& m) {
             // Being listed with a well-formed digest does not make a file acceptable as the
             // entry.
             m.files["package/main.mjs"] = std::string(64, 'a');
             m.runtime.entry = "package/main.mjs";
         },
         false},
        {"explicit entry not listed", [&](auto& m) { m.runtime.entry = entry; }, false},
        {"jit executable elsewhere",
         [](auto& m) {
             // The executable is listed here too, so the refusal does not come from a missing file
             // record.
             m.files["package/bun"] = std::string(64, 'a');
             m.runtime.executable = "package/bun";
         },
         false},
        {"jit with standalone", [](auto& m) { m.runtime.standalone = nlohmann::json::object(); }, false},
    };
    for (const auto& c : cases) {
        auto m = base_manifest();
        c.change(m);
        auto checked = pr::check_manifest_target(m);
        EXPECT_EQ(bool(checked), c.passes) << c.name;
        if (!checked) {
            EXPECT_EQ(checked.error().message, pr::k_identity_text) << c.name;
        }
    }

    // Shapes that could leave the runtime directory or name one file in two ways: empty, "." and
    // ".." components, an absolute path, a colon, a backslash and the empty path.
    const char* bad_paths[] = {"package//x", "package/", "./x",   "package/./x", "package/../x",
                               "/bin/bun",   "a:b",      "a\\b", "",            ".."};
    for (const char* path : bad_paths) {
        auto m = base_manifest();
        // The CLI entry goes in first. Without it the paths under package/ would already be
        // refused for lacking an entry, and their shape would go untested.
        m.files[entry] = k_digest;
        m.files[path] = k_digest;
        EXPECT_FALSE(pr::check_manifest_target(m)) << path;
    }
}

// Starts from a passing AOT manifest and breaks one agreement between the standalone description
// and the rest of the manifest. Just the verdict is compared here, not the message.
TEST(RuntimeManifestIdentity, ChecksTheStandaloneDescription) {
    struct Case {
        const char* name;
        std::function<void(pr::Manifest&)> change;
        bool passes;
    };
    const Case cases[] = {
        {"as built", [](auto&) {}, true},
        {"no version (only the probe needs it)", [](auto& m) { m.runtime.standalone->erase("zentrova"); }, true},
        {"no standalone", [](auto& m) { m.runtime.standalone.reset(); }, false},
        {"with entry",
         [](auto& m) {
             // The entry is also listed in files, so the refusal comes from an AOT runtime having
             // an entry at all and not from an unlisted path.
             m.runtime.entry = "standalone/x";
             m.files["standalone/x"] = std::string(64, 'a');
         },
         false},
        {"mode", [](auto& m) { (*m.runtime.standalone)["mode"] = "jit"; }, false},
        {"target platform", [](auto& m) { (*m.runtime.standalone)["target"]["platform"] = "win32"; }, false},
        {"target arch", [](auto& m) { (*m.runtime.standalone)["target"]["arch"] = "arm64"; }, false},
        {"executable path", [](auto& m) { (*m.runtime.standalone)["executable"]["path"] = "other"; }, false},
        {"executable digest",
         [](auto& m) { (*m.runtime.standalone)["executable"]["sha256"] = std::string(64, 'b'); },
         false},
        {"no standalone manifest", [](auto& m) { m.files.erase("standalone/manifest.json"); }, false},
        {"file outside standalone", [](auto& m) { m.files["bin/bun"] = std::string(64, 'a'); }, false},
        {"standalone not an object", [](auto& m) { m.runtime.standalone = nlohmann::json("aot"); }, false},
    };
    for (const auto& c : cases) {
        auto m = aot_manifest();
        c.change(m);
        EXPECT_EQ(bool(pr::check_manifest_target(m)), c.passes) << c.name;
    }
}

// For a JIT runtime an explicit entry wins, then the CLI entry if it is listed, otherwise there is
// none. The function does not validate: package/other.mjs is returned although files does not
// contain it, so the identity check has to be made separately.
TEST(RuntimeManifestEntry, FollowsTheFlavour) {
    auto m = base_manifest();
    EXPECT_FALSE(pr::manifest_entry_path(m));  // only bin/bun: passes, without entry
    EXPECT_TRUE(pr::check_manifest_target(m));
    m.files[std::string(pr::k_cli_entry)] = k_digest;
    EXPECT_EQ(pr::manifest_entry_path(m), std::string(pr::k_cli_entry));
    m.runtime.entry = "package/other.mjs";
    EXPECT_EQ(pr::manifest_entry_path(m), "package/other.mjs");

    auto a = aot_manifest();
    // Listing the CLI entry changes nothing for AOT, whose executable takes the place of an entry.
    a.files[std::string(pr::k_cli_entry)] = k_digest;
    EXPECT_FALSE(pr::manifest_entry_path(a));
}

TEST(RuntimeManifestFlavour, AnswersOnlyForAManifestOfThisPlatform) {
    EXPECT_EQ(pr::manifest_flavor(pr::read_manifest(base_doc().dump())), RuntimeFlavor::jit);
    auto doc = base_doc();
    // This document still reads without error. The missing answer therefore comes from the arch,
    // which shows that manifest_flavor applies the target check as well as the reading.
    doc["arch"] = "arm64";
    EXPECT_FALSE(pr::manifest_flavor(pr::read_manifest(doc.dump())));
    EXPECT_EQ(pr::flavor_name(RuntimeFlavor::jit), "jit");
    EXPECT_EQ(pr::flavor_name(RuntimeFlavor::aot), "aot");
}

TEST(RuntimeManifestEmbedded, IsReadOnceAndAnswersConsistently) {
    // Comparing addresses, not contents, shows that both calls hand out one object.
    const auto* first = &pr::embedded_manifest();
    EXPECT_EQ(first, &pr::embedded_manifest());
    // Holds for a build with or without a staged runtime, so it stands before the skip; what
    // follows the skip is true just of a build without one.
    EXPECT_EQ(pr::embedded_runtime_flavor(), pr::manifest_flavor(*first));
    if (!pr::embedded_manifest_text().empty()) GTEST_SKIP() << "this build carries a staged runtime";

    // A build made without a staged runtime.
    EXPECT_FALSE(*first);
    EXPECT_FALSE(pr::embedded_runtime_flavor());
    // Asking for the location and asking for an installation fail with different texts. Only the
    // installation text tells the builder which script to run.
    auto dir = pr::embedded_runtime_dir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message, pr::k_no_runtime_text);
    // This resolver answers without an error, so the failures below come from the absent manifest
    // and not from a resource lookup.
    auto resolver = [](std::string_view) -> platform::Result<std::filesystem::path> { return "/nonexistent"; };
    auto installed = pr::install_embedded_runtime(resolver, "/tmp/home");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, pr::k_no_runtime_install_text);
    auto staged = pr::stage_embedded_runtime(resolver);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message, pr::k_no_runtime_install_text);
    auto for_installer = pr::embedded_runtime_for_installer(resolver, "/tmp/prefix");
    ASSERT_FALSE(for_installer);
    EXPECT_EQ(for_installer.error().message, pr::k_no_runtime_install_text);
}

// The sentence a first run shows without a runtime tells the builder what to
// run; whatever it names must be there to run.
TEST(RuntimeManifestEmbedded, TheNoRuntimeSentenceNamesAScriptOfThisProject) {
    EXPECT_EQ(pr::k_no_runtime_install_text,
              "This build has no embedded runtime. Run scripts/stage-runtime before rebuilding.");
    const std::string text(pr::k_no_runtime_install_text);
    const auto end = text.find("stage-runtime");
    ASSERT_NE(end, std::string::npos);
    // Steps back from "stage-runtime" to the blank before it, so the directory part is kept: the
    // word found is scripts/stage-runtime. If no blank came before it, rfind would give npos and
    // adding 1 would wrap to 0, the start of the text.
    const auto begin = text.rfind(' ', end) + 1;
    const std::filesystem::path named = text.substr(begin, end + std::string_view("stage-runtime").size() - begin);
    // Two steps up from the script's own path, past its file name and its directory, give the
    // project root that the named path is relative to.
    const auto root = std::filesystem::path(STAGE_RUNTIME_PATH).parent_path().parent_path();
    EXPECT_TRUE(std::filesystem::exists(root / named)) << named;
}

}  // namespace
