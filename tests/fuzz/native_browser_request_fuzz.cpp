// A native browser request comes from the dashboard, a foreign page: whatever
// JSON it is, reading it answers a request or the one refusal sentence. An
// accepted request came from an object or an array whose tag is one of the
// twelve, its strings are the message's own, and its object form reads back
// as the same request.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "native_browser/native_browser_messages.hpp"
#include "platform/json/write.hpp"

namespace msg = zentrova_desktop::native_browser_messages;

namespace {

bool finite(const msg::Request& request) {
    const auto ok = [](double v) { return std::isfinite(v); };
    if (const auto* inspect = std::get_if<msg::Inspect>(&request)) return ok(inspect->x) && ok(inspect->y);
    if (const auto* present = std::get_if<msg::Present>(&request)) {
        if (present->devicePixelRatio && !ok(*present->devicePixelRatio)) return false;
        if (const auto& r = present->rect) return ok(r->x) && ok(r->y) && ok(r->width) && ok(r->height);
    }
    return true;
}

// The message's tag and, for the object form, its string fields as sent.
void check_source(const nlohmann::json& message, const msg::Request& request) {
    const std::string_view type = msg::request_type(request);
    if (message.is_array()) {
        if (message.empty() || !message[0].is_string() || message[0].get<std::string>() != type) std::abort();
        return;
    }
    if (!message.is_object() || message.value("type", std::string()) != type) std::abort();
    std::visit(
        [&](const auto& variant) {
            using V = std::decay_t<decltype(variant)>;
            if constexpr (requires { variant.tabId; } && !std::is_same_v<V, msg::Present>) {
                if (message.at("tabId") != variant.tabId) std::abort();
            }
            if constexpr (requires { variant.scope; }) {
                if (message.at("scope") != variant.scope) std::abort();
            }
        },
        request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto message = nlohmann::json::parse(input, nullptr, false);
    if (message.is_discarded()) return 0;
    auto read = msg::read_native_browser_request(message);
    if (!read) {
        if (read.error().message != msg::k_invalid_request) std::abort();
        return 0;
    }
    check_source(message, *read);
    if (!finite(*read)) return 0;
    auto text = platform::json::write_text(msg::request_shape(), *read);
    if (!text) std::abort();
    auto again = msg::read_native_browser_request(nlohmann::json::parse(*text, nullptr, false));
    if (!again || !(*again == *read)) std::abort();
    return 0;
}
