// The shared URL operations: the app page and its modes, the chat session
// route on a dashboard, and the checks that keep a widget view on its own
// document.
#include "core/url_helpers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace zentrova_desktop {
namespace {

using platform::url::Url;

constexpr std::string_view k_app_page = "korvi://localhost/";

Url parsed(std::string_view text) {
    auto url = Url::parse(text);
    EXPECT_TRUE(url) << text << ": " << (url ? "" : url.error().message);
    return url ? *url : Url();
}

const Url& app_page() {
    static const Url url = parsed(k_app_page);
    return url;
}

// Test names carry the case: printable ASCII only.
std::string shown(std::string_view text) {
    std::string out;
    for (const char c : text) out.push_back(c >= ' ' && c < 0x7F ? c : '?');
    return text.empty() ? "(empty)" : out;
}

struct UrlCase {
    std::string url;
    bool expected;
};
void PrintTo(const UrlCase& c, std::ostream* os) { *os << shown(c.url); }

// --- the app page ------------------------------------------------------------

class IsAppPageUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(IsAppPageUrl, ComparesEverythingButQueryAndFragment) {
    EXPECT_EQ(url_helpers::is_app_page_url(app_page(), parsed(GetParam().url)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, IsAppPageUrl,
    testing::Values(UrlCase{"korvi://localhost/", true}, UrlCase{"korvi://localhost/?mode=stopped#top", true},
                    UrlCase{"korvi://localhost/?", true}, UrlCase{"korvi://localhost/#", true},
                    UrlCase{"korvi://localhost/?mode=error&x=1", true},
                    UrlCase{"KORVI://localhost/", true},           // the parser lowers the scheme
                    UrlCase{"korvi://localhost/./?mode=stopped", true},  // and resolves dot segments
                    UrlCase{"korvi://localhost/index.html", false}, UrlCase{"korvi://localhost/index.html?mode=x", false},
                    UrlCase{"korvi://localhost", false},  // no path is another path
                    UrlCase{"korvi://localhost:1430/", false}, UrlCase{"korvi://127.0.0.1/", false},
                    UrlCase{"korvi://LOCALHOST/", false},  // the host of a korvi URL keeps its case
                    UrlCase{"korvi://user@localhost/", false}, UrlCase{"http://localhost/", false},
                    UrlCase{"https://localhost/?mode=stopped", false}, UrlCase{"about:blank", false}));

class IsConnectionSettingsUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(IsConnectionSettingsUrl, FirstModePairDecides) {
    EXPECT_EQ(url_helpers::is_connection_settings_url(app_page(), parsed(GetParam().url)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, IsConnectionSettingsUrl,
    testing::Values(UrlCase{"korvi://localhost/?mode=connectionSettings", true},
                    UrlCase{"korvi://localhost/?mode=connectionSettings#top", true},
                    UrlCase{"korvi://localhost/?mode=connectionSettings&mode=error", true},
                    UrlCase{"korvi://localhost/?mode=error&mode=connectionSettings", false},
                    UrlCase{"korvi://localhost/?other=1&mode=connectionSettings", true},
                    UrlCase{"korvi://localhost/?&&mode=connectionSettings", true},
                    UrlCase{"korvi://localhost/?mode=connection%53ettings", true},  // escapes decoded first
                    UrlCase{"korvi://localhost/?%6Dode=connectionSettings", true},
                    UrlCase{"korvi://localhost/?Mode=connectionSettings", false},
                    UrlCase{"korvi://localhost/?mode=connectionsettings", false},
                    UrlCase{"korvi://localhost/?mode=connectionSettings+", false},  // "+" is a space
                    UrlCase{"korvi://localhost/?mode", false}, UrlCase{"korvi://localhost/?mode=", false},
                    UrlCase{"korvi://localhost/", false}, UrlCase{"korvi://localhost/#mode=connectionSettings", false},
                    UrlCase{"korvi://localhost/index.html?mode=connectionSettings", false},
                    UrlCase{"http://localhost/?mode=connectionSettings", false}));

TEST(AppendModeQuery, BuildsTheAppPageWithOneModePair) {
    struct Case {
        std::string_view mode;
        std::string_view href;
    };
    for (const Case c : {Case{"connectionSettings", "korvi://localhost/?mode=connectionSettings"},
                         Case{"stopped", "korvi://localhost/?mode=stopped"},
                         Case{"two words", "korvi://localhost/?mode=two+words"},
                         Case{"a&mode=b", "korvi://localhost/?mode=a%26mode%3Db"},
                         Case{"#x?", "korvi://localhost/?mode=%23x%3F"}, Case{"\xC3\xA9", "korvi://localhost/?mode=%C3%A9"},
                         Case{"", "korvi://localhost/?mode="}}) {
        const Url url = url_helpers::append_mode_query(app_page(), c.mode);
        EXPECT_EQ(url.href(), c.href) << shown(c.mode);
        // The page reads back exactly the mode it was given, and the
        // result is still the app page.
        const auto pairs = url.query_pairs();
        ASSERT_EQ(pairs.size(), 1u) << shown(c.mode);
        EXPECT_EQ(pairs[0].name, "mode");
        EXPECT_EQ(pairs[0].value, c.mode);
        EXPECT_TRUE(url_helpers::is_app_page_url(app_page(), url)) << shown(c.mode);
    }
    EXPECT_TRUE(url_helpers::is_connection_settings_url(
        app_page(), url_helpers::append_mode_query(app_page(), url_helpers::k_mode_connection_settings)));
    EXPECT_FALSE(url_helpers::is_connection_settings_url(
        app_page(), url_helpers::append_mode_query(app_page(), url_helpers::k_mode_error)));
}

TEST(AppendModeQuery, ReplacesAnEarlierQueryAndKeepsAFragment) {
    const Url base = parsed("korvi://localhost/?mode=error&mode=stopped&x=1#frag");
    EXPECT_EQ(url_helpers::append_mode_query(base, "reconnecting").href(), "korvi://localhost/?mode=reconnecting#frag");
    // Building on a result never stacks pairs.
    const Url twice = url_helpers::append_mode_query(url_helpers::append_mode_query(app_page(), "stopped"), "error");
    EXPECT_EQ(twice.href(), "korvi://localhost/?mode=error");
}

TEST(AppPageOfTheDesktopState, AnswersForItsAppPageUrl) {
    const DesktopState state(parsed(k_app_page));
    const Url settings = url_helpers::append_mode_query(state, url_helpers::k_mode_connection_settings);
    EXPECT_EQ(settings.href(), "korvi://localhost/?mode=connectionSettings");
    EXPECT_TRUE(url_helpers::is_app_page_url(state, settings));
    EXPECT_TRUE(url_helpers::is_connection_settings_url(state, settings));
    EXPECT_FALSE(url_helpers::is_connection_settings_url(
        state, url_helpers::append_mode_query(state, url_helpers::k_mode_missing_cli)));
    EXPECT_FALSE(url_helpers::is_app_page_url(state, parsed("korvi://localhost/quickchat.html")));
    EXPECT_FALSE(url_helpers::is_app_page_url(state, parsed("http://127.0.0.1:18789/")));
}

// --- the chat session route --------------------------------------------------

struct ChatCase {
    std::string gateway_url;
    std::string session_key;
    std::string agent_id;
    std::string expected;  // the href, or the error sentence after "error: "
};
void PrintTo(const ChatCase& c, std::ostream* os) {
    *os << shown(c.gateway_url) << " session " << shown(c.session_key) << " agent " << shown(c.agent_id);
}

class BuildChatSessionUrl : public testing::TestWithParam<ChatCase> {};

TEST_P(BuildChatSessionUrl, Answers) {
    const ChatCase& c = GetParam();
    const auto url = url_helpers::build_chat_session_url(c.gateway_url, c.session_key, c.agent_id);
    EXPECT_EQ(url ? url->href() : "error: " + url.error().message, c.expected);
}

const std::string k_choose_agent = "error: Choose the global session's agent.";

INSTANTIATE_TEST_SUITE_P(
    Sessions, BuildChatSessionUrl,
    testing::Values(
        // The dashboard path, with or without its trailing "/".
        ChatCase{"ws://127.0.0.1:18789", "main", "", "http://127.0.0.1:18789/chat?session=main"},
        ChatCase{"ws://127.0.0.1:18789/", "main", "", "http://127.0.0.1:18789/chat?session=main"},
        ChatCase{"wss://gw.example.com/ui/", "main", "ops", "https://gw.example.com/ui/chat?session=main"},
        ChatCase{"wss://gw.example.com/ui", "main", "", "https://gw.example.com/ui/chat?session=main"},
        ChatCase{"ws://gw.example.com/a/b//", "main", "", "http://gw.example.com/a/b//chat?session=main"},
        // The Gateway URL's query and fragment never reach the result.
        ChatCase{"wss://gw.example.com/ui/?token=secret#frag", "main", "", "https://gw.example.com/ui/chat?session=main"},
        ChatCase{"wss://gw.example.com/ui/?token=secret#frag", "global", "ops", "https://gw.example.com/ui/chat/ops"},
        // The session key is a form-urlencoded value; "global" is exact.
        ChatCase{"ws://gw.example.com/", "a b&c=d", "", "http://gw.example.com/chat?session=a+b%26c%3Dd"},
        ChatCase{"ws://gw.example.com/", "agent:ops:main", "ops", "http://gw.example.com/chat?session=agent%3Aops%3Amain"},
        ChatCase{"ws://gw.example.com/", "Global", "ops", "http://gw.example.com/chat?session=Global"},
        ChatCase{"ws://gw.example.com/", " global", "ops", "http://gw.example.com/chat?session=+global"},
        ChatCase{"ws://gw.example.com/", "", "", "http://gw.example.com/chat?session="},
        // The global session's agent: one segment, untrimmed, encoded.
        ChatCase{"ws://gw.example.com/ui/", "global", "ops", "http://gw.example.com/ui/chat/ops"},
        ChatCase{"ws://gw.example.com/", "global", " a ", "http://gw.example.com/chat/%20a%20"},
        ChatCase{"ws://gw.example.com/", "global", "a/b", "http://gw.example.com/chat/a%2Fb"},
        ChatCase{"ws://gw.example.com/", "global", "a\\b", "http://gw.example.com/chat/a%5Cb"},
        ChatCase{"ws://gw.example.com/", "global", "x?y#z", "http://gw.example.com/chat/x%3Fy%23z"},
        ChatCase{"ws://gw.example.com/", "global", "%2F", "http://gw.example.com/chat/%252F"},
        ChatCase{"ws://gw.example.com/", "global", " .. ", "http://gw.example.com/chat/%20..%20"},
        ChatCase{"ws://gw.example.com/", "global", "...", "http://gw.example.com/chat/..."},
        ChatCase{"ws://gw.example.com/", "global", "caf\xC3\xA9", "http://gw.example.com/chat/caf%C3%A9"},
        ChatCase{"ws://gw.example.com/", "global", "", k_choose_agent},
        ChatCase{"ws://gw.example.com/", "global", "   ", k_choose_agent},
        ChatCase{"ws://gw.example.com/", "global", "\t\n", k_choose_agent},
        ChatCase{"ws://gw.example.com/", "global", "\xC2\xA0", k_choose_agent},  // no-break space
        ChatCase{"ws://gw.example.com/", "global", ".", k_choose_agent},
        ChatCase{"ws://gw.example.com/", "global", "..", k_choose_agent},
        // A Gateway URL that does not parse fails with the parser's reason,
        // one that cannot become a dashboard URL with the conversion's.
        ChatCase{"not a url", "main", "", "error: relative URL without a base"},
        ChatCase{"", "global", "ops", "error: relative URL without a base"},
        ChatCase{"/ui/", "main", "", "error: relative URL without a base"},
        ChatCase{"ws://gw.example.com:99999/", "main", "", "error: port out of range"},
        ChatCase{"ws://gw.example.com:99999/", "global", "", "error: port out of range"},
        ChatCase{"korvi://localhost/", "main", "", "error: Could not construct the Gateway URL."},
        ChatCase{"mailto:ops@example.com", "main", "", "error: Could not construct the Gateway URL."}));

TEST(BuildChatSessionUrl, ParseFailuresCarryTheParsersOwnSentence) {
    for (const std::string_view text : {"ws://[::1", "ws://a b/", "wss://gw.example.com:x/", "ws://"}) {
        const auto expected = Url::parse(text);
        ASSERT_FALSE(expected) << text;
        const auto url = url_helpers::build_chat_session_url(text, "main", "");
        ASSERT_FALSE(url) << text;
        EXPECT_EQ(url.error().message, expected.error().message) << text;
    }
}

// --- checks for embedded views -----------------------------------------------

class UrlHasUserinfo : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlHasUserinfo, LooksOnlyAtTheAuthority) {
    EXPECT_EQ(url_helpers::url_has_userinfo(GetParam().url), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UrlHasUserinfo,
    testing::Values(UrlCase{"", false}, UrlCase{"user@host", false}, UrlCase{"mailto:a@b.example", false},
                    UrlCase{"https:user@host/", false},  // no "://"
                    UrlCase{"https://host/path@x", false}, UrlCase{"https://host?q=a@b", false},
                    UrlCase{"https://host#a@b", false}, UrlCase{"https://host/a://b@c/", false},
                    UrlCase{"https://host", false}, UrlCase{"https://user@host", true},
                    UrlCase{"https://user:pw@host/", true}, UrlCase{"https://:pw@host/", true},
                    UrlCase{"https://@host/", true}, UrlCase{"https://host@", true},
                    UrlCase{"https://host:443@evil.example/", true}, UrlCase{"https://a@b@c/", true},
                    UrlCase{"https://host\\@evil.example/", true}, UrlCase{"x://u@h", true}));

struct DocumentCase {
    std::string requested;
    std::string reference;
    bool expected;
};
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << shown(c.requested) << " vs " << shown(c.reference); }

class SameDocumentUrl : public testing::TestWithParam<DocumentCase> {};

TEST_P(SameDocumentUrl, Answers) {
    const DocumentCase& c = GetParam();
    EXPECT_EQ(url_helpers::same_document_url(c.requested, parsed(c.reference)), c.expected);
}

const std::string k_widget = "https://widgets.example.com/w/1?id=7";

INSTANTIATE_TEST_SUITE_P(
    Documents, SameDocumentUrl,
    testing::Values(
        DocumentCase{k_widget, k_widget, true}, DocumentCase{k_widget + "#part", k_widget, true},
        DocumentCase{k_widget, k_widget + "#part", true}, DocumentCase{k_widget + "#", k_widget, true},
        DocumentCase{"https://widgets.example.com:443/w/1?id=7", k_widget, true},
        DocumentCase{"HTTPS://WIDGETS.example.com/w/./1?id=7", k_widget, true},
        DocumentCase{"http://widgets.example.com/w/1?id=7", k_widget, false},
        DocumentCase{"https://widgets.example.com:8443/w/1?id=7", k_widget, false},
        DocumentCase{"https://other.example.com/w/1?id=7", k_widget, false},
        DocumentCase{"https://widgets.example.com/w/2?id=7", k_widget, false},
        DocumentCase{"https://widgets.example.com/w/1/?id=7", k_widget, false},
        DocumentCase{"https://widgets.example.com/w/1?id=8", k_widget, false},
        DocumentCase{"https://widgets.example.com/w/1", k_widget, false},
        // User info in the requested URL is refused, whatever else holds.
        DocumentCase{"https://user@widgets.example.com/w/1?id=7", k_widget, false},
        DocumentCase{"https://:pw@widgets.example.com/w/1?id=7", k_widget, false},
        DocumentCase{"https://@widgets.example.com/w/1?id=7", k_widget, false},
        DocumentCase{"https:user@widgets.example.com/w/1?id=7", k_widget, false},
        DocumentCase{"https://widgets.example.com\\@evil.example/w/1?id=7", k_widget, false},
        DocumentCase{"not a url", k_widget, false}, DocumentCase{"", k_widget, false},
        // Absent and empty queries differ; default ports only where the
        // scheme has one.
        DocumentCase{"https://h.example/p?", "https://h.example/p", false},
        DocumentCase{"https://h.example/p", "https://h.example/p?", false},
        DocumentCase{"https://h.example/p?", "https://h.example/p?#x", true},
        DocumentCase{"http://h.example:80/p", "http://h.example/p", true},
        DocumentCase{"ws://h.example/", "ws://h.example:80/", true},
        DocumentCase{"wss://h.example:443/", "wss://h.example/", true},
        DocumentCase{"korvi://localhost:80/", "korvi://localhost/", false},
        DocumentCase{"korvi://localhost:80/", "korvi://localhost:80/", true},
        // Documents without a host, or with an empty one.
        DocumentCase{"about:blank#x", "about:blank", true}, DocumentCase{"about:blank", "about:srcdoc", false},
        DocumentCase{"file:///tmp/a.html", "file:///tmp/a.html", true},
        DocumentCase{"data:text/html,a", "data:text/html,a", true},
        DocumentCase{"korvi:/x", "korvi://localhost/x", false}));

TEST(SameDocumentUrl, OnlyTheRequestedUrlIsCheckedForUserInfo) {
    const Url plain = parsed(k_widget);
    const Url with_user = parsed("https://user@widgets.example.com/w/1?id=7");
    EXPECT_FALSE(url_helpers::same_document_url(with_user, plain));
    EXPECT_TRUE(url_helpers::same_document_url(plain, with_user));
    EXPECT_FALSE(url_helpers::same_document_url(with_user, with_user));
}

struct DecodeCase {
    std::string text;
    std::optional<std::string> expected;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << shown(c.text); }

class PercentDecodeFully : public testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecodeFully, Answers) {
    EXPECT_EQ(url_helpers::percent_decode_fully(GetParam().text), GetParam().expected);
}

// "A" percent-encoded `times` times over: %41, %2541, %252541, ...
std::string encoded_a(int times) {
    std::string text = "%";
    for (int i = 1; i < times; ++i) text += "25";
    return text + "41";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PercentDecodeFully,
    testing::Values(DecodeCase{"", ""}, DecodeCase{"plain text", "plain text"}, DecodeCase{"a+b", "a+b"},
                    DecodeCase{"%2B", "+"}, DecodeCase{"%41", "A"}, DecodeCase{"%2541", "A"},
                    DecodeCase{"%C3%A9", "\xC3\xA9"}, DecodeCase{"%c3%a9", "\xC3\xA9"},
                    DecodeCase{"\xC3\xA9", "\xC3\xA9"}, DecodeCase{"%2F..%2F", "/../"},
                    DecodeCase{"%", std::nullopt}, DecodeCase{"%4", std::nullopt}, DecodeCase{"a%4", std::nullopt},
                    DecodeCase{"100%", std::nullopt}, DecodeCase{"%zz", std::nullopt}, DecodeCase{"%4g", std::nullopt},
                    DecodeCase{"%g4", std::nullopt}, DecodeCase{"%%41", std::nullopt},
                    DecodeCase{"%252", std::nullopt},  // malformed only once decoded
                    DecodeCase{"%FF", std::nullopt}, DecodeCase{"%C3", std::nullopt},
                    DecodeCase{"%25C3", std::nullopt}, DecodeCase{"\xFF", std::nullopt},
                    DecodeCase{"%ED%A0%80", std::nullopt},  // a surrogate
                    DecodeCase{encoded_a(7), "A"}, DecodeCase{encoded_a(8), std::nullopt}));

TEST(SameDocumentGuard, KeepsTheViewOnItsOwnDocument) {
    const auto guard = url_helpers::same_document_guard(parsed(k_widget));
    korvi::WebView view(nullptr, "widget");
    const auto allows = [&](std::string url) { return guard(view, korvi::NavigationRequest{std::move(url)}); };
    EXPECT_TRUE(allows(k_widget));  // a reload
    EXPECT_TRUE(allows(k_widget + "#section-2"));
    EXPECT_TRUE(allows("https://widgets.example.com:443/w/1?id=7#x"));
    EXPECT_FALSE(allows("https://widgets.example.com/w/1?id=8"));
    EXPECT_FALSE(allows("https://widgets.example.com/other"));
    EXPECT_FALSE(allows("https://evil.example/"));
    EXPECT_FALSE(allows("https://user@widgets.example.com/w/1?id=7"));
    EXPECT_FALSE(allows("javascript:alert(1)"));
    EXPECT_FALSE(allows("about:blank"));
    EXPECT_FALSE(allows(""));
    // The handler owns its copy of the view's URL.
    const url_helpers::NavigationHandler copy = guard;
    EXPECT_TRUE(copy(view, korvi::NavigationRequest{k_widget + "#again"}));
}

TEST(RefuseNewWindow, RefusesEveryRequest) {
    korvi::WebView view(nullptr, "widget");
    for (const std::string& url : {k_widget, k_widget + "#x", std::string("https://evil.example/"), std::string()}) {
        for (const bool gesture : {false, true}) {
            EXPECT_FALSE(url_helpers::refuse_new_window(view, korvi::NavigationRequest{url, true, gesture})) << url;
        }
    }
    // Both handlers fit the shell's hooks of a web view as they are.
    korvi::WebViewSettings settings;
    settings.on_navigation = url_helpers::same_document_guard(parsed(k_widget));
    settings.on_new_window = url_helpers::refuse_new_window;
    EXPECT_TRUE(settings.on_navigation(view, korvi::NavigationRequest{k_widget, true, true}));
    EXPECT_FALSE(settings.on_new_window(view, korvi::NavigationRequest{k_widget, true, true}));
}

}  // namespace
}  // namespace zentrova_desktop
