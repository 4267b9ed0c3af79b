// A portal's Response comes from whoever owns the portal's name on the
// session bus: any body, of any type and any bytes, is read into a code or a
// refusal sentence, never a crash.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keep_awake/keep_awake_platform.hpp"

namespace kp = zentrova_desktop::keep_awake_platform;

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
    auto read = kp::read_portal_response(body);
    if (!read && !std::string_view(read.error().message).starts_with("Invalid desktop portal response: ")) std::abort();
    if (read && !g_variant_is_of_type(body, G_VARIANT_TYPE("(ua{sv})"))) std::abort();
    g_variant_unref(body);
    return 0;
}
