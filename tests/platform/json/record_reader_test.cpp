// The strict record reader's own rules, on a small record: types, integers,
// members met twice or missing, the positional form, nesting, trailing text,
// syntax faults and where faults are placed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/json/record.hpp"

namespace json = platform::json;

namespace {

// The nested record of the tests. Its count carries no flag but is a std::optional: by name it may
// be absent or null, while the positional form still demands an element for it.
struct Item {
    std::string name;
    std::optional<std::uint32_t> count;
};

// Has one member for each kind of target the strictness table tries: string, boolean, wide and
// narrow integers, double, optional, list of records, map and free value. Its positional order
// comes from the member calls in sample_record, not from the order of declaration here.
struct Sample {
    std::string id;
    bool ok = false;
    std::uint64_t big = 0;
    std::int8_t small = 0;
    double ratio = 0;
    std::optional<std::string> note;
    std::vector<Item> items;
    std::map<std::string, std::string> labels;
    nlohmann::json extra;
};

// The function-local static is built on the first call and lives until the program ends, so the
// returned reference stays valid for sample_record and for the tests that read lists of items.
const json::Record<Item>& item_record() {
    static const auto r = json::Record<Item>("struct Item").member("name", &Item::name).member("count", &Item::count);
    return r;
}

// The order of the member calls is the positional order: id is element 0 and extra is element 8.
// Moving or adding a call changes the arrays and the lengths expected in PositionalForm. id alone
// lacks the defaulted flag, so {"id":"a"} is the smallest valid object and ["a"] the smallest
// valid array.
const json::Record<Sample>& sample_record() {
    static const auto r = json::Record<Sample>("struct Sample")
                              .member("id", &Sample::id)
                              .member("ok", &Sample::ok, json::Flag::defaulted)
                              .member("big", &Sample::big, json::Flag::defaulted)
                              .member("small", &Sample::small, json::Flag::defaulted)
                              .member("ratio", &Sample::ratio, json::Flag::defaulted)
                              .member("note", &Sample::note, json::Flag::defaulted)
                              .member("items", &Sample::items, item_record(), json::Flag::defaulted)
                              .member("labels", &Sample::labels, json::Flag::defaulted)
                              .member("extra", &Sample::extra, json::Flag::defaulted);
    return r;
}

// The fault without its position, for tables about wording.
std::string fault_of(std::string_view text) {
    auto r = json::read_text(sample_record(), text);
    // Success gets a word of its own so that accepted and refused inputs can share one table.
    if (r) return "ok";
    auto m = r.error().message;
    const auto at = m.rfind(" at line ");
    return at == std::string::npos ? m : m.substr(0, at);
}

// A text passes through a string_view made from this pointer, which ends at the first NUL byte, so
// a row cannot contain one.
struct Case {
    const char* text;
    const char* fault;
};

// Two wordings are kept apart: "invalid type" means the wrong kind of value, "invalid value" an
// integer of the right kind that does not fit the target.
TEST(RecordReader, TypesAreStrict) {
    const Case cases[] = {
        {R"({"id":"a","big":18446744073709551615})", "ok"},
        {R"({"id":"a","big":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"id":"a","big":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"id":"a","big":-0})", "invalid value: integer `-0`, expected u64"},
        {R"({"id":"a","big":1e3})", "invalid type: floating point `1000.0`, expected u64"},
        {R"({"id":"a","big":4.0})", "invalid type: floating point `4.0`, expected u64"},
        {R"({"id":"a","big":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {R"({"id":"a","big":"7"})", R"(invalid type: string "7", expected u64)"},
        {R"({"id":"a","small":-128})", "ok"},
        {R"({"id":"a","small":128})", "invalid value: integer `128`, expected i8"},
        {R"({"id":"a","small":-129})", "invalid value: integer `-129`, expected i8"},
        {R"({"id":"a","ratio":3})", "ok"},
        {R"({"id":"a","ratio":-2.5e-3})", "ok"},
        {R"({"id":"a","ratio":true})", "invalid type: boolean `true`, expected f64"},
        {R"({"id":7})", "invalid type: integer `7`, expected a string"},
        {R"({"id":null})", "invalid type: null, expected a string"},
        {R"({"id":["a"]})", "invalid type: sequence, expected a string"},
        {R"({"id":"a","ok":"true"})", R"(invalid type: string "true", expected a boolean)"},
        {R"({"id":"a","ok":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"id":"a","ok":null})", "invalid type: null, expected a boolean"},
        {R"({"id":"a","note":null})", "ok"},
        {R"({"id":"a","note":false})", "invalid type: boolean `false`, expected a string"},
        {R"({"id":"a","items":{}})", "invalid type: map, expected a sequence"},
        {R"({"id":"a","items":[{"name":"x","count":-3}]})", "invalid value: integer `-3`, expected u32"},
        {R"({"id":"a","items":[5]})", "invalid type: integer `5`, expected struct Item"},
        {R"({"id":"a","labels":{"k":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"id":"a","labels":[]})", "invalid type: sequence, expected a map"},
        {R"({"id":"a","extra":{"any":[1,{"x":null}]}})", "ok"},
        {R"("text")", R"(invalid type: string "text", expected struct Sample)"},
        {"null", "invalid type: null, expected struct Sample"},
        {"12.25", "invalid type: floating point `12.25`, expected struct Sample"},
        {R"({"id":"quote \" and \\ and \n"})", "ok"},
        {R"({"id":"a","note":"\u0001"})", "ok"},
        {R"({"id":"a","ok":"tab\there\u0001"})",
         R"(invalid type: string "tab\there\u{1}", expected a boolean)"},
    };
    for (const auto& c : cases) EXPECT_EQ(fault_of(c.text), c.fault) << c.text;
}

TEST(RecordReader, MembersOnceRequiredOnesPresentOthersSkipped) {
    // A duplicate is a fault even when both values are equal, as in the row that gives ok twice as
    // true.
    const Case cases[] = {
        {R"({})", "missing field `id`"},
        {R"({"ok":true})", "missing field `id`"},
        {R"({"id":"a","id":"b"})", "duplicate field `id`"},
        {R"({"id":"a","ok":true,"ok":true})", "duplicate field `ok`"},
        // Members of other names are skipped whatever they hold, also twice.
        {R"({"other":{"deep":[1,2,{"id":5}]},"other":7,"id":"a","x":[[]]})", "ok"},
        // Case matters.
        {R"({"ID":"a"})", "missing field `id`"},
        // The first fault in text order wins, even over a later syntax fault.
        {R"({"ok":5,"id":)", "invalid type: integer `5`, expected a boolean"},
        {R"({"ok":5,"ok":true})", "invalid type: integer `5`, expected a boolean"},
        // A wrong type is found before missing members (looked for at the end).
        {R"({"big":"x"})", R"(invalid type: string "x", expected u64)"},
    };
    for (const auto& c : cases) EXPECT_EQ(fault_of(c.text), c.fault) << c.text;

    // Members may come in any order in the text: here id follows items and labels. The line break
    // inside the raw string is plain whitespace between two members.
    auto r = json::read_text(sample_record(), R"({"items":[{"name":"n","count":null},{"name":"m","count":3}],
        "labels":{"a":"1","a":"2"},"id":"x","extra":{"k":1,"k":2}})");
    ASSERT_TRUE(r) << r.error().message;
    // Has to be an ASSERT, since indexing a shorter vector in the next lines would be undefined
    // behaviour.
    ASSERT_EQ(r->items.size(), 2u);
    EXPECT_FALSE(r->items[0].count);
    EXPECT_EQ(r->items[1].count, 3u);
    // Inside maps and free values a repeated name keeps its last value.
    EXPECT_EQ(r->labels.at("a"), "2");
    // The nested braces make an object here: nlohmann turns a list of pairs whose first elements
    // are strings into {"k":2}, not into an array.
    EXPECT_EQ(r->extra, nlohmann::json({{"k", 2}}));
}

