// The notification records: what each reader takes and the sentence it ends
// with, and what the writers put out, as one table per concern.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "notifications_plugin/records.hpp"

namespace {

using nlohmann::json;
namespace np = korvi_plugin_notifications;

// A reader whose value is written back (or summarised) so that one table
// holds the successes and the failures of every record.
using Reader = std::function<platform::Result<std::string>(const json&)>;

// Chains a reader and a writer into one Reader. A failed read returns its error and the writer is
// not called; a failed write returns its own error, which is how the six-digit year row gets its
// sentence.
template <class R, class W>
Reader read_then_write(R read, W write) {
    // The two callables are captured by copy, since the result is kept in a namespace constant
    // long after this call has returned.
    return [read, write](const json& value) -> platform::Result<std::string> {
        auto record = read(value);
        // The record's result and the returned one have different value types, so the error has to
        // be wrapped anew.
        if (!record) return std::unexpected(record.error());
        return write(*record);
    };
}

// For records that are not written back here. A success gives the fixed text "read", so such a row
// proves that the input is accepted and says nothing about the values taken from it.
template <class R>
Reader read_only(R read) {
    return [read](const json& value) -> platform::Result<std::string> {
        auto record = read(value);
        if (!record) return std::unexpected(record.error());
        return std::string("read");
    };
}

std::string options_summary(const np::NotificationData& d) {
    return "title=" + d.title.value_or("<none>") + " body=" + d.body.value_or("<none>") +
           " icon=" + d.icon.value_or("<none>") + " inbox=" + std::to_string(d.inbox_lines.size()) +
           " attachments=" + std::to_string(d.attachments.size()) + " extra=" + std::to_string(d.extra.size()) +
           " flags=" + std::to_string(d.group_summary) + std::to_string(d.ongoing) + std::to_string(d.auto_cancel) +
           std::to_string(d.silent) + " schedule=" + (d.schedule ? *np::write_schedule(*d.schedule) : "<none>");
}

// Taking a function's address for a template argument works while the name has a single overload;
// a second one would need a cast here.
const Reader options = read_then_write(&np::read_notification_data,
                                       [](const np::NotificationData& d) -> platform::Result<std::string> {
                                           return options_summary(d);
                                       });
// Writing back shows the normal form: "TWOWEEKS" comes out as "twoWeeks", and a left-out
// allowWhileIdle comes out as false.
const Reader schedule = read_then_write(&np::read_schedule, &np::write_schedule);
const Reader attachment = read_then_write(&np::read_attachment, &np::write_attachment);
// Reads the inner record on its own, so its length error can be tested without the schedule around
// it. Its field values are checked through the schedule reader, in the row with the array 1 to 7.
const Reader interval = read_only(&np::read_schedule_interval);
const Reader action = read_only(&np::read_action);
const Reader action_type = read_only(&np::read_action_type);
// The id and the tag joined by a slash: -5 and "x" give "-5/x".
const Reader identifier = read_then_write(&np::read_notification_identifier,
                                          [](const np::NotificationIdentifier& i) -> platform::Result<std::string> {
                                              return std::to_string(i.id) + "/" + i.tag.value_or("<none>");
                                          });
// Importance and visibility are checked in two steps, the integer type first and then the known
// values. Importance 256 and -1 do not fit u8 and get the integer sentence; 5 fits and fails
// against the list 0 to 4. Visibility takes -1 as a real value and refuses 2.
const Reader channel = read_then_write(&np::read_channel, &np::write_channel);
// The record has no fields to fill: unknown keys in an object are ignored and an empty array is
// accepted, but one element is already too many.
const Reader config = read_only(&np::read_plugin_config);

// The date is pasted in without escaping, so it must not hold a quote or a backslash.
std::string at_date(const std::string& date) { return R"({"at":{"date":")" + date + R"("}})"; }
// The expected text for a date with both flags left out. The caller gives the date as the writer
// puts it, with nine fractional digits and the offset kept: 09:30:00+02:00 becomes
// 09:30:00.000000000+02:00.
std::string at_written(const std::string& date) {
    return R"({"at":{"date":")" + date + R"(","repeating":false,"allowWhileIdle":false}})";
}

// A row points at one of the readers above, which live as long as the program, instead of copying
// it.
struct Case {
    const char* name;
    const Reader* reader;
    std::string input;
    std::string expected;  // the written form, or "error: <sentence>"
};

TEST(NotificationRecords, ReadersAndWritersFollowTheRecordTables) {
    // The array form goes by position: the third element is the title and the fourth the body.
    // These are 15 of the 20 fields; the last five have defaults, so the array is accepted.
    const std::string array15 = R"([7,null,"t","b",null,null,null,null,null,false,null,[],null,null,null])";
    // "invalid length N" names the position, counted from 0, of the first missing element that has
    // no default, which need not be the length of the input. An empty options array says 1,
    // because the id at 0 can be drawn but the element after it is required. A two-element action
    // says 6: positions 2 to 5 take defaults and position 6 does not. An attachment array of one
    // says 1, where both readings agree.
    const Case cases[] = {
        // Options: nullable and strict fields, letter case, byte order of keys.
        {"null title is absent", &options, R"({"title":null})",
         "title=<none> body=<none> icon=<none> inbox=0 attachments=0 extra=0 flags=0000 schedule=<none>"},
        {"null flag", &options, R"({"ongoing":null})", "error: invalid type: null, expected a boolean"},
        {"null extra", &options, R"({"extra":null})", "error: invalid type: null, expected a map"},
        {"null inbox lines", &options, R"({"inboxLines":null})", "error: invalid type: null, expected a sequence"},
        {"capitalised key is skipped", &options, R"({"Title":"x"})",
         "title=<none> body=<none> icon=<none> inbox=0 attachments=0 extra=0 flags=0000 schedule=<none>"},
        {"first wrong key in byte order", &options, R"({"title":1,"body":2})",
         "error: invalid type: integer `2`, expected a string"},
        {"id beyond i32", &options, R"({"id":3000000000})", "error: invalid value: integer `3000000000`, expected i32"},
        {"fractional id", &options, R"({"id":5.0})", "error: invalid type: floating point `5.0`, expected i32"},
        {"empty array", &options, "[]",
         "error: invalid length 1, expected struct NotificationData with 20 elements"},
        {"15 elements take defaults", &options, array15,
         "title=t body=b icon=<none> inbox=0 attachments=0 extra=0 flags=0000 schedule=<none>"},
        {"21 elements", &options, "[1,null,null,null,null,null,null,null,null,false,null,[],null,null,null,[],{},"
                                  "false,false,false,true]",
         "error: invalid length 21, expected fewer elements in array"},
        {"not a record", &options, "true", "error: invalid type: boolean `true`, expected struct NotificationData"},
        {"schedule inside options", &options, R"({"schedule":)" + at_date("2025-06-01T09:30:00+02:00") + "}",
         "title=<none> body=<none> icon=<none> inbox=0 attachments=0 extra=0 flags=0000 schedule=" +
             at_written("2025-06-01T09:30:00.000000000+02:00")},
        {"a bad element fails the options", &options, R"({"attachments":[{"id":"a","url":"/relative"}]})",
         "error: relative URL without a base"},

        // Actions and action types.
        {"two-element action", &action, R"(["a","b"])",
         "error: invalid length 6, expected struct Action with 8 elements"},
        {"eight-element action", &action, R"(["a","b",false,false,false,false,null,null])", "read"},
        {"action type without actions", &action_type, R"({"id":"x"})", "error: missing field `actions`"},

        // Schedules.
        {"at with defaults", &schedule, at_date("2025-06-01T09:30:00+02:00"),
         at_written("2025-06-01T09:30:00.000000000+02:00")},
        {"no key", &schedule, "{}", "error: invalid value: map, expected map with a single key"},
        {"two keys", &schedule, R"({"at":{},"every":{}})", "error: invalid value: map, expected map with a single key"},
        {"bare variant name", &schedule, R"("at")", "error: invalid type: unit variant, expected struct variant"},
        {"bare other text", &schedule, R"("soon")",
         "error: unknown variant `soon`, expected one of `at`, `interval`, `every`"},
        {"unknown variant key", &schedule, R"({"daily":{}})",
         "error: unknown variant `daily`, expected one of `at`, `interval`, `every`"},
        {"variant body as array", &schedule, R"({"at":["2025-06-01T09:30:00Z"]})",
         "error: invalid type: sequence, expected struct variant"},
        {"schedule of another type", &schedule, "5", "error: invalid type: integer `5`, expected string or map"},
        {"every in capitals", &schedule, R"({"every":{"interval":"TWOWEEKS","count":2}})",
         R"({"every":{"interval":"twoWeeks","count":2,"allowWhileIdle":false}})"},
        {"unknown every unit", &schedule, R"({"every":{"interval":"fortnight","count":2}})",
         "error: unknown every kind 'fortnight'"},
        {"every without keys", &schedule, R"({"every":{}})", "error: missing field `interval`"},
        {"every without count", &schedule, R"({"every":{"interval":"day"}})", "error: missing field `count`"},
        {"count beyond u8", &schedule, R"({"every":{"interval":"day","count":256}})",
         "error: invalid value: integer `256`, expected u8"},
        {"interval year beyond u8", &schedule, R"({"interval":{"interval":{"year":2025}}})",
         "error: invalid value: integer `2025`, expected u8"},
        {"interval in array form", &schedule, R"({"interval":{"interval":[1,2,3,4,5,6,7]}})",
         R"({"interval":{"interval":{"year":1,"month":2,"day":3,"weekday":4,"hour":5,"minute":6,"second":7},)"
         R"("allowWhileIdle":false}})"},
        {"interval of six", &interval, "[1,2,3,4,5,6]",
         "error: invalid length 6, expected struct ScheduleInterval with 7 elements"},
        {"date not a string", &schedule, R"({"at":{"date":5}})",
         "error: invalid type: integer `5`, expected an ISO 8601 date-time with a UTC offset"},
        {"six-digit year cannot be written", &schedule, at_date("+012025-06-01T00:00:00Z"),
         "error: The year component cannot be formatted into the requested format."},

        // Channels, importance and visibility.
        {"empty channel", &channel, "{}", "error: missing field `id`"},
        {"channel with id only", &channel, R"({"id":"c"})", "error: missing field `name`"},
        {"channel with id and name", &channel, R"({"name":"N","id":"c"})",
         R"({"id":"c","name":"N","description":null,"sound":null,"lights":null,"lightColor":null,)"
         R"("vibration":null,"importance":null,"visibility":null})"},
        {"importance 5", &channel, R"({"id":"c","name":"n","importance":5})",
         "error: invalid value: 5, expected one of: 0, 1, 2, 3, 4"},
        {"importance -1", &channel, R"({"id":"c","name":"n","importance":-1})",
         "error: invalid value: integer `-1`, expected u8"},
        {"importance 256", &channel, R"({"id":"c","name":"n","importance":256})",
         "error: invalid value: integer `256`, expected u8"},
        {"visibility -1", &channel, R"({"id":"c","name":"n","importance":4,"visibility":-1})",
         R"({"id":"c","name":"n","description":null,"sound":null,"lights":null,"lightColor":null,)"
         R"("vibration":null,"importance":4,"visibility":-1})"},
        {"visibility 2", &channel, R"({"id":"c","name":"n","visibility":2})",
         "error: invalid value: 2, expected one of: -1, 0, 1"},
        {"channel array of eight", &channel, R"(["c","n",null,null,null,null,null,null])",
         "error: invalid length 8, expected struct Channel with 9 elements"},

        // Attachments.
        {"relative url", &attachment, R"({"id":"a","url":"pictures/cat.png"})", "error: relative URL without a base"},
        {"upper-case url", &attachment, R"({"id":"a","url":"HTTPS://EXAMPLE.COM/Cat.png"})",
         R"({"id":"a","url":"https://example.com/Cat.png"})"},
        {"attachment array of one", &attachment, R"(["a"])",
         "error: invalid length 1, expected struct Attachment with 2 elements"},

        // Identifiers.
        {"identifier", &identifier, R"({"id":-5,"tag":"x"})", "-5/x"},
        {"identifier array without tag", &identifier, "[1]",
         "error: invalid length 1, expected struct NotificationIdentifier with 2 elements"},

        // The service's configuration.
        {"config object", &config, R"({"anything":[1,2]})", "read"},
        {"config empty array", &config, "[]", "read"},
        {"config array of one", &config, "[1]", "error: invalid length 1, expected fewer elements in array"},
        {"config true", &config, "true", "error: invalid type: boolean `true`, expected struct PluginConfig"},
    };
    // The rows are independent and a mismatch is not fatal, so one run reports all the rows that
    // differ.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing puts an object's keys in byte order, whatever their order in the text. With
        // {"title":1,"body":2} the reader therefore meets "body" first and complains about the 2.
        // Parsing also keeps 5.0 a floating point number, so it is refused as an id rather than
        // taken as 5.
        auto got = (*c.reader)(json::parse(c.input));
        // Success and failure are folded into one string, so a row that should fail but is read
        // shows the value it produced.
        EXPECT_EQ(got ? *got : "error: " + got.error().message, c.expected);
    }
}

TEST(NotificationRecords, LeftOutIdsAreFreshAndRandom) {
    // A set drops repeats, so its size at the end equals the number of draws only if all of them
    // differ.
    std::set<std::int32_t> ids;
    bool negative = false;
    // Two draws a round, one from reading an empty object and one from new_notification_data, give
    // 128 in all. Both go into the same set, so the two ways of making an id must not repeat each
    // other either.
    for (int i = 0; i < 64; ++i) {
        auto read = np::read_notification_data(json::object());
        ASSERT_TRUE(read) << read.error().message;
        ids.insert(read->id);
        // Looks at the ids from the reader alone.
        negative = negative || read->id < 0;
        ids.insert(np::new_notification_data().id);
    }
    // 128 draws from 2^32 values: a repeat would point at a fixed seed.
    EXPECT_EQ(ids.size(), 128u);
    // Ids have to use the sign bit too. With fair draws the chance that 64 in a row are not
    // negative is 1 in 2^64, so a failure means that half of the range is never used.
    EXPECT_TRUE(negative);
    // An id that is given is kept, negative or not; a fresh one is drawn just when it is left out.
    auto given = np::read_notification_data(json{{"id", -7}});
    ASSERT_TRUE(given);
    EXPECT_EQ(given->id, -7);
}

// The output is compared as text and not as parsed JSON, because parsing would sort the keys and
// hide a change in their order. Reordering the writer's keys breaks this test even if the values
// stay the same.
TEST(NotificationRecords, ActiveListIsWrittenWithItsTwelveKeysInOrder) {
    // Just three fields are set; the rest show what defaults look like: null for absent values,
    // false for the flag, and empty objects and an empty array rather than null.
    np::ActiveNotification entry;
    entry.id = -3;
    entry.title = "Zentrova";
    // The entity must pass through untouched, as the writer escapes for JSON and not for markup;
    // the quotes are the part that gains backslashes.
    entry.body = "Tom &amp; \"Ann\"";
    auto text = np::write_active_notifications({entry});
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, R"([{"id":-3,"tag":null,"title":"Zentrova","body":"Tom &amp; \"Ann\"","group":null,)"
                     R"("groupSummary":false,"data":{},"extra":{},"attachments":[],"actionTypeId":null,)"
                     R"("schedule":null,"sound":null}])");

    // A pending entry is written with four keys, id, title, body and schedule, and here too absent
    // texts appear as null instead of being dropped.
    np::PendingNotification pending;
    pending.id = 1;
    // Unit, count and the idle flag, in that order. The enumerator two_weeks is written as
    // "twoWeeks", the same spelling that reading "TWOWEEKS" leads to in the table above.
    pending.schedule.kind = np::ScheduleEveryOf{np::ScheduleEvery::two_weeks, 2, false};
    auto written = np::write_pending_notifications({pending});
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, R"([{"id":1,"title":null,"body":null,)"
                        R"("schedule":{"every":{"interval":"twoWeeks","count":2,"allowWhileIdle":false}}}])");
}

}  // namespace
