// The configuration path, reading the shared file as JSON5, and replacing it
// through a private temporary file.
#include "profiles/gateway_config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/fs_fault.hpp"
#include "profiles_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zentrova_desktop::gateway_config;
using profiles_test::ScopedEnv;

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0600 also fails if one of those is set. When stat fails, the zeroed struct yields 0, which
// matches none of the expected modes.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Looks only at the entries directly in `dir`, which must exist. An empty result shows that the
// temporary file was either renamed into place or removed.
std::vector<std::string> leftover_temporaries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(".zentrova-config-")) out.push_back(entry.path().string());
    return out;
}

TEST(ProfileConfigPath, PrecedenceOfTheVariables) {
    const auto dir = profiles_test::fresh_dir();
    ScopedEnv env;
    // An empty ZENTROVA_CONFIG_PATH counts as not set, so the state directory decides the path.
    env.set("HOME", dir.string()).set("ZENTROVA_CONFIG_PATH", "").set("ZENTROVA_STATE_DIR", (dir / "state").string());
    EXPECT_EQ(*resolve_config_path(), dir / "state" / "zentrova.json");
    EXPECT_EQ(*default_state_dir(), dir / ".zentrova");  // the state directory reads HOME only

    // ZENTROVA_STATE_DIR is still set here, so this also shows that the explicit path wins. It is
    // taken as it stands, blanks included, with no trimming.
    env.set("ZENTROVA_CONFIG_PATH", "  /tmp/with blanks.json ");
    EXPECT_EQ(resolve_config_path()->native(), "  /tmp/with blanks.json ");

    // With the path unset and the state directory empty, both are passed over and HOME is the last
    // resort.
    env.set("ZENTROVA_CONFIG_PATH", std::nullopt).set("ZENTROVA_STATE_DIR", "");
    EXPECT_EQ(*resolve_config_path(), dir / ".zentrova" / "zentrova.json");
}

// An empty HOME is treated like a missing one. The two queries pass the error on instead of
// answering false, so a caller can tell "no file" from "path unknown".
TEST(ProfileConfigPath, EmptyHomeFailsEveryOperationThatNeedsThePath) {
    ScopedEnv env;
    env.set("HOME", "").set("ZENTROVA_CONFIG_PATH", std::nullopt).set("ZENTROVA_STATE_DIR", std::nullopt);
    EXPECT_EQ(resolve_config_path().error().message, "HOME is not set");
    EXPECT_EQ(default_state_dir().error().message, "HOME is not set");
    EXPECT_EQ(config_exists().error().message, "HOME is not set");
    EXPECT_EQ(config_has_gateway_settings().error().message, "HOME is not set");
}

// Points ZENTROVA_CONFIG_PATH at a file in a fresh directory, so that functions taking a path and
// functions resolving it themselves work on the same file. SetUp does not create the file; a test
// that needs one calls put() first.
class ProfileConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = profiles_test::fresh_dir();
        m_path = m_dir / "zentrova.json";
        m_env.set("ZENTROVA_CONFIG_PATH", m_path.string());
    }
    void put(const std::string& text) { profiles_test::write_file(m_path, text); }

    fs::path m_dir;
    fs::path m_path;
    ScopedEnv m_env;
};

TEST_F(ProfileConfigFile, MissingFileIsNoDocument) {
    // There are two layers here: the read succeeds, and the optional inside it is empty. A missing
    // file is therefore not an error.
    EXPECT_FALSE(read_config_file(m_path)->has_value());
    EXPECT_FALSE(*config_exists());
    EXPECT_FALSE(*config_has_gateway_settings());
}

TEST_F(ProfileConfigFile, ReadRefusals) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"[1, 2]", "Zentrova configuration must contain a JSON object."},
        {"42", "Zentrova configuration must contain a JSON object."},
        {"{ broken", "Zentrova configuration is not valid JSON5. Run `zentrova doctor --fix`, then try again."},
        {"{\"a\": \"\xff\"}", "Could not read Zentrova configuration: stream did not contain valid UTF-8"},
    };
    // The first two texts are valid JSON with the wrong kind of root, the third does not parse,
    // and the last holds a byte that can never occur in UTF-8.
    for (const auto& c : cases) {
        put(c.text);
        auto read = read_config_file(m_path);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().message, c.message);
        // config_exists() reads and checks the document too, so a damaged file gives an error
        // rather than a plain true.
        EXPECT_EQ(config_exists().error().message, c.message);
    }
}

