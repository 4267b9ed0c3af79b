// The native browser's rules without a display: identifiers and addresses,
// the lookups over the tabs and their presentations, the clipping and
// rounding of the tab layer, the load reports of a web view, and the scripts
// the bridge puts into the dashboard.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "native_browser/native_browser.hpp"
#include "native_browser/native_browser_bridge.hpp"
#include "native_browser/native_browser_platform.hpp"
#include "native_browser/native_browser_surface.hpp"

namespace zentrova_desktop {
namespace {

namespace nb = native_browser;
namespace bridge_ns = native_browser_bridge;
namespace surface = native_browser_surface;
namespace wiring = native_browser_platform;
using native_browser_messages::Rect;

// The limit counts bytes, not characters, and padding includes Unicode white space as well as
// blanks and tabs. White space inside an identifier is allowed.
TEST(NativeBrowserRegistry, IdentifiersAreNotEmptyNotPaddedAndAtMost4096Bytes) {
    // The lengths 4096 and 4097 sit on either side of the limit. The ideographic space is written
    // as a literal of its own because a hex escape takes in every hex digit that follows: "\x80a"
    // would be read as one escape, too large for a char.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"tab-1", true},
        {std::string(4096, 'a'), true},
        {std::string(4097, 'a'), false},
        {"", false},
        {" a", false},
        {"a ", false},
        {"\ta", false},
        {"a\xc2\xa0", false},        // no-break space
        {"\xe3\x80\x80" "a", false},  // ideographic space
        {"a b", true},
        {"a\xe2\x80\x8b", true},  // a zero-width space is no white space
    };
    for (const auto& [text, accepted] : cases) {
        auto checked = nb::check_browser_identifier(text);
        // Only the first 20 bytes are printed, which keeps the 4097-byte case from flooding the
        // output.
        EXPECT_EQ(checked.has_value(), accepted) << "[" << text.substr(0, 20) << "]";
        if (!checked) {
            EXPECT_EQ(checked.error().message, nb::k_invalid_identifier);
        }
    }
}

TEST(NativeBrowserRegistry, OnlyBlankAndWebAddressesOpenInATab) {
    // An empty second value means the address is accepted; otherwise it is the expected sentence.
    // Text that does not parse as an address gets k_invalid_url, while an address that parses but
    // has another scheme gets k_http_only. about:blank passes as a whole address, not by its
    // scheme, as the refused about:config shows.
    const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
        {"about:blank", std::nullopt},
        {"https://a.test/x?y#z", std::nullopt},
        {"http://127.0.0.1:8080/", std::nullopt},
        {"file:///etc/passwd", nb::k_http_only},
        {"data:text/html,hi", nb::k_http_only},
        {"javascript:alert(1)", nb::k_http_only},
        {"about:config", nb::k_http_only},
        {"not a url", nb::k_invalid_url},
        {"", nb::k_invalid_url},
    };
    for (const auto& [text, refusal] : cases) {
        auto checked = nb::check_browser_url(text);
        if (!refusal) {
            EXPECT_TRUE(checked) << text << ": " << checked.error().message;
        } else {
            // The error may be read only when there is no value, so an address accepted by mistake
            // must end the test here.
            ASSERT_FALSE(checked) << text;
            EXPECT_EQ(checked.error().message, *refusal) << text;
        }
    }
}

// Builds a tab for the lookup tests. By default it has no requested address and has not failed; a
// requested address different from url stands for a tab whose load is still under way.
nb::BrowserTab tab(std::string id, std::string session, std::string url, std::optional<std::string> requested = {},
                   bool failed = false) {
    nb::BrowserTab t;
    t.id = std::move(id);
    t.sessionKey = std::move(session);
    t.url = std::move(url);
    t.requestedUrl = std::move(requested);
    t.loadFailed = failed;
    // The parameter id has already been moved from, so the label is built from t.id; for "there"
    // it becomes "inline-browser-there".
    t.label = "inline-browser-" + t.id;
    return t;
}

// The ASSERT macros return without a value and cannot be used in a function that returns one. A
// failed parse is therefore only recorded before the dereference, so pass only addresses known to
// parse.
platform::url::Url parsed(const std::string& text) {
    auto url = platform::url::Url::parse(text);
    EXPECT_TRUE(url) << text;
    return *url;
}

