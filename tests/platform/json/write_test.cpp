// The writers: compact with sorted keys, compact in insertion order, the
// configuration file's pretty form, and the record writer's own output.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "platform/json/convert.hpp"
#include "platform/json/json5.hpp"
#include "platform/json/record.hpp"
#include "platform/json/write.hpp"

namespace json = platform::json;
using nlohmann::json_literals::operator""_json;

namespace {

// The tests build small values, pass them to one of the writers and compare whole output strings,
// so key order, spacing and escapes are all pinned byte for byte. Plain nlohmann values keep their
// keys sorted and ordered_json keeps insertion order, and to_compact_text follows whichever it is
// given. write_text instead walks a json::Record and writes members in the order they were
// registered. It returns a result, because a converted member can refuse to be written.
TEST(Writers, CompactSortsMembersAtEveryLevel) {
    // nlohmann reads a braced list as an object when each element is a pair starting with a
    // string, so "nested" and its "b" become objects, not arrays.
    nlohmann::json params = {{"sessionKey", "main"}, {"message", "hi"}, {"idempotencyKey", "k"},
                             {"agentId", "a"}, {"nested", {{"z", 1}, {"b", {{"y", true}, {"a", nullptr}}}}}};
    nlohmann::json frame = {{"type", "req"}, {"params", params}, {"method", "chat.send"}, {"id", "velt-gateway-1"}};
    EXPECT_EQ(json::to_compact_text(frame),
              R"({"id":"velt-gateway-1","method":"chat.send","params":{"agentId":"a","idempotencyKey":"k",)"
              R"("message":"hi","nested":{"b":{"a":null,"y":true},"z":1},"sessionKey":"main"},"type":"req"})");
}

TEST(Writers, CompactKeepsInsertionOrder) {
    nlohmann::ordered_json record;
    record["version"] = 1;
    record["deviceId"] = "d";
    record["createdAtMs"] = 17;
    // "a" is added last and must stay last; a sorted writer would put it first.
    record["a"] = nlohmann::ordered_json::array({1.5, "x"});
    EXPECT_EQ(json::to_compact_text(record), R"({"version":1,"deviceId":"d","createdAtMs":17,"a":[1.5,"x"]})");
}

TEST(Writers, PrettyForm) {
    auto value = R"({"b":{"y":[1,2,{}],"x":[]},"a":"é\"\n\u0001","c":{},"d":0.5,"e":-3})"_json;
    EXPECT_EQ(json::to_pretty_text(value),
              "{\n"
              "  \"a\": \"é\\\"\\n\\u0001\",\n"
              "  \"b\": {\n"
              "    \"x\": [],\n"
              "    \"y\": [\n"
              "      1,\n"
              "      2,\n"
              "      {}\n"
              "    ]\n"
              "  },\n"
              "  \"c\": {},\n"
              "  \"d\": 0.5,\n"
              "  \"e\": -3\n"
              "}\n");
    EXPECT_EQ(json::to_pretty_text(nlohmann::json::object()), "{}\n");
}

TEST(Writers, InvalidUtf8NeverThrows) {
    // The literal is split because a hex escape takes every hex digit after it, so "\xffb" would
    // be read as one escape. 0xff is valid nowhere in UTF-8, and 0xc3 at the end lacks its
    // continuation byte.
    const std::string bad = "a\xff" "b\xc3";
    nlohmann::json value = {{bad, bad}};
    // Each bad byte becomes U+FFFD, the bytes EF BF BD, in the key as well as the value.
    // nlohmann's default dump would throw on such a string.
    EXPECT_EQ(json::to_compact_text(value), "{\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}");
    EXPECT_NO_THROW(json::to_pretty_text(value));
    nlohmann::ordered_json ordered = {{"k", bad}};
    EXPECT_EQ(json::to_compact_text(ordered), "{\"k\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}");
}

struct Texts {
    std::string text;
    double number = 0;
    std::optional<std::int64_t> count;
    nlohmann::json free;
    std::vector<std::string> list;
};

