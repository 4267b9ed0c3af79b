/*
 * Parses ISO 8601 style date-time text into a DateTime and formats one back to text. Parsing goes
 * once from left to right through a Reader: year, then a week, ordinal or calendar date, then the
 * time, then a required offset. Week and ordinal dates are turned into day counts from 1970-01-01
 * and back to get a month and day. The result keeps the local fields beside their offset and is
 * not shifted to UTC.
 */
#include "notifications_plugin/date_time.hpp"

#include <cstdio>
#include <cstdlib>

namespace korvi_plugin_notifications {
namespace {

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; callers check it first.
int days_in_month(std::int64_t year, int month) {
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : lengths[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // January and February count as the end of the year before, which puts the leap day last,
    // where it shifts no later month.
    y -= m <= 2;
    // Works in blocks of 400 years. Division truncates toward zero, so 399 is taken off negative
    // years to round down: year -1 falls in era -1 as its year 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Months are numbered from March as 0, and (153 * n + 2) / 5 is the number of days before
    // month n: April is 1 and gives 31.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A block has 146097 days, and 719468 moves the zero to 1970-01-01.
    return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. The last term matters on a block's final
    // day: 146096 would otherwise give 146000 / 365 = 400, one year too many, where 399 is right.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Undoes the March start: January and February belong to the next calendar year.
    y = yoe + era * 400 + (m <= 2);
}

// 1 for Monday to 7 for Sunday.
int iso_weekday(std::int64_t days) {
    // The remainder is negative for days before 1970, so 7 is added first: day -1 gives (-1 + 7 +
    // 3) % 7 = 2, a Wednesday.
    const std::int64_t w = (days % 7 + 7 + 3) % 7;  // 1970-01-01 was a Thursday
    return static_cast<int>(w) + 1;
}

// A week-numbered year has 53 weeks if it starts on a Thursday, or on a Wednesday in a leap year.
// 2020 began on a Wednesday and has 53; 2021 began on a Friday and has 52.
int weeks_in_year(std::int64_t year) {
    const int jan1 = iso_weekday(days_from_civil(year, 1, 1));
    return jan1 == 4 || (jan1 == 3 && is_leap(year)) ? 53 : 52;
}

platform::Result<DateTime> component(std::string_view name) {
    return platform::fail("the '" + std::string(name) + "' component could not be parsed");
}

class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    bool at_end() const { return m_at >= m_text.size(); }
    char peek() const { return at_end() ? '\0' : m_text[m_at]; }
    bool take(char c) {
        // The end test is needed because peek() gives '\0' there, which would match a '\0' asked
        // for and move past the end.
        if (peek() != c || at_end()) return false;
        ++m_at;
        return true;
    }
    // Exactly `count` ASCII digits.
    bool digits(std::size_t count, std::int64_t& out) {
        // On failure neither the position nor `out` changes, so a caller may try for digits and
        // then read on another way, as the ordinal date test does.
        if (m_text.size() - m_at < count) return false;
        std::int64_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = m_text[m_at + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        m_at += count;
        out = value;
        return true;
    }
    // A fraction after "." or ",": its first nine digits as nanoseconds of
    // the unit; later digits are below a nanosecond and dropped.
    bool fraction(bool& present, std::int64_t& nanos) {
        present = false;
        nanos = 0;
        // No separator is a success with `present` false; a separator with no digit after it
        // fails.
        if (peek() != '.' && peek() != ',') return true;
        ++m_at;
        std::size_t count = 0;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            if (count < 9) nanos = nanos * 10 + (peek() - '0');
            ++count;
            ++m_at;
        }
        if (count == 0) return false;
        // Pads short fractions to nine digits: ".5" reads as 5 and becomes 500000000.
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
        present = true;
        return true;
    }

private:
    std::string_view m_text;
    std::size_t m_at = 0;
};

}  // namespace

platform::Result<DateTime> parse_date_time(std::string_view text) {
    Reader in(text);
    std::int64_t year = 0;
    // A signed year must have exactly six digits, as in "+002024", and an unsigned one exactly
    // four.
    if (in.peek() == '+' || in.peek() == '-') {
        const bool negative = in.peek() == '-';
        in.take(in.peek());
        if (!in.digits(6, year)) return component("year");
        if (negative) year = -year;
    } else if (!in.digits(4, year)) {
        return component("year");
    }
    if (!in.take('-')) return component("month");

    int month = 0;
    int day = 0;
    if (in.take('W')) {
        std::int64_t week = 0;
        std::int64_t weekday = 0;
        if (!in.digits(2, week) || week < 1 || week > weeks_in_year(year)) return component("week");
        if (!in.take('-') || !in.digits(1, weekday) || weekday < 1 || weekday > 7) return component("weekday");
        // January 4 always lies in week 1, so the Monday on or before it starts the count. The
        // calendar year can differ from the week year: 2020-W53-5 counts from 2019-12-30 and lands
        // on 2021-01-01.
        const std::int64_t jan4 = days_from_civil(year, 1, 4);
        const std::int64_t monday = jan4 - (iso_weekday(jan4) - 1);
        std::int64_t y = 0;
        civil_from_days(monday + (week - 1) * 7 + (weekday - 1), y, month, day);
        year = y;
    } else {
        std::int64_t first = 0;
        // Three digits make an ordinal date, two and a dash a calendar one.
        std::int64_t two = 0;
        if (!in.digits(2, two)) return component("month");
        std::int64_t third = 0;
        // "2024-060" reads 06 and then 0, making day 60, which is February 29. In "2024-06-01" the
        // dash stops the third digit and nothing is consumed.
        if (in.digits(1, third)) {
            first = two * 10 + third;
            if (first < 1 || first > (is_leap(year) ? 366 : 365)) return component("ordinal");
            std::int64_t y = 0;
            civil_from_days(days_from_civil(year, 1, 1) + first - 1, y, month, day);
        } else {
            if (two < 1 || two > 12) return component("month");
            month = static_cast<int>(two);
            std::int64_t d = 0;
            if (!in.take('-') || !in.digits(2, d) || d < 1 || d > days_in_month(year, month)) return component("day");
            day = static_cast<int>(d);
        }
    }

    if (in.at_end()) return platform::fail("the date-time has no time of day");
    if (!in.take('T')) return component("hour");
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t second = 0;
    std::int64_t nanos = 0;
    bool fraction = false;
    std::int64_t unit_nanos = 0;
    if (!in.digits(2, hour) || hour > 23) return component("hour");
    if (!in.fraction(fraction, unit_nanos)) return component("hour");
    if (fraction) {
        // 10.5 hours gives 500000000 * 3600 = 1.8e12 nanoseconds, so 30 minutes. The largest
        // product is below 3.6e12 and fits easily. Nothing smaller may follow a fraction, so the
        // offset comes next.
        const std::int64_t total = unit_nanos * 3600;  // nanoseconds of the hour, times 1e9 / 1e9
        minute = total / 60'000'000'000;
        second = total / 1'000'000'000 % 60;
        nanos = total % 1'000'000'000;
    } else if (in.take(':')) {
        if (!in.digits(2, minute) || minute > 59) return component("minute");
        if (!in.fraction(fraction, unit_nanos)) return component("minute");
        if (fraction) {
            const std::int64_t total = unit_nanos * 60;
            second = total / 1'000'000'000;
            nanos = total % 1'000'000'000;
        } else if (in.take(':')) {
            // 60 is let through for now; whether it is a real leap second can be judged only once
            // the offset is known.
            if (!in.digits(2, second) || second > 60) return component("second");
            if (!in.fraction(fraction, nanos)) return component("subsecond");
        }
    }

    std::int32_t offset = 0;
    if (in.at_end()) return platform::fail("the date-time has no UTC offset");
    if (!in.take('Z')) {
        const char sign = in.peek();
        if (sign != '+' && sign != '-') return component("offset hour");
        in.take(sign);
        std::int64_t offset_hour = 0;
        std::int64_t offset_minute = 0;
        if (!in.digits(2, offset_hour) || offset_hour > 25) return component("offset hour");
        // The minutes may be left out, but not their colon: "+02" is accepted, while "+0200" fails
        // below on its trailing "00".
        if (in.take(':') && (!in.digits(2, offset_minute) || offset_minute > 59)) return component("offset minute");
        offset = static_cast<std::int32_t>(offset_hour * 3600 + offset_minute * 60);
        if (sign == '-') offset = -offset;
    }
    if (!in.at_end()) return platform::fail("unexpected characters after the date-time");

    if (second == 60) {
        // A leap second exists only as the last second of a month in UTC.
        const std::int64_t local_minutes = days_from_civil(year, month, day) * 1440 + hour * 60 + minute;
        // The offset is a whole number of minutes, so nothing is lost: 2017-01-01T00:59:60+01:00
        // becomes 23:59 UTC on 2016-12-31 and passes.
        const std::int64_t utc_minutes = local_minutes - offset / 60;
        // Rounds down for minutes before 1970, which keeps minute_of_day between 0 and 1439.
        const std::int64_t utc_days = utc_minutes >= 0 ? utc_minutes / 1440 : (utc_minutes - 1439) / 1440;
        const std::int64_t minute_of_day = utc_minutes - utc_days * 1440;
        std::int64_t uy = 0;
        int um = 0;
        int ud = 0;
        civil_from_days(utc_days, uy, um, ud);
        if (minute_of_day != 23 * 60 + 59 || ud != days_in_month(uy, um)) return component("second");
        // The leap second is stored as the last nanosecond of second 59, so its own fraction is
        // dropped and the result no longer shows that 60 was read.
        second = 59;
        nanos = 999'999'999;
    }

    DateTime out;
    out.year = static_cast<std::int32_t>(year);
    out.month = static_cast<std::uint8_t>(month);
    out.day = static_cast<std::uint8_t>(day);
    out.hour = static_cast<std::uint8_t>(hour);
    out.minute = static_cast<std::uint8_t>(minute);
    out.second = static_cast<std::uint8_t>(second);
    out.nanosecond = static_cast<std::uint32_t>(nanos);
    out.offset_seconds = offset;
    return out;
}

platform::Result<std::string> format_date_time(const DateTime& value) {
    // Only four-digit years can be written, so a parsed year such as +012024 or -000001 fails
    // here.
    if (value.year < 0 || value.year > 9999) {
        return platform::fail("The year component cannot be formatted into the requested format.");
    }
    if (value.offset_seconds % 60 != 0) {
        return platform::fail("The offset_second component cannot be formatted into the requested format.");
    }
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02u:%02u:%02u.%09u", value.year,
                          unsigned{value.month}, unsigned{value.day}, unsigned{value.hour}, unsigned{value.minute},
                          unsigned{value.second}, value.nanosecond);
    std::string out(buffer, static_cast<std::size_t>(n));
    // A zero offset is written as "Z", even if it was read as "+00:00".
    if (value.offset_seconds == 0) return out + "Z";
    // The sign is written apart from the magnitude; -1800 gives "-00:30", where the hour alone
    // would be 0 and lose it.
    const int magnitude = std::abs(value.offset_seconds);
    n = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", value.offset_seconds < 0 ? '-' : '+', magnitude / 3600,
                      magnitude / 60 % 60);
    return out + std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace korvi_plugin_notifications
