// Fuzzes the ISO 8601 reader with any text: it ends in a date-time or a
// sentence, and a date-time that has a written form reads back from it to
// the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "notifications_plugin/date_time.hpp"

namespace np = korvi_plugin_notifications;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = np::parse_date_time(text);
    if (!read) return 0;
    if (read->month < 1 || read->month > 12 || read->day < 1 || read->day > 31 || read->hour > 23 ||
        read->minute > 59 || read->second > 59 || read->nanosecond > 999'999'999) {
        std::abort();
    }
    auto written = np::format_date_time(*read);
    if (!written) return 0;
    auto again = np::parse_date_time(*written);
    if (!again || *again != *read) std::abort();
    return 0;
}
