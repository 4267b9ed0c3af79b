// The compiled-in policy in a real web view under Xvfb: the shell serves an
// app page with the context's policy, external scripts of the app's origin
// run, an inline script whose hash the table lists runs, and an inline script
// that the table does not list is blocked by WebKit.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "brotli_page.hpp"
#include "context/app_context.hpp"
#include "gui_pump.hpp"
#include "platform/crypto.hpp"

namespace zentrova_desktop {
namespace {

using test_support::eval;
using test_support::pump_until;

using nlohmann::json;

using test_support::brotli_compress;

constexpr std::string_view hashed_inline = "window.hashedRan = true;";

constexpr std::string_view probe_html =
    "<!doctype html><html><head><meta charset=\"utf-8\">"
    "<script src=\"probe.js\"></script>"
    "<script>window.hashedRan = true;</script>"
    "<script>window.unlistedRan = true;</script>"
    "<script src=\"after.js\"></script>"
    "</head><body></body></html>";
constexpr std::string_view probe_js =
    "window.externalRan = true; window.violations = [];"
    "document.addEventListener('securitypolicyviolation', e => window.violations.push(e.effectiveDirective));";
constexpr std::string_view after_js = "window.parsed = true;";

TEST(CompiledPolicy, AnInlineScriptOutsideTheTableIsBlocked) {
    // The shipped table plus a probe page; the page lists the hash of one of
    // its two inline scripts, as a page with inline code would.
    const korvi::AssetTable shipped = app_context::compiled_asset_table();
    const std::vector<std::uint8_t> stored[] = {brotli_compress(probe_html), brotli_compress(probe_js),
                                                brotli_compress(after_js)};
    std::vector<korvi::Asset> assets = shipped.list();
    assets.push_back({"/probe.html", stored[0]});
    assets.push_back({"/probe.js", stored[1]});
    assets.push_back({"/after.js", stored[2]});
    const auto digest = platform::crypto::sha256(hashed_inline);
    const std::string own_hash = "'sha256-" + platform::crypto::base64_encode(digest) + "'";
    std::map<std::string, korvi::PageHashes> pages;
    pages["/probe.html"] = korvi::PageHashes{{own_hash}, {}};
    app_context::AppContext context =
        app_context::build_app_context(korvi::AssetTable(std::move(assets), shipped.script_hashes(), pages));

    ASSERT_EQ(context.shell.csp, std::string(app_context::content_security_policy));
    korvi::WindowRecord& record = context.shell.windows.front();
    record.url = "probe.html";
    record.create = true;
    record.width = 320;
    record.height = 240;

    korvi::Builder builder;
    auto app = builder.build(std::move(context.shell));
    ASSERT_TRUE(app) << app.error().message;
    ASSERT_TRUE(app->start());
    korvi::AppHandle handle = app->handle();
    std::optional<korvi::WebView> view;
    ASSERT_TRUE(pump_until([&] {
        view = handle.get_webview("main");
        return view.has_value();
    }));
    ASSERT_TRUE(pump_until([&] { return eval(*view, "!!window.parsed") == json(true); }));

    EXPECT_EQ(eval(*view, "location.href"), "korvi://localhost/probe.html");
    EXPECT_EQ(eval(*view, "!!window.externalRan"), json(true));
    EXPECT_EQ(eval(*view, "!!window.hashedRan"), json(true));
    EXPECT_EQ(eval(*view, "!!window.unlistedRan"), json(false));
    EXPECT_EQ(eval(*view, "typeof window.__KORVI__"), "object");
    const json violations = eval(*view, "window.violations");
    ASSERT_TRUE(violations.is_array()) << violations.dump();
    ASSERT_EQ(violations.size(), 1u) << violations.dump();
    EXPECT_TRUE(violations[0].get<std::string>().starts_with("script-src")) << violations.dump();

    handle.exit(0);
    EXPECT_EQ(app->run_loop(), 0);
}

}  // namespace
}  // namespace zentrova_desktop
