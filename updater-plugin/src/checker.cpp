/*
 * Turns the updater settings into an UpdateChecker with all its choices made, and finds the
 * package in a release that fits that checker. resolve_updater_target runs before any request;
 * find_release_platform is used once a manifest has been read, and goes through release_entry, the
 * one place that knows both manifest forms. The header helpers here are shared with the check and
 * with the service commands.
 */
#include "updater_plugin/checker.hpp"

#include <system_error>

#include "updater_plugin/diagnostics.hpp"
#include "updater_plugin/version_order.hpp"

namespace korvi_plugin_updater {

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// A line break would end the header and start another. The length 3 is given because the literal's
// own NUL would otherwise cut the set short.
bool valid_header_value(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Names compare without regard to ASCII case, independent of the locale, so "accept" counts as
// "Accept".
bool has_header(const HeaderMap& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < key.size() && same; ++i) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            same = lower(key[i]) == lower(name[i]);
        }
        if (same) return true;
    }
    return false;
}

// One shared comparator, built on the first call; it looks at the release's version only.
std::shared_ptr<const VersionComparator> release_version_order() {
    static const auto order =
        std::make_shared<const VersionComparator>([](const SemVer& current, const RemoteRelease& release) {
            return compare_update_versions(current, release.version);
        });
    return order;
}

platform::Result<std::filesystem::path> running_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return platform::fail(error.message());
    return path;
}

// Endpoints in the settings replace the configured ones outright: an empty list there fails with
// NoEndpoints instead of falling back. The configured list is copied before the configuration is
// moved into the checker.
UpdaterResult<UpdateChecker> resolve_updater_target(UpdaterSettings settings, const ExecutableLookup& executable) {
    std::vector<platform::url::Url> endpoints =
        settings.endpoints ? std::move(*settings.endpoints) : settings.config.endpoints;
    if (endpoints.empty()) return updater_fail(UpdaterError(UpdaterError::Kind::NoEndpoints));
    // Asked for even when the settings name an executable path, so a failed lookup ends the call
    // in either case.
    auto running = executable();
    if (!running) return updater_fail(UpdaterError::wrapping(UpdaterError::Kind::IoFailure, running.error().message));
    UpdateChecker checker;
    checker.config = std::move(settings.config);
    checker.current_version = std::move(settings.current_version);
    checker.endpoints = std::move(endpoints);
    checker.target = std::move(settings.target);
    checker.arch = std::string(updater_arch);
    checker.headers = std::move(settings.headers);
    checker.timeout = settings.timeout;
    checker.proxy = std::move(settings.proxy);
    checker.version_comparator = std::move(settings.version_comparator);
    checker.executable_path = settings.executable_path ? std::move(*settings.executable_path) : std::move(*running);
    checker.bundle_type = settings.bundle_type;
    return checker;
}

// The flat form ignores the key and always succeeds. The result refers into `release` and must not
// outlive it; release_download_url and release_signature return copies instead.
UpdaterResult<std::reference_wrapper<const ReleaseManifestPlatform>> release_entry(const RemoteRelease& release,
                                                                                   std::string_view key) {
    if (const auto* flat = std::get_if<ReleaseData::Dynamic>(&release.data.packages)) return std::cref(*flat);
    const auto& platforms = std::get<ReleaseData::Static>(release.data.packages);
    const auto found = platforms.find(std::string(key));
    if (found == platforms.end()) return updater_fail(UpdaterError::platform_missing(key));
    return std::cref(found->second);
}

UpdaterResult<platform::url::Url> release_download_url(const RemoteRelease& release, std::string_view key) {
    auto entry = release_entry(release, key);
    if (!entry) return std::unexpected(entry.error());
    return entry->get().url;
}

UpdaterResult<std::string> release_signature(const RemoteRelease& release, std::string_view key) {
    auto entry = release_entry(release, key);
    if (!entry) return std::unexpected(entry.error());
    return entry->get().signature;
}

// An explicit target is the only key tried, and its absence is reported as PlatformMissing.
// Otherwise the more specific os-arch-format key goes before os-arch, so a manifest can offer a
// package per format and a general one beside it; the error lists the keys tried.
UpdaterResult<std::reference_wrapper<const ReleaseManifestPlatform>> find_release_platform(
    const UpdateChecker& checker, const RemoteRelease& release, std::optional<PackageFormat> format) {
    if (checker.target) return release_entry(release, *checker.target);
    std::vector<std::string> keys;
    const std::string base = std::string(updater_os) + "-" + checker.arch;
    if (format) keys.push_back(base + "-" + std::string(package_format_key(*format)));
    keys.push_back(base);
    for (const auto& key : keys) {
        diagnostics::debug("Searching for updater target '" + key + "' in release data");
        if (auto entry = release_entry(release, key)) return entry;
    }
    return updater_fail(UpdaterError::fallback_platforms_missing(keys));
}

}  // namespace korvi_plugin_updater