TEST(RecordReader, PositionalForm) {
    // When an array is too short, the length named is the index of the first element that could
    // not be left out: 0 for an empty Sample, 1 for the Item ["n"], which lacks its count. When it
    // is too long, reading goes on to count the rest: nine members plus [1,[2]] and 3 give 11, the
    // nested array counting as one.
    const Case cases[] = {
        {R"(["a"])", "ok"},
        {R"(["a",true,5,-1,0.5,null,[["n",null]],{},{"x":1}])", "ok"},
        {R"([])", "invalid length 0, expected struct Sample with 9 elements"},
        {R"(["a",true,5,-1,0.5,null,[],{},null,"extra"])", "invalid length 10, expected fewer elements in array"},
        {R"(["a",true,5,-1,0.5,null,[],{},null,[1,[2]],3])", "invalid length 11, expected fewer elements in array"},
        // An optional member is still required by position.
        {R"(["a",true,5,-1,0.5,null,[["n"]]])", "invalid length 1, expected struct Item with 2 elements"},
        {R"(["a",true,5,-1,0.5,null,[["n",1,2]]])", "invalid length 3, expected fewer elements in array"},
        {R"([7])", "invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(fault_of(c.text), c.fault) << c.text;

    // Gives one element for each of the nine members, so a shift by one position would show up as
    // a type fault or as a wrong value below.
    auto r = json::read_text(sample_record(), R"(["a",true,5,-1,0.5,"n",[["x",2]],{"k":"v"},[1]])");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->id, "a");
    EXPECT_EQ(r->small, -1);
    EXPECT_EQ(r->note, "n");
    EXPECT_EQ(r->items.at(0).name, "x");
    EXPECT_EQ(r->labels.at("k"), "v");
    EXPECT_EQ(r->extra, nlohmann::json::parse("[1]"));
}

std::string nested(std::size_t levels) {
    // The record is the first level; the rest nest inside "extra".
    std::string text = R"({"id":"a","extra":)";
    // Odd levels open an array and even ones an object, so both kinds of nesting are counted. For
    // levels = 3 the result is {"id":"a","extra":[{"k":0}]}.
    for (std::size_t i = 1; i < levels; ++i) text += i % 2 ? "[" : "{\"k\":";
    text += "0";
    // Closes in reverse order, using the same parity test as the opening loop. levels must be at
    // least 1: with 0 the unsigned subtraction wraps round to a huge count.
    for (std::size_t i = levels - 1; i >= 1; --i) text += i % 2 ? "]" : "}";
    return text + "}";
}

TEST(RecordReader, NestingLimit) {
    // The limit counts the record itself as the first level, so with 127 a text of 127 levels
    // passes and one of 128 fails.
    json::ReadOptions frames{.max_depth = 127};
    EXPECT_TRUE(json::read_text(sample_record(), nested(127), frames));
    auto deep = json::read_text(sample_record(), nested(128), frames);
    ASSERT_FALSE(deep);
    // Compares the start alone, which leaves the column open; it depends on the mix of
    // one-character and longer openers that nested writes.
    EXPECT_TRUE(deep.error().message.starts_with("recursion limit exceeded at line 1 column ")) << deep.error().message;

    // The default allows 128 levels; skipped members count as well.
    EXPECT_TRUE(json::read_text(sample_record(), nested(128)));
    // The record is level 1 and the 128 arrays reach level 129, one over the default. The member
    // is unknown to the record, so this shows that skipping a value does not bypass the depth
    // count.
    std::string skipped = R"({"id":"a","skip":)" + std::string(128, '[') + std::string(128, ']') + "}";
    EXPECT_FALSE(json::read_text(sample_record(), skipped));
    // Far deeper input ends quickly without exhausting the stack.
    std::string huge = R"({"id":"a","skip":)" + std::string(200000, '[');
    EXPECT_FALSE(json::read_text(sample_record(), huge));
}

TEST(RecordReader, OneValueOnly) {
    // After the value, whitespace is accepted and other text is refused. What follows is not read
    // as a value of its own: the unclosed string in the fourth row is reported as trailing
    // characters, not as an unterminated string. Blank input fails in the same way as empty input.
    const Case cases[] = {
        {"{\"id\":\"a\"}  \n\t\r", "ok"},
        {R"({"id":"a"} x)", "trailing characters"},
        {R"({"id":"a"}{})", "trailing characters"},
        {R"({"id":"a"} "unterminated)", "trailing characters"},
        {"", "unexpected end of input"},
        {"   ", "unexpected end of input"},
    };
    for (const auto& c : cases) EXPECT_EQ(fault_of(c.text), c.fault) << c.text;
}

TEST(RecordReader, SyntaxFaults) {
    // Forms that read_json5 accepts are refused here: trailing commas, bare names, single quotes,
    // comments and NaN. Two faults differ from the JSON5 reader too. In 01 the number ends after
    // the 0, so the 1 is reported as a missing comma or brace. A lone surrogate escape is an error
    // here, while read_json5 replaces it with U+FFFD.
    const Case cases[] = {
        {R"({"id":})", "expected a value"},
        {R"({"id" "a"})", "expected `:`"},
        {R"({"id":"a" "ok":true})", "expected `,` or `}`"},
        {R"({"id":"a","extra":[1 2]})", "expected `,` or `]`"},
        {R"({"id":"a",})", "expected a member name"},
        {R"({id:"a"})", "expected a member name"},
        {R"({"id":"a","items":[,]})", "expected a value"},
        {R"({"id":"a)", "unterminated string"},
        {R"({"id":"a\qb"})", "invalid escape in a string"},
        {R"({"id":"\u12x4"})", "invalid \\u escape in a string"},
        {R"({"id":"\ud800"})", "unpaired surrogate in a string"},
        {"{\"id\":\"a\tb\"}", "unescaped control character U+0009 in a string"},
        {"{\"id\":\"\xff\"}", "invalid UTF-8 in a string"},
        {R"({"id":"a","big":01})", "expected `,` or `}`"},
        {R"({"id":"a","big":1.})", "invalid number"},
        {R"({"id":"a","big":-})", "invalid number"},
        {R"({"id":"a","ok":tru})", "expected a value"},
        {R"({"id":"a","ok":True})", "expected a value"},
        {R"({"id":"a" // no comments)", "expected `,` or `}`"},
        {R"({"id":'a'})", "expected a value"},
        {R"({"id":"a","ratio":NaN})", "expected a value"},
    };
    for (const auto& c : cases) EXPECT_EQ(fault_of(c.text), c.fault) << c.text;
}

// Has a single required string, so that the columns in the table below can be counted by hand.
struct Id {
    std::string id;
};

TEST(RecordReader, FaultsNameLineAndColumn) {
    static const auto id = json::Record<Id>("struct Id").member("id", &Id::id);
    // In {"id":1234} the digits fill columns 7 to 10, and the fault is placed at 10. An array or
    // object of the wrong type is reported at its opening bracket, hence column 7 for {"id":[]}.
    // The row with accented letters would give column 17 if bytes were counted. A duplicate points
    // at the closing quote of the second name. A bad escape points at the character after the
    // backslash, where read_json5 points at the backslash of an escape such as \1.
    const Case cases[] = {
        // A value fault points at the value's last character.
        {R"({"id":7})", "invalid type: integer `7`, expected a string at line 1 column 7"},
        {R"({"id":1234})", "invalid type: integer `1234`, expected a string at line 1 column 10"},
        {R"({"id":true})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
        {R"({"id":[]})", "invalid type: sequence, expected a string at line 1 column 7"},
        {"{\n  \"id\": 7\n}", "invalid type: integer `7`, expected a string at line 2 column 9"},
        {"7", "invalid type: integer `7`, expected struct Id at line 1 column 1"},
        {" 75 ", "invalid type: integer `75`, expected struct Id at line 1 column 3"},
        // Columns count characters, not bytes.
        {R"({"é":"ü","id":5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
        // A missing member is found at the closing brace, a duplicate at its name.
        {"{\n}", "missing field `id` at line 2 column 1"},
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        {R"({"id":"a"} x)", "trailing characters at line 1 column 12"},
        {R"({"id":"a"}5)", "trailing characters at line 1 column 11"},
        {R"({"id":)", "unexpected end of input at line 1 column 7"},
        {"{\"id\":\"a\"\n,}", "expected a member name at line 2 column 2"},
        {R"({"id":"a\x"})", "invalid escape in a string at line 1 column 10"},
    };
    for (const auto& c : cases) {
        auto r = json::read_text(id, c.text);
        ASSERT_FALSE(r) << c.text;
        // Compares the whole message, position included, unlike the tables that go through
        // fault_of.
        EXPECT_EQ(r.error().message, c.fault) << c.text;
    }
}

// Values are kept out of messages in two ways: token and password by their SecretString type, pin
// by the secret flag on a plain integer. hint has neither and serves as the contrast.
struct Secretive {
    platform::SecretString token;
    std::optional<platform::SecretString> password;
    std::string hint;
    std::optional<std::uint32_t> pin;
};

TEST(RecordReader, SecretValuesStayOutOfFaults) {
    // Neither password nor pin is marked optional, yet both may be absent by name because their
    // fields are std::optional. hint is a plain string and needs the flag for that.
    static const auto record = json::Record<Secretive>("struct Secretive")
                                   .member("token", &Secretive::token)
                                   .member("password", &Secretive::password)
                                   .member("hint", &Secretive::hint, json::Flag::optional)
                                   .member("pin", &Secretive::pin, json::Flag::secret);
    // For the secret members the kind of the value is named but the value is not: "integer"
    // instead of "integer `12345`". This holds for values of the wrong type and for numbers out of
    // range. The fault for hint still quotes 4711. In the last row the control character is named,
    // but not the text around it.
    const Case cases[] = {
        {R"({"token":12345})", "invalid type: integer, expected a string at line 1 column 14"},
        {R"({"token":"t","password":true})", "invalid type: boolean, expected a string at line 1 column 28"},
        {R"({"token":"t","password":9.75})", "invalid type: floating point, expected a string at line 1 column 28"},
        {R"({"token":"t","pin":"4711"})", "invalid type: string, expected u32 at line 1 column 25"},
        {R"({"token":"t","pin":99999999999})", "invalid value: integer, expected u32 at line 1 column 30"},
        {R"({"token":"t","hint":4711})", "invalid type: integer `4711`, expected a string at line 1 column 24"},
        {"{\"token\":\"abc\x01secret\"}", "unescaped control character U+0001 in a string at line 1 column 14"},
    };
    for (const auto& c : cases) {
        auto r = json::read_text(record, c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.fault) << c.text;
    }
    // A null password leaves the optional empty, so null is not mistaken for a secret of the wrong
    // type.
    auto r = json::read_text(record, R"({"token":"s3cret","password":null})");
    ASSERT_TRUE(r);
    // The text inside a SecretString is reached through expose(); this checks that the value was
    // stored whole although faults withhold it.
    EXPECT_EQ(r->token.expose(), "s3cret");
    EXPECT_FALSE(r->password);
}

TEST(RecordReader, ParsedValuesHaveNoPositionAndSortedMembers) {
    // In this text ok comes first, so read_text would report ok. Parsing into a nlohmann object
    // sorts the members and loses their places, which is why read_value reports big and gives no
    // line or column.
    auto value = nlohmann::json::parse(R"({"ok":"x","big":"y","id":"z"})");
    auto r = json::read_value(sample_record(), value);
    ASSERT_FALSE(r);
    // Members are visited in ascending byte order: "big" before "ok".
    EXPECT_EQ(r.error().message, R"(invalid type: string "y", expected u64)");

    auto good = nlohmann::json::parse(R"({"id":"a","extra":{"big":[1,2,3]},"items":[{"name":"n"}],"x":{"y":[]}})");
    // Reading from an lvalue must leave good intact: its extra is compared next, and it is read a
    // second time after that.
    auto copied = json::read_value(sample_record(), good);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(copied->extra, good["extra"]);
    // Gives the tree away, so good must not be relied on from here on. The results are compared
    // with copied instead.
    auto moved = json::read_value(sample_record(), std::move(good));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->extra, copied->extra);
    EXPECT_EQ(moved->items.at(0).name, "n");

    // Integers built in code may be signed non-negative values.
    auto built = nlohmann::json{{"id", "a"}, {"big", 5}, {"small", -5}};
    auto b = json::read_value(sample_record(), built);
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->big, 5u);
    EXPECT_EQ(b->small, -5);
}

TEST(RecordReader, StrictParseIntoAFreeValue) {
    // A shape that takes any JSON value, which turns read_text into a strict parser with the same
    // faults and depth limit as for records.
    const auto any = json::shape_of<nlohmann::json>();
    auto v = json::read_text(any, R"({"b":[1,-2,3.5,"x",null,true],"a":{"k":1,"k":2}})");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, nlohmann::json::parse(R"({"a":{"k":2},"b":[1,-2,3.5,"x",null,true]})"));
    // The second bracket group starts in column 7, after the five characters of [[1]] and a blank.
    EXPECT_EQ(json::read_text(any, "[[1]] [").error().message, "trailing characters at line 1 column 7");
    // Brackets one and two use up the limit of 2; the third, in column 3, is refused.
    EXPECT_EQ(json::read_text(any, "[[[1]]]", json::ReadOptions{.max_depth = 2}).error().message,
              "recursion limit exceeded at line 1 column 3");
    EXPECT_EQ(json::read_text(any, "\"s\"").value(), "s");
}

