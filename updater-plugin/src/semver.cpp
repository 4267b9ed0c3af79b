/*
 * Parses, prints and orders semantic versions. Parsing eats a string view from the front, three
 * numbers first, then an optional pre-release and optional build metadata, and stops with a
 * message at the first fault. Comparison relies on the identifiers having been checked there, and
 * it also ranks build metadata, so two versions that differ only in build are not equal.
 */
#include "updater_plugin/semver.hpp"

#include <algorithm>
#include <vector>

namespace korvi_plugin_updater {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_digit); }

// Bytes outside printable ASCII are described rather than quoted, so that error messages stay
// readable.
std::string shown(char c) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
        return "a non-ASCII or control byte";
    return std::string("'") + c + "'";
}

// Consumes the number from the front of rest and, unless last is set, the dot after it. For "1.2"
// the minor number is read and then fails for want of a dot, while after the patch number whatever
// follows is left for parse_semver to judge.
platform::Result<std::uint64_t> read_number(std::string_view& rest, const char* what, bool last) {
    std::size_t length = 0;
    while (length < rest.size() && is_digit(rest[length])) ++length;
    if (length == 0) {
        if (rest.empty()) return platform::fail(std::string("unexpected end of input while parsing ") + what);
        return platform::fail("unexpected character " + shown(rest[0]) + " while parsing " + what);
    }
    // A lone "0" is valid, "01" is not.
    if (length > 1 && rest[0] == '0') return platform::fail(std::string("invalid leading zero in ") + what);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto digit = static_cast<std::uint64_t>(rest[i] - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With value at
        // 1844674407370955161 a digit of 5 just fits, giving UINT64_MAX, while for 6 the limit
        // drops to 1844674407370955160 and the number is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return platform::fail(std::string("value of ") + what + " exceeds u64::MAX");
        }
        value = value * 10 + digit;
    }
    rest.remove_prefix(length);
    if (!last) {
        if (rest.empty()) return platform::fail(std::string("unexpected end of input after ") + what);
        if (rest[0] != '.') {
            return platform::fail("unexpected character " + shown(rest[0]) + " after " + what);
        }
        rest.remove_prefix(1);
    }
    return value;
}

// Identifiers separated by ".", each non-empty and of [0-9A-Za-z-]; numeric
// pre-release identifiers carry no leading zero.
platform::Result<void> check_identifiers(std::string_view text, bool pre) {
    const char* what = pre ? "pre-release identifier" : "build metadata";
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Also catches a bare "-" or "+" with nothing after it, as empty text yields one empty
        // part.
        if (part.empty()) return platform::fail(std::string("empty identifier segment in ") + what);
        for (char c : part) {
            if (!is_identifier_char(c)) return platform::fail("unexpected character " + shown(c) + " in " + what);
        }
        // Just purely numeric parts are held to this: "01" fails, "01a" passes, and build metadata
        // may hold "001".
        if (pre && part.size() > 1 && part[0] == '0' && all_digits(part)) {
            return platform::fail("invalid leading zero in pre-release identifier");
        }
        if (dot == std::string_view::npos) return {};
        start = dot + 1;
    }
}

// Does no checking of its own; empty text gives one empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Digits compared by value: leading zeros ignored, then the shorter text first.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    const auto a_digits = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const auto b_digits = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (a_digits.size() != b_digits.size()) return a_digits.size() <=> b_digits.size();
    if (const auto c = a_digits.compare(b_digits); c != 0) return c <=> 0;
    return a.size() <=> b.size();
}

// The first differing part decides. Two numeric parts compare by value, so "alpha.2" comes before
// "alpha.10"; a numeric part ranks below one with letters or hyphens, and those compare by byte
// value, capitals first. If all shared parts are equal, the shorter list is lower: "alpha" before
// "alpha.1".
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    const auto left = split_dots(a);
    const auto right = split_dots(b);
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
        const bool left_numeric = all_digits(left[i]);
        const bool right_numeric = all_digits(right[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        if (left_numeric && right_numeric)
            order = compare_numeric(left[i], right[i]);
        else if (left_numeric)
            order = std::strong_ordering::less;
        else if (right_numeric)
            order = std::strong_ordering::greater;
        else
            order = left[i].compare(right[i]) <=> 0;
        if (order != 0) return order;
    }
    return left.size() <=> right.size();
}

}  // namespace

platform::Result<SemVer> parse_semver(std::string_view text) {
    if (text.empty()) return platform::fail("empty string, expected a semver version");
    SemVer version;
    std::string_view rest = text;
    auto major = read_number(rest, "major version number", false);
    if (!major) return std::unexpected(major.error());
    auto minor = read_number(rest, "minor version number", false);
    if (!minor) return std::unexpected(minor.error());
    auto patch = read_number(rest, "patch version number", true);
    if (!patch) return std::unexpected(patch.error());
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (!rest.empty() && rest[0] == '-') {
        rest.remove_prefix(1);
        // The plus sign is searched for before the identifiers are checked, because it ends the
        // pre-release. In "1.0.0-a-b+c" the pre-release is "a-b" and the rest becomes "+c" for the
        // next step. Without a plus sign, substr takes everything.
        const std::size_t plus = rest.find('+');
        const std::string_view pre = rest.substr(0, plus);
        if (auto checked = check_identifiers(pre, true); !checked) return std::unexpected(checked.error());
        version.pre = std::string(pre);
        rest.remove_prefix(pre.size());
    }
    // A hyphen after the plus sign belongs to the build text: "1.0.0+a-b" skips the branch above
    // and has no pre-release.
    if (!rest.empty() && rest[0] == '+') {
        rest.remove_prefix(1);
        if (auto checked = check_identifiers(rest, false); !checked) return std::unexpected(checked.error());
        version.build = std::string(rest);
        rest = {};
    }
    if (!rest.empty()) return platform::fail("unexpected character " + shown(rest[0]) + " after patch version number");
    return version;
}

std::string to_string(const SemVer& version) {
    std::string out =
        std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
    if (!version.pre.empty()) out += "-" + version.pre;
    if (!version.build.empty()) out += "+" + version.build;
    return out;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major <=> b.major;
    if (a.minor != b.minor) return a.minor <=> b.minor;
    if (a.patch != b.patch) return a.patch <=> b.patch;
    // A pre-release comes before its release, so 1.0.0-rc is less than 1.0.0.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (!a.pre.empty()) {
        if (const auto order = compare_identifiers(a.pre, b.pre); order != 0) return order;
    }
    // The opposite of the pre-release rule: a version without build metadata is the lower one, so
    // 1.0.0 comes before 1.0.0+1.
    if (a.build.empty() != b.build.empty()) {
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (a.build.empty()) return std::strong_ordering::equal;
    return compare_identifiers(a.build, b.build);
}

}  // namespace korvi_plugin_updater
