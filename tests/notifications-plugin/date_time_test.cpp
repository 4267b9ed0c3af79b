// The ISO 8601 reader and writer: each form the reader takes, the faults it
// names, and the one form the writer puts out.
#include <gtest/gtest.h>

#include <string>

#include "notifications_plugin/date_time.hpp"

namespace {

namespace np = korvi_plugin_notifications;

// A row runs through the reader and, when that succeeds, through the writer. A failure in either
// step is compared in the same "error: " form, so a row needs only one expected string.
struct DateCase {
    const char* input;
    std::string expected;  // the written form, or "error: <sentence>"
};

TEST(DateTime, ReadsTheFormsAndWritesOne) {
    // Some rows rest on arithmetic. In 09:30.5 the half is of a minute, so 30 seconds; in 09.25
    // the quarter is of an hour, so 15 minutes. January to May 2025 have 151 days, so day 152 is 1
    // June. Week 53 of 2020 starts on Monday 28 December, which puts its fifth day in 2021.
    // 00:59:60+01:00 is 23:59:60 UTC on 31 December and passes, while 23:59:60+01:00 is 22:59:60
    // UTC and is refused.
    const DateCase cases[] = {
        {"2025-06-01T09:30:00+02:00", "2025-06-01T09:30:00.000000000+02:00"},
        {"2025-06-01T09:30:00Z", "2025-06-01T09:30:00.000000000Z"},
        {"2025-06-01T09:30:00+00:00", "2025-06-01T09:30:00.000000000Z"},
        {"2025-06-01T09:30:00-05:30", "2025-06-01T09:30:00.000000000-05:30"},
        {"2025-06-01T09:30:00-00:30", "2025-06-01T09:30:00.000000000-00:30"},
        {"2025-06-01T09:30:00+25:59", "2025-06-01T09:30:00.000000000+25:59"},
        {"2025-06-01T09:30:00+02", "2025-06-01T09:30:00.000000000+02:00"},
        // Fractions after a point or a comma, on the last unit given.
        {"2025-06-01T09:30:00,5Z", "2025-06-01T09:30:00.500000000Z"},
        {"2025-06-01T09:30:00.123456789123Z", "2025-06-01T09:30:00.123456789Z"},
        {"2025-06-01T09:30.5Z", "2025-06-01T09:30:30.000000000Z"},
        {"2025-06-01T09.25Z", "2025-06-01T09:15:00.000000000Z"},
        // Ordinal and week dates.
        {"2025-152T12:00:00Z", "2025-06-01T12:00:00.000000000Z"},
        {"2024-366T00:00:00Z", "2024-12-31T00:00:00.000000000Z"},
        {"2025-W22-7T08:00:00Z", "2025-06-01T08:00:00.000000000Z"},
        {"2020-W53-5T00:00:00Z", "2021-01-01T00:00:00.000000000Z"},
        {"2025-W01-1T00:00:00Z", "2024-12-30T00:00:00.000000000Z"},
        // A leap second only as the last second of a month in UTC.
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999999999Z"},
        {"2017-01-01T00:59:60+01:00", "2017-01-01T00:59:59.999999999+01:00"},
        {"2016-12-30T23:59:60Z", "error: the 'second' component could not be parsed"},
        {"2016-12-31T23:59:60+01:00", "error: the 'second' component could not be parsed"},
        // Six-digit years are read but have no written form.
        {"+012025-06-01T00:00:00Z", "error: The year component cannot be formatted into the requested format."},
        {"-000001-01-01T00:00:00Z", "error: The year component cannot be formatted into the requested format."},
        // What is refused.
        {"2025-06-01T09:30:00", "error: the date-time has no UTC offset"},
        {"2025-06-01", "error: the date-time has no time of day"},
        {"2025-13-01T00:00:00Z", "error: the 'month' component could not be parsed"},
        {"2025-06-32T00:00:00Z", "error: the 'day' component could not be parsed"},
        {"2025-02-29T00:00:00Z", "error: the 'day' component could not be parsed"},
        {"2025-366T00:00:00Z", "error: the 'ordinal' component could not be parsed"},
        {"2025-W53-1T00:00:00Z", "error: the 'week' component could not be parsed"},
        {"2025-W22-8T00:00:00Z", "error: the 'weekday' component could not be parsed"},
        {"2025-06-01T24:00:00Z", "error: the 'hour' component could not be parsed"},
        {"2025-06-01T09:60:00Z", "error: the 'minute' component could not be parsed"},
        {"2025-06-01T09:30:00+26:00", "error: the 'offset hour' component could not be parsed"},
        {"2025-06-01T09:30:00+02:60", "error: the 'offset minute' component could not be parsed"},
        {"2025-06-01T09:30:00Zjunk", "error: unexpected characters after the date-time"},
        {"2025-06-01t09:30:00Z", "error: the 'hour' component could not be parsed"},
        {"2025-06-01T09:30:00z", "error: the 'offset hour' component could not be parsed"},
        {"2025-w22-7T08:00:00Z", "error: the 'month' component could not be parsed"},
        {"25-06-01T09:30:00Z", "error: the 'year' component could not be parsed"},
        {"2025-06-01T09:30:00.Z", "error: the 'subsecond' component could not be parsed"},
        {"", "error: the 'year' component could not be parsed"},
    };
    for (const DateCase& c : cases) {
        // Adds the row's input to a failure message; without it a failed check in this loop would
        // not tell which row it came from.
        SCOPED_TRACE(c.input);
        auto read = np::parse_date_time(c.input);
        if (!read) {
            EXPECT_EQ("error: " + read.error().message, c.expected);
            // There is no value to format after a failed read, so the row ends here. The checks
            // are EXPECT and not ASSERT, so one bad row does not hide the rows after it.
            continue;
        }
        auto written = np::format_date_time(*read);
        // The six-digit years get their error here: they pass the reader and are refused by the
        // writer.
        EXPECT_EQ(written ? *written : "error: " + written.error().message, c.expected);
    }
}

// 3601 seconds is one hour and one second, and the written offset has room for hours and minutes
// only. The value is built by hand because the offsets in the table above go no finer than
// minutes.
TEST(DateTime, OffsetWithSecondsHasNoWrittenForm) {
    np::DateTime value;
    value.offset_seconds = 3601;
    auto written = np::format_date_time(value);
    // ASSERT stops the test here if a text was written, since the next line may read the error
    // only when there is one.
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "The offset_second component cannot be formatted into the requested format.");
}

}  // namespace