TEST(RecordReader, ListsOfRecordsAtTheTop) {
    auto list = json::list_of<Item>(item_record());
    // The elements of a list choose their form separately: the first is an object without a count,
    // the second an array in positional form.
    auto r = json::read_text(list, R"([{"name":"a"},["b",2]])");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[1].count, 2u);
    // The same list shape works on a parsed tree. The fault names the missing member but not which
    // element lacked it, and it has no position.
    auto bad = json::read_value(list, nlohmann::json::parse(R"([{"name":"a"},{"count":1}])"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "missing field `name`");
}

}  // namespace

// Readers that look at a parsed value themselves name it as the reader's own
// faults do, so a sentence reads the same whichever of them found it.
TEST(RecordReader, ParsedValuesAreNamedAsFaultsNameThem) {
    // 7 is stored as a signed integer and the largest 64-bit value as unsigned, yet both are named
    // integer. A whole double keeps its .0, so it cannot be mistaken for an integer. Line breaks
    // and quotes in a string come out escaped.
    const std::pair<nlohmann::json, const char*> cases[] = {
        {nullptr, "null"},
        {true, "boolean `true`"},
        {7, "integer `7`"},
        {-7, "integer `-7`"},
        {std::uint64_t{18446744073709551615u}, "integer `18446744073709551615`"},
        {5.0, "floating point `5.0`"},
        {"x\n\"y\"", R"(string "x\n\"y\"")"},
        {nlohmann::json::array(), "sequence"},
        {nlohmann::json::object(), "map"},
    };
    for (const auto& [value, named] : cases) EXPECT_EQ(json::describe_value(value), named) << value.dump();
    // Ties the two sources together: the reader's own fault must contain the words that
    // describe_value gave for 5.0 in the table.
    EXPECT_EQ(fault_of(R"({"id":5.0})"), "invalid type: floating point `5.0`, expected a string");
}
