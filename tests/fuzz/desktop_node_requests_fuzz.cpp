// What desktop panels and the bridged dashboard hand the desktop: the
// fields of a prompt and of an activation, and a Chrome setup message. A
// field set is only accepted within its limits, and a Chrome setup message
// only with its type and one known action.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_node/desktop_bridge.hpp"
#include "desktop_node/native_device_settings.hpp"
#include "platform/text.hpp"

namespace {

// The input cut at NUL bytes into at least `count` fields.
std::vector<std::string> fields(std::string_view input, std::size_t count) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (out.size() + 1 < count) {
        const auto end = input.find('\0', start);
        if (end == std::string_view::npos) break;
        out.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    out.emplace_back(input.substr(std::min(start, input.size())));
    while (out.size() < count) out.emplace_back();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    namespace bridge = zentrova_desktop::desktop_bridge;

    const auto prompt = fields(input, 4);
    if (bridge::check_prompt_fields(prompt[0], prompt[1], prompt[2], prompt[3])) {
        if (prompt[0].empty() || prompt[0].size() > 256 || prompt[1].size() > 2048 || prompt[2].size() > 32000 ||
            platform::text::trim(prompt[2]).empty() || prompt[3].empty() || prompt[3].size() > 256)
            std::abort();
    }
    const auto activation = fields(input, 3);
    if (bridge::check_activation(activation[0], activation[1], activation[2])) {
        const auto& action = activation[0];
        if (action != "dashboard" && action != "quickchat" && action != "session" && action != "updates" &&
            action != "quit")
            std::abort();
        if (action == "session" && activation[1].empty()) std::abort();
    }

    const auto message = nlohmann::json::parse(input, nullptr, false);
    if (!message.is_discarded() && zentrova_desktop::native_device_settings::read_device_settings_request(message)) {
        if (!message.is_object() || message.size() != 2 || message.at("type") != "chrome-extension-setup") std::abort();
    }
    return 0;
}
