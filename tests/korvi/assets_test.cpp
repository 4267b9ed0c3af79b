// Serving the embedded asset table: lookups, fallbacks, policies, types.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "korvi/assets.hpp"
#include "korvi/paths.hpp"

namespace {

// Builds a small table of brotli-compressed assets and checks what serve_asset makes of a request:
// the key it settles on, the decompressed bytes, the media type and, for HTML, the content policy
// with the hashes added. This helper compresses each text for the fixture, which hands the results
// to the table. Separate cases cover an empty table, the choice of media type, and the application
// directories, which follow environment variables that the case sets itself.
std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // Goes in as the room available and comes back as the bytes written, hence the resize
    // afterwards.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

struct AssetServing : ::testing::Test {
    // Declared ahead of the table, so the compressed bytes outlive it whether or not its entries
    // hold copies.
    std::vector<std::vector<std::uint8_t>> storage;
    korvi::AssetTable table;
    // The length is given because the text holds a NUL: without it the string would end after the
    // first 4 of its 7 bytes.
    const std::string font = std::string("wOF2\0\x01\xff", 7);

    void SetUp() override {
        const std::pair<std::string, std::string> files[] = {
            {"/index.html", "<!doctype html>main"},
            {"/gateways.html", "<!doctype html>gateways"},
            {"/main.js", "console.log(1)"},
            {"/font.woff2", font},
            {"/docs/index.html", "<!doctype html>docs"},
            {"/caf\xC3\xA9.txt", "accent"},
        };
        std::vector<korvi::Asset> assets;
        // Room for the listed files and the broken one added after them, so the outer vector never
        // reallocates while assets are made from its elements.
        storage.reserve(std::size(files) + 1);
        for (const auto& [path, text] : files) {
            storage.push_back(compress(text));
            assets.push_back({path, storage.back()});
        }
        storage.push_back({1, 2, 3, 4});  // not a brotli stream
        assets.push_back({"/broken.js", storage.back()});
        // The first list goes to the scripts of every HTML page; the map adds script hashes and
        // then style hashes for a single page. The main page has an entry with neither.
        table = korvi::AssetTable(std::move(assets), {"'sha256-AAA'", "'sha256-BBB'"},
                                  {{"/gateways.html", {{"'sha256-PAGE'"}, {"'sha256-STYLE'"}}}, {"/index.html", {}}});
    }

    std::string body(const korvi::ServedAsset& served) { return {served.bytes.begin(), served.bytes.end()}; }
};

TEST_F(AssetServing, PathsFallBackToHtmlIndexAndMainPage) {
    const std::optional<std::string> policy = "default-src 'self'; script-src 'self'; style-src 'self'";
    struct Case {
        std::string request, key;
    };
    // A name may lack its `.html` or stand for a directory's index page, and a trailing slash does
    // not matter. What still matches nothing gets the main page rather than an error, so a wrong
    // key here would be served without complaint.
    const Case cases[] = {
        {"/", "/index.html"},         {"", "/index.html"},
        {"/gateways", "/gateways.html"}, {"/gateways/", "/gateways.html"},
        {"/docs", "/docs/index.html"}, {"/nothing", "/index.html"},
        {"/Main.js", "/index.html"},  // keys are case-sensitive
        {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt"},
        {"/caf%E9.txt", "/index.html"},  // invalid UTF-8 decodes to U+FFFD, which names no asset
        {"/main.js", "/main.js"},
    };
    for (const auto& c : cases) {
        auto served = korvi::serve_asset(table, c.request, policy);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->key, c.key) << c.request;
    }
    // A stream that does not decompress is reported, not answered with the
    // main page in its place.
    testing::internal::CaptureStderr();
    // The key exists, so this is no failed lookup: falling back here would hand HTML to a page
    // that asked for a script.
    EXPECT_FALSE(korvi::serve_asset(table, "/broken.js", policy));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "asset /broken.js failed to decompress\n");
}

