// Preparing one check: the updater settings a caller makes, the prepared
// updater (`UpdateChecker`) they turn into, and the choice of a release's
// package for this platform.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/url/url.hpp"
#include "updater_plugin/config.hpp"
#include "updater_plugin/error.hpp"

namespace korvi_plugin_updater {

// Request headers in their order; a name may appear more than once.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

// A header name must be an RFC 9110 token; a value holds no CR, LF or NUL.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);
// Header names compare without regard to ASCII case.
bool has_header(const HeaderMap& headers, std::string_view name);

// Decides whether a release is taken: (current version, release) -> taken.
using VersionComparator = std::function<bool(const SemVer& current, const RemoteRelease& release)>;

// The program's own version order (compare_update_versions) as a comparator:
// the release is taken when its version is newer by that order.
std::shared_ptr<const VersionComparator> release_version_order();

// The architecture and operating system this program is built for.
inline constexpr std::string_view updater_arch = "x86_64";
inline constexpr std::string_view updater_os = "linux";

// What a caller prepares for one check (the service state gives most of it).
struct UpdaterSettings {
    Config config;
    SemVer current_version;
    std::optional<std::vector<platform::url::Url>> endpoints;  // else the configuration's
    std::optional<std::string> target;
    std::optional<std::filesystem::path> executable_path;
    HeaderMap headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<platform::url::Url> proxy;
    std::shared_ptr<const VersionComparator> version_comparator;
    // The package format the packaging step recorded; none for a build that
    // was not packaged.
    std::optional<PackageFormat> bundle_type;
};

// The prepared updater of one check; the check only reads it.
struct UpdateChecker {
    Config config;
    SemVer current_version;
    std::vector<platform::url::Url> endpoints;  // at least one
    std::optional<std::string> target;
    std::string arch;
    HeaderMap headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<platform::url::Url> proxy;
    std::shared_ptr<const VersionComparator> version_comparator;
    std::filesystem::path executable_path;  // also the file an AppImage update replaces
    std::optional<PackageFormat> bundle_type;
};

// Where the running program is; the failure is the I/O error's sentence.
using ExecutableLookup = std::function<platform::Result<std::filesystem::path>()>;
platform::Result<std::filesystem::path> running_executable();

// NoEndpoints before anything else, then IoFailure when the running
// program's path cannot be found (even when the settings name a path).
UpdaterResult<UpdateChecker> resolve_updater_target(UpdaterSettings settings,
                                                    const ExecutableLookup& executable = running_executable);

// The package entry of a release for a target key: the flat entry whatever
// the key, else the entry stored under exactly that key.
UpdaterResult<std::reference_wrapper<const ReleaseManifestPlatform>> release_entry(const RemoteRelease& release,
                                                                                   std::string_view key);
UpdaterResult<platform::url::Url> release_download_url(const RemoteRelease& release, std::string_view key);
UpdaterResult<std::string> release_signature(const RemoteRelease& release, std::string_view key);

// The chosen entry: the checker's own target key alone when it has one, else
// linux-x86_64-<format> (for a known format) and then linux-x86_64.
UpdaterResult<std::reference_wrapper<const ReleaseManifestPlatform>> find_release_platform(
    const UpdateChecker& checker, const RemoteRelease& release, std::optional<PackageFormat> format);

}  // namespace korvi_plugin_updater
