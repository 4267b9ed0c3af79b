// The application's directories, keyed by its identifier under the XDG
// rules, and the resource directory with a resolver that stays inside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace korvi {

class Paths {
public:
    explicit Paths(std::string identifier, std::optional<std::filesystem::path> resource_dir = std::nullopt);

    platform::Result<std::filesystem::path> app_config_dir() const;  // $XDG_CONFIG_HOME/<id>
    platform::Result<std::filesystem::path> app_data_dir() const;    // $XDG_DATA_HOME/<id>
    platform::Result<std::filesystem::path> app_cache_dir() const;   // $XDG_CACHE_HOME/<id>
    platform::Result<std::filesystem::path> home_dir() const;
    platform::Result<std::filesystem::path> resource_dir() const;    // the executable's directory unless given
    // A relative path under the resource directory; ".." and absolute paths are refused.
    platform::Result<std::filesystem::path> resolve_resource(const std::filesystem::path& relative) const;

private:
    std::string m_identifier;
    std::optional<std::filesystem::path> m_resource_dir;
};

}  // namespace korvi