TEST(NativeBrowserRegistry, AReusableTabServesItsSessionAtTheAddressAndNeverAFailedOrBlankOne) {
    // The order matters: "on-its-way" stands before "there", so a search that took the first tab
    // with either address would return the wrong one. "failed" and "other-session" come even
    // earlier and match the address, but are ruled out by their failure and their session.
    std::vector<nb::BrowserTab> tabs = {
        tab("failed", "s", "https://a.test/", std::nullopt, true),
        tab("other-session", "t", "https://a.test/"),
        tab("on-its-way", "s", "about:blank", "https://a.test/"),
        tab("there", "s", "https://a.test/"),
        tab("blank", "s", "about:blank"),
    };
    auto* found = nb::find_reusable_browser_tab(tabs, "s", parsed("https://a.test/"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "there") << "a tab at the address comes before one still on its way there";
    // Index 3 is "there". The erase invalidates the pointer found, which is why it is fetched
    // again before its next use.
    tabs.erase(tabs.begin() + 3);
    found = nb::find_reusable_browser_tab(tabs, "s", parsed("https://a.test/"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "on-its-way");
    // Two tabs of this session have about:blank as their url, yet neither is offered for reuse.
    EXPECT_FALSE(nb::find_reusable_browser_tab(tabs, "s", parsed("about:blank")));
    EXPECT_FALSE(nb::find_reusable_browser_tab(tabs, "u", parsed("https://a.test/")));
}

TEST(NativeBrowserRegistry, TabsAreFoundByTheirIdWithTheSentenceForWhatIsWrong) {
    std::vector<nb::BrowserTab> tabs = {tab("a", "s", "about:blank"), tab("b", "s", "about:blank")};
    auto found = nb::find_browser_tab(tabs, "b");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->id, "b");
    // A well-formed identifier that matches no tab is reported as a closed tab.
    auto closed = nb::find_browser_tab(tabs, "c");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, nb::k_tab_closed);
    // The identifier is checked before the search, so the padded " b" is reported as invalid and
    // not as closed.
    auto invalid = nb::find_browser_tab(tabs, " b");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message, nb::k_invalid_identifier);
    // The lookup by id returns the address of the element in the vector, not a copy, so the
    // pointer lasts only until the vector changes. It does no check of the identifier: " b" simply
    // finds nothing and gives nullptr.
    EXPECT_EQ(nb::find_browser_tab_by_id(tabs, "a"), &tabs[0]);
    EXPECT_EQ(nb::find_browser_tab_by_id(tabs, " b"), nullptr);

    auto missing_window = nb::require_main_window(std::nullopt);
    ASSERT_FALSE(missing_window);
    EXPECT_EQ(missing_window.error().message, nb::k_main_window_unavailable);
    auto missing_view = nb::require_main_webview(std::nullopt);
    ASSERT_FALSE(missing_view);
    EXPECT_EQ(missing_view.error().message, nb::k_app_unavailable);
}

TEST(NativeBrowserRegistry, ATabShowsAtThePresentationStoredLast) {
    // The key is the scope, and the last number orders the presentations, the highest being the
    // latest. For tab "a" that is 5 against 3; the 9 belongs to "b" and has no say.
    std::map<std::string, nb::BrowserPresentation> presentations = {
        {"left", {"a", {0, 0, 10, 10}, 3}},
        {"right", {"a", {50, 0, 10, 10}, 5}},
        {"middle", {"b", {20, 0, 10, 10}, 9}},
    };
    const auto* latest = nb::latest_browser_presentation(presentations, "a");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->rect.x, 50);
    presentations.erase("right");
    // The erased entry is the one latest pointed into, so it has to be looked up again.
    latest = nb::latest_browser_presentation(presentations, "a");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->rect.x, 0) << "releasing the later scope brings the earlier one back";
    EXPECT_FALSE(nb::latest_browser_presentation(presentations, "c"));
}

TEST(NativeBrowserSurface, CoordinatesBecomeWholePixels) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Halves round away from zero, so 10.5 gives 11 and -10.5 gives -11. NaN becomes 0, and values
    // beyond the range of int, infinities included, stop at its nearest end.
    const std::vector<std::pair<double, int>> cases = {
        {10.5, 11},  {-10.5, -11}, {10.4, 10}, {-0.4, 0}, {nan, 0},
        {1e12, 2147483647}, {-1e12, -2147483648}, {2147483647.4, 2147483647},
        {std::numeric_limits<double>::infinity(), 2147483647}, {-std::numeric_limits<double>::infinity(), -2147483648},
    };
    for (const auto& [value, pixels] : cases) EXPECT_EQ(surface::whole_pixels(value), pixels) << value;
}

