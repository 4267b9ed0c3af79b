// Opening URLs and files with the system's default handler (GIO's default
// application for the URI scheme or the file's type). The caller decides
// which URL schemes may be opened.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "korvi/service.hpp"
#include "platform/error.hpp"

namespace korvi {

// Starts the handler for a URI; the default asks GIO.
using UriLauncher = std::function<platform::Result<void>(const std::string& uri)>;

class Opener {
public:
    explicit Opener(UriLauncher launcher = {});

    // Opens the URL when its scheme is one of `allowed_schemes` (compared
    // without regard to ASCII case); other schemes, and texts without a
    // valid scheme, are refused before anything starts.
    platform::Result<void> open_url(std::string_view url, const std::vector<std::string>& allowed_schemes) const;
    // Opens an existing file or directory.
    platform::Result<void> open_path(const std::filesystem::path& path) const;

private:
    UriLauncher m_launcher;
};

// The builder's opener service: manages an Opener with GIO's launcher.
Service opener_service();

}  // namespace korvi
