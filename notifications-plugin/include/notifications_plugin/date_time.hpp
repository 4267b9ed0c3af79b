// ISO 8601 date-times with a UTC offset, as a schedule carries them: the
// reader takes calendar, ordinal and week dates, a time of day whose last
// unit may carry a fraction, and an offset; the writer puts out one form,
// the calendar date with nanoseconds and the offset as it was read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace korvi_plugin_notifications {

struct DateTime {
    std::int32_t year = 1970;
    std::uint8_t month = 1;  // 1 to 12
    std::uint8_t day = 1;    // 1 to the month's length
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint32_t nanosecond = 0;
    std::int32_t offset_seconds = 0;  // east of UTC

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// The whole text must be one date-time with its offset. A component that
// cannot be read fails with "the '<name>' component could not be parsed".
platform::Result<DateTime> parse_date_time(std::string_view text);

// YYYY-MM-DDTHH:MM:SS.fffffffff then "Z" or ±HH:MM. Fails for a year outside
// 0 to 9999 or an offset with seconds.
platform::Result<std::string> format_date_time(const DateTime& value);

}  // namespace korvi_plugin_notifications