TEST(NativeBrowserSurface, ATabIsClippedToTheWindowOrNotShown) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An empty shown means that nothing of the tab is left to display, which is distinct from a
    // rectangle of zero size.
    struct Case {
        const char* name;
        Rect rect;
        std::optional<Rect> shown;
    };
    // Clipping moves the edges, not just the origin: x = -50 with width 300 ends at 250, leaving x
    // = 0 and width 250. At the bottom, 700 + 200 = 900 is cut to 800, leaving height 100. The NaN
    // row expects no rectangle, so NaN is never compared with itself, which would be unequal.
    const std::vector<Case> cases = {
        {"inside", {10, 20, 300, 200}, Rect{10, 20, 300, 200}},
        {"past the left edge", {-50, 20, 300, 200}, Rect{0, 20, 250, 200}},
        {"past the bottom edge", {-50, 700, 300, 200}, Rect{0, 700, 250, 100}},
        {"past the right edge", {900, 0, 300, 50}, Rect{900, 0, 100, 50}},
        {"larger than the window", {-10, -10, 2000, 2000}, Rect{0, 0, 1000, 800}},
        {"entirely outside", {1200, 20, 300, 200}, std::nullopt},
        {"above the window", {0, -300, 300, 200}, std::nullopt},
        {"no width", {10, 10, 0, 200}, std::nullopt},
        {"no height", {10, 10, 200, 0}, std::nullopt},
        {"NaN", {nan, 10, 200, 200}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto clipped = surface::clip_to_window(c.rect, 1000, 800);
        EXPECT_EQ(clipped, c.shown) << c.name;
    }
}

// Plays a sequence of events through one load state that starts idle. The state carries over from
// call to call, so an earlier event decides whether a later one is reported. Events without a
// report add nothing, and the result can be shorter than the input.
std::vector<wiring::LoadReport> reports(const std::vector<std::variant<wiring::LoadChange, wiring::LoadError>>& events) {
    wiring::LoadState state = wiring::LoadState::idle;
    std::vector<wiring::LoadReport> out;
    for (const auto& event : events) {
        auto report = std::holds_alternative<wiring::LoadChange>(event)
                          ? wiring::report_load_change(state, std::get<wiring::LoadChange>(event))
                          : wiring::report_load_failure(state, std::get<wiring::LoadError>(event));
        if (report) out.push_back(*report);
    }
    return out;
}

TEST(NativeBrowserSignals, AWindowsLoadsAreReportedOnceEach) {
    using C = wiring::LoadChange;
    using R = wiring::LoadReport;
    // An error is identified by its domain and code together: cancelled and other_302 share the
    // code 302, but only the first is ignored.
    const wiring::LoadError dns{"WebKitNetworkError", 0};
    const wiring::LoadError cancelled{"WebKitNetworkError", 302};
    const wiring::LoadError interrupted{"WebKitPolicyError", 102};
    const wiring::LoadError other_302{"WebKitPolicyError", 302};
    // Five events give four reports: each redirect is reported as a further start, and the commit
    // is silent.
    EXPECT_EQ(reports({C::started, C::redirected, C::redirected, C::committed, C::finished}),
              (std::vector<R>{R::started, R::started, R::started, R::finished}));
    EXPECT_EQ(reports({C::started, dns, C::finished}), (std::vector<R>{R::started, R::failed}))
        << "a failed load's finish is not reported";
    // An ignored error gives no failed report, and it still ends the load, so the finish after it
    // is silent as well.
    EXPECT_EQ(reports({C::started, cancelled, C::finished}), (std::vector<R>{R::started}));
    EXPECT_EQ(reports({C::started, interrupted, C::finished}), (std::vector<R>{R::started}));
    EXPECT_EQ(reports({C::started, other_302}), (std::vector<R>{R::started, R::failed}));
    EXPECT_EQ(reports({C::redirected, C::committed, C::finished}), std::vector<R>{}) << "at rest nothing counts";
    // After the failure the state is at rest, so the redirect is dropped and only the new start
    // opens a load whose finish counts.
    EXPECT_EQ(reports({C::started, dns, C::redirected, C::started, C::finished}),
              (std::vector<R>{R::started, R::failed, R::started, R::finished}));
    EXPECT_TRUE(wiring::is_ignored_load_error(cancelled));
    EXPECT_FALSE(wiring::is_ignored_load_error(dns));
}

