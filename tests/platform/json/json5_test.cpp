// The JSON5 reader: each JSON5 form, faults with line and column, the nesting
// limit, and a configuration file read and written back in the pretty form.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/json/json5.hpp"
#include "platform/json/write.hpp"

namespace json = platform::json;

namespace {

// Compares values, not text: read_json5 reads the JSON5 side, nlohmann's own parser reads the
// strict side, and the two trees must be equal. Infinity and NaN have no strict JSON spelling, so
// they are checked one by one after the table.
TEST(Json5, Forms) {
    struct Case {
        const char* json5;
        const char* json;  // the same value in strict JSON
    };
    // Some rows settle choices. A repeated name keeps its last value, so a: 1, a: 2 gives 2.
    // 18446744073709551616 is one past the largest 64-bit unsigned integer and turns into a
    // double. A backslash before LF, CR LF or CR joins the lines. The escape pair D83D DE00
    // becomes one character, while a lone D800 becomes U+FFFD instead of a fault.
    const Case cases[] = {
        {"{a: 1, 'b': \"x\", \"c\": [1, 2,],}", R"({"a":1,"b":"x","c":[1,2]})"},
        {"// lead\n{/* in */ a /* name */: 1 // tail\n, b: 2 /* last */}\n// end", R"({"a":1,"b":2})"},
        {"/**/[/***/1/* * / */]", "[1]"},
        {"{$_a1: 1, \xC3\xBCn\xC3\xAF: 2, \\u0061b: 3, a\\u0062c: 4}",
         "{\"$_a1\":1,\"\xC3\xBCn\xC3\xAF\":2,\"ab\":3,\"abc\":4}"},
        {"{a: 1, a: 2}", R"({"a":2})"},
        {"[0x1F, 0XaB, -0xff, +0x0]", "[31,171,-255,0]"},
        {"[.5, 5., +1, -.5e1, 1e3, 1E-2, 0, -0.0, 10]", "[0.5,5.0,1,-5.0,1000.0,0.01,0,-0.0,10]"},
        {"[18446744073709551615, -9223372036854775808, 18446744073709551616]",
         "[18446744073709551615,-9223372036854775808,1.8446744073709552e19]"},
        {R"(['it\'s', "say \"hi\"", 'mixed "quotes"', "it's"])", R"(["it's","say \"hi\"","mixed \"quotes\"","it's"])"},
        {"'a\\\nb\\\r\nc\\\rd'", R"("abcd")"},
        {R"(['\x41\u0042', '\b\f\n\r\t\v\0', '\q\/\\', "\uD83D\uDE00", "\uD800"])",
         "[\"AB\",\"\\b\\f\\n\\r\\t\\u000b\\u0000\",\"q/\\\\\",\"\xF0\x9F\x98\x80\",\"\xEF\xBF\xBD\"]"},
        {"'raw \xE2\x80\xA8 separator'", "\"raw \xE2\x80\xA8 separator\""},
        {"\xEF\xBB\xBF\xC2\xA0{\xE2\x80\xA8\va:\ftrue,\xE3\x80\x80 b: false, c: null}", R"({"a":true,"b":false,"c":null})"},
        {"'top'", R"("top")"},
        {"  42  ", "42"},
        {"{}", "{}"},
        {"[[],{},[{}]]", "[[],{},[{}]]"},
    };
    for (const auto& c : cases) {
        auto r = json::read_json5(c.json5);
        // The streamed message is evaluated on failure alone, so error() is not called on a
        // successful result. The ASSERT form leaves the test before the dereference below.
        ASSERT_TRUE(r) << c.json5 << ": " << r.error().message;
        EXPECT_EQ(*r, nlohmann::json::parse(c.json)) << c.json5;
    }
    // 1e400 lies beyond the range of a double and is read as infinity under the default options.
    // NaN compares unequal even to itself, hence isnan rather than an equality check.
    auto numbers = json::read_json5("[Infinity, -Infinity, +Infinity, NaN, -NaN, 1e400]");
    ASSERT_TRUE(numbers);
    EXPECT_TRUE(std::isinf((*numbers)[0].get<double>()) && (*numbers)[0].get<double>() > 0);
    EXPECT_TRUE((*numbers)[1].get<double>() < 0 && std::isinf((*numbers)[1].get<double>()));
    EXPECT_TRUE(std::isinf((*numbers)[2].get<double>()));
    EXPECT_TRUE(std::isnan((*numbers)[3].get<double>()));
    EXPECT_TRUE(std::isnan((*numbers)[4].get<double>()));
    EXPECT_TRUE(std::isinf((*numbers)[5].get<double>()));
    // Exact integers stay integers.
    auto ints = json::read_json5("[7, -7, 0x10]");
    ASSERT_TRUE(ints);
    // The table cannot show this: nlohmann compares integers and doubles by value, so 7.0 would
    // equal 7 there. These checks look at the stored kind instead. Non-negative numbers,
    // hexadecimal ones too, are stored unsigned, and -7 is stored signed.
    EXPECT_TRUE((*ints)[0].is_number_unsigned());
    EXPECT_TRUE((*ints)[1].is_number_integer());
    EXPECT_TRUE((*ints)[2].is_number_unsigned());
}

