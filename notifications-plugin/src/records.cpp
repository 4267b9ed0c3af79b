// The records through the strict record reader: each record is a table of
// its members in field order, so the object form, the array form, the fault
// sentences and the writer's key order all come from one declaration. The
// schedule, an object with exactly one key naming its variant, is read by
// hand and written through its variant's record.
#include "notifications_plugin/records.hpp"

#include <limits>
#include <random>

#include "platform/json/convert.hpp"
#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "platform/json/write.hpp"
#include "platform/text.hpp"
#include "platform/url/url.hpp"

namespace korvi_plugin_notifications {
namespace json = platform::json;
using json::Flag;

// Draws from the whole 32-bit range, so negative ids and zero come out as well. Nothing here
// remembers earlier ids: a repeat is unlikely but possible, and a caller that needs a unique id
// has to check for itself. The generator is per thread, so concurrent calls need no lock.
std::int32_t random_notification_id() {
    thread_local std::mt19937 generator = [] {
        // Runs once in each thread, at its first call. Eight draws are mixed through the seed
        // sequence because the generator's state is far larger than one 32-bit value, and a single
        // draw would allow only 2^32 different starting states.
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937(seed);
    }();
    // Both ends are inclusive, so the minimum and the maximum can themselves be drawn.
    std::uniform_int_distribution<std::int32_t> any(std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max());
    return any(generator);
}

NotificationData new_notification_data() { return NotificationData{}; }

namespace {

// Serves both directions: schedule_every_text looks up the name by value, schedule_every_from_text
// the value by name. A new enumerator needs a row here, or it cannot be read and is written as
// "day".
constexpr std::pair<ScheduleEvery, std::string_view> k_every_names[] = {
    {ScheduleEvery::year, "year"}, {ScheduleEvery::month, "month"}, {ScheduleEvery::two_weeks, "twoWeeks"},
    {ScheduleEvery::week, "week"}, {ScheduleEvery::day, "day"},     {ScheduleEvery::hour, "hour"},
    {ScheduleEvery::minute, "minute"}, {ScheduleEvery::second, "second"},
};

// A function-local static is built on first use, under the language's own lock, so the shapes and
// records that refer to one another do not depend on the order of static initialisation. The
// reference stays valid until the program's statics are destroyed.
const json::Shape<DateTime>& date_time_shape() {
    static const auto shape = json::converted<DateTime, std::string>(
        [](std::string&& text) { return parse_date_time(text); },
        [](const DateTime& value) { return format_date_time(value); }, "an ISO 8601 date-time with a UTC offset");
    return shape;
}

// Reading ignores ASCII case while writing uses the table's spelling, so a unit does not always
// round-trip letter for letter: "TWOWEEKS" is read as two_weeks and written back as "twoWeeks".
const json::Shape<ScheduleEvery>& every_shape() {
    static const auto shape = json::converted<ScheduleEvery, std::string>(
        [](std::string&& text) { return schedule_every_from_text(text); },
        [](const ScheduleEvery& value) -> platform::Result<std::string> {
            return std::string(schedule_every_text(value));
        });
    return shape;
}

// Describes only the calendar fields themselves. The schedule variant that carries them is
// interval_variant_record, which nests this record under its own `interval` member.
const json::Record<ScheduleInterval>& interval_record() {
    static const auto r = json::Record<ScheduleInterval>("struct ScheduleInterval")
                              .member("year", &ScheduleInterval::year)
                              .member("month", &ScheduleInterval::month)
                              .member("day", &ScheduleInterval::day)
                              .member("weekday", &ScheduleInterval::weekday)
                              .member("hour", &ScheduleInterval::hour)
                              .member("minute", &ScheduleInterval::minute)
                              .member("second", &ScheduleInterval::second);
    return r;
}

// Describes what stands under the `at` key, not the key itself: schedule_from_json takes the key
// off before reading and with_variant puts it back when writing.
const json::Record<ScheduleAt>& at_record() {
    static const auto r = json::Record<ScheduleAt>("struct variant")
                              .member("date", &ScheduleAt::date, date_time_shape())
                              .member("repeating", &ScheduleAt::repeating, Flag::defaulted)
                              .member("allowWhileIdle", &ScheduleAt::allow_while_idle, Flag::defaulted);
    return r;
}

// The word `interval` appears at two levels in the JSON: the outer key picks the variant, and the
// member here holds the calendar fields, as in
// {"interval":{"interval":{...},"allowWhileIdle":true}}.
const json::Record<ScheduleIntervalOf>& interval_variant_record() {
    static const auto r = json::Record<ScheduleIntervalOf>("struct variant")
                              .member("interval", &ScheduleIntervalOf::interval, interval_record())
                              .member("allowWhileIdle", &ScheduleIntervalOf::allow_while_idle, Flag::defaulted);
    return r;
}

// Here `interval` is a unit name from k_every_names and not a table of calendar fields, so the
// text has the form {"every":{"interval":"day","count":2,"allowWhileIdle":false}}.
const json::Record<ScheduleEveryOf>& every_variant_record() {
    static const auto r = json::Record<ScheduleEveryOf>("struct variant")
                              .member("interval", &ScheduleEveryOf::interval, every_shape())
                              .member("count", &ScheduleEveryOf::count)
                              .member("allowWhileIdle", &ScheduleEveryOf::allow_while_idle, Flag::defaulted);
    return r;
}

// Only the wording of the faults. The names that are accepted are compared one by one in
// schedule_from_json, so a new variant has to be added in both places.
constexpr std::string_view k_variants = "one of `at`, `interval`, `every`";

// Narrows the value step by step: string, object, single key, known key, object body. The first
// check that fails decides the sentence, so changing their order changes which fault is reported
// for input that is wrong in several ways.
platform::Result<Schedule> schedule_from_json(nlohmann::json&& value) {
    // A bare string is a variant name without its fields. No variant can do without them, so both
    // paths fail, but with different sentences: "at" is a known name in the wrong form, while
    // "daily" is an unknown variant.
    if (value.is_string()) {
        const auto& name = value.get_ref<const std::string&>();
        if (name == "at" || name == "interval" || name == "every") {
            return platform::fail("invalid type: unit variant, expected struct variant");
        }
        return platform::fail("unknown variant `" + name + "`, expected " + std::string(k_variants));
    }
    if (!value.is_object()) {
        return platform::fail("invalid type: " + json::describe_value(value) + ", expected string or map");
    }
    // Refuses the empty object as well as one with several keys, so {"at":{...},"every":{...}}
    // fails before either name is looked at. The code below relies on this: with no entry, the
    // begin iterator could not be dereferenced.
    if (value.size() != 1) return platform::fail("invalid value: map, expected map with a single key");
    // The iterator must outlive the key and value it hands out: items()'
    // proxy is a temporary.
    const auto first = value.cbegin();
    const std::string& key = first.key();
    const nlohmann::json& body = first.value();
    // The key is judged before its body, so {"daily":3} is reported as an unknown variant and not
    // as a body of the wrong type.
    if (key != "at" && key != "interval" && key != "every") {
        return platform::fail("unknown variant `" + key + "`, expected " + std::string(k_variants));
    }
    // The body is held to the object form. An array such as {"at":["..."]} stops here, although
    // the record reader has an array form for records elsewhere.
    if (!body.is_object()) {
        return platform::fail("invalid type: " + json::describe_value(body) + ", expected struct variant");
    }
    Schedule out;
    if (key == "at") {
        auto read = json::read_value(at_record(), body);
        if (!read) return std::unexpected(read.error());
        // The assignment also selects the alternative held in `kind`, which is all that
        // write_schedule later looks at to choose the variant's name. A fault inside the body is
        // passed on unchanged.
        out.kind = std::move(*read);
    } else if (key == "interval") {
        auto read = json::read_value(interval_variant_record(), body);
        if (!read) return std::unexpected(read.error());
        out.kind = std::move(*read);
    } else {
        // Only `every` can arrive here, because the name check above has refused all the others. A
        // name added to that check without a branch of its own would be read with this record.
        auto read = json::read_value(every_variant_record(), body);
        if (!read) return std::unexpected(read.error());
        out.kind = std::move(*read);
    }
    return out;
}

// Reads as a value converted from any JSON, and writes the variant's record
// under its name, so that the variant's fields keep their table order.
class ScheduleShape final : public json::detail::ShapeBase {
public:
    // The inner shape is built with a null writer, because converting a Schedule back is done by
    // write() below. Only its pointer is kept; the converted shape around it is a temporary.
    ScheduleShape()
        : ShapeBase("string or map"),
          m_read(json::converted<Schedule, nlohmann::json>(
                     [](nlohmann::json&& value) { return schedule_from_json(std::move(value)); }, nullptr,
                     "string or map")
                     .ptr()) {}

