// Internally tagged unions, on a small union of two records: the tag picks
// the record the other members form wherever it stands among them, members
// met before it are held and keep their own positions in faults, and the
// positional form starts with the tag.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "platform/json/tagged.hpp"

namespace json = platform::json;
using nlohmann::json_literals::operator""_json;

namespace {

// These tests read short JSON texts through one shape, built once in message_shape, and compare
// either the record that comes out or the exact fault sentence. message_fault folds both outcomes
// into one string, so accepted and refused inputs can share a table. Text input goes through
// read_text, whose faults end in a line and column. Already parsed values go through read_value,
// whose faults carry no position. The records mix required members, defaulted members and a nested
// record, so a held member can fail in several ways once its record is chosen.
struct Problem {
    std::string code;
    std::optional<std::uint64_t> waitMs;
};

struct Note {
    std::string topic;
    // Free-form JSON: whatever stands under "body" is kept as a tree. Only the nesting limit
    // constrains it in these tests.
    nlohmann::json body;
};

struct Answer {
    std::string id;
    // The initializer is no fallback for the reader: "ok" is registered without Flag::defaulted,
    // so the input has to supply it.
    bool ok = false;
    nlohmann::json body;
    // An absent problem leaves this empty, while {} gives a Problem with its own defaults, so the
    // two inputs stay distinguishable.
    std::optional<Problem> problem;
};

using Message = std::variant<Note, Answer>;

// Returns a reference, so the shape has to be static. The order of the statics matters too: the
// problem record is passed to the answer record, and both variant records are passed to the union.
const json::Tagged<Message>& message_shape() {
    using json::Flag;
    static const auto problem = json::Record<Problem>("struct Problem")
                                    .member("code", &Problem::code, Flag::defaulted)
                                    .member("waitMs", &Problem::waitMs, Flag::defaulted);
    static const auto note = json::Record<Note>("struct variant Message::Note")
                                 .member("topic", &Note::topic)
                                 .member("body", &Note::body, Flag::defaulted);
    static const auto answer = json::Record<Answer>("struct variant Message::Answer")
                                   .member("id", &Answer::id)
                                   .member("ok", &Answer::ok)
                                   .member("body", &Answer::body, Flag::defaulted)
                                   .member("problem", &Answer::problem, problem, Flag::defaulted);
    // These names surface word for word in faults: the first as what was expected when the input
    // is no union at all, "kind" as the missing or duplicate field. The order of the variants is
    // the order in "expected `note` or `answer`".
    static const auto message = json::Tagged<Message>("internally tagged enum Message", "kind")
                                    .variant("note", note)
                                    .variant("answer", answer);
    return message;
}

// The default options serve the plain cases; the nesting test passes its own depth.
std::string message_fault(std::string_view text, const json::ReadOptions& options = {}) {
    auto r = json::read_text(message_shape(), text, options);
    return r ? "ok" : r.error().message;
}

TEST(TaggedUnion, TheTagChoosesWhereverItStands) {
    auto first = json::read_text(message_shape(), R"({"kind":"answer","id":"a","ok":true})");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(std::get<Answer>(*first).id, "a");
    // "body" was left out, and being defaulted it stays a null JSON value instead of causing a
    // fault.
    EXPECT_TRUE(std::get<Answer>(*first).body.is_null());

    // The unknown members "x" and "w" stand on either side of the tag and are both skipped, nested
    // contents included. "body" and "topic" come before the tag, so they can be placed only after
    // "note" is read.
    auto last = json::read_text(message_shape(),
                                R"({"x":{"y":[1,{"z":null}]},"body":{"a":[1,2]},"topic":"t","kind":"note","w":[[[]]]})");
    ASSERT_TRUE(last) << last.error().message;
    EXPECT_EQ(std::get<Note>(*last).topic, "t");
    EXPECT_EQ(std::get<Note>(*last).body, R"({"a":[1,2]})"_json);

    // A held record is read once the tag is known, with its own defaults.
    auto held = json::read_text(message_shape(), R"({"problem":{},"kind":"answer","id":"r","ok":false})");
    ASSERT_TRUE(held) << held.error().message;
    ASSERT_TRUE(std::get<Answer>(*held).problem);
    EXPECT_EQ(std::get<Answer>(*held).problem->code, "");
    EXPECT_FALSE(std::get<Answer>(*held).problem->waitMs);
}

TEST(TaggedUnion, FaultSentences) {
    // Columns count from 1. A string or key is reported at its closing quote: in the first case
    // "Note" fills columns 9 to 14, hence 14. A wrong number is reported at its digit, an array at
    // its opening bracket, and a missing field at the closing brace, as in column 20 of the second
    // case.
    const struct {
        const char* text;
        const char* fault;
    } cases[] = {
        {R"({"kind":"Note","topic":"t"})", "unknown variant `Note`, expected `note` or `answer` at line 1 column 14"},
        {R"({"id":"x","ok":true})", "missing field `kind` at line 1 column 20"},
        {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"kind":[]})", "invalid type: sequence, expected variant identifier at line 1 column 9"},
        {R"({"kind":"note"})", "missing field `topic` at line 1 column 15"},
        {R"({"kind":"answer","kind":"answer","id":"r","ok":true})", "duplicate field `kind` at line 1 column 23"},
        // Held members keep their own positions.
        {R"({"id":"a","id":"b","kind":"answer","ok":true})", "duplicate field `id` at line 1 column 14"},
        {R"({"ok":1,"kind":"answer","id":"r"})", "invalid type: integer `1`, expected a boolean at line 1 column 7"},
        {R"({"problem":{"code":7},"kind":"answer","id":"r","ok":false})",
         "invalid type: integer `7`, expected a string at line 1 column 20"},
        // Held members are judged by the record the tag chooses.
        {R"({"ok":"x","kind":"note","topic":"t"})", "ok"},
        {R"({"kind":"answer","id":"r","ok":false,"problem":"boom"})",
         R"(invalid type: string "boom", expected struct Problem at line 1 column 53)"},
        {"5", "invalid type: integer `5`, expected internally tagged enum Message at line 1 column 1"},
        {"null", "invalid type: null, expected internally tagged enum Message at line 1 column 4"},
        {R"({"kind":"note","topic":"t"} x)", "trailing characters at line 1 column 29"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_fault(c.text), c.fault) << c.text;
}

TEST(TaggedUnion, PositionalForm) {
    // "body" is defaulted, so the array may end after "topic".
    auto note = json::read_text(message_shape(), R"(["note","t"])");
    ASSERT_TRUE(note) << note.error().message;
    EXPECT_EQ(std::get<Note>(*note).topic, "t");
    // The nested problem is positional as well, but it is a plain record with no tag: "E" is its
    // code and 5 its waitMs.
    auto full = json::read_text(message_shape(), R"(["answer","r",false,{"a":1},["E",5]])");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(std::get<Answer>(*full).problem->code, "E");
    EXPECT_EQ(std::get<Answer>(*full).problem->waitMs, 5u);

    EXPECT_EQ(message_fault(R"([])"), "missing field `kind` at line 1 column 2");
    // The tag is not counted here: nothing follows it, so the length is 0 against the four members
    // of Answer, and the fault stands at the closing bracket.
    EXPECT_EQ(message_fault(R"(["answer"])"),
              "invalid length 0, expected struct variant Message::Answer with 4 elements at line 1 column 10");
    // Here the tag is counted: one tag, four members and one element too many make 6. Both nulls
    // are accepted on the way, for "body" and "problem".
    EXPECT_EQ(message_fault(R"(["answer","r",true,null,null,1])"),
              "invalid length 6, expected fewer elements in array at line 1 column 31");
    EXPECT_EQ(message_fault(R"([7])"), "invalid type: integer `7`, expected variant identifier at line 1 column 2");
    EXPECT_EQ(message_fault(R"(["other"])"), "unknown variant `other`, expected `note` or `answer` at line 1 column 8");
}

TEST(TaggedUnion, NestingLimitCountsHeldMembers) {
    const json::ReadOptions four{.max_depth = 4};
    // The outer object is level one and the three arrays are levels two to four, which just fits.
    // A fourth array would be level five, and the fault points at its opening bracket.
    EXPECT_EQ(message_fault(R"({"kind":"note","topic":"t","body":[[[]]]})", four), "ok");
    EXPECT_EQ(message_fault(R"({"kind":"note","topic":"t","body":[[[[]]]]})", four),
              "recursion limit exceeded at line 1 column 38");
    // Before the tag is known as well.
    EXPECT_EQ(message_fault(R"({"body":[[[[]]]],"kind":"note","topic":"t"})", four),
              "recursion limit exceeded at line 1 column 12");
}

// A parsed value no longer knows where its members stood in a text, so the same faults appear
// without a line and column.
TEST(TaggedUnion, ParsedValues) {
    auto fault = [](const nlohmann::json& v) {
        auto r = json::read_value(message_shape(), v);
        return r ? std::string("ok") : r.error().message;
    };
    EXPECT_EQ(fault(R"({"topic":"t","kind":"note"})"_json), "ok");
    EXPECT_EQ(fault(R"({"kind":"other"})"_json), "unknown variant `other`, expected `note` or `answer`");
    EXPECT_EQ(fault(R"({"topic":"t"})"_json), "missing field `kind`");
    // Members are visited in byte order: "id" is held before "kind" and
    // judged before "ok".
    EXPECT_EQ(fault(R"({"ok":"x","kind":"answer","id":5})"_json), "invalid type: integer `5`, expected a string");

    auto value = R"({"kind":"note","topic":"t","body":{"big":[1,2,3]}})"_json;
    // Passing an rvalue lets the reader take over parts of the tree. The body must still arrive
    // whole, and `value` is not used again after this.
    auto moved = json::read_value(message_shape(), std::move(value));
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(std::get<Note>(*moved).body, R"({"big":[1,2,3]})"_json);
}

}  // namespace
