// The compiled-in asset table: its entries against the shipped files, the
// script hashes of the policy, and how the shell's page scheme serves it.
#include "context/app_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/crypto.hpp"

namespace zentrova_desktop {
namespace {

namespace fs = std::filesystem;

// Compares the compiled asset table with the source files and then follows it through the shell's
// page scheme. The helpers turn an asset key into its source file, that file's bytes and the
// policy hash expected for them, so the expectations come from the source tree and not from the
// table. The serving tests hand the table and a policy to serve_asset and judge the result by its
// key, bytes, type and policy. The sources are read when the tests run, so the tree must still
// match the one that was built.
std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Table keys are flat, while the sources sit in two directories. The leading slash is dropped and
// the prefix picks the directory: "/instrument-sans-OFL.txt" comes from ui/fonts, "/main.js" from
// ui/pages. An empty key would make substr throw.
fs::path source_of(std::string_view key) {
    const fs::path ui = fs::path(ZENTROVA_SOURCE_DIR) / "ui";
    const std::string name(key.substr(1));
    if (name.starts_with("instrument-sans-")) return ui / "fonts" / name;
    return ui / "pages" / name;
}

// The single quotes belong to the policy's syntax for a hash source, so they are part of the
// string that is compared.
std::string hash_source(const std::vector<std::uint8_t>& bytes) {
    const auto digest = platform::crypto::sha256(std::span<const std::uint8_t>(bytes));
    return "'sha256-" + platform::crypto::base64_encode(digest) + "'";
}

// As a set it compares without regard to the table's order, and it is walked in path order, not in
// hash order.
const std::set<std::string> expected_paths = {
    "/index.html", "/main.js", "/styles.css", "/window-chrome.js", "/window-chrome.css", "/theme.css",
    "/mascot.svg", "/instrument-sans-latin.woff2", "/instrument-sans-latin-ext.woff2", "/instrument-sans-OFL.txt",
    "/gateways.html", "/gateways.js", "/gateways.css", "/gateway-notice.js", "/gateway-switch.js",
    "/native-control-auth.js", "/quickchat.html", "/quickchat.js", "/quickchat.css",
    "/provider-rejection-text.generated.js",
};

TEST(AssetTable, HoldsTheTwentyShippedFilesAsBrotliStreams) {
    const korvi::AssetTable table = app_context::compiled_asset_table();
    std::set<std::string> paths;
    for (const korvi::Asset& asset : table.list()) {
        paths.insert(asset.path);
        const auto stored = std::vector<std::uint8_t>(asset.stored.begin(), asset.stored.end());
        const auto original = read_file(source_of(asset.path));
        // read_file gives an empty vector for a file it cannot open, so a wrong path has to be
        // caught here before anything is compared with it.
        ASSERT_FALSE(original.empty()) << asset.path;
        // Stored compressed, even where compression does not pay.
        EXPECT_NE(stored, original) << asset.path;
        EXPECT_EQ(korvi::brotli_decompress(asset.stored), original) << asset.path;
        // The line above decodes the stream directly; this one takes the table's own lookup, which
        // must give the same bytes.
        EXPECT_EQ(table.get(asset.path), original) << asset.path;
    }
    EXPECT_EQ(paths, expected_paths);
    // The set would swallow a path listed twice, so the number of entries is checked on its own.
    EXPECT_EQ(table.list().size(), 20u);
}

TEST(AssetTable, ScriptHashesCoverExactlyTheShippedScripts) {
    const korvi::AssetTable table = app_context::compiled_asset_table();
    std::vector<std::string> expected;
    for (const auto& path : expected_paths) {
        if (path.ends_with(".js")) expected.push_back(hash_source(read_file(source_of(path))));
    }
    // The files were hashed in path order, but the table's list is compared element by element and
    // is ordered by hash text.
    std::sort(expected.begin(), expected.end());
    // A fixed count guards the loop above: without it, a filter that matched nothing would leave
    // an empty list to compare with.
    ASSERT_EQ(expected.size(), 8u);
    EXPECT_EQ(table.script_hashes(), expected);
    // Eight characters for the opening quote and "sha256-", 44 for a 32-byte digest in base64 and
    // one for the closing quote make 53.
    for (const auto& hash : table.script_hashes()) EXPECT_EQ(hash.size(), 53u) << hash;

    for (const char* page : {"/gateways.html", "/index.html", "/quickchat.html"}) {
        const korvi::PageHashes* own = table.page_hashes(page);
        ASSERT_NE(own, nullptr) << page;
        // These pages hold no inline code, so they add no hashes of their own and csp_hashes gives
        // just the shared script list.
        EXPECT_TRUE(own->scripts.empty()) << page;
        EXPECT_TRUE(own->styles.empty()) << page;
        EXPECT_EQ(table.csp_hashes(page), expected) << page;
    }
    // A script has no page record, yet csp_hashes still answers for it with the shared list
    // instead of failing.
    EXPECT_EQ(table.page_hashes("/main.js"), nullptr);
    EXPECT_EQ(table.csp_hashes("/main.js"), expected);
}

TEST(AssetTable, LookupIsByExactKey) {
    const korvi::AssetTable table = app_context::compiled_asset_table();
    EXPECT_TRUE(table.get("/index.html"));
    // The table neither adds a slash, folds case nor guesses a suffix. Such leniency belongs to
    // serve_asset, which does answer "main.js" and "/index" in the next test.
    for (const char* miss : {"index.html", "/INDEX.HTML", "/index.html/", "/index", "", "/", "//index.html"}) {
        EXPECT_FALSE(table.get(miss)) << miss;
    }
}

// The key names the asset expected to answer, which for an unknown request is the main page.
struct ServeCase {
    const char* request;
    const char* key;
};

TEST(ServeAsset, FallsBackToHtmlThenIndexThenTheMainPage) {
    const korvi::AssetTable table = app_context::compiled_asset_table();
    const std::optional<std::string> policy{std::string(app_context::content_security_policy)};
    // "/gateways/" loses its slash and gains ".html", and "/main%2Ejs" is percent-decoded first.
    // "/Main.js" differs in case, so it ends at the main page, as does "/%FF", whose decoded byte
    // is not valid UTF-8.
    const ServeCase cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},
        {"/gateways", "/gateways.html"},
        {"/gateways/", "/gateways.html"},
        {"/quickchat", "/quickchat.html"},
        {"/main.js", "/main.js"},
        {"main.js", "/main.js"},
        {"/main%2Ejs", "/main.js"},
        {"/nothing", "/index.html"},
        {"/nothing.html", "/index.html"},
        {"/nothing/index.html", "/index.html"},
        {"/Main.js", "/index.html"},
        {"/%FF", "/index.html"},
        {"/../index.html", "/index.html"},
    };
    for (const auto& c : cases) {
        auto served = korvi::serve_asset(table, c.request, policy);
        ASSERT_TRUE(served) << c.request << ": " << served.error().message;
        // An unknown path also succeeds, with the main page, so success alone proves little; the
        // key tells which asset answered.
        EXPECT_EQ(served->key, c.key) << c.request;
        EXPECT_EQ(served->bytes, table.get(c.key)) << c.request;
    }
}