    // The target passes through untouched, which is right because the inner shape also produces a
    // Schedule. The four reading overrides have to be forwarded together: what reads_scalar and
    // reads_container claim must match what read_scalar and open of the same inner shape accept.
    bool read_scalar(json::detail::Engine& engine, json::detail::Scalar& value, void* target) const override {
        return m_read->read_scalar(engine, value, target);
    }
    bool open(json::detail::Engine& engine, bool object, void* target) const override {
        return m_read->open(engine, object, target);
    }
    bool reads_scalar(json::detail::Scalar::Kind kind) const noexcept override { return m_read->reads_scalar(kind); }
    bool reads_container(bool object) const noexcept override { return m_read->reads_container(object); }
    // The source is untyped and must point to a Schedule. The variant is written as text and not
    // built as an nlohmann::json object first, since that type sorts its keys: `at` would come out
    // as allowWhileIdle, date, repeating in place of date, repeating, allowWhileIdle.
    bool write(json::detail::Writer& out, const void* source) const override {
        auto text = write_schedule(*static_cast<const Schedule*>(source));
        if (!text) return out.fail(std::move(text.error().message));
        // The text is already complete JSON, braces included, so it goes in as it is; written as a
        // string value it would be quoted and escaped.
        out.raw(*text);
        return true;
    }

private:
    // Good for reading only. It was made without a writer, so write() must not be forwarded to it
    // like the other overrides.
    json::detail::ShapePtr m_read;
};

// Shared by the notification, active and pending records and by read_schedule, so a schedule
// follows the same rules alone and as a member.
const json::Shape<Schedule>& schedule_shape() {
    static const json::Shape<Schedule> shape(std::make_shared<ScheduleShape>());
    return shape;
}

// Reading keeps the parsed URL's serialised form, which can differ from the text that came in, and
// fails on text that does not parse. Writing returns the stored string without parsing it, so a
// URL that code puts into an Attachment directly is not checked here.
const json::Shape<std::string>& url_shape() {
    static const auto shape = json::converted<std::string, std::string>(
        [](std::string&& text) -> platform::Result<std::string> {
            auto url = platform::url::Url::parse(text);
            if (!url) return std::unexpected(url.error());
            return url->href();
        },
        [](const std::string& text) -> platform::Result<std::string> { return text; });
    return shape;
}

const json::Record<Attachment>& attachment_record() {
    static const auto r = json::Record<Attachment>("struct Attachment")
                              .member("id", &Attachment::id)
                              .member("url", &Attachment::url, url_shape());
    return r;
}

const json::Record<NotificationData>& notification_data_record() {
    using N = NotificationData;
    // The order is part of the format: in the array form the second element is channelId because
    // it is the second member here. A member inserted in the middle would shift all the later
    // positions, and the written keys follow the same order.
    static const auto r = json::Record<N>("struct NotificationData")
                              .member("id", &N::id, Flag::defaulted)
                              .member("channelId", &N::channel_id)
                              .member("title", &N::title)
                              .member("body", &N::body)
                              .member("schedule", &N::schedule, schedule_shape())
                              .member("largeBody", &N::large_body)
                              .member("summary", &N::summary)
                              .member("actionTypeId", &N::action_type_id)
                              .member("group", &N::group)
                              .member("groupSummary", &N::group_summary, Flag::defaulted)
                              .member("sound", &N::sound)
                              .member("inboxLines", &N::inbox_lines, Flag::defaulted)
                              .member("icon", &N::icon)
                              .member("largeIcon", &N::large_icon)
                              .member("iconColor", &N::icon_color)
                              .member("attachments", &N::attachments, attachment_record(), Flag::defaulted)
                              .member("extra", &N::extra, Flag::defaulted)
                              .member("ongoing", &N::ongoing, Flag::defaulted)
                              .member("autoCancel", &N::auto_cancel, Flag::defaulted)
                              .member("silent", &N::silent, Flag::defaulted);
    return r;
}

const json::Record<Action>& action_record() {
    static const auto r = json::Record<Action>("struct Action")
                              .member("id", &Action::id)
                              .member("title", &Action::title)
                              .member("requiresAuthentication", &Action::requires_authentication, Flag::defaulted)
                              .member("foreground", &Action::foreground, Flag::defaulted)
                              .member("destructive", &Action::destructive, Flag::defaulted)
                              .member("input", &Action::input, Flag::defaulted)
                              .member("inputButtonTitle", &Action::input_button_title)
                              .member("inputPlaceholder", &Action::input_placeholder);
    return r;
}

const json::Record<ActionType>& action_type_record() {
    using A = ActionType;
    // `actions` is given the record of a single action, so a fault in one action makes the reading
    // of the whole type fail.
    static const auto r =
        json::Record<A>("struct ActionType")
            .member("id", &A::id)
            .member("actions", &A::actions, action_record())
            .member("hiddenPreviewsBodyPlaceholder", &A::hidden_previews_body_placeholder)
            .member("customDismissAction", &A::custom_dismiss_action, Flag::defaulted)
            .member("allowInCarPlay", &A::allow_in_car_play, Flag::defaulted)
            .member("hiddenPreviewsShowTitle", &A::hidden_previews_show_title, Flag::defaulted)
            .member("hiddenPreviewsShowSubtitle", &A::hidden_previews_show_subtitle, Flag::defaulted);
    return r;
}

const json::Record<NotificationIdentifier>& identifier_record() {
    static const auto r = json::Record<NotificationIdentifier>("struct NotificationIdentifier")
                              .member("id", &NotificationIdentifier::id)
                              .member("tag", &NotificationIdentifier::tag);
    return r;
}

// Travels as a number, and both directions are plain casts, so the enumerators' values are
// themselves the JSON codes. Renumbering the enum would change the format.
const json::Shape<Importance>& importance_shape() {
    static const auto shape = json::converted<Importance, std::uint8_t>(
        [](std::uint8_t&& code) -> platform::Result<Importance> {
            // The check has to come before the cast, which would accept any byte: 4 is the last
            // code taken, 5 fails. std::to_string promotes the byte to int, so the sentence shows
            // digits and not a character.
            if (code > 4) {
                return platform::fail("invalid value: " + std::to_string(code) + ", expected one of: 0, 1, 2, 3, 4");
            }
            return static_cast<Importance>(code);
        },
        [](const Importance& value) -> platform::Result<std::uint8_t> { return static_cast<std::uint8_t>(value); });
    return shape;
}

// Signed, unlike the importance, because -1 is one of the codes. The values -1, 0 and 1 are cast
// straight to the enum; -2 and 2 are refused.
const json::Shape<Visibility>& visibility_shape() {
    static const auto shape = json::converted<Visibility, std::int8_t>(
        [](std::int8_t&& code) -> platform::Result<Visibility> {
            if (code < -1 || code > 1) {
                return platform::fail("invalid value: " + std::to_string(code) + ", expected one of: -1, 0, 1");
            }
            return static_cast<Visibility>(code);
        },
        [](const Visibility& value) -> platform::Result<std::int8_t> { return static_cast<std::int8_t>(value); });
    return shape;
}

// Importance and visibility appear as their numeric codes in the text, through the two shapes
// above, and not as names.
const json::Record<Channel>& channel_record() {
    static const auto r = json::Record<Channel>("struct Channel")
                              .member("id", &Channel::id)
                              .member("name", &Channel::name)
                              .member("description", &Channel::description)
                              .member("sound", &Channel::sound)
                              .member("lights", &Channel::lights)
                              .member("lightColor", &Channel::light_color)
                              .member("vibration", &Channel::vibration)
                              .member("importance", &Channel::importance, importance_shape())
                              .member("visibility", &Channel::visibility, visibility_shape());
    return r;
}

const json::Record<ActiveNotification>& active_record() {
    using A = ActiveNotification;
    // Used here only for writing. Many keys match those of NotificationData, but the order
    // differs, with `tag` second and `schedule` near the end, so the two records cannot stand in
    // for each other in the array form.
    static const auto r = json::Record<A>("struct ActiveNotification")
                              .member("id", &A::id)
                              .member("tag", &A::tag)
                              .member("title", &A::title)
                              .member("body", &A::body)
                              .member("group", &A::group)
                              .member("groupSummary", &A::group_summary)
                              .member("data", &A::data)
                              .member("extra", &A::extra)
                              .member("attachments", &A::attachments, attachment_record())
                              .member("actionTypeId", &A::action_type_id)
                              .member("schedule", &A::schedule, schedule_shape())
                              .member("sound", &A::sound);
    return r;
}

// A short view of a notification: what is written has these four members, and anything else a
// scheduled notification carries, such as its sound or channel, is left out.
const json::Record<PendingNotification>& pending_record() {
    using P = PendingNotification;
    static const auto r = json::Record<P>("struct PendingNotification")
                              .member("id", &P::id)
                              .member("title", &P::title)
                              .member("body", &P::body)
                              .member("schedule", &P::schedule, schedule_shape());
    return r;
}

// Has no members, so no setting is taken from the value. Reading it still matters:
// init_notifications_plugin runs the service settings through it and stops the setup with an error
// if the record reader refuses them.
const json::Record<PluginConfig>& plugin_config_record() {
    static const auto r = json::Record<PluginConfig>("struct PluginConfig");
    return r;
}

// Wraps the record's text in an object with one key: the name "at" and the text {"date":...} give
// {"at":{"date":...}}. The name is inserted without escaping, so it must hold no quote or
// backslash; the callers pass literals. If the record cannot be written, its error is returned and
// nothing is wrapped.
template <class T>
platform::Result<std::string> with_variant(std::string_view name, const json::Record<T>& record, const T& value) {
    auto text = json::write_text(record, value);
    if (!text) return text;
    return "{\"" + std::string(name) + "\":" + *text + "}";
}

}  // namespace

// The view points into the table's string literals, so it stays valid after the call. A value
// without a row falls through to "day" instead of failing.
std::string_view schedule_every_text(ScheduleEvery every) {
    for (const auto& [value, name] : k_every_names)
        if (value == every) return name;
    return "day";
}

// Only letter case is forgiven: "TwoWeeks" matches, "two_weeks" does not. The fault repeats the
// text as it was given.
platform::Result<ScheduleEvery> schedule_every_from_text(std::string_view text) {
    for (const auto& [value, name] : k_every_names)
        if (platform::text::ascii_iequals(text, name)) return value;
    return platform::fail("unknown every kind '" + std::string(text) + "'");
}

platform::Result<NotificationData> read_notification_data(const nlohmann::json& value) {
    return json::read_value(notification_data_record(), value);
}
// Goes through the shape and not through schedule_from_json directly, so the faults are reported
// by the same reader as for a schedule inside a notification.
platform::Result<Schedule> read_schedule(const nlohmann::json& value) {
    return json::read_value(schedule_shape(), value);
}
platform::Result<Attachment> read_attachment(const nlohmann::json& value) {
    return json::read_value(attachment_record(), value);
}
platform::Result<ScheduleInterval> read_schedule_interval(const nlohmann::json& value) {
    return json::read_value(interval_record(), value);
}
platform::Result<ActionType> read_action_type(const nlohmann::json& value) {
    return json::read_value(action_type_record(), value);
}
// The result is the whole list or an error: one type that cannot be read leaves the caller with
// none of the others.
platform::Result<std::vector<ActionType>> read_action_types(const nlohmann::json& value) {
    return json::read_value(json::list_of(action_type_record()), value);
}
platform::Result<Action> read_action(const nlohmann::json& value) { return json::read_value(action_record(), value); }
platform::Result<NotificationIdentifier> read_notification_identifier(const nlohmann::json& value) {
    return json::read_value(identifier_record(), value);
}
platform::Result<std::vector<NotificationIdentifier>> read_notification_identifiers(const nlohmann::json& value) {
    return json::read_value(json::list_of(identifier_record()), value);
}
platform::Result<Channel> read_channel(const nlohmann::json& value) {
    return json::read_value(channel_record(), value);
}
platform::Result<PluginConfig> read_plugin_config(const nlohmann::json& value) {
    return json::read_value(plugin_config_record(), value);
}

// The counterpart of schedule_from_json: the alternative held in `kind` decides the key.
// ScheduleShape::write calls this too, so a schedule has the same text alone and inside a
// notification.
platform::Result<std::string> write_schedule(const Schedule& value) {
    if (const auto* at = std::get_if<ScheduleAt>(&value.kind)) return with_variant("at", at_record(), *at);
    if (const auto* interval = std::get_if<ScheduleIntervalOf>(&value.kind)) {
        return with_variant("interval", interval_variant_record(), *interval);
    }
    // The last alternative is taken without a test. std::get throws std::bad_variant_access for
    // anything else, so a further alternative added to the variant needs its own branch above.
    return with_variant("every", every_variant_record(), std::get<ScheduleEveryOf>(value.kind));
}
platform::Result<std::string> write_attachment(const Attachment& value) {
    return json::write_text(attachment_record(), value);
}
platform::Result<std::string> write_channel(const Channel& value) { return json::write_text(channel_record(), value); }
// Built as one text, so a channel that cannot be written fails the whole list and no partial array
// is returned.
platform::Result<std::string> write_channels(const std::vector<Channel>& value) {
    return json::write_text(json::list_of(channel_record()), value);
}
platform::Result<std::string> write_active_notifications(const std::vector<ActiveNotification>& value) {
    return json::write_text(json::list_of(active_record()), value);
}
// Keeps the order of the vector; any sorting is up to the caller.
platform::Result<std::string> write_pending_notifications(const std::vector<PendingNotification>& value) {
    return json::write_text(json::list_of(pending_record()), value);
}

}  // namespace korvi_plugin_notifications
