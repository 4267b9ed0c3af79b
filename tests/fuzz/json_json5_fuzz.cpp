// Fuzzes the JSON5 reader. Beyond "no crash, no leak, no sanitizer report" it
// checks that whatever it reads survives the configuration file's pretty form:
// that text is strict JSON for the JSON library and JSON5 for this reader, and
// both read it back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/json5.hpp"
#include "platform/json/write.hpp"

namespace json = platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::read_json5(text);
    if (!value) {
        if (value.error().message.find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    const std::string pretty = json::to_pretty_text(*value);
    // Infinity and NaN have no JSON form and are written as null, on both sides alike.
    const std::string compact = json::to_compact_text(*value);
    auto strict = nlohmann::json::parse(pretty, nullptr, false);
    if (strict.is_discarded() || json::to_compact_text(strict) != compact) std::abort();
    auto again = json::read_json5(pretty);
    if (!again || json::to_compact_text(*again) != compact) std::abort();
    return 0;
}