TEST(ServeAsset, HtmlPagesCarryThePolicyWithTheScriptHashes) {
    const korvi::AssetTable table = app_context::compiled_asset_table();
    const std::optional<std::string> policy{std::string(app_context::content_security_policy)};
    std::string hashes;
    // Each hash brings its own leading space, so the list can follow 'self' directly and the next
    // literal can open with the semicolon that ends script-src.
    for (const auto& h : table.script_hashes()) hashes += " " + h;
    const std::string expected =
        "default-src 'self'; script-src 'self'" + hashes +
        "; style-src 'self'; img-src 'self' data: http: https:; media-src 'self' data: blob: http: https:; "
        "connect-src ipc: http://ipc.localhost";
    for (const char* page : {"/quickchat.html", "/index.html", "/gateways.html", "/"}) {
        auto served = korvi::serve_asset(table, page, policy);
        ASSERT_TRUE(served) << page;
        EXPECT_EQ(served->mime_type, "text/html") << page;
        ASSERT_TRUE(served->csp) << page;
        // One expected text fits all four requests because none of the pages has inline hashes.
        // "/" shows that the policy follows the asset found, not the path asked for.
        EXPECT_EQ(*served->csp, expected) << page;
    }
}

TEST(ServeAsset, OtherAssetsAreServedUnchangedWithTheirTypes) {
    const korvi::AssetTable table = app_context::compiled_asset_table();
    const std::optional<std::string> policy{std::string(app_context::content_security_policy)};
    const std::pair<const char*, const char*> cases[] = {
        {"/main.js", "text/javascript"},
        {"/theme.css", "text/css"},
        {"/mascot.svg", "image/svg+xml"},
        {"/instrument-sans-latin.woff2", "font/woff2"},
        {"/instrument-sans-latin-ext.woff2", "font/woff2"},
        {"/instrument-sans-OFL.txt", "text/plain"},
    };
    for (const auto& [path, type] : cases) {
        auto served = korvi::serve_asset(table, path, policy);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->key, path);
        EXPECT_EQ(served->mime_type, type) << path;
        // A policy was passed in, so its absence here shows that it is left off assets that are
        // not HTML.
        EXPECT_FALSE(served->csp) << path;
        // The bytes are compared with the source file, not with the table, so the whole way
        // through compression and back is covered.
        EXPECT_EQ(served->bytes, read_file(source_of(path))) << path;
    }
}

TEST(ServeAsset, WithoutTheMainPageAMissingPathFails) {
    const korvi::AssetTable empty;
    // With an empty table even the last fallback, the main page, is missing, so the call has to
    // report an error. The message names the requested path without its slash, and index.html for
    // "/".
    auto served = korvi::serve_asset(empty, "/gateways", std::nullopt);
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().message, "asset not found: gateways");
    EXPECT_EQ(korvi::serve_asset(empty, "/", std::nullopt).error().message, "asset not found: index.html");
}

}  // namespace
}  // namespace zentrova_desktop

namespace zentrova_desktop {
namespace {

// A stored stream that does not decode is a broken build, not a missing
// page: it must not be answered with another asset. Disabled until the
// shell's serve_asset tells an undecodable stream from a missing key (it
// falls back to the main page today).
TEST(ServeAsset, AStreamThatFailsToDecodeIsNotServedAsAnotherAsset) {
    const korvi::AssetTable shipped = app_context::compiled_asset_table();
    // The asset holds only a span over these bytes, so the array must outlive the table; static
    // storage ensures that.
    static const std::uint8_t garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
    std::vector<korvi::Asset> assets = shipped.list();
    assets.push_back({"/broken.js", std::span<const std::uint8_t>(garbage)});
    const korvi::AssetTable table(std::move(assets), shipped.script_hashes(), {});

    EXPECT_FALSE(table.get("/broken.js"));
    // Capture starts after the direct lookup above, so only what serve_asset writes is examined.
    testing::internal::CaptureStderr();
    auto served = korvi::serve_asset(table, "/broken.js", std::nullopt);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(served && served->key != "/broken.js") << "served " << served->key << " instead";
    EXPECT_NE(err.find("/broken.js"), std::string::npos) << err;
}

}  // namespace
}  // namespace zentrova_desktop