TEST(Json5, Faults) {
    struct Case {
        std::string json5;
        const char* fault;
    };
    // Where a fault is placed depends on its kind. End of input is one past the last character, so
    // the four characters of {a:1 give column 5. An unterminated comment is placed at its start
    // but an unterminated string at its end. Bad numbers and words point at their first character,
    // a bad hex digit at the digit itself. Columns count characters, so the two bytes of a u with
    // diaeresis take one column, and CR LF ends one line.
    const Case cases[] = {
        {"", "unexpected end of input at line 1 column 1"},
        {"// only a comment", "unexpected end of input at line 1 column 18"},
        {"{a:1", "unexpected end of input at line 1 column 5"},
        {"{a 1}", "expected `:` at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{a:1 b:2}", "expected `,` or `}` at line 1 column 6"},
        {"{,}", "expected a member name at line 1 column 2"},
        {"{a:1,,}", "expected a member name at line 1 column 6"},
        {"{1a: 2}", "expected a member name at line 1 column 2"},
        {"[,]", "invalid character `,` at line 1 column 2"},
        {"[1,,]", "invalid character `,` at line 1 column 4"},
        {"'abc", "unterminated string at line 1 column 5"},
        {"\"a\nb\"", "line break in a string at line 1 column 3"},
        {"/* open", "unterminated comment at line 1 column 1"},
        {"/ x", "invalid character `/` at line 1 column 1"},
        {"01", "invalid number at line 1 column 1"},
        {"0x", "invalid number at line 1 column 1"},
        {"1a", "invalid number at line 1 column 1"},
        {"1e", "invalid number at line 1 column 1"},
        {"+-1", "invalid number at line 1 column 1"},
        {"Infinit", "invalid number at line 1 column 1"},
        {"'\\1'", "invalid escape in a string at line 1 column 2"},
        {"'\\01'", "invalid escape in a string at line 1 column 2"},
        {"'\\x4'", "invalid escape in a string at line 1 column 5"},
        {"'\\u00g0'", "invalid escape in a string at line 1 column 6"},
        {"tru", "expected a value at line 1 column 1"},
        {"nulls", "expected a value at line 1 column 1"},
        {"undefined", "expected a value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"\xff", "invalid UTF-8 at line 1 column 1"},
        {"{a: '\xc3'}", "invalid UTF-8 at line 1 column 6"},
        {"{\n  a: 1,\n  b: ?\n}", "invalid character `?` at line 3 column 6"},
        {"{\r\n a: @}", "invalid character `@` at line 2 column 5"},
        {"{\xC3\xBC: \x01}", "invalid character U+0001 at line 1 column 5"},
        {"{a: \\u0062}", "invalid character `\\` at line 1 column 5"},
    };
    for (const auto& c : cases) {
        auto r = json::read_json5(c.json5);
        ASSERT_FALSE(r) << c.json5;
        EXPECT_EQ(r.error().message, c.fault) << c.json5;
    }
}

TEST(Json5, Limits) {
    // Builds n opening brackets and then n closing ones, so the text is valid apart from its
    // depth.
    auto levels = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(json::read_json5(levels(128)));
    // The 129th bracket is the first one over the limit and sits in column 129, which is where the
    // fault points.
    auto deep = json::read_json5(levels(129));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "nesting deeper than 128 levels at line 1 column 129");
    // The missing closers would be a fault on their own. What matters here is that a million open
    // brackets end in an ordinary error and not in a stack overflow.
    EXPECT_FALSE(json::read_json5(std::string(1000000, '[')));

    // With this option off, the written words and a number that overflows are both refused, under
    // different messages. The column of -Infinity is that of its sign. Underflow is not treated
    // the same way: 1e-400 is still accepted.
    json::Json5Options finite{.allow_non_finite = false};
    auto inf = json::read_json5("[1, -Infinity]", finite);
    ASSERT_FALSE(inf);
    EXPECT_EQ(inf.error().message, "Infinity and NaN are not allowed at line 1 column 5");
    auto big = json::read_json5("1e400", finite);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "number out of range at line 1 column 1");
    EXPECT_TRUE(json::read_json5("1e-400", finite));
}

TEST(Json5, ConfigurationFileRoundTrip) {
    const char* file = R"(// Zentrova configuration
{
  gateway: {
    mode: 'remote',   // set by the companion
    remote: {url: "wss://gw.example", token: 'abc',},
  },
  agents: [ {id: 'main', weight: .5}, ],
  "z-last": +10,
}
)";
    auto value = json::read_json5(file);
    ASSERT_TRUE(value) << value.error().message;
    // nlohmann's object type sorts its members, so agents comes out before gateway although the
    // file has them the other way round. Comments and trailing commas are gone, .5 is written as
    // 0.5 and +10 as 10.
    EXPECT_EQ(json::to_pretty_text(*value),
              "{\n"
              "  \"agents\": [\n"
              "    {\n"
              "      \"id\": \"main\",\n"
              "      \"weight\": 0.5\n"
              "    }\n"
              "  ],\n"
              "  \"gateway\": {\n"
              "    \"mode\": \"remote\",\n"
              "    \"remote\": {\n"
              "      \"token\": \"abc\",\n"
              "      \"url\": \"wss://gw.example\"\n"
              "    }\n"
              "  },\n"
              "  \"z-last\": 10\n"
              "}\n");
    // What was written is JSON5 too, and reads back the same.
    EXPECT_EQ(json::read_json5(json::to_pretty_text(*value)).value(), *value);
}

}  // namespace
