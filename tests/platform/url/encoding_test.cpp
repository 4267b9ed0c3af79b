// Percent-encode sets and application/x-www-form-urlencoded.
#include "platform/url/form_urlencoded.hpp"
#include "platform/url/percent_encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace platform::url;

// Pins the exact bytes that percent encoding, percent decoding and the form format produce. One
// sample string runs through each encode set; decoding and form parsing are then tried on
// malformed and edge input, and a last test sends pairs through the serialiser and back.
TEST(PercentEncode, EachSetAddsItsBytes) {
    const std::string sample = std::string("a ~\"#<>`'?{}/:;=@[\\]^|$%&+,!()\x01\x7f") + "\xC3\xA9";
    struct Case {
        EncodeSet set;
        const char* expected;
    };
    // The sets are not a plain chain: fragment escapes the backtick but not "#", and query does
    // the reverse. "%" stays bare up to userinfo, so existing escapes are not escaped twice;
    // component and form_urlencoded do escape it.
    const Case cases[] = {
        {EncodeSet::c0_control, "a ~\"#<>`'?{}/:;=@[\\]^|$%&+,!()%01%7F%C3%A9"},
        {EncodeSet::fragment, "a%20~%22#%3C%3E%60'?{}/:;=@[\\]^|$%&+,!()%01%7F%C3%A9"},
        {EncodeSet::query, "a%20~%22%23%3C%3E`'?{}/:;=@[\\]^|$%&+,!()%01%7F%C3%A9"},
        {EncodeSet::special_query, "a%20~%22%23%3C%3E`%27?{}/:;=@[\\]^|$%&+,!()%01%7F%C3%A9"},
        {EncodeSet::path, "a%20~%22%23%3C%3E%60'%3F%7B%7D/:;=@[\\]^|$%&+,!()%01%7F%C3%A9"},
        {EncodeSet::userinfo,
         "a%20~%22%23%3C%3E%60'%3F%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C$%&+,!()%01%7F%C3%A9"},
        {EncodeSet::component,
         "a%20~%22%23%3C%3E%60'%3F%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C%24%25%26%2B%2C!()%01%7F%C3%A9"},
        {EncodeSet::form_urlencoded,
         "a%20%7E%22%23%3C%3E%60%27%3F%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C%24%25%26%2B%2C%21%28%29%01%7F%C3%A9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percent_encode(sample, c.set), c.expected) << static_cast<int>(c.set);
    }
}

TEST(PercentDecode, LeavesMalformedEscapesAlone) {
    EXPECT_EQ(percent_decode("%41%2f%2F%C3%A9"), "A//\xC3\xA9");
    EXPECT_EQ(percent_decode("%"), "%");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%zz%4g%"), "%zz%4g%");
    // The first "%" is followed by "%4", which is not two hex digits, so it stays. Decoding goes
    // on at the very next byte and finds %41.
    EXPECT_EQ(percent_decode("%%41"), "%A");
    EXPECT_EQ(percent_decode("%FF"), "\xFF");  // bytes, not text
    // Only the form parser turns "+" into a space.
    EXPECT_EQ(percent_decode("a+b"), "a+b");
}

TEST(FormUrlencoded, ParsesPairsInOrder) {
    // The empty piece in "&&" is skipped, "c" gets an empty value, "=v" an empty name, and "d==e"
    // splits at its first "=". Unlike plain decoding, %FF becomes U+FFFD here.
    const QueryPairs pairs = parse_form_urlencoded("a=1&&b=x+y%20z&c&=v&d==e&%FF=%C3%A9&mode=connection%53ettings");
    const QueryPairs expected = {{"a", "1"}, {"b", "x y z"}, {"c", ""}, {"", "v"}, {"d", "=e"},
                                 {"\xEF\xBF\xBD", "\xC3\xA9"}, {"mode", "connectionSettings"}};
    EXPECT_EQ(pairs, expected);
    EXPECT_TRUE(parse_form_urlencoded("").empty());
    EXPECT_TRUE(parse_form_urlencoded("&&").empty());
}

TEST(FormUrlencoded, SerialisesSpacesAsPlusAndRoundTrips) {
    const QueryPairs pairs = {{"mode", "connection settings"}, {"k&=", "a+b/c~*-._"}, {"", ""}, {"\xC3\xA9", "%"}};
    const std::string text = serialize_form_urlencoded(pairs);
    // The pair of two empty strings is written as a lone "=", without which the parser would skip
    // it and the round trip would lose a pair.
    EXPECT_EQ(text, "mode=connection+settings&k%26%3D=a%2Bb%2Fc%7E*-._&=&%C3%A9=%25");
    EXPECT_EQ(parse_form_urlencoded(text), pairs);
    EXPECT_EQ(serialize_form_urlencoded({}), "");
}

}  // namespace
