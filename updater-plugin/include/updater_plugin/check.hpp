// The update check: ask the endpoints in order for the release manifest and
// decide whether its release is to be taken. Each request blocks its thread
// (libcurl's easy interface); callers on the async run time run a check on
// its blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/url/url.hpp"
#include "updater_plugin/checker.hpp"
#include "updater_plugin/config.hpp"
#include "updater_plugin/error.hpp"

namespace korvi_plugin_updater::updater {

// A release to take, with its package for this platform; what the download
// and the installation read.
struct Update {
    std::string current_version;
    std::string version;
    std::optional<OffsetDateTime> date;
    std::optional<std::string> body;
    nlohmann::json raw_json;
    platform::url::Url download_url;
    std::string signature;
    std::string target;
    HeaderMap headers;  // the checker's, without the Accept the check adds
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<platform::url::Url> proxy;
    std::filesystem::path executable_path;  // the extract path of an installation
    Config config;
};

// A manifest larger than this is not read.
inline constexpr std::size_t max_manifest_bytes = std::size_t{1} << 20;

// An endpoint's body as JSON, whatever its Content-Type; a body nested
// deeper than the manifest ever is, or not JSON, fails with the reason.
platform::Result<nlohmann::json> parse_manifest_body(std::string_view body);

// An Update, none ("no update"), or the check's error.
UpdaterResult<std::optional<Update>> check_update_endpoints(const UpdateChecker& checker);

// The bundle type's name in endpoint templates: the format's key, or "unknown".
std::string bundle_type_name(std::optional<PackageFormat> format);

}  // namespace korvi_plugin_updater::updater
