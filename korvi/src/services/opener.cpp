// The opener: a scheme check of our own before GIO starts anything.
#include "korvi/services/opener.hpp"

#include <gio/gio.h>

#include <system_error>

#include "korvi/app.hpp"
#include "korvi/format.hpp"
#include "korvi/glib.hpp"

namespace korvi {
namespace {

// Opens a URL or a local path with the desktop's handler for it and reports failures as results.
// Both ways end in one launcher: the one given at construction or, when that is empty, the GIO
// call here. A URL must first pass a check of its scheme against the caller's list and a scan for
// control characters; a path is turned into a file URI and does not consult that list. The service
// at the end puts one shared opener into the application at setup.
platform::Result<void> launch_with_gio(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        return platform::fail(take_gerror(error).message);
    }
    return {};
}

// The URL's scheme in lower case, or nothing when it has none (RFC 3986:
// a letter, then letters, digits, "+", "-" or ".", then ":").
std::optional<std::string> scheme_of(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        const bool letter = g_ascii_isalpha(c);
        if (!letter && (i == 0 || !(g_ascii_isdigit(c) || c == '+' || c == '-' || c == '.'))) return std::nullopt;
        scheme += g_ascii_tolower(c);
    }
    return scheme;
}

}  // namespace

Opener::Opener(UriLauncher launcher) : m_launcher(launcher ? std::move(launcher) : UriLauncher(launch_with_gio)) {}

platform::Result<void> Opener::open_url(std::string_view url, const std::vector<std::string>& allowed_schemes) const {
    const auto scheme = scheme_of(url);
    if (!scheme) return platform::fail(korvi::format("\"{}\" is not a URL", url));
    bool allowed = false;
    for (const auto& candidate : allowed_schemes) {
        // Just the URL's scheme was lowered, so the caller's entries are compared without regard
        // to case. An empty list allows nothing.
        if (g_ascii_strcasecmp(candidate.c_str(), scheme->c_str()) == 0) allowed = true;
    }
    if (!allowed) return platform::fail(korvi::format("opening {} URLs is not allowed", *scheme));
    for (char c : url) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they would
        // count as below 0x20.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return platform::fail("the URL holds control characters");
    }
    if (auto launched = m_launcher(std::string(url)); !launched) {
        return platform::fail(korvi::format("could not open {}: {}", url, launched.error().message));
    }
    return {};
}

platform::Result<void> Opener::open_path(const std::filesystem::path& path) const {
    std::error_code error;
    // A file URI holds an absolute path, so a relative one is resolved against the working
    // directory first.
    const auto absolute = std::filesystem::absolute(path, error);
    if (error || !std::filesystem::exists(absolute, error)) {
        return platform::fail(korvi::format("could not open {}: no such file or directory", path.string()));
    }
    GFile* file = g_file_new_for_path(absolute.c_str());
    gchar* uri = g_file_get_uri(file);
    // Copied so that GLib's string and the file object can be released before the launch.
    std::string text = uri;
    g_free(uri);
    g_object_unref(file);
    if (auto launched = m_launcher(text); !launched) {
        return platform::fail(korvi::format("could not open {}: {}", path.string(), launched.error().message));
    }
    return {};
}

Service opener_service() {
    Service service;
    service.name = "opener";
    service.setup = [](AppHandle app) -> platform::Result<void> {
        app.manage(std::make_shared<Opener>());
        return {};
    };
    return service;
}

}  // namespace korvi
