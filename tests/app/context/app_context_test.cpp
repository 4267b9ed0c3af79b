// The record that start-up hands to the window shell: identity, the one
// window record, the policy text, service settings and package information.
#include "context/app_context.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"

namespace zentrova_desktop {
namespace {

// Checks the record that build_app_context makes from the compiled asset table, together with the
// semantic version parser. The fixture's record is built before the suite's first test and shared
// through a static pointer, so a test that changed it would affect those that run after it. The
// test of the handed-in table builds a second record of its own to follow the stored bytes through
// the move. The version cases at the end need no record and run without the fixture.
class AppContextTest : public ::testing::Test {
protected:
    // GoogleTest calls this once for the suite, not once for each test. Building here also keeps
    // the work out of static initialisation, which would run before main.
    static void SetUpTestSuite() {
        s_context = new app_context::AppContext(app_context::build_app_context(app_context::compiled_asset_table()));
    }
    // When the suite is repeated in one process, SetUpTestSuite runs again and assigns a new
    // record, so the old one has to be released first.
    static void TearDownTestSuite() {
        delete s_context;
        s_context = nullptr;
    }
    static app_context::AppContext* s_context;
};
app_context::AppContext* AppContextTest::s_context = nullptr;

TEST_F(AppContextTest, IdentityAndPackageShareOneVersion) {
    const auto& shell = s_context->shell;
    EXPECT_EQ(shell.identifier, "org.zentrova.linux");
    EXPECT_EQ(shell.identifier, app_context::app_identifier);
    EXPECT_NE(shell.identifier, app_context::aot_test_identifier);
    EXPECT_EQ(shell.product_name, "Zentrova");
    EXPECT_EQ(shell.version, "2026.12.7");

    const auto& package = s_context->package;
    EXPECT_EQ(package.name, "Zentrova");
    EXPECT_EQ(package.authors, "");
    EXPECT_EQ(package.description, "Zentrova desktop companion for Linux");
    EXPECT_EQ(package.package_name, "zentrova-desktop-linux");
    EXPECT_EQ(package.version.major, 2026u);
    EXPECT_EQ(package.version.minor, 12u);
    EXPECT_EQ(package.version.patch, 7u);
    EXPECT_TRUE(package.version.pre.empty());
    EXPECT_TRUE(package.version.build.empty());
    // The package version and the shell's version text are separate fields; parsing one and
    // comparing it with the other keeps the two from drifting apart.
    EXPECT_EQ(package.version, *app_context::parse_semantic_version(shell.version));
    // The three comparisons cover different rules: patch 6 is below 7, minor 13 wins although its
    // patch 0 is below 7, and a release ranks above its own rc.1.
    EXPECT_LT(*app_context::parse_semantic_version("2026.12.6"), package.version);
    EXPECT_LT(package.version, *app_context::parse_semantic_version("2026.13.0"));
    EXPECT_GT(package.version, *app_context::parse_semantic_version("2026.12.7-rc.1"));
}

TEST_F(AppContextTest, OneMainWindowRecord) {
    const auto& windows = s_context->shell.windows;
    // This has to stop the test, because front() on an empty vector is undefined.
    ASSERT_EQ(windows.size(), 1u);
    const korvi::WindowRecord& main = windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_FALSE(main.create);
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Zentrova");
    EXPECT_EQ(main.width, 1080);
    EXPECT_EQ(main.height, 720);
    EXPECT_EQ(main.min_width, 720);
    EXPECT_EQ(main.min_height, 520);
    EXPECT_TRUE(main.center);
    // The rest keeps the shell's defaults.
    const korvi::WindowRecord defaults;
    // The comparison is with a default-constructed record and not with literals, so a changed
    // shell default still passes as long as the main window follows it.
    EXPECT_EQ(main.resizable, defaults.resizable);
    EXPECT_EQ(main.decorations, defaults.decorations);
    EXPECT_EQ(main.visible, defaults.visible);
    EXPECT_EQ(main.focus, defaults.focus);
    EXPECT_EQ(main.transparent, defaults.transparent);
    EXPECT_EQ(main.always_on_top, defaults.always_on_top);
    EXPECT_EQ(main.skip_taskbar, defaults.skip_taskbar);
    EXPECT_EQ(main.incognito, defaults.incognito);
    EXPECT_EQ(main.javascript_disabled, defaults.javascript_disabled);
    EXPECT_FALSE(main.data_directory);
}

TEST_F(AppContextTest, PolicyTextIsExact) {
    const std::string expected =
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: http: https:; "
        "media-src 'self' data: blob: http: https:; connect-src ipc: http://ipc.localhost";
    ASSERT_TRUE(s_context->shell.csp);
    EXPECT_EQ(*s_context->shell.csp, expected);
    // The two literals above join into one string of 92 + 80 = 172 characters; the first ends in a
    // space that separates the directives.
    EXPECT_EQ(s_context->shell.csp->size(), 172u);
    // The serving tests pass this constant as their policy, so the check ties what they serve to
    // what the record carries.
    EXPECT_EQ(*s_context->shell.csp, app_context::content_security_policy);
    EXPECT_TRUE(s_context->shell.global_page_object);
    EXPECT_FALSE(s_context->configuration.freeze_prototype);
    EXPECT_FALSE(s_context->configuration.dangerous_disable_asset_csp_modification);
}

TEST_F(AppContextTest, ServiceSettingsHoldDeepLinkAndUpdaterOnly) {
    const nlohmann::json& settings = s_context->shell.service_settings;
    // The JSON library reads a list of pairs that start with a string as an object, so this is
    // {"desktop":{"schemes":["zentrova"]}}.
    const nlohmann::json expected_deep_link = {{"desktop", {{"schemes", {"zentrova"}}}}};
    // Two entries, both fetched by name below, leave no room for a third service. A missing name
    // makes at() throw, which fails the test.
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings.at("deep-link"), expected_deep_link);

