/*
 * Decides whether a remote version counts as an update, with its own order for date-like versions
 * and plain semantic order for the rest. Both versions are turned back into text and parsed
 * strictly as year, month, day and an optional suffix. If either one doesn't fit that form, both
 * are compared as semantic versions, so the two orders are never mixed in one comparison.
 */
#include "updater_plugin/version_order.hpp"

#include <string>

namespace korvi_plugin_updater {

namespace {

// Accepts positive numbers without leading zeros, so "0" and "03" both give nothing. The overflow
// test has to come before the limit test, or a wrapped value could slip in under
// max_release_number.
std::optional<std::uint64_t> digits_value(std::string_view text) {
    if (text.empty() || text[0] == '0') return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value > max_release_number) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint64_t> parse_version_number(std::string_view text) { return digits_value(text); }

// Splits at the first dot only. "alpha.1.2" gives "alpha" and "1.2", and the second part then
// fails as a number.
std::optional<std::pair<std::string_view, std::string_view>> split_version_suffix(std::string_view text) {
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return std::pair{text.substr(0, dot), text.substr(dot + 1)};
}

// For example, "2025.3.14-beta.2" gives year 2025, month 3, day 14, channel Beta and number 2,
// whereas "2025.3.14-2" sets the number and leaves the channel at its default. "2025.03.14" is
// refused for its leading zero.
std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
    std::string_view core = text;
    std::optional<std::string_view> suffix;
    if (const std::size_t hyphen = text.find('-'); hyphen != std::string_view::npos) {
        core = text.substr(0, hyphen);
        suffix = text.substr(hyphen + 1);
    }

    std::string_view fields[3];
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = core.find('.', start);
        // Tested before the write below, which keeps the index inside the three-element array.
        if (count == 3) return std::nullopt;  // a fourth field, even an empty one
        fields[count++] = core.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != 3) return std::nullopt;

    ReleaseVersion version;
    // Four digits are required exactly, which also keeps the sum below from overflowing.
    if (fields[0].size() != 4) return std::nullopt;
    for (char c : fields[0]) {
        if (c < '0' || c > '9') return std::nullopt;
        version.year = version.year * 10 + static_cast<std::uint64_t>(c - '0');
    }
    const auto month = digits_value(fields[1]);
    if (!month || *month > 12) return std::nullopt;
    version.month = *month;
    const auto day = parse_version_number(fields[2]);
    if (!day) return std::nullopt;
    version.day = *day;

    if (!suffix) return version;
    // A dot in the suffix means a named channel, and only these two lowercase names are accepted.
    // Without a dot the whole suffix must be a number, so "-beta" alone or an empty suffix is
    // refused.
    if (const auto parts = split_version_suffix(*suffix)) {
        if (parts->first == "alpha") version.channel = ReleaseChannel::Alpha;
        else if (parts->first == "beta") version.channel = ReleaseChannel::Beta;
        else return std::nullopt;
        const auto number = parse_version_number(parts->second);
        if (!number) return std::nullopt;
        version.number = *number;
        return version;
    }
    const auto number = parse_version_number(*suffix);
    if (!number) return std::nullopt;
    version.number = *number;
    return version;
}

bool compare_update_versions(const SemVer& current, const SemVer& remote) {
    // Build metadata is part of this text, so "2025.3.14+5" fails on the day field "14+5" and
    // sends the pair to the semantic comparison.
    const auto current_release = parse_release_version(to_string(current));
    const auto remote_release = parse_release_version(to_string(remote));
    // Strictly greater, here and below, so the version already installed is not offered again.
    if (current_release && remote_release) return *remote_release > *current_release;
    return compare_semver(remote, current) > 0;
}

}  // namespace korvi_plugin_updater