TEST(Writers, NonFiniteNumbersAreFoundAtAnyDepth) {
    // JSON5 reads them; strict JSON cannot write them, so a caller that must
    // keep every value asks before it writes.
    const char* non_finite[] = {"{a: Infinity}", "{a: [1, {b: -Infinity}]}", "{a: {b: {c: NaN}}}"};
    for (const char* text : non_finite) {
        auto value = json::read_json5(text);
        ASSERT_TRUE(value.has_value()) << text;
        EXPECT_TRUE(json::has_non_finite_number(*value)) << text;
    }
    // A large but finite number such as 1e300 does not count, nor does the string "Infinity",
    // which strict JSON can write.
    EXPECT_FALSE(json::has_non_finite_number(R"({"a": [1.5, -2, 1e300, "Infinity", null]})"_json));
}

TEST(RecordWriter, EscapesAndNumbers) {
    // The registration order sets the output order: "text" comes first and "list" last, although
    // sorting would swap them.
    static const auto r = json::Record<Texts>("struct Texts")
                              .member("text", &Texts::text)
                              .member("number", &Texts::number)
                              .member("count", &Texts::count)
                              .member("free", &Texts::free)
                              .member("list", &Texts::list);
    Texts t;
    // Quote, backslash and control characters below 0x20 are escaped, with short forms where JSON
    // has them. The slash, 0x7f and valid UTF-8 pass through unchanged, and the lone 0xff becomes
    // U+FFFD.
    t.text = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é ☃ \xff!";
    t.number = 0.1;
    t.count = -9;
    // The embedded tree is sorted by its own keys, so "a" precedes "b" inside a record that is not
    // sorted, and its bad byte is replaced too.
    t.free = {{"b", 1}, {"a", std::string("\xfe")}};
    t.list = {"x", ""};
    EXPECT_EQ(json::write_text(r, t).value(),
              "{\"text\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é ☃ \xEF\xBF\xBD!\",\"number\":0.1,"
              "\"count\":-9,\"free\":{\"a\":\"\xEF\xBF\xBD\",\"b\":1},\"list\":[\"x\",\"\"]}");
    // Infinity does not make the write fail: it comes out as null. The emptied optional also gives
    // null, and its key is kept.
    t.number = std::numeric_limits<double>::infinity();
    t.count.reset();
    const auto text = json::write_text(r, t).value();
    EXPECT_NE(text.find(R"("number":null,"count":null)"), std::string::npos) << text;
}

struct Converted {
    int code = 0;
};

TEST(RecordWriter, ConvertedMembersWriteBackOrFail) {
    // The first function reads and the second writes. Reading stores the length of the string, and
    // writing 3 gives "xxx", which would read back as 3.
    auto with_writer = json::converted<int, std::string>(
        [](std::string&& s) -> platform::Result<int> { return static_cast<int>(s.size()); },
        [](const int& n) -> platform::Result<std::string> {
            // This check has to come before the cast: -1 as a size_t is the largest value there
            // is, and a string of that length would throw instead of returning a fault.
            if (n < 0) return platform::fail("negative codes have no text");
            return std::string(static_cast<std::size_t>(n), 'x');
        });
    // With no writing function the record can still be built; the failure comes only when
    // write_text reaches the member.
    auto without = json::converted<int, std::string>(
        [](std::string&& s) -> platform::Result<int> { return static_cast<int>(s.size()); });
    auto a = json::Record<Converted>("struct A").member("code", &Converted::code, with_writer);
    auto b = json::Record<Converted>("struct B").member("code", &Converted::code, without);
    EXPECT_EQ(json::write_text(a, Converted{3}).value(), R"({"code":"xxx"})");
    auto negative = json::write_text(a, Converted{-1});
    ASSERT_FALSE(negative);
    // The converter's own message reaches the caller of write_text unchanged.
    EXPECT_EQ(negative.error().message, "negative codes have no text");
    EXPECT_FALSE(json::write_text(b, Converted{3}));
}

}  // namespace
