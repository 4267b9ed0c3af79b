// Fuzzes the notification records' readers with any JSON value: each reader
// must end in a record or a sentence. A schedule or channel that was read is
// written, and what is written reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "notifications_plugin/records.hpp"

namespace np = korvi_plugin_notifications;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;

    (void)np::read_notification_data(value);
    (void)np::read_attachment(value);
    (void)np::read_schedule_interval(value);
    (void)np::read_action_types(value);
    (void)np::read_notification_identifiers(value);
    (void)np::read_plugin_config(value);

    if (auto schedule = np::read_schedule(value)) {
        if (auto written = np::write_schedule(*schedule)) {
            auto again = np::read_schedule(nlohmann::json::parse(*written));
            if (!again || np::write_schedule(*again) != written) std::abort();
        }
    }
    if (auto channel = np::read_channel(value)) {
        auto written = np::write_channel(*channel);
        if (!written) std::abort();
        auto again = np::read_channel(nlohmann::json::parse(*written));
        if (!again || np::write_channel(*again) != written) std::abort();
    }
    return 0;
}
