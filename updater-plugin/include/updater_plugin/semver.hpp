// Semantic versions (Semantic Versioning 2.0.0) as the updater reads, writes
// and orders them: the release manifest's version, the running program's
// version, and the fallback order for versions that are not release versions.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace korvi_plugin_updater {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // dot-separated identifiers, empty when none
    std::string build;  // dot-separated identifiers, empty when none

    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly, or a sentence that says what is
// wrong and where.
platform::Result<SemVer> parse_semver(std::string_view text);

// The canonical text: the numbers in decimal, then "-" and the pre-release,
// then "+" and the build metadata, each only where there is one.
std::string to_string(const SemVer& version);

// Precedence, and where that is equal, the build metadata as a last tie-break
// (none below some; identifiers in turn, numeric ones by value and below the
// others, more identifiers above fewer).
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace korvi_plugin_updater
