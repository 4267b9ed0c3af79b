// Reader and writer features the other reader tests leave out, each on a
// record of its own: member aliases, optional and converted members and named
// choices; a code converted both ways; optional members the writer leaves
// out; defaulted members before positional ones; the empty record; and an
// externally tagged choice built from a converted value.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/convert.hpp"
#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "platform/json/write.hpp"
#include "platform/secret_string.hpp"

namespace json = platform::json;
using nlohmann::json_literals::operator""_json;

namespace {

// --- aliases, optional and converted members, named choices ---------------------------

enum class Mode { basic, quiet, passive };

// runMode starts as passive, which is not the enumeration's zero value. If reading an empty object
// reset the member instead of keeping its initial value, it would come out as basic.
struct Tuning {
    std::vector<std::string> extraArgs;
    Mode runMode = Mode::passive;
};

// tuning is a std::optional so that an absent member differs from an empty object: absent leaves
// it empty, while {} gives a Tuning with its initial values.
struct Aliased {
    bool allowPlain = false;
    bool acceptCerts = false;
    bool acceptHosts = false;
    std::vector<std::string> endpoints;
    std::string key;
    std::optional<Tuning> tuning;
};

// A string shape with a further check. The ordinary string reading comes first, so 5 fails as a
// wrong type, and the function given here sees text alone. Its failure message becomes the fault
// unchanged.
json::Shape<std::string> absolute_url() {
    return json::converted<std::string, std::string>([](std::string&& text) -> platform::Result<std::string> {
        // Looks for "://" anywhere in the text and parses nothing else: "relative/path" is refused
        // for lacking it.
        if (text.find("://") == std::string::npos) return platform::fail("relative URL without a base");
        return std::move(text);
    });
}

const json::Record<Aliased>& aliased_record() {
    using json::Flag;
    // The label "enum Mode" is used when the value is not a string, as with 7. The names, in the
    // order given here, make up the list in the fault for an unknown name.
    static const auto mode =
        json::one_of<Mode>("enum Mode", {{"basic", Mode::basic}, {"quiet", Mode::quiet}, {"passive", Mode::passive}});
    // Both members are defaulted, so {} and [] are both a complete Tuning. mode has to be built
    // before it is used here, and tuning before the record below.
    static const auto tuning = json::Record<Tuning>("struct Tuning")
                                   .member({"extraArgs", "extra-args"}, &Tuning::extraArgs, Flag::defaulted)
                                   .member({"runMode", "run-mode"}, &Tuning::runMode, mode, Flag::defaulted);
    // By name, key is the one member that must be present: four others are flagged optional and
    // tuning is a std::optional. absolute_url() describes a single string, so for the endpoints
    // vector it applies to each element.
    static const auto aliased =
        json::Record<Aliased>("struct Aliased")
            .member({"allowPlain", "allow-plain"}, &Aliased::allowPlain, Flag::optional)
            .member({"acceptCerts", "accept-certs"}, &Aliased::acceptCerts, Flag::optional)
            .member({"acceptHosts", "accept-hosts"}, &Aliased::acceptHosts, Flag::optional)
            .member("endpoints", &Aliased::endpoints, absolute_url(), Flag::optional)
            .member("key", &Aliased::key)
            .member("tuning", &Aliased::tuning, tuning);
    return aliased;
}

// Goes through read_value on a parsed tree, so the faults it returns carry no line and column.
std::string aliased_fault(const nlohmann::json& v) {
    auto r = json::read_value(aliased_record(), v);
    return r ? "ok" : r.error().message;
}

TEST(AliasedRecord, AliasesAndDefaults) {
    auto only_key = json::read_value(aliased_record(), R"({"key":"K"})"_json);
    ASSERT_TRUE(only_key);
    EXPECT_TRUE(only_key->endpoints.empty());
    EXPECT_FALSE(only_key->acceptCerts);
    EXPECT_FALSE(only_key->tuning);

    auto kebab = json::read_value(aliased_record(), R"({"key":"K","accept-certs":true})"_json);
    ASSERT_TRUE(kebab);
    EXPECT_TRUE(kebab->acceptCerts);
    // Both spellings fill the same member, so giving both is a duplicate even though the keys
    // differ. In the sorted object accept-certs comes before acceptCerts, because a hyphen sorts
    // before a capital C.
    EXPECT_EQ(aliased_fault(R"({"key":"K","accept-certs":true,"acceptCerts":false})"_json),
              "duplicate field `acceptCerts`");
    EXPECT_EQ(aliased_fault(R"({})"_json), "missing field `key`");
    // The optional flag allows the member to be absent, not to be null; a vector field still
    // expects a sequence.
    EXPECT_EQ(aliased_fault(R"({"key":"K","endpoints":null})"_json), "invalid type: null, expected a sequence");
    EXPECT_EQ(aliased_fault(R"({"key":"K","endpoints":["relative/path"]})"_json), "relative URL without a base");
    EXPECT_EQ(aliased_fault(R"({"key":"K","endpoints":[5]})"_json), "invalid type: integer `5`, expected a string");

    // The empty object must yield a present Tuning with its initial values. The dereference of
    // tuning below relies on that.
    auto tuned = json::read_value(aliased_record(), R"({"key":"K","tuning":{}})"_json);
    ASSERT_TRUE(tuned);
    EXPECT_EQ(tuned->tuning->runMode, Mode::passive);
    // Names are matched with regard to case, so Quiet is not quiet.
    EXPECT_EQ(aliased_fault(R"({"key":"K","tuning":{"runMode":"Quiet"}})"_json),
              "unknown variant `Quiet`, expected one of `basic`, `quiet`, `passive`");
    EXPECT_EQ(aliased_fault(R"({"key":"K","tuning":{"run-mode":7}})"_json), "invalid type: integer `7`, expected enum Mode");

    // Positional: optional members are still required by position, defaulted
    // ones may stop early.
    EXPECT_EQ(aliased_fault(R"([false,false,false,[],"K",[]])"_json), "ok");
    // tuning is element 5, the first one missing, hence length 5. In the next check a null
    // satisfies that position and the seventh element is the fault.
    EXPECT_EQ(aliased_fault(R"([false,false,false,[],"K"])"_json), "invalid length 5, expected struct Aliased with 6 elements");
    EXPECT_EQ(aliased_fault(R"([false,false,false,[],"K",null,1])"_json), "invalid length 7, expected fewer elements in array");
}

// --- a code converted both ways --------------------------------------------------------------

enum class Level : std::uint8_t { none, min, low, normal, high };

// level is held as an enumeration in memory but travels as a small integer in JSON. The other
// optional members use the plain shapes of their types.
struct Coded {
    std::string id, name;
    std::optional<std::string> text, hint;
    std::optional<bool> on;
    std::optional<std::string> color;
    std::optional<bool> loud;
    std::optional<Level> level;
    std::optional<std::int8_t> offset;
};

const json::Record<Coded>& coded_record() {
    // Takes two functions, the first for reading and the second for writing. The integer shape
    // runs before the first one, so -1 and 256 fail as not being a u8, and 5, which is a valid u8,
    // is left for the check inside.
    static const auto level = json::converted<Level, std::uint8_t>(
        [](std::uint8_t code) -> platform::Result<Level> {
            // The bound and the list in the message follow the enumerators none to high, which are
            // 0 to 4. A new enumerator needs both changed, or its code would be refused on reading
            // although it could still be written.
            if (code > 4) return platform::fail("invalid value: " + std::to_string(code) + ", expected one of: 0, 1, 2, 3, 4");
            // The cast itself accepts every u8, so without the check above 5 would become a Level
            // that matches no enumerator.
            return static_cast<Level>(code);
        },
        [](const Level& l) -> platform::Result<std::uint8_t> { return static_cast<std::uint8_t>(l); });
    // The order of these calls is the positional order and also the order in which write_text puts
    // out the members.
    static const auto r = json::Record<Coded>("struct Coded")
                              .member("id", &Coded::id)
                              .member("name", &Coded::name)
                              .member("text", &Coded::text)
                              .member("hint", &Coded::hint)
                              .member("on", &Coded::on)
                              .member("color", &Coded::color)
                              .member("loud", &Coded::loud)
                              .member("level", &Coded::level, level)
                              .member("offset", &Coded::offset);
    return r;
}

TEST(ConvertedCode, ReadAndWrittenBack) {
    auto fault = [](const nlohmann::json& v) {
        auto r = json::read_value(coded_record(), v);
        return r ? std::string("ok") : r.error().message;
    };
    EXPECT_EQ(fault(R"({})"_json), "missing field `id`");
    EXPECT_EQ(fault(R"({"id":"c"})"_json), "missing field `name`");
    EXPECT_EQ(fault(R"({"id":"c","name":"n","level":5})"_json), "invalid value: 5, expected one of: 0, 1, 2, 3, 4");
    EXPECT_EQ(fault(R"({"id":"c","name":"n","level":-1})"_json), "invalid value: integer `-1`, expected u8");
    EXPECT_EQ(fault(R"({"id":"c","name":"n","level":256})"_json), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(fault(R"({"id":"c","name":"n","level":"high"})"_json), R"(invalid type: string "high", expected u8)");
    EXPECT_EQ(fault(R"({"id":"c","name":"n","offset":-1})"_json), "ok");
    // id and name fill elements 0 and 1. text is element 2 and missing, and although optional it
    // must be given by position, even if as null.
    EXPECT_EQ(fault(R"(["c","n"])"_json), "invalid length 2, expected struct Coded with 9 elements");

    auto c = json::read_value(coded_record(), R"({"id":"c","name":"n","level":3})"_json);
    ASSERT_TRUE(c);
    // No member has the omit_none flag, so the empty optionals are written as null. level goes out
    // as 3 again, the number it was read from.
    EXPECT_EQ(json::write_text(coded_record(), *c).value(),
              R"({"id":"c","name":"n","text":null,"hint":null,"on":null,"color":null,)"
              R"("loud":null,"level":3,"offset":null})");
}

// --- optional members the writer leaves out --------------------------------------------------

struct Omitted {
    std::string id;
    // On the JSON side this is an ordinary string; the wrapper matters for the C++ value and for
    // faults.
    std::optional<platform::SecretString> token;
    std::optional<std::string> origin;
};

TEST(OmittedMembers, AbsentOnesAreLeftOutAndSecretsWrittenInFull) {
    using json::Flag;
    // omit_none affects writing: an empty optional leaves out its key instead of writing null.
    // Reading back works because an absent optional member is accepted by name.
    static const auto record = json::Record<Omitted>("struct Omitted")
                                   .member("id", &Omitted::id)
                                   .member("token", &Omitted::token, Flag::omit_none)
                                   .member("origin", &Omitted::origin, Flag::omit_none);
    Omitted plain{"a", std::nullopt, std::nullopt};
    EXPECT_EQ(json::write_text(record, plain).value(), R"({"id":"a"})");
    plain.origin = "o";
    EXPECT_EQ(json::write_text(record, plain).value(), R"({"id":"a","origin":"o"})");
    // Set after origin but written before it, since the output follows the order of the member
    // calls and not of the assignments.
    plain.token = platform::SecretString("t0k");
    const auto text = json::write_text(record, plain).value();
    EXPECT_EQ(text, R"({"id":"a","token":"t0k","origin":"o"})");
    // The written text must be enough to restore the record, which would fail if the token were
    // masked on output.
    auto back = json::read_text(record, text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->token->expose(), "t0k");
    EXPECT_EQ(back->origin, "o");
}

// --- defaulted members, maps and the empty record ---------------------------------------------

struct DefaultedThenOptional {
    std::string id, title;
    // These four sit between the required and the optional members, so a short array passes over
    // members that may be missing before it reaches one that may not.
    bool a = false, b = false, c = false, d = false;
    std::optional<std::string> hint, placeholder;
};

struct Visited {
    std::int32_t id = 0;
    std::optional<std::string> title, body;
    bool ongoing = false;
    // The values are free JSON, so the type check stops at the map itself: null is refused as a
    // whole, while the entries may hold anything.
    std::map<std::string, nlohmann::json> extra;
};

// With no members there is nothing to require: an object with whatever keys is accepted, and an
// array must be empty.
struct Empty {};

TEST(RecordShapes, DefaultsMapsAndTheEmptyRecord) {
    using json::Flag;
    static const auto defaulted = json::Record<DefaultedThenOptional>("struct DefaultedThenOptional")
                                      .member("id", &DefaultedThenOptional::id)
                                      .member("title", &DefaultedThenOptional::title)
                                      .member("a", &DefaultedThenOptional::a, Flag::defaulted)
                                      .member("b", &DefaultedThenOptional::b, Flag::defaulted)
                                      .member("c", &DefaultedThenOptional::c, Flag::defaulted)
                                      .member("d", &DefaultedThenOptional::d, Flag::defaulted)
                                      .member("hint", &DefaultedThenOptional::hint)
                                      .member("placeholder", &DefaultedThenOptional::placeholder);
    auto two = json::read_value(defaulted, R"(["a","t"])"_json);
    ASSERT_FALSE(two);
    // The array has two elements, yet the length reported is 6. Missing a to d, elements 2 to 5,
    // take their defaults, and the first one that cannot be left off is hint at index 6.
    EXPECT_EQ(two.error().message, "invalid length 6, expected struct DefaultedThenOptional with 8 elements");

    static const auto visited = json::Record<Visited>("struct Visited")
                                    .member("id", &Visited::id, Flag::defaulted)
                                    .member("title", &Visited::title)
                                    .member("body", &Visited::body)
                                    .member("ongoing", &Visited::ongoing, Flag::defaulted)
                                    .member("extra", &Visited::extra, Flag::defaulted);
    // visited has static storage duration, so the lambda can use it without capturing it.
    auto fault = [](const nlohmann::json& v) {
        auto r = json::read_value(visited, v);
        return r ? std::string("ok") : r.error().message;
    };
    // Parsed objects are visited in byte order: "body" before "title".
    EXPECT_EQ(fault(R"({"title":1,"body":2})"_json), "invalid type: integer `2`, expected a string");
    // The largest i32 is 2147483647, so 3000000000 is an integer of the right kind with a value
    // that does not fit.
    EXPECT_EQ(fault(R"({"id":3000000000})"_json), "invalid value: integer `3000000000`, expected i32");
    EXPECT_EQ(fault(R"({"id":5.0})"_json), "invalid type: floating point `5.0`, expected i32");
    EXPECT_EQ(fault(R"({"id":-7,"Title":"skipped"})"_json), "ok");
    // A defaulted member may be absent, but a null that is present is checked like other values
    // and refused. The same goes for the map below.
    EXPECT_EQ(fault(R"({"ongoing":null})"_json), "invalid type: null, expected a boolean");
    EXPECT_EQ(fault(R"({"extra":null})"_json), "invalid type: null, expected a map");

    static const auto empty = json::Record<Empty>("struct Empty");
    // The unknown member is skipped together with its nested object.
    EXPECT_TRUE(json::read_value(empty, R"({"any":{"keys":1}})"_json));
    EXPECT_TRUE(json::read_value(empty, R"([])"_json));
    // No element is expected, so the first one already makes the array too long.
    auto one = json::read_value(empty, R"([1])"_json);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message, "invalid length 1, expected fewer elements in array");
    auto t = json::read_value(empty, nlohmann::json(true));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "invalid type: boolean `true`, expected struct Empty");
}