// Only the presence of a member counts, not its value: `mode: true` is enough, while an empty
// object or a string in place of the object is not.
TEST_F(ProfileConfigFile, GatewaySettingsNeedAMember) {
    put("{gateway: {}}");
    EXPECT_TRUE(*config_exists());
    EXPECT_FALSE(*config_has_gateway_settings());
    put("{gateway: {mode: true}}");
    EXPECT_TRUE(*config_has_gateway_settings());
    put("{gateway: 'remote'}");
    EXPECT_FALSE(*config_has_gateway_settings());
}

TEST_F(ProfileConfigFile, Json5IsReadAndTheRewriteIsSortedPrettyJson) {
    // Uses what JSON5 adds to JSON: a comment, bare keys, single quotes and trailing commas. None
    // of it, the comment included, survives the rewrite.
    put("// written by hand\n{zeta: {b: [], a: {}}, alpha: [1, 'two',], mid: {x: null,},}\n");
    ASSERT_TRUE(read_config_file(m_path)->has_value());
    ASSERT_TRUE(replace_config_file(m_path, [](nlohmann::json& root) -> Result<> {
        root["added"] = true;
        return {};
    }));
    // nlohmann::json keeps object keys sorted, so "added" comes first although it was set last.
    // The comparison also fixes the two-space indent, the compact empty containers and the final
    // newline.
    EXPECT_EQ(profiles_test::read_file(m_path),
              "{\n"
              "  \"added\": true,\n"
              "  \"alpha\": [\n"
              "    1,\n"
              "    \"two\"\n"
              "  ],\n"
              "  \"mid\": {\n"
              "    \"x\": null\n"
              "  },\n"
              "  \"zeta\": {\n"
              "    \"a\": {},\n"
              "    \"b\": []\n"
              "  }\n"
              "}\n");
    EXPECT_EQ(mode_of(m_path), 0600u);
    EXPECT_TRUE(leftover_temporaries(m_dir).empty());
}

TEST_F(ProfileConfigFile, WriteCreatesPrivateDirectoriesAndFile) {
    const fs::path nested = m_dir / "a" / "b" / "zentrova.json";
    ASSERT_TRUE(replace_config_file(nested, [](nlohmann::json& root) -> Result<> {
        // For a file that does not exist yet, the content step starts from an empty object, not
        // from null.
        EXPECT_EQ(root, nlohmann::json::object());
        root["k"] = 1;
        return {};
    }));
    EXPECT_EQ(profiles_test::read_file(nested), "{\n  \"k\": 1\n}\n");
    EXPECT_EQ(mode_of(m_dir / "a"), 0700u);
    EXPECT_EQ(mode_of(m_dir / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(nested), 0600u);
}

TEST_F(ProfileConfigFile, SymbolicLinksAreRefused) {
    profiles_test::write_file(m_dir / "real.json", "{}");
    fs::create_symlink(m_dir / "real.json", m_path);
    EXPECT_EQ(read_config_file(m_path).error().message,
              "Zentrova configuration must be a regular file, not a symlink.");
    // The flag shows that the link is refused before the content step runs, even though its target
    // holds a valid document.
    bool stepped = false;
    auto written = replace_config_file(m_path, [&](nlohmann::json&) -> Result<> {
        stepped = true;
        return {};
    });
    EXPECT_EQ(written.error().message, "Zentrova configuration must be a regular file, not a symlink.");
    EXPECT_FALSE(stepped);
    EXPECT_TRUE(leftover_temporaries(m_dir).empty());

    fs::create_directory(m_dir / "real-dir");
    fs::create_directory_symlink(m_dir / "real-dir", m_dir / "linked-dir");
    // The step does nothing and succeeds, so the refusal comes from the directory check. The real
    // directory staying empty shows that nothing was created through the link.
    written = replace_config_file(m_dir / "linked-dir" / "zentrova.json", [](nlohmann::json&) -> Result<> { return {}; });
    EXPECT_EQ(written.error().message, "Zentrova configuration directory must not be a symlink.");
    EXPECT_TRUE(fs::is_empty(m_dir / "real-dir"));
}

TEST_F(ProfileConfigFile, ContentStepErrorWritesNothing) {
    auto written = replace_config_file(m_path, [](nlohmann::json&) -> Result<> { return platform::fail("no"); });
    // The step's own error reaches the caller unchanged, with no prefix added.
    EXPECT_EQ(written.error().message, "no");
    EXPECT_FALSE(fs::exists(m_path));
    EXPECT_TRUE(leftover_temporaries(m_dir).empty());
}

// JSON5 can read Infinity and NaN, but nlohmann::json dumps both as null. Writing would silently
// change `limits` during an edit that only touches `gateway.mode`, so the whole write is refused
// and the original text stays.
TEST_F(ProfileConfigFile, NonFiniteNumbersAreNotWrittenAsNull) {
    const std::string original = "{ gateway: { mode: 'remote' }, limits: { ratio: Infinity, other: NaN } }\n";
    put(original);
    auto written = replace_config_file(m_path, [](nlohmann::json& root) -> Result<> {
        root["gateway"]["mode"] = "local";
        return {};
    });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message,
              "Could not serialize Zentrova configuration: it holds a number (Infinity or NaN) that JSON cannot "
              "store.");
    EXPECT_EQ(profiles_test::read_file(m_path), original);
    EXPECT_TRUE(leftover_temporaries(m_dir).empty());
}