TEST_F(AssetServing, HtmlPagesCarryThePolicyWithHashes) {
    const std::optional<std::string> policy =
        "default-src 'self'; script-src 'self'; style-src 'self'; connect-src ipc: http://ipc.localhost";
    auto page = korvi::serve_asset(table, "/gateways.html", policy);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime_type, "text/html");
    // Hashes go to the end of the directive they belong to, those of the whole table before those
    // of the page; connect-src is left as it was.
    EXPECT_EQ(*page->csp,
              "default-src 'self'; script-src 'self' 'sha256-AAA' 'sha256-BBB' 'sha256-PAGE'; "
              "style-src 'self' 'sha256-STYLE'; connect-src ipc: http://ipc.localhost");
    // The request `/` resolves to the main page, whose own entry is empty, so script-src gains the
    // two shared hashes and style-src gains nothing.
    auto main = korvi::serve_asset(table, "/", policy);
    ASSERT_TRUE(main);
    EXPECT_EQ(*main->csp, "default-src 'self'; script-src 'self' 'sha256-AAA' 'sha256-BBB'; style-src 'self'; "
                          "connect-src ipc: http://ipc.localhost");
    // Without a configured policy the hashes alone do not create one.
    EXPECT_FALSE(korvi::serve_asset(table, "/", std::nullopt)->csp);
}

TEST_F(AssetServing, OtherAssetsAreServedByteForByte) {
    auto served = korvi::serve_asset(table, "/font.woff2", std::string("default-src 'self'"));
    ASSERT_TRUE(served);
    // The NUL and the 0xff byte would not survive being handled as C strings or as UTF-8 text.
    EXPECT_EQ(body(*served), font);
    EXPECT_EQ(served->mime_type, "font/woff2");
    // A policy was passed in, but only HTML pages carry it.
    EXPECT_FALSE(served->csp);
    EXPECT_EQ(korvi::serve_asset(table, "/main.js", std::nullopt)->mime_type, "text/javascript");
}

TEST(Assets, MissingMainPageFails) {
    korvi::AssetTable empty;
    auto served = korvi::serve_asset(empty, "/x", std::nullopt);
    ASSERT_FALSE(served);
    // With no main page to fall back to, the request fails, and the message names the path without
    // its leading slash.
    EXPECT_EQ(served.error().message, "asset not found: x");
    EXPECT_EQ(empty.csp_hashes("/index.html").size(), 0u);
}

TEST(Assets, MediaTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a.html", "text/html"}, {"/a.css", "text/css"}, {"/a.svg", "image/svg+xml"},
        {"/a.woff2", "font/woff2"}, {"/a.txt", "text/plain"}, {"/a.JS", "text/javascript"},
    };
    // The content is empty here, so the extension alone decides; `.JS` shows that its case is
    // ignored, unlike in asset keys.
    for (const auto& [path, type] : cases) EXPECT_EQ(korvi::mime_type_for(path, {}), type) << path;
    const std::uint8_t png[] = {0x89, 'P', 'N', 'G'};
    // There is no extension to go by, so the type comes from the first bytes.
    EXPECT_EQ(korvi::mime_type_for("/blob", png), "image/png");
}

TEST(Paths, XdgDirectoriesFollowTheRules) {
    setenv("HOME", "/home/u", 1);
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    setenv("XDG_DATA_HOME", "relative/data", 1);  // relative values are ignored
    // Unset, as opposed to relative, but with the same result: the default below HOME.
    unsetenv("XDG_CACHE_HOME");
    korvi::Paths paths("org.zentrova.linux", std::filesystem::path("/opt/app"));
    EXPECT_EQ(*paths.app_config_dir(), "/cfg/org.zentrova.linux");
    EXPECT_EQ(*paths.app_data_dir(), "/home/u/.local/share/org.zentrova.linux");
    EXPECT_EQ(*paths.app_cache_dir(), "/home/u/.cache/org.zentrova.linux");
    EXPECT_EQ(*paths.resolve_resource("tools/x.sh"), "/opt/app/tools/x.sh");
    // A resource has to stay below the resource directory, so both a climb with `..` and an
    // absolute path are refused.
    EXPECT_FALSE(paths.resolve_resource("../etc/passwd"));
    EXPECT_FALSE(paths.resolve_resource("/etc/passwd"));
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    // The same object answered before, so the variables are read at each call and not kept from
    // construction. With neither variable set there is nothing to build the path from, and the
    // call fails.
    EXPECT_FALSE(paths.app_config_dir());
}

}  // namespace
