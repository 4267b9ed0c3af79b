// PrepareForSleep bodies come over the system bus: any body, of any type and
// any bytes, is read into the sleeping flag or a reason, never a crash.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keep_awake/sleep_bridge.hpp"

namespace sb = zentrova_desktop::sleep_bridge;

// The input: a GVariant type string, a NUL, then the serialised body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    if (nul == std::string_view::npos) return 0;
    const std::string type(input.substr(0, nul));
    // Only values of a definite type can be on the wire.
    if (!g_variant_type_string_is_valid(type.c_str()) || !g_variant_type_is_definite(G_VARIANT_TYPE(type.c_str())))
        return 0;
    const std::string_view bytes = input.substr(nul + 1);
    GBytes* owned = g_bytes_new(bytes.data(), bytes.size());
    GVariant* body = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type.c_str()), owned, FALSE));
    g_bytes_unref(owned);
    auto read = sb::read_prepare_for_sleep(body);
    const bool one_flag = g_variant_is_of_type(body, G_VARIANT_TYPE("(b)"));
    if (read.has_value() != one_flag) std::abort();
    if (!read && read.error().message.empty()) std::abort();
    g_variant_unref(body);
    return 0;
}
