// The native browser's request rules without a display: how a tab's record
// follows its navigations, loads and failures, the inspection call and its
// numbers, the bounds of a presentation, which links open outside, and the
// file steps of a download.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "native_browser/native_browser.hpp"
#include "native_browser/native_browser_command.hpp"
#include "native_browser/native_browser_downloads.hpp"
#include "native_browser/native_browser_execution.hpp"
#include "native_browser/native_browser_tabs.hpp"
#include "test_files.hpp"

namespace zentrova_desktop {
namespace {

using nlohmann::json;
using native_browser::BrowserTab;
namespace tabs = native_browser_tabs;
namespace execution = native_browser_execution;
namespace downloads = native_browser_downloads;

// Builds a record as it stands just after a tab was asked to open an address, before any event has
// reached it. The blank page has nothing to fetch, so it starts settled and idle; any other
// address starts loading and unsettled, and the cases below move it on from there.
BrowserTab opened(const std::string& url) {
    BrowserTab tab;
    tab.id = "t";
    tab.url = url;
    tab.requestedUrl = url;
    tab.loading = url != "about:blank";
    tab.loadSettled = url == "about:blank";
    return tab;
}

TEST(NativeBrowserTabRecords, ANavigationKeepsTheRequestedAddressUntilTheTabHasSettled) {
    BrowserTab tab = opened("https://a.example/");
    // A redirect before the first load settled: still the tab for the address asked for.
    tabs::apply_navigation(tab, "https://b.example/", false);
    // The load has not settled yet, so the requested address survives while the shown one follows
    // the redirect.
    EXPECT_EQ(tab.requestedUrl, "https://a.example/");
    EXPECT_EQ(tab.url, "https://b.example/");
    EXPECT_TRUE(tab.loading);
    // The arguments are the address the event names, the address the view reports (absent here)
    // and whether a load is starting. False means it finished: that sets loadSettled, and from
    // then on the next navigation clears requestedUrl, as the move to c.example shows.
    EXPECT_TRUE(tabs::apply_page_load(tab, "https://b.example/", std::nullopt, false));
    EXPECT_TRUE(tab.loadSettled);
    EXPECT_FALSE(tab.loading);
    tabs::apply_navigation(tab, "https://c.example/", false);
    EXPECT_FALSE(tab.requestedUrl);

    // A navigation whose load failed before its task ran.
    tab = opened("https://a.example/");
    // The last argument says the load has already failed. The record then goes straight to failed,
    // settled and idle, and requestedUrl goes too, although no page load ever settled this tab.
    tabs::apply_navigation(tab, "https://down.example/", true);
    EXPECT_TRUE(tab.loadFailed);
    EXPECT_TRUE(tab.loadSettled);
    EXPECT_FALSE(tab.loading);
    EXPECT_FALSE(tab.requestedUrl);
    // A later navigation wipes the failure and sets loading again, so a failed tab needs no
    // separate reset.
    tabs::apply_navigation(tab, "https://up.example/", false);
    EXPECT_FALSE(tab.loadFailed);
    EXPECT_TRUE(tab.loading);
}

TEST(NativeBrowserTabRecords, PageLoadsTakeTheViewsAddressAndNeverTheBlankStartPageOverARealOne) {
    BrowserTab tab = opened("https://a.example/");
    // False means the event was not taken: the record still names a.example afterwards.
    EXPECT_FALSE(tabs::apply_page_load(tab, "about:blank", std::nullopt, true));
    EXPECT_EQ(tab.url, "https://a.example/");
    // When the event and the view disagree, the view wins, which is how the "#top" fragment gets
    // into the record.
    EXPECT_TRUE(tabs::apply_page_load(tab, "https://a.example/", std::string("https://a.example/#top"), true));
    EXPECT_EQ(tab.url, "https://a.example/#top");
    EXPECT_TRUE(tab.loading);
    EXPECT_TRUE(tab.requestedUrl) << "not settled yet";
    EXPECT_TRUE(tabs::apply_page_load(tab, "https://a.example/", std::nullopt, false));
    EXPECT_TRUE(tabs::apply_page_load(tab, "https://a.example/next", std::nullopt, true));
    EXPECT_FALSE(tab.requestedUrl) << "a start after settling drops it";

    // A tab opened blank does accept the blank page, yet stays idle although the event reports a
    // start.
    BrowserTab blank = opened("about:blank");
    EXPECT_TRUE(tabs::apply_page_load(blank, "about:blank", std::nullopt, true));
    EXPECT_FALSE(blank.loading);

    // The start at /next left this tab loading, so the failure has a loading flag to clear.
    tabs::apply_load_failure(tab);
    EXPECT_TRUE(tab.loadFailed);
    EXPECT_FALSE(tab.loading);
}

// WebKit commits about: documents without asking (its error page for one
// it cannot show): the tab keeps the last address it may show, and its load
// still settles.
TEST(NativeBrowserTabRecords, APageLoadAtAnAddressTheTabMayNotShowKeepsTheTabsOwn) {
    // Here event is the address the page load names, current is what the view reports, and url is
    // what the record must hold afterwards.
    struct Case {
        const char* event;
        std::optional<std::string> current;
        const char* url;
    };
    // In the first two rows neither source offers an address the tab may show, so a.example stays.
    // In the last two the view's address is refused and the event's b.example is taken instead.
    const Case cases[] = {
        {"about:nothing", std::string("about:nothing"), "https://a.example/"},
        {"about:srcdoc", std::nullopt, "https://a.example/"},
        // The view names a refused address, the event one the tab may show.
        {"https://b.example/", std::string("about:nothing"), "https://b.example/"},
        {"https://b.example/", std::string("file:///etc/passwd"), "https://b.example/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        BrowserTab tab = opened("https://a.example/");
        // The result is true even where the address was kept: the event still counts, because it
        // ends the load.
        EXPECT_TRUE(tabs::apply_page_load(tab, c.event, c.current, false));
        EXPECT_EQ(tab.url, c.url);
        EXPECT_FALSE(tab.loading);
        EXPECT_TRUE(tab.loadSettled);
    }
}

TEST(NativeBrowserInspection, TheCallWrapsTheModulesFunctionWithShortNumbers) {
    struct Case {
        double value;
        const char* text;
    };
    // The text goes into a script, so its form matters: negative zero loses its sign, 1e21 is
    // written out in digits instead of with an exponent, and 0.1 shows no rounding tail.
    for (const Case& c : {Case{10, "10"}, Case{2.5, "2.5"}, Case{0, "0"}, Case{-0.0, "0"}, Case{0.1, "0.1"},
                          Case{1e21, "1000000000000000000000"}, Case{123456.789, "123456.789"}}) {
        EXPECT_EQ(execution::script_number(c.value), c.text) << c.value;
    }
    // The function's text is what stands between the backticks after String.raw. The comment
    // before it and the closing backtick, semicolon and newline must not reach the call, which
    // wraps the function in parentheses and appends the two arguments.
    const std::string module = "// a comment\nexport const browserInspectScript = String.raw`function f(x, y) { return x + y; }`;\n";
    auto call = execution::inspection_call(module, 10, 2.5);
    ASSERT_TRUE(call);
    EXPECT_EQ(*call, "(function f(x, y) { return x + y; })(10,2.5)");
    // One module has no template at all, the other never closes it. Both are refused with the same
    // message, so no half-cut script comes back.
    for (const char* broken : {"export const s = 'no template';", "export const s = String.raw`unclosed"}) {
        auto refused = execution::inspection_call(broken, 1, 1);
        ASSERT_FALSE(refused) << broken;
        EXPECT_EQ(refused.error().message, execution::k_inspection_unavailable);
    }
    // The module the program carries holds its function.
    auto real = execution::inspection_call(execution::browser_inspection_module(), 1, 2);
    ASSERT_TRUE(real);
    // Just the head and the tail are compared, so the function's body can change freely, while its
    // name, its parameters and the closing brace cannot.
    EXPECT_TRUE(real->starts_with("(function zentrovaInspectBrowserElement(x, y) {")) << *real;
    EXPECT_TRUE(real->ends_with("})(1,2)"));
}

TEST(NativeBrowserPresentation, BoundsScaleByThePagesRatioOverTheWindowsScale) {
    const native_browser_messages::Rect rect{10, 20, 300, 200};
    // The factor is 2.0 / 1.0 = 2 and applies to all four numbers: 10 becomes 20, 20 becomes 40,
    // 300 becomes 600 and 200 becomes 400. With 2.0 / 2.0 the factor is 1 and the rectangle comes
    // back as it was.
    EXPECT_EQ(execution::presentation_bounds(rect, 2.0, 1.0), (native_browser_messages::Rect{20, 40, 600, 400}));
    EXPECT_EQ(execution::presentation_bounds(rect, 2.0, 2.0), rect);
    // A ratio that is absent, zero, negative, infinite or not a number leaves the rectangle alone.
    // NaN needs its own case because it compares false with everything, so a plain test for "zero
    // or less" would let it through.
    for (const std::optional<double>& ignored :
         {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-1.0),
          std::optional<double>(std::numeric_limits<double>::infinity()),
          std::optional<double>(std::numeric_limits<double>::quiet_NaN())}) {
        EXPECT_EQ(execution::presentation_bounds(rect, ignored, 1.0), rect);
    }
}

TEST(NativeBrowserLinks, OnlyWebMailAndTelephoneLinksOpenOutside) {
    struct Case {
        json message;
        std::optional<std::string> opened;
    };
    // Both parameters are json, so a case can pass a number or null where text belongs.
    const auto link = [](json url, json target = "external") {
        return json{{"type", "open-link"}, {"url", std::move(url)}, {"target", std::move(target)}};
    };
    // Accepted web links come back normalized: the space becomes %20, scheme and host turn to
    // lower case, and an empty path becomes "/". A user name in the address is enough to refuse
    // it, with or without a password, and so is a target that is not "external" or is left out.
    const Case cases[] = {
        {link("https://example.com/a b"), "https://example.com/a%20b"},
        {link("HTTP://Example.com"), "http://example.com/"},
        {link("mailto:someone@example.com"), "mailto:someone@example.com"},
        {link("tel:+15555550100"), "tel:+15555550100"},
        {link("javascript:alert(1)"), std::nullopt},
        {link("file:///etc/passwd"), std::nullopt},
        {link("data:text/html,hi"), std::nullopt},
        {link("https://user:pw@example.com/"), std::nullopt},
        {link("https://user@example.com/"), std::nullopt},
        {link("/relative"), std::nullopt},
        {link(7), std::nullopt},
        {link("https://example.com/", "tab"), std::nullopt},
        {link("https://example.com/", nullptr), std::nullopt},
        {json{{"type", "open-link"}, {"url", "https://example.com/"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto read = native_browser_command::read_external_link(c.message);
        if (c.opened) {
            ASSERT_TRUE(read) << c.message.dump();
            EXPECT_EQ(*read, *c.opened);
        } else {
            ASSERT_FALSE(read) << c.message.dump();
            EXPECT_EQ(read.error().message, native_browser_command::k_invalid_link);
        }
    }
}

TEST(NativeBrowserDownloads, OnlyWebPagesAreSavedAndTheTemporaryFileNeverStays) {
    for (const char* page : {"http://127.0.0.1/a", "https://example.com/file.pdf"}) EXPECT_TRUE(downloads::check_download_url(page));
    for (const char* page : {"about:blank", "file:///tmp/x", "data:text/plain,x", "not a url"}) {
        auto refused = downloads::check_download_url(page);
        ASSERT_FALSE(refused) << page;
        EXPECT_EQ(refused.error().message, downloads::k_not_a_web_page);
    }

    // The process id keeps test processes running at the same time apart. The directory is emptied
    // first, in case an earlier process with the same id left files behind.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("nb-downloads-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto temporary = downloads::temporary_download_path(dir / "chosen.bin");
    EXPECT_EQ(temporary.parent_path(), dir);
    EXPECT_TRUE(temporary.filename().string().starts_with(".zentrova-download-"));
    // The prefix has 19 characters, so the whole name has 55. The chosen name plays no part in the
    // length, and two calls for the same destination must still differ.
    EXPECT_EQ(temporary.filename().string().size(), std::string(".zentrova-download-").size() + 36);
    EXPECT_NE(temporary, downloads::temporary_download_path(dir / "chosen.bin"));

    // Finished: moved onto the chosen name, replacing what was there.
    std::ofstream(temporary) << "new";
    std::ofstream(dir / "chosen.bin") << "old";
    // The second argument is the message for a save without a destination, unused here since there
    // is one. The third says whether the document that asked is still the current one.
    EXPECT_EQ(downloads::save_browser_asset(downloads::DownloadDestination{temporary, dir / "chosen.bin"}, "missing",
                                            true),
              (json{{"ok", true}, {"cancelled", false}}));
    EXPECT_EQ(test_support::read_file(dir / "chosen.bin"), "new");
    EXPECT_FALSE(std::filesystem::exists(temporary));

    // The dashboard moved on before the download finished: nothing is
    // moved, and what WebKit wrote goes.
    const auto stale = downloads::temporary_download_path(dir / "chosen.bin");
    std::ofstream(stale) << "newer";
    auto changed = downloads::save_browser_asset(downloads::DownloadDestination{stale, dir / "chosen.bin"}, "missing",
                                                 false);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, downloads::k_document_changed);
    // Still the content of the first save: the refused one did not touch the chosen file.
    EXPECT_EQ(test_support::read_file(dir / "chosen.bin"), "new");
    EXPECT_FALSE(std::filesystem::exists(stale));

    // The move fails: the temporary file goes all the same.
    const auto again = downloads::temporary_download_path(dir / "chosen.bin");
    std::ofstream(again) << "x";
    // The directory missing-dir was never created, so the move cannot succeed. The message ends in
    // details that vary, hence the check of its beginning alone.
    auto refused = downloads::save_browser_asset(downloads::DownloadDestination{again, dir / "missing-dir" / "f"}, "missing",
                                                 true);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("Could not save this asset: ")) << refused.error().message;
    EXPECT_FALSE(std::filesystem::exists(again));

    // With no destination, the message passed in comes back as the error.
    auto none = downloads::save_browser_asset(std::nullopt, downloads::k_no_destination, true);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, downloads::k_no_destination);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zentrova_desktop
