// XDG base directories (absolute values only, else the home fallbacks) and
// the resource directory.
#include "korvi/paths.hpp"

#include <unistd.h>

#include <cstdlib>

namespace korvi {
namespace {

// Unset, empty and relative values all count as absent, so callers need only one fallback path.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    std::filesystem::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

Paths::Paths(std::string identifier, std::optional<std::filesystem::path> resource_dir)
    : m_identifier(std::move(identifier)), m_resource_dir(std::move(resource_dir)) {}

// There is no lookup in the user database: without an absolute HOME this fails.
platform::Result<std::filesystem::path> Paths::home_dir() const {
    if (auto home = absolute_env("HOME")) return *home;
    return platform::fail("unknown path");
}

static platform::Result<std::filesystem::path> xdg(const char* variable, const char* fallback, const Paths& paths,
                                                    const std::string& identifier) {
    // Tested first, because joining an empty identifier would yield the base directory that all
    // applications share.
    if (identifier.empty()) return platform::fail("unknown path");
    // An absolute XDG value is enough by itself; HOME is read only when it is missing. With
    // HOME=/home/u, no XDG_CONFIG_HOME and identifier "demo", the result is /home/u/.config/demo.
    // The directory is not created here.
    if (auto base = absolute_env(variable)) return *base / identifier;
    auto home = paths.home_dir();
    if (!home) return home;
    return *home / fallback / identifier;
}

platform::Result<std::filesystem::path> Paths::app_config_dir() const {
    return xdg("XDG_CONFIG_HOME", ".config", *this, m_identifier);
}
platform::Result<std::filesystem::path> Paths::app_data_dir() const {
    return xdg("XDG_DATA_HOME", ".local/share", *this, m_identifier);
}
platform::Result<std::filesystem::path> Paths::app_cache_dir() const {
    return xdg("XDG_CACHE_HOME", ".cache", *this, m_identifier);
}

platform::Result<std::filesystem::path> Paths::resource_dir() const {
    // A configured directory is returned as given; otherwise the directory of the running
    // executable, read from its /proc link, is used.
    if (m_resource_dir) return *m_resource_dir;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return platform::fail("unknown path");
    return exe.parent_path();
}

platform::Result<std::filesystem::path> Paths::resolve_resource(const std::filesystem::path& relative) const {
    // Joining an absolute path with operator/ would discard the base, so it is refused before the
    // join.
    if (relative.is_absolute() || relative.has_root_name()) return platform::fail("resource path must be relative");
    for (const auto& part : relative) {
        // Compares whole components, so "a..b" passes, while "a/../b" is refused although it would
        // stay inside. The test is on the text alone: links are not followed and the file need not
        // exist.
        if (part == "..") return platform::fail("resource path must not leave the resource directory");
    }
    auto base = resource_dir();
    if (!base) return base;
    return *base / relative;
}

}  // namespace korvi
