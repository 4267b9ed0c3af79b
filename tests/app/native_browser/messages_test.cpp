// The request messages the dashboard sends and the tab records it receives:
// every variant in both forms, the two forms of its bounds, strict types,
// skipped keys, and the one sentence of every refusal.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "native_browser/native_browser_messages.hpp"
#include "platform/json/write.hpp"

namespace zentrova_desktop {
namespace {

namespace msg = native_browser_messages;
using nlohmann::json;

// A row of the first test's table: message goes into read_native_browser_request, and what comes
// out must equal expected. The name is used only in failure output, so a failing row can be told
// from the others.
struct Readable {
    const char* name;
    // The JSON library turns a brace list into an object when each element is itself a pair
    // starting with a string, and into an array otherwise. So {{"type", "back"}, {"tabId", "t"}}
    // is an object and {1, 2.5, 300, 200} an array; json::array spells the positional form out.
    json message;
    // Comparing two variants compares the alternative held as well as its fields, so Back{"t"} and
    // Forward{"t"} are different although both hold just "t".
    msg::Request expected;
};

// The object form names the variant under "type" and its fields by key; the positional form puts
// the tag first and the fields after it in a fixed order. ["inspect", "t", -3, 1e2] therefore
// reads as x = -3 and y = 100, whole numbers being accepted where a double is stored.
TEST(NativeBrowserMessages, EveryVariantReadsInItsObjectAndItsPositionalForm) {
    // Shared by the rows that send a rectangle, whether as an object or as four numbers in the
    // order x, y, width, height. The 2.5 shows that fractions survive reading.
    const msg::Rect rect{1, 2.5, 300, 200};
    // For the optional fields of present, a missing key and a null both read as nullopt. In the
    // positional form the null has to be there, because it holds the place of the fields behind
    // it. Unknown keys are skipped whatever their value, also inside a rect object. Only types are
    // checked, not content: an empty tabId and a padded url come through unchanged.
    const std::vector<Readable> cases = {
        {"open", {{"type", "open"}, {"tabId", "t"}, {"url", "https://a.test/"}, {"sessionKey", "s"}},
         msg::Open{"t", "https://a.test/", "s"}},
        {"open, positional", json::array({"open", "t", "https://a.test/", "s"}), msg::Open{"t", "https://a.test/", "s"}},
        {"navigate", {{"type", "navigate"}, {"tabId", "t"}, {"url", "x"}}, msg::Navigate{"t", "x"}},
        {"navigate, positional", json::array({"navigate", "t", "x"}), msg::Navigate{"t", "x"}},
        {"back", {{"type", "back"}, {"tabId", "t"}}, msg::Back{"t"}},
        {"forward", json::array({"forward", "t"}), msg::Forward{"t"}},
        {"reload", {{"type", "reload"}, {"tabId", "t"}}, msg::Reload{"t"}},
        {"stop", json::array({"stop", "t"}), msg::Stop{"t"}},
        {"close", {{"type", "close"}, {"tabId", "t"}}, msg::Close{"t"}},
        {"snapshot", json::array({"snapshot", "t"}), msg::Snapshot{"t"}},
        {"download", {{"type", "download"}, {"tabId", "t"}}, msg::Download{"t"}},
        {"inspect, whole and fractional numbers", {{"type", "inspect"}, {"tabId", "t"}, {"x", 10}, {"y", 2.5}},
         msg::Inspect{"t", 10.0, 2.5}},
        {"inspect, negative and exponent", json::array({"inspect", "t", -3, 1e2}), msg::Inspect{"t", -3.0, 100.0}},
        {"present, everything", {{"type", "present"}, {"scope", "left"}, {"tabId", "t"},
                                 {"rect", {{"x", 1}, {"y", 2.5}, {"width", 300}, {"height", 200}}},
                                 {"visible", true}, {"devicePixelRatio", 2}},
         msg::Present{"left", "t", rect, true, 2.0}},
        {"present, rect as an array", {{"type", "present"}, {"scope", "left"}, {"rect", {1, 2.5, 300, 200}},
                                       {"visible", false}},
         msg::Present{"left", std::nullopt, rect, false, std::nullopt}},
        {"present, only what is required", {{"type", "present"}, {"scope", "left"}, {"visible", true}},
         msg::Present{"left", std::nullopt, std::nullopt, true, std::nullopt}},
        {"present, nulls for the optional fields",
         {{"type", "present"}, {"scope", "left"}, {"visible", true}, {"tabId", nullptr}, {"rect", nullptr},
          {"devicePixelRatio", nullptr}},
         msg::Present{"left", std::nullopt, std::nullopt, true, std::nullopt}},
        {"present, rect object with a further key",
         {{"type", "present"}, {"scope", "s"}, {"visible", true},
          {"rect", {{"x", 1}, {"y", 2.5}, {"width", 300}, {"height", 200}, {"depth", "deep"}}}},
         msg::Present{"s", std::nullopt, rect, true, std::nullopt}},
        {"present, positional with nulls", json::array({"present", "s", nullptr, nullptr, true, nullptr}),
         msg::Present{"s", std::nullopt, std::nullopt, true, std::nullopt}},
        {"present, positional with a rect object",
         json::array({"present", "s", "t", {{"x", 1}, {"y", 2.5}, {"width", 300}, {"height", 200}}, true, 1.5}),
         msg::Present{"s", "t", rect, true, 1.5}},
        {"release-scope", {{"type", "release-scope"}, {"scope", "left"}}, msg::ReleaseScope{"left"}},
        {"release-scope, positional", json::array({"release-scope", "left"}), msg::ReleaseScope{"left"}},
        {"unknown keys are skipped", {{"type", "back"}, {"tabId", "t"}, {"extra", {{"deep", {1, 2}}}}, {"n", nullptr}},
         msg::Back{"t"}},
        {"strings are taken as sent", {{"type", "navigate"}, {"tabId", ""}, {"url", "  not a url  "}},
         msg::Navigate{"", "  not a url  "}},
    };
    for (const auto& c : cases) {
        auto read = msg::read_native_browser_request(c.message);
        // A row that cannot be read ends the test here, since the next line dereferences the
        // result. A row that reads to the wrong value only records a failure, and the loop goes
        // on.
        ASSERT_TRUE(read) << c.name << ": " << read.error().message;
        EXPECT_EQ(*read, c.expected) << c.name;
    }
}

TEST(NativeBrowserMessages, AMessageThatDoesNotReadIsRefusedWithOneSentence) {
    // The rows go from values that are neither object nor array, through wrong tags and missing or
    // mistyped fields, to arrays of the wrong length. Positional length is exact: ["present", "s",
    // null, null, true] has four fields after its tag where five are needed, although the object
    // form may leave the pixel ratio out. A surplus element is refused too, unlike a surplus key.
    const std::vector<std::pair<const char*, json>> cases = {
        {"null", nullptr},
        {"a number", 7},
        {"a string", "back"},
        {"a boolean", true},
        {"no type", {{"tabId", "t"}}},
        {"a number as the type", {{"type", 3}, {"tabId", "t"}}},
        {"the variant's name, not its tag", {{"type", "Back"}, {"tabId", "t"}}},
        {"a tag in upper case", {{"type", "BACK"}, {"tabId", "t"}}},
        {"open-link is no request", {{"type", "open-link"}, {"url", "https://a.test/"}, {"target", "external"}}},
        {"open without sessionKey", {{"type", "open"}, {"tabId", "t"}, {"url", "https://a.test/"}}},
        {"a number as tabId", {{"type", "back"}, {"tabId", 7}}},
        {"null as a required string", {{"type", "back"}, {"tabId", nullptr}}},
        {"digits as a string for x", {{"type", "inspect"}, {"tabId", "t"}, {"x", "10"}, {"y", 2.5}}},
        {"present with a string for visible", {{"type", "present"}, {"scope", "s"}, {"visible", "true"}}},
        {"present with null for visible", {{"type", "present"}, {"scope", "s"}, {"visible", nullptr}}},
        {"present without visible", {{"type", "present"}, {"scope", "s"}}},
        {"rect of three numbers", {{"type", "present"}, {"scope", "s"}, {"visible", true}, {"rect", {1, 2, 3}}}},
        {"rect of five numbers", {{"type", "present"}, {"scope", "s"}, {"visible", true}, {"rect", {1, 2, 3, 4, 5}}}},
        {"rect without height",
         {{"type", "present"}, {"scope", "s"}, {"visible", true}, {"rect", {{"x", 1}, {"y", 2}, {"width", 3}}}}},
        {"rect with a string", {{"type", "present"}, {"scope", "s"}, {"visible", true}, {"rect", {1, 2, "3", 4}}}},
        {"a string as the pixel ratio",
         {{"type", "present"}, {"scope", "s"}, {"visible", true}, {"devicePixelRatio", "2"}}},
        {"release-scope without scope", {{"type", "release-scope"}}},
        {"an empty array", json::array()},
        {"a number as the positional tag", json::array({1, "t"})},
        {"an unknown positional tag", json::array({"jump", "t"})},
        {"back alone", json::array({"back"})},
        {"back with two strings", json::array({"back", "t", "u"})},
        {"present with fewer than five fields", json::array({"present", "s", nullptr, nullptr, true})},
        {"navigate with a number", json::array({"navigate", "t", 5})},
    };
    for (const auto& [name, message] : cases) {
        auto read = msg::read_native_browser_request(message);
        ASSERT_FALSE(read) << name;
        // The sentence is the same for each cause, so a caller cannot learn from it which field
        // was wrong.
        EXPECT_EQ(read.error().message, msg::k_invalid_request) << name;
    }
}

TEST(NativeBrowserMessages, ARequestWritesItsObjectFormBack) {
    // The pixel ratio stays empty so that the round trip also covers an absent optional. Left out
    // or written as null, it would read back as nullopt.
    const msg::Request request = msg::Present{"s", "t", msg::Rect{1, 2, 3, 4}, true, std::nullopt};
    EXPECT_EQ(msg::request_type(request), "present");
    auto text = platform::json::write_text(msg::request_shape(), request);
    ASSERT_TRUE(text) << text.error().message;
    // json::parse throws on malformed text, which the test framework reports as a failure of this
    // test.
    auto again = msg::read_native_browser_request(json::parse(*text));
    ASSERT_TRUE(again) << *text;
    EXPECT_EQ(*again, request);
    // The tag is the hyphenated one used in messages, not the C++ type's name.
    EXPECT_EQ(msg::request_type(msg::ReleaseScope{"s"}), "release-scope");
}

TEST(NativeBrowserMessages, ATabRecordCarriesItsOpenerOnlyWhenItHasOne) {
    // Of the three flags in a row only the middle one is false, and it has to come out as
    // canGoBack.
    msg::BrowserTabState web{"t1", "agent:main", "https://a.test/", "A", true, false, true, "web", std::nullopt};
    const json written = msg::write_browser_tab_state(web);
    // The JSON object keeps its keys sorted, so the exact text can be compared whatever order the
    // writer fills them in. An empty openerTabId leaves no key behind, not even a null.
    EXPECT_EQ(platform::json::to_compact_text(written),
              R"({"canGoBack":false,"canGoForward":true,"id":"t1","loading":true,"openedBy":"web",)"
              R"("sessionKey":"agent:main","title":"A","url":"https://a.test/"})");
    msg::BrowserTabState native = web;
    native.openedBy = "native";
    native.openerTabId = "t0";
    const json opened = msg::write_browser_tab_state(native);
    EXPECT_EQ(opened["openedBy"], "native");
    EXPECT_EQ(opened["openerTabId"], "t0");
    // The first record has eight keys and this one nine, so openerTabId is the sole addition.
    EXPECT_EQ(opened.size(), written.size() + 1);
}

}  // namespace
}  // namespace zentrova_desktop
