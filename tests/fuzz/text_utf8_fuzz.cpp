// The text helpers take bytes from outside (child output, TXT records): they
// must never crash on them, the lossy decode must always give valid UTF-8 and
// leave valid input alone, and the white-space helpers must agree.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace text = platform::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string decoded = text::decode_utf8_lossy(input);
    if (!text::is_valid_utf8(decoded)) std::abort();
    if (text::is_valid_utf8(input) && decoded != input) std::abort();

    const auto trimmed = text::trim(decoded);
    const auto collapsed = text::collapse_white_space(decoded);
    if (text::trim(collapsed) != collapsed) std::abort();
    if (collapsed.empty() != trimmed.empty()) std::abort();
    if (text::collapse_white_space(collapsed) != collapsed) std::abort();

    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, size}) {
        const auto cut = text::truncate_chars(decoded, n);
        if (!text::is_valid_utf8(cut)) std::abort();
        if (decoded.compare(0, cut.size(), cut) != 0) std::abort();
    }
    return 0;
}