TEST_F(ProfileConfigFile, FailedStepsLeaveTheFileAndNoTemporary) {
    using platform::fs::WriteStep;
    const struct {
        WriteStep step;
        std::string message;
    } cases[] = {
        {WriteStep::create, "Could not prepare secure Zentrova configuration: Permission denied (os error 13)"},
        {WriteStep::write, "Could not serialize Zentrova configuration: Permission denied (os error 13)"},
        {WriteStep::sync, "Could not save Zentrova configuration: Permission denied (os error 13)"},
        {WriteStep::rename, "Could not replace Zentrova configuration: Permission denied (os error 13)"},
    };
    put("{\"old\": 1}");
    for (const auto& c : cases) {
        // Makes one step of the write fail with EACCES, which is error 13 on Linux. The object
        // lives for one round of the loop, so the next case starts without it. The same file
        // serves all cases because none of them may change it.
        platform::fs::ScopedWriteFault fault(c.step, EACCES);
        auto written = replace_config_file(m_path, [](nlohmann::json& root) -> Result<> {
            root["new"] = 2;
            return {};
        });
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, c.message);
        EXPECT_EQ(profiles_test::read_file(m_path), "{\"old\": 1}");
        EXPECT_TRUE(leftover_temporaries(m_dir).empty());
    }
}

// The CLI rewrites the file while the companion is between its read and its
// rename: the companion starts over from the CLI's version.
TEST_F(ProfileConfigFile, ChangeByAnotherProgramDuringTheWriteIsKept) {
    put("{\"cli\": 1}");
    int rounds = 0;
    ASSERT_TRUE(replace_config_file(m_path, [&](nlohmann::json& root) -> Result<> {
        // The step runs between the read and the rename, so writing here imitates the other
        // program at just the right moment. Round one was given cli 1 and its result is dropped;
        // round two is given cli 2 with cliExtra.
        if (++rounds == 1) profiles_test::write_file(m_path, "{\"cli\": 2, \"cliExtra\": true}");
        root["desktop"] = true;
        return {};
    }));
    EXPECT_EQ(rounds, 2);
    // The first star opens the result, the second the optional document.
    auto document = **read_config_file(m_path);
    EXPECT_EQ(document, (nlohmann::json{{"cli", 2}, {"cliExtra", true}, {"desktop", true}}));
}

TEST_F(ProfileConfigFile, EndlessChangesGiveUpWithoutOverwriting) {
    put("{\"n\": 0}");
    int rounds = 0;
    auto written = replace_config_file(m_path, [&](nlohmann::json& root) -> Result<> {
        // Counting before writing makes the content differ each time: the file starts at 0 and
        // becomes 1, 2 and so on, so every attempt finds a change.
        ++rounds;
        profiles_test::write_file(m_path, "{\"n\": " + std::to_string(rounds) + "}");
        root["desktop"] = true;
        return {};
    });
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message.starts_with("Could not replace Zentrova configuration: "));
    // The file holds the last text the other writer put there, without "desktop". The limit on
    // attempts is not fixed here; `rounds` simply holds however many were made.
    EXPECT_EQ(profiles_test::read_file(m_path), "{\"n\": " + std::to_string(rounds) + "}");
    EXPECT_TRUE(leftover_temporaries(m_dir).empty());
}

}  // namespace