// --- an externally tagged choice of records ---------------------------------------------------

// An object with exactly one key, the variant's name, holding the variant's
// fields.
struct At {
    std::string date;
    // Flagged defaulted in scheduled_record, so an object with just a date is complete.
    bool repeating = false;
};
// Both members are required. count is a u8, so 256 is refused by the inner record and not by the
// choice around it.
struct Every {
    std::string interval;
    std::uint8_t count = 0;
};
using Schedule = std::variant<At, Every>;
// null and an absent member both leave this empty. The null is handled by the optional before the
// conversion runs; the function in scheduled_record would itself refuse it as neither string nor
// map.
struct Scheduled {
    std::optional<Schedule> schedule;
};

// Reading takes two steps. The value is first taken as free JSON, then the conversion looks at its
// single key and passes the body to the record of that variant. at and every are static, so the
// conversion can use them without capturing them, and they outlive the call.
const json::Record<Scheduled>& scheduled_record() {
    static const auto at = json::Record<At>("struct At").member("date", &At::date).member("repeating", &At::repeating, json::Flag::defaulted);
    static const auto every = json::Record<Every>("struct Every").member("interval", &Every::interval).member("count", &Every::count);
    // The null pointer after the function stands where a writing function would go, so this shape
    // describes reading alone. The text after it says what is expected.
    static const auto schedule = json::converted<Schedule, nlohmann::json>(
        [](nlohmann::json&& v) -> platform::Result<Schedule> {
            // A bare string is taken as a variant name without fields. A known name is refused
            // because both variants need fields, an unknown one for being unknown.
            if (v.is_string()) {
                const auto& name = v.get_ref<const std::string&>();
                if (name == "at" || name == "every") return platform::fail("invalid type: unit variant, expected struct variant");
                return platform::fail("unknown variant `" + name + "`, expected `at` or `every`");
            }
            // type_name() gives nlohmann's own words, so 5 is reported here as "number" and not as
            // "integer `5`" as elsewhere.
            if (!v.is_object()) return platform::fail("invalid type: " + std::string(v.type_name()) + ", expected string or map");
            // Must come before begin() is used: an empty object has no first member to look at. It
            // also refuses an object with two keys before either body is read.
            if (v.size() != 1) return platform::fail("invalid value: map, expected map with a single key");
            const auto it = v.begin();
            const std::string name = it.key();
            // Refers into v, which this function received as an rvalue, so the body can be moved
            // on to the variant's reader without a copy.
            nlohmann::json& body = *it;
            // read_value would also accept an array in positional form; this check limits a
            // variant's body to an object.
            if (!body.is_object()) return platform::fail("invalid type: " + std::string(body.type_name()) + ", expected struct variant");
            if (name == "at") {
                auto r = json::read_value(at, std::move(body));
                // Passes the inner fault on unchanged, so a missing count reads just as it would
                // for a record of its own.
                if (!r) return std::unexpected(r.error());
                return Schedule(std::move(*r));
            }
            if (name == "every") {
                auto r = json::read_value(every, std::move(body));
                if (!r) return std::unexpected(r.error());
                return Schedule(std::move(*r));
            }
            return platform::fail("unknown variant `" + name + "`, expected `at` or `every`");
        },
        nullptr, "string or map");
    static const auto r = json::Record<Scheduled>("struct Scheduled").member("schedule", &Scheduled::schedule, schedule);
    return r;
}

