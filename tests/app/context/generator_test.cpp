// The build step that turns config/ and ui/ into the generated context: a
// broken input fails it with a message that names the fault, and the script
// hashes follow the files' bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "platform/crypto.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the generator as a separate process on a private copy of config/ and ui/, and judges it by
// exit status, standard error and the C++ text it writes. The fixture makes the copy, a test may
// damage it, and run() then starts the generator with test settings and keeps its messages in
// m_err. Each run replaces m_err and writes to the same output directory, so results must be read
// before the next run. The hash tests read the generated source as text; it is not compiled here.
const char* const test_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDhGMUE0QTQ1M0NDNTgzNwpSV1EzV014VHBLVHhTRmdPdEJhQVhFaVkw"
    "QXQ3cVdybys0aHltTjhDOEVWWGtaTVNhSyt3eVFXdwo=";

// A file that cannot be opened reads as empty text, so generated() and script_hashes() give empty
// results when there is no output.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode keeps the bytes exact, which matters to the hashes. The temporary stream closes at
// the end of the statement, so the file is complete before the generator starts.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Replaces only the first match. A missing `from` fails the test, so a case cannot go stale
// unnoticed when the shipped files change. The assertion leaves only this helper, though, and the
// caller carries on with the file unchanged.
void replace_in(const fs::path& path, const std::string& from, const std::string& to) {
    std::string text = read_text(path);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in " << path;
    text.replace(at, from.size(), to);
    write_text(path, text);
}

class GeneratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // The running test's name is part of the path, so tests run side by side in separate
        // processes do not share a directory.
        m_root = fs::path(tmp ? tmp : "/tmp") /
                 ("gen-app-context-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // An interrupted run may have left its directory behind; stale output there would upset
        // the checks that no file was generated.
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        // Without the recursive option the copy would leave out subdirectories such as
        // config/capabilities and ui/pages.
        fs::copy(fs::path(ZENTROVA_SOURCE_DIR) / "config", m_root / "config", fs::copy_options::recursive);
        fs::copy(fs::path(ZENTROVA_SOURCE_DIR) / "ui", m_root / "ui", fs::copy_options::recursive);
    }
    void TearDown() override { fs::remove_all(m_root); }

    // The generator's exit status; its standard error in `m_err`.
    int run(const std::string& key = test_key, const std::string& host = "updates.test.invalid") {
        const fs::path err = m_root / "stderr.txt";
        // The command goes through the shell, where single quotes keep the values literal. A key
        // or host passed to run() must therefore not contain a single quote itself.
        const std::string command = std::string(ZENTROVA_PYTHON) + " " + ZENTROVA_APP_CONTEXT_GENERATOR +
                                    " --config '" + (m_root / "config").string() + "' --out '" +
                                    (m_root / "out").string() + "' --brotli " + ZENTROVA_BROTLI_PROGRAM +
                                    " --updater-host '" + host + "' --updater-pubkey '" + key +
                                    "' --tailnet-suffix .ts.net 2> '" + err.string() + "'";
        const int status = std::system(command.c_str());
        m_err = read_text(err);
        // std::system returns a wait status, not an exit code: on Linux an exit code of 1 arrives
        // as 256 and has to be unpacked. The -1 for an abnormal end is also unequal to 0, so it
        // counts as a failure.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string generated() { return read_text(m_root / "out" / "app_context_generated.cpp"); }

    std::vector<std::string> script_hashes() {
        const std::string text = generated();
        // The capture runs to the first closing brace, which is enough because base64 text
        // contains no braces.
        const std::regex line(R"(std::vector<std::string> script_hashes\{([^}]*)\})");
        std::smatch m;
        if (!std::regex_search(text, m, line)) return {};
        std::vector<std::string> out;
        const std::regex hash(R"('sha256-[A-Za-z0-9+/=]{44}')");
        // The iterator refers into the string it walks, so the captured list needs a named copy
        // that lives as long as the loop.
        const std::string list = m[1].str();
        for (std::sregex_iterator it(list.begin(), list.end(), hash), end; it != end; ++it) out.push_back(it->str());
        return out;
    }

    fs::path m_root;
    std::string m_err;
};

TEST_F(GeneratorTest, TheShippedInputsGenerate) {
    ASSERT_EQ(run(), 0) << m_err;
    EXPECT_TRUE(fs::exists(m_root / "out" / "app_context_generated.hpp"));
    const auto hashes = script_hashes();
    EXPECT_EQ(hashes.size(), 8u);
    // ChangingOneScriptChangesOnlyItsHash depends on this order, since set_difference needs sorted
    // input.
    EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
}

// One edit and the complaint it must cause: `from` becomes `to` in the file, and the message must
// appear in the generator's standard error. The name only labels a failure.
struct BrokenCase {
    const char* name;
    const char* file;  // relative to the copy's root; empty to delete `from`
    const char* from;
    const char* to;
    const char* message;
};

