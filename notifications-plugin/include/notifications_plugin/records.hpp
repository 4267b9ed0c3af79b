// The records that the notification service exchanges with its callers: the
// options of one notification with its schedule and attachments, action
// types, channels, identifiers of notifications to remove, the lists it
// answers with, and its own configuration. Readers take parsed JSON values
// (an object, or the array of a record's field values) with strict types and
// skip keys they do not know; writers put out compact JSON with every key of
// a record in its fixed order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "notifications_plugin/date_time.hpp"
#include "platform/error.hpp"

namespace korvi_plugin_notifications {

// A fresh id, uniform over the whole signed 32-bit range, from a generator of
// the calling thread seeded by the operating system.
std::int32_t random_notification_id();

enum class ScheduleEvery : std::uint8_t { year, month, two_weeks, week, day, hour, minute, second };

std::string_view schedule_every_text(ScheduleEvery every);
// Without regard to letter case; "unknown every kind '<text>'" otherwise.
platform::Result<ScheduleEvery> schedule_every_from_text(std::string_view text);

struct ScheduleInterval {
    std::optional<std::uint8_t> year;
    std::optional<std::uint8_t> month;
    std::optional<std::uint8_t> day;
    std::optional<std::uint8_t> weekday;
    std::optional<std::uint8_t> hour;
    std::optional<std::uint8_t> minute;
    std::optional<std::uint8_t> second;
    friend bool operator==(const ScheduleInterval&, const ScheduleInterval&) = default;
};

struct ScheduleAt {
    DateTime date;
    bool repeating = false;
    bool allow_while_idle = false;
    friend bool operator==(const ScheduleAt&, const ScheduleAt&) = default;
};

struct ScheduleIntervalOf {
    ScheduleInterval interval;
    bool allow_while_idle = false;
    friend bool operator==(const ScheduleIntervalOf&, const ScheduleIntervalOf&) = default;
};

struct ScheduleEveryOf {
    ScheduleEvery interval = ScheduleEvery::day;
    std::uint8_t count = 0;
    bool allow_while_idle = false;
    friend bool operator==(const ScheduleEveryOf&, const ScheduleEveryOf&) = default;
};

// Exactly one of "at", "interval" and "every".
struct Schedule {
    std::variant<ScheduleAt, ScheduleIntervalOf, ScheduleEveryOf> kind;
    friend bool operator==(const Schedule&, const Schedule&) = default;
};

struct Attachment {
    std::string id;
    std::string url;  // an absolute URL, as the URL parser serialises it
    friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct NotificationData {
    std::int32_t id = random_notification_id();
    std::optional<std::string> channel_id;
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<Schedule> schedule;
    std::optional<std::string> large_body;
    std::optional<std::string> summary;
    std::optional<std::string> action_type_id;
    std::optional<std::string> group;
    bool group_summary = false;
    std::optional<std::string> sound;
    std::vector<std::string> inbox_lines;
    std::optional<std::string> icon;
    std::optional<std::string> large_icon;
    std::optional<std::string> icon_color;
    std::vector<Attachment> attachments;
    std::map<std::string, nlohmann::json> extra;
    bool ongoing = false;
    bool auto_cancel = false;
    bool silent = false;
};

// The default options: a fresh random id and nothing else.
NotificationData new_notification_data();

struct Action {
    std::string id;
    std::string title;
    bool requires_authentication = false;
    bool foreground = false;
    bool destructive = false;
    bool input = false;
    std::optional<std::string> input_button_title;
    std::optional<std::string> input_placeholder;
};

struct ActionType {
    std::string id;
    std::vector<Action> actions;
    std::optional<std::string> hidden_previews_body_placeholder;
    bool custom_dismiss_action = false;
    bool allow_in_car_play = false;
    bool hidden_previews_show_title = false;
    bool hidden_previews_show_subtitle = false;
};

struct NotificationIdentifier {
    std::int32_t id = 0;
    std::optional<std::string> tag;
};

enum class Importance : std::uint8_t { none = 0, min = 1, low = 2, normal = 3, high = 4 };
enum class Visibility : std::int8_t { secret = -1, private_ = 0, public_ = 1 };

struct Channel {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> sound;
    std::optional<bool> lights;
    std::optional<std::string> light_color;
    std::optional<bool> vibration;
    std::optional<Importance> importance;
    std::optional<Visibility> visibility;
};

struct ActiveNotification {
    std::int32_t id = 0;
    std::optional<std::string> tag;
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<std::string> group;
    bool group_summary = false;
    std::map<std::string, std::string> data;
    std::map<std::string, nlohmann::json> extra;
    std::vector<Attachment> attachments;
    std::optional<std::string> action_type_id;
    std::optional<Schedule> schedule;
    std::optional<std::string> sound;
};

struct PendingNotification {
    std::int32_t id = 0;
    std::optional<std::string> title;
    std::optional<std::string> body;
    Schedule schedule;
};

// No fields: any object, or an empty array.
struct PluginConfig {};

// Readers. A failure is the reader's one sentence; nothing of the record
// survives it.
platform::Result<NotificationData> read_notification_data(const nlohmann::json& value);
platform::Result<Schedule> read_schedule(const nlohmann::json& value);
platform::Result<Attachment> read_attachment(const nlohmann::json& value);
platform::Result<ScheduleInterval> read_schedule_interval(const nlohmann::json& value);
platform::Result<ActionType> read_action_type(const nlohmann::json& value);
platform::Result<std::vector<ActionType>> read_action_types(const nlohmann::json& value);
platform::Result<Action> read_action(const nlohmann::json& value);
platform::Result<NotificationIdentifier> read_notification_identifier(const nlohmann::json& value);
platform::Result<std::vector<NotificationIdentifier>> read_notification_identifiers(const nlohmann::json& value);
platform::Result<Channel> read_channel(const nlohmann::json& value);
platform::Result<PluginConfig> read_plugin_config(const nlohmann::json& value);

// Writers: compact JSON text. Only a date-time that has no written form fails.
platform::Result<std::string> write_schedule(const Schedule& value);
platform::Result<std::string> write_attachment(const Attachment& value);
platform::Result<std::string> write_channel(const Channel& value);
platform::Result<std::string> write_channels(const std::vector<Channel>& value);
platform::Result<std::string> write_active_notifications(const std::vector<ActiveNotification>& value);
platform::Result<std::string> write_pending_notifications(const std::vector<PendingNotification>& value);

}  // namespace korvi_plugin_notifications