TEST(ExternallyTagged, ChoiceOfRecords) {
    // The two helpers differ in where the value comes from: text faults end with a line and
    // column, those of parsed values do not.
    auto text_fault = [](std::string_view text) {
        auto r = json::read_text(scheduled_record(), text);
        return r ? std::string("ok") : r.error().message;
    };
    auto value_fault = [](std::string_view text) {
        auto r = json::read_value(scheduled_record(), nlohmann::json::parse(text));
        return r ? std::string("ok") : r.error().message;
    };
    auto every = json::read_text(scheduled_record(), R"({"schedule":{"every":{"interval":"day","count":2}}})");
    ASSERT_TRUE(every) << every.error().message;
    // std::get throws if the other variant is held, so this checks the chosen type as well as the
    // number.
    EXPECT_EQ(std::get<Every>(*every->schedule).count, 2);
    EXPECT_EQ(text_fault(R"({"schedule":null})"), "ok");
    // The conversion's own message has no position; reading from text adds that of the value's
    // last character, the closing brace in column 14.
    EXPECT_EQ(text_fault(R"({"schedule":{}})"), "invalid value: map, expected map with a single key at line 1 column 14");
    // The empty body of every would be a fault too, but the key count is checked first.
    EXPECT_EQ(value_fault(R"({"schedule":{"at":{"date":"d"},"every":{}}})"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(value_fault(R"({"schedule":"at"})"), "invalid type: unit variant, expected struct variant");
    EXPECT_EQ(value_fault(R"({"schedule":{"daily":{}}})"), "unknown variant `daily`, expected `at` or `every`");
    EXPECT_EQ(value_fault(R"({"schedule":{"every":{"interval":"day"}}})"), "missing field `count`");
    // The inner range fault names neither the variant nor the member it came from.
    EXPECT_EQ(value_fault(R"({"schedule":{"every":{"interval":"day","count":256}}})"), "invalid value: integer `256`, expected u8");
    // A number is neither of the two accepted kinds. The 5 in column 13 is its own last character,
    // so the fault is placed there.
    EXPECT_EQ(text_fault(R"({"schedule":5})"), "invalid type: number, expected string or map at line 1 column 13");
}

}  // namespace