TEST_F(GeneratorTest, ABrokenInputFailsTheBuild) {
    // The edits stay close to valid input so that a single rule is hit. In the duplicate case the
    // shipped version comes last, so a reader that kept the last value would notice nothing.
    const BrokenCase cases[] = {
        {"malformed JSON", "config/korvi.conf.json", "\"productName\": \"Zentrova\",", "\"productName\": \"Zentrova\"", "korvi.conf.json"},
        {"duplicate member", "config/korvi.conf.json", "\"version\": \"2026.12.7\",", "\"version\": \"1.0.0\", \"version\": \"2026.12.7\",", "duplicate member `version`"},
        {"unknown member", "config/korvi.conf.json", "\"center\": true", "\"center\": true, \"centre\": true", "unknown member `centre`"},
        {"wrong type", "config/korvi.conf.json", "\"width\": 1080", "\"width\": \"1080\"", "expected an integer"},
        {"bad version", "config/korvi.conf.json", "\"version\": \"2026.12.7\"", "\"version\": \"2026.12\"", "not a semantic version"},
        {"no main window", "config/korvi.conf.json", "\"label\": \"main\"", "\"label\": \"primary\"", "labelled `main`"},
        {"unknown permission", "config/capabilities/quickchat.json", "\"allow-quickchat\"", "\"allow-quick-chat\"", "Permission allow-quick-chat not found"},
        {"unknown manifest", "config/capabilities/local-companion.json", "\"process:allow-restart\"", "\"proc:allow-restart\"", "Permission proc:allow-restart not found"},
        {"malformed permission", "config/capabilities/gateway-settings.json", "\"allow-window-chrome-request\"", "\"Allow_Window\"", "invalid permission identifier `Allow_Window`"},
        {"capability not listed", "config/korvi.conf.json", "\"quickchat\"\n", "\"quickchat\", \"extra\"\n", "does not list exactly"},
        {"window glob", "config/capabilities/quickchat.json", "[\"quickchat\"]", "[\"quick*\"]", "not a plain label"},
        {"missing frontend file", "config/korvi.conf.json", "instrument-sans-OFL.txt", "instrument-sans-OFL.md", "does not exist"},
        {"non-https endpoint", "config/korvi.conf.json", "\"https://{updater-host}", "\"http://{updater-host}", "not an https URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs a fresh copy, or the damage of the one before would still be there and
        // could be reported instead. This also removes the output directory, so the file check
        // below concerns this run alone.
        TearDown();
        SetUp();
        replace_in(m_root / c.file, c.from, c.to);
        EXPECT_NE(run(), 0);
        // A nonzero status could have an unrelated cause, such as a program that did not start;
        // the message ties the failure to the intended fault.
        EXPECT_NE(m_err.find(c.message), std::string::npos) << m_err;
        EXPECT_FALSE(fs::exists(m_root / "out" / "app_context_generated.cpp"));
    }
}

TEST_F(GeneratorTest, BrokenSettingsFailTheBuild) {
    // Four characters of valid base64, so the length is what gets it refused.
    EXPECT_NE(run("AAAA"), 0);
    EXPECT_NE(m_err.find("expected 152"), std::string::npos) << m_err;
    std::string flipped = test_key;
    // The length stays at 152, so this key passes the length check and has to fail on the
    // character, which is outside the base64 alphabet.
    flipped[60] = '!';
    EXPECT_NE(run(flipped), 0);
    EXPECT_NE(run(test_key, "https://host.example"), 0);
    EXPECT_NE(m_err.find("not a host name"), std::string::npos) << m_err;
    EXPECT_NE(run(test_key, "host.example/path"), 0);
}

TEST_F(GeneratorTest, AMissingMainPageFailsTheBuild) {
    fs::remove(m_root / "ui" / "pages" / "index.html");
    EXPECT_NE(run(), 0);
    EXPECT_NE(m_err.find("no index.html"), std::string::npos) << m_err;
}

TEST_F(GeneratorTest, ChangingOneScriptChangesOnlyItsHash) {
    ASSERT_EQ(run(), 0) << m_err;
    const auto before = script_hashes();
    const fs::path script = m_root / "ui" / "pages" / "gateway-switch.js";
    std::string text = read_text(script);
    // Flipping the lowest bit changes one byte and keeps the length. The script need not remain
    // valid JavaScript, because the hash depends only on its bytes.
    text[3] = static_cast<char>(text[3] ^ 1);
    write_text(script, text);
    ASSERT_EQ(run(), 0) << m_err;
    const auto after = script_hashes();
    ASSERT_EQ(after.size(), before.size());
    std::vector<std::string> gone, added;
    // Seven of the eight hashes should be common to both lists, leaving one only in the old and
    // one only in the new.
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    EXPECT_EQ(gone.size(), 1u);
    EXPECT_EQ(added.size(), 1u);
}

TEST_F(GeneratorTest, InlineScriptsAndStylesGetPageHashes) {
    replace_in(m_root / "ui" / "pages" / "quickchat.html", "</head>",
               "<script>window.x = 1;</script><style>p{}</style></head>");
    ASSERT_EQ(run(), 0) << m_err;
    const std::string text = generated();
    // The hash covers the text between the tags, not the tags themselves. The double quotes are
    // there because the generated source holds each hash as a string literal.
    auto hash = [](std::string_view body) {
        return "\"'sha256-" + platform::crypto::base64_encode(platform::crypto::sha256(body)) + "'\"";
    };
    // Script hashes come first in the braces and style hashes second, so this also catches the two
    // lists being swapped.
    EXPECT_NE(text.find("pages[\"/quickchat.html\"] = korvi::PageHashes{{" + hash("window.x = 1;") + "}, {" +
                        hash("p{}") + "}}"),
              std::string::npos);
    // The page that was not edited must keep two empty lists, so inline hashes stay with their own
    // page.
    EXPECT_NE(text.find("pages[\"/index.html\"] = korvi::PageHashes{{}, {}}"), std::string::npos);
    // Inline code does not count as a shipped script.
    EXPECT_EQ(script_hashes().size(), 8u);
}

}  // namespace
