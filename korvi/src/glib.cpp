// GError to platform::Error.
#include "korvi/glib.hpp"

#include "korvi/format.hpp"

namespace korvi {

// An unknown or zero domain has no quark name, so code 5 then gives ":5".
std::string gerror_kind(GQuark domain, int code) {
    const char* name = g_quark_to_string(domain);
    return korvi::format("{}:{}", name ? name : "", code);
}

platform::Error describe_gerror(const GError* error, std::string_view fallback) {
    if (!error) return platform::Error(std::string(fallback));
    // An empty message counts as none: the fallback replaces it, while the kind is still filled
    // in.
    const bool has_message = error->message && *error->message;
    return platform::Error(has_message ? std::string(error->message) : std::string(fallback),
                           gerror_kind(error->domain, error->code));
}

// Takes ownership. The text is copied out before the free, and null just yields the fallback.
platform::Error take_gerror(GError* error, std::string_view fallback) {
    platform::Error out = describe_gerror(error, fallback);
    if (error) g_error_free(error);
    return out;
}

}  // namespace korvi