TEST(NativeBrowserBridgeScripts, EveryScriptIsGuardedForTheTopFrameTheOriginAndTheBase) {
    // The address carries a port, a doubled trailing slash, a query and a fragment: the port has
    // to stay in the origin, and the rest has to be gone from the base, leaving "/app".
    const auto url = parsed("https://gw.test:8443/app//?q=1#f");
    // The slash added in the prefix check keeps neighbours out: "/app" and "/app/x" pass,
    // "/application" does not.
    EXPECT_EQ(bridge_ns::native_browser_guard_script(url, "run();"),
              "(() => {\n"
              "  if (window !== window.top || location.origin !== \"https://gw.test:8443\") return;\n"
              "  const base = \"/app\";\n"
              "  if (base && location.pathname !== base && !location.pathname.startsWith(base + \"/\")) return;\n"
              "  run();\n"
              "})();");
    // An empty string is false in JavaScript, so the path check is skipped and every path of the
    // origin passes.
    EXPECT_NE(bridge_ns::native_browser_guard_script(parsed("http://gw.test/"), "x").find("const base = \"\";"),
              std::string::npos)
        << "a dashboard at the root has an empty base";
}

TEST(NativeBrowserBridgeScripts, StateAndSettingsGoOnlyToAReadyDocumentHoldingItsToken) {
    bridge_ns::NativeBrowserBridgeState bridge;
    using Kind = bridge_ns::TokenScriptKind;
    EXPECT_FALSE(bridge_ns::native_browser_token_scripts(bridge, "{}", Kind::state)) << "no document";
    EXPECT_FALSE(bridge_ns::is_tracked_bridge_webview(bridge));
    {
        // The inner block ends the lock on the fields before the calls below use the same bridge.
        auto fields = bridge.fields.lock();
        // The quote in the token shows whether it is escaped when it is put into the script.
        fields->document = bridge_ns::BridgedDocument{"https://gw.test/app/", "https://gw.test/app/", "tok\"en"};
    }
    EXPECT_FALSE(bridge_ns::native_browser_token_scripts(bridge, "{}", Kind::state)) << "not ready";
    // The token is returned as soon as there is a document, ready or not; only the scripts wait
    // for ready.
    EXPECT_EQ(bridge_ns::is_tracked_bridge_webview(bridge), std::optional<std::string>("tok\"en"));
    bridge.fields.lock()->ready = true;
    auto state = bridge_ns::native_browser_token_scripts(bridge, R"({"revision":1,"tabs":[]})", Kind::state);
    ASSERT_TRUE(state);
    // The token is compared inside the page when the script runs, so a document holding another
    // token returns early. The JSON goes in unquoted as an object literal, and it is stored before
    // the event is dispatched, so listeners already find the new state.
    EXPECT_EQ(*state, bridge_ns::native_browser_guard_script(
                          parsed("https://gw.test/app/"),
                          "\n  if (window.__ZENTROVA_NATIVE_BROWSER_TOKEN__ !== \"tok\\\"en\") return;\n"
                          "  window.__ZENTROVA_NATIVE_BROWSER__ = {\"revision\":1,\"tabs\":[]};\n"
                          "  window.dispatchEvent(new CustomEvent(\"zentrova:native-browser-state\", "
                          "{detail: window.__ZENTROVA_NATIVE_BROWSER__}));\n"));
    // Settings are handed to a function of the page instead of being stored and announced by an
    // event.
    auto settings = bridge_ns::native_browser_token_scripts(bridge, R"({"revision":3})", Kind::device_settings);
    ASSERT_TRUE(settings);
    EXPECT_NE(settings->find("\n  window.__ZENTROVA_ACCEPT_NATIVE_DEVICE_SETTINGS__({\"revision\":3});\n"),
              std::string::npos)
        << *settings;

    // The grants go with the main window, and only with it.
    bridge.fields.lock()->granted_origins = {"https://gw.test"};
    bridge_ns::forget_native_browser_window(bridge, "quickchat");
    EXPECT_EQ(bridge.fields.lock()->granted_origins.size(), 1u);
    bridge_ns::forget_native_browser_window(bridge, "main");
    EXPECT_TRUE(bridge.fields.lock()->granted_origins.empty());
}

}  // namespace
}  // namespace zentrova_desktop
