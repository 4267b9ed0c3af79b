// The shortcut preference file is ours, but anything may have written it:
// reading it must never crash and always gives a usable combination that is
// not reserved for New Session (the one kept exception being "CmdOrCtrl+N",
// which a user may have chosen before it was reserved).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quickchat/quickchat_shortcut.hpp"

namespace qs = zentrova_desktop::quickchat_shortcut;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto stored = qs::shortcut_from_preference(bytes);
    if (stored.accelerator.empty()) std::abort();
    auto reparsed = korvi::parse_accelerator(stored.accelerator);
    if (!reparsed || !(*reparsed == stored.shortcut)) std::abort();
    if (stored.shortcut == *korvi::parse_accelerator(qs::k_new_session_alt_accelerator)) std::abort();
    if (bytes.find(stored.accelerator) == std::string_view::npos && stored.accelerator != qs::k_builtin_accelerator)
        std::abort();
    return 0;
}
