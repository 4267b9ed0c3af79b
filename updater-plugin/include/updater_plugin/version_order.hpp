// The program's own order of release versions: year.month.day, optionally
// followed by "-alpha.N", "-beta.N" or a plain re-release number "-N". A
// re-release ranks above the plain version of its day and every pre-release
// below it. Pairs in which either side is not a release version take the
// semantic-version order instead.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "updater_plugin/semver.hpp"

namespace korvi_plugin_updater {

enum class ReleaseChannel : std::uint8_t { Alpha = 0, Beta = 1, Stable = 2 };

struct ReleaseVersion {
    std::uint64_t year = 0;
    std::uint64_t month = 0;
    std::uint64_t day = 0;
    ReleaseChannel channel = ReleaseChannel::Stable;
    std::uint64_t number = 0;  // 0 without a suffix

    friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// The largest number a release version holds in any field: 2^53 - 1.
inline constexpr std::uint64_t max_release_number = (std::uint64_t{1} << 53) - 1;

// True when `remote` is strictly newer than `current`.
bool compare_update_versions(const SemVer& current, const SemVer& remote);

std::optional<ReleaseVersion> parse_release_version(std::string_view text);
// The word before the first "." and the rest after it; none without a ".".
std::optional<std::pair<std::string_view, std::string_view>> split_version_suffix(std::string_view text);
// Non-empty, ASCII digits only, no leading "0" (so never zero), at most 2^53 - 1.
std::optional<std::uint64_t> parse_version_number(std::string_view text);

}  // namespace korvi_plugin_updater