    const nlohmann::json& updater = settings.at("updater");
    ASSERT_EQ(updater.size(), 2u) << updater.dump();
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    // The tests' own build settings.
    EXPECT_EQ(updater.at("endpoints").at(0),
              "https://updates.test.invalid/zentrova/zentrova/releases/latest/download/latest.json");
    EXPECT_TRUE(updater.at("endpoints").at(0).get<std::string>().ends_with(app_context::updater_feed_path));

    const std::string key = updater.at("pubkey").get<std::string>();
    // 152 characters are 38 base64 groups, at most 114 bytes. They decode to text whose first line
    // is the comment tested below; the rest of that text is not compared.
    EXPECT_EQ(key.size(), 152u);
    auto file = platform::crypto::base64_decode(key);
    ASSERT_TRUE(file) << file.error().message;
    const std::string text(file->begin(), file->end());
    EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key 48F1A4A453CC5837\n")) << text;
}

TEST_F(AppContextTest, BuildBundleAndOtherSettings) {
    const nlohmann::json icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png"};
    EXPECT_EQ(s_context->configuration.bundle_settings.at("icon"), icons);
    EXPECT_EQ(s_context->configuration.build_settings.at("frontendDist").size(), 4u);
    // Four bytes for each of 32 x 32 pixels, 4096 in all.
    EXPECT_EQ(s_context->shell.default_icon.size(), 32u * 32u * 4u);
    EXPECT_EQ(app_context::tailnet_dns_suffix(), ".tailnet.test");
}

TEST_F(AppContextTest, TheAssetTableHandedInIsTheOneServed) {
    // The table is moved in: the record serves from the caller's streams.
    korvi::AssetTable table = app_context::compiled_asset_table();
    // The address is taken before the move, because the table must not be read afterwards.
    // Comparing addresses shows that the record uses the same storage, which equal contents alone
    // would not.
    const auto* first = table.list().front().stored.data();
    app_context::AppContext context = app_context::build_app_context(std::move(table));
    ASSERT_EQ(context.shell.assets.list().size(), 20u);
    EXPECT_EQ(context.shell.assets.list().front().stored.data(), first);
}

TEST(SemanticVersion, ParsesOnlyWellFormedText) {
    struct Case { const char* text; bool ok; };
    const Case cases[] = {
        {"2026.12.7", true}, {"0.0.0", true}, {"1.2.3-rc.1+build.5", true}, {"1.2.3+x", true},
        {"1.2", false}, {"1.2.3.4", false}, {"01.2.3", false}, {"1.2.3-", false}, {"1.2.3-01", false},
        {"1.2.3+", false}, {"v1.2.3", false}, {"", false}, {"1..3", false}, {"1.2.3-a..b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(app_context::parse_semantic_version(c.text).has_value(), c.ok) << c.text;
    // Fewer identifiers rank lower, a numeric identifier ranks below a word, and numbers compare
    // by value, so beta.2 precedes beta.11 although text order would reverse them. Build metadata
    // does not count in the equality below.
    EXPECT_LT(*app_context::parse_semantic_version("1.0.0-alpha"),
              *app_context::parse_semantic_version("1.0.0-alpha.1"));
    EXPECT_LT(*app_context::parse_semantic_version("1.0.0-alpha.1"),
              *app_context::parse_semantic_version("1.0.0-alpha.beta"));
    EXPECT_LT(*app_context::parse_semantic_version("1.0.0-beta.2"),
              *app_context::parse_semantic_version("1.0.0-beta.11"));
    EXPECT_EQ(*app_context::parse_semantic_version("1.0.0+a"), *app_context::parse_semantic_version("1.0.0+b"));
}

}  // namespace
}  // namespace zentrova_desktop
