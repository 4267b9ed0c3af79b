// The updater service's two records: its configuration, read once from the
// application configuration's "updater" entry, and the release manifest that
// an update endpoint answers. Both are read from parsed JSON values with the
// strict record reader: unknown keys skipped, keys visited in byte order, the
// positional array form accepted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/url/url.hpp"
#include "updater_plugin/semver.hpp"

namespace korvi_plugin_updater {

enum class WindowsUpdateInstallMode { BasicUi, Quiet, Passive };

// Read and kept with the configuration; nothing on Linux uses it.
struct WindowsConfig {
    std::vector<std::string> installer_args;
    WindowsUpdateInstallMode install_mode = WindowsUpdateInstallMode::Passive;
};

struct Config {
    bool dangerous_insecure_transport_protocol = false;
    bool dangerous_accept_invalid_certs = false;
    bool dangerous_accept_invalid_hostnames = false;
    std::vector<platform::url::Url> endpoints;
    std::string pubkey;  // Base64 of a whole minisign public-key file
    std::optional<WindowsConfig> windows;
};

// The "updater" entry as a Config, or the reading error's sentence; an
// endpoint that is not https fails unless the insecure-transport switch is on.
platform::Result<Config> read_config(const nlohmann::json& value);

// An RFC 3339 date-time with its offset, as the manifest gave it.
struct OffsetDateTime {
    int year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    std::uint32_t nanosecond = 0;
    int offset_minutes = 0;

    friend bool operator==(const OffsetDateTime&, const OffsetDateTime&) = default;
};

platform::Result<OffsetDateTime> parse_rfc3339(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM)"; fails for a year outside 0..9999.
platform::Result<std::string> format_rfc3339(const OffsetDateTime& time);

struct ReleaseManifestPlatform {
    platform::url::Url url;
    std::string signature;  // Base64 of a minisign signature file
};

struct ReleaseData {
    // The flat form serves every target with one package; the per-platform
    // form maps target keys, matched exactly, to packages.
    using Dynamic = ReleaseManifestPlatform;
    using Static = std::map<std::string, ReleaseManifestPlatform>;
    std::variant<Dynamic, Static> packages;
};

struct RemoteRelease {
    SemVer version;
    std::optional<std::string> notes;
    std::optional<OffsetDateTime> pub_date;
    ReleaseData data;
};

// A manifest as a release, or the reading error (which the check wraps as Json).
platform::Result<RemoteRelease> read_release_manifest(const nlohmann::json& value);

// For diagnostics: the release with its fields and packages.
std::string describe_release(const RemoteRelease& release);

// The package format of the running build; it names the first target key tried.
enum class PackageFormat { AppImage, Deb, Rpm, App, Msi, Nsis };
std::string_view package_format_key(PackageFormat format);

}  // namespace korvi_plugin_updater
