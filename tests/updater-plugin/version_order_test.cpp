// The program's release-version order and the semantic-version fallback.
#include <gtest/gtest.h>

#include "updater_plugin/semver.hpp"
#include "updater_plugin/version_order.hpp"

namespace {

using namespace korvi_plugin_updater;

// Reads a version the test expects to be valid. A failure is recorded but does not stop the test;
// the default SemVer then stands in.
SemVer version(const char* text) {
    auto parsed = parse_semver(text);
    EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().message);
    return parsed.value_or(SemVer{});
}

struct Pair {
    const char* current;
    const char* remote;
    bool release_order;  // both sides are release versions
    // Whether the remote version is to be taken over the current one.
    bool newer;
};

// Between two release versions, alpha and beta come before the plain version and a bare number
// after it: 2026.3.9-beta.2, 2026.3.9, 2026.3.9-1. Semantic versioning would put the last one
// before the plain version. As soon as one side is not a release version, the semantic order
// decides for both, so 2026.3.9-rc.1 is not newer than 2026.3.9, while 2026.3.9+2 is, through its
// build metadata. The day is not checked against the month: 2026.2.31 counts as a release version.
TEST(VersionOrder, WorkedPairs) {
    const Pair pairs[] = {
        {"2026.3.9", "2026.3.10", true, true},
        {"2026.3.10", "2026.3.9", true, false},
        {"2026.3.9", "2026.3.9", true, false},
        {"2026.3.9-beta.2", "2026.3.9", true, true},
        {"2026.3.9", "2026.3.9-beta.2", true, false},
        {"2026.3.9", "2026.3.9-1", true, true},
        {"2026.3.9-1", "2026.3.9", true, false},
        {"2026.3.9-beta.3", "2026.3.9-2", true, true},
        {"2026.3.9-2", "2026.3.9-beta.5", true, false},
        {"2026.3.9-alpha.7", "2026.3.9-beta.1", true, true},
        {"2026.3.9-beta.9", "2026.3.9-beta.10", true, true},
        {"2026.12.31", "2027.1.1", true, true},
        {"2026.2.31", "2026.3.1", true, true},
        {"2026.3.9", "2026.3.9-rc.1", false, false},
        {"2026.3.9", "2026.3.10-rc.1", false, true},
        {"2026.3.9-beta.1", "2026.3.9-rc.1", false, true},
        {"2026.3.9-beta.1", "2026.3.9-beta.0", false, false},
        {"2026.3.9", "2026.3.9-0", false, false},
        {"2026.3.9", "2026.3.9-beta", false, false},
        {"2026.3.9", "2026.13.1", false, true},
        {"2026.3.9", "2026.3.9+2", false, true},
        {"1.4.2", "2026.3.9", false, true},
    };
    for (const auto& pair : pairs) {
        // Pins which order a pair exercises, since the expected answer could also come out of the
        // wrong one.
        const bool both = parse_release_version(pair.current) && parse_release_version(pair.remote);
        EXPECT_EQ(both, pair.release_order) << pair.current << " / " << pair.remote;
        EXPECT_EQ(compare_update_versions(version(pair.current), version(pair.remote)), pair.newer)
            << pair.current << " -> " << pair.remote;
    }
}

TEST(VersionOrder, TextsThatAreNotReleaseVersions) {
    // Covers years without exactly four digits, months outside 1 to 12, zero or zero-padded
    // numbers, unknown or miscased channels, missing or extra parts, signs, and numbers past the
    // limit, including some that overflow 64 bits.
    for (const char* text : {"2026.3.9-rc.1", "2026.3.9-Beta.1", "2026.3.9-beta", "2026.3.9-beta.0", "2026.3.9-0",
                             "2026.3.9-beta.2.1", "2026.3.9+2", "20260.3.9", "202.3.9", "2026.0.9", "2026.13.9",
                             "2026.03.9", "2026.3.0", "2026.3.09", "2026.3.9.1", "2026.3.9.", "2026.3", "2026.3.-1",
                             "2026.3.9-", "2026.3.9-+1", "2026.3.9--1", "2026.3.9-beta.", "2026.3.9-.1",
                             "2026.3.9-9007199254740992", "2026.3.9007199254740992",
                             "2026.3.99999999999999999999", "2026.99999999999999999999.1"}) {
        EXPECT_FALSE(parse_release_version(text).has_value()) << text;
    }
}

TEST(VersionOrder, NumbersReachTwoToTheFiftyThirdMinusOne) {
    // The limit is 9007199254740991, and the same number plus one is refused in the tests around
    // this one. It holds for the day and for the channel's number alike.
    const auto day = parse_release_version("2026.12.9007199254740991");
    ASSERT_TRUE(day);
    EXPECT_EQ(day->day, max_release_number);
    const auto beta = parse_release_version("2026.1.1-beta.9007199254740991");
    ASSERT_TRUE(beta);
    EXPECT_EQ(beta->channel, ReleaseChannel::Beta);
    EXPECT_EQ(beta->number, max_release_number);
    // On its own the reader takes a year with a leading zero.
    const auto early = parse_release_version("0999.1.1");
    ASSERT_TRUE(early);
    EXPECT_EQ(early->year, 999u);

    EXPECT_EQ(parse_version_number("9007199254740991"), max_release_number);
    // 18446744073709551616 is two to the 64th and would wrap to 0 in unchecked 64-bit arithmetic.
    // The last text is a digit outside ASCII, which must not read as 1.
    for (const char* text : {"9007199254740992", "18446744073709551616", "0", "01", "", "+1", " 1", "1a", "١"}) {
        EXPECT_FALSE(parse_version_number(text)) << text;
    }
    EXPECT_FALSE(split_version_suffix("beta"));
    // The split is at the first dot, so everything after it stays together as the second part.
    const auto split = split_version_suffix("beta.2.1");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first, "beta");
    EXPECT_EQ(split->second, "2.1");
}

TEST(SemanticVersions, ReadWriteAndRefuse) {
    const auto full = version("1.2.3-alpha.1+build.7");
    EXPECT_EQ(full.pre, "alpha.1");
    EXPECT_EQ(full.build, "build.7");
    EXPECT_EQ(to_string(full), "1.2.3-alpha.1+build.7");
    // Numeric parts and numeric pre-release identifiers refuse leading zeros, identifiers may not
    // be empty, and a major number of two to the 64th must fail instead of wrapping.
    for (const char* text : {"", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                             "1.2.3+", "1.2.3+a_b", "V1.2.3", "1.2.3 ", "18446744073709551616.0.0"}) {
        auto parsed = parse_semver(text);
        EXPECT_FALSE(parsed) << text;
        if (!parsed) {
            EXPECT_FALSE(parsed.error().message.empty());
        }
    }
}

TEST(SemanticVersions, PrecedenceThenBuildMetadata) {
    // Numeric identifiers compare as numbers (2 before 11) and come before alphabetic ones, and a
    // pre-release comes before its release. Where semantic versioning ignores build metadata, this
    // comparison uses it to break ties: none comes before some, 1 before 01, 2 before 10, digits
    // before letters, fewer identifiers before more, and "A" before "a" by character code.
    const std::pair<const char*, const char*> ascending[] = {
        {"1.0.0-alpha", "1.0.0-alpha.1"},       {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-alpha.beta", "1.0.0-beta"},     {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-rc.1", "1.0.0"},                {"1.0.0", "1.0.0+1"},
        {"1.0.0+1", "1.0.0+01"},                {"1.0.0+2", "1.0.0+10"},
        {"1.0.0+9", "1.0.0+a"},                 {"1.0.0+a", "1.0.0+a.1"},
        {"1.0.0+A", "1.0.0+a"},                 {"1.9.9", "1.10.0"},
    };
    for (const auto& [low, high] : ascending) {
        // Both directions are checked, so a comparison that gave the same answer whatever the
        // order of its arguments would fail.
        EXPECT_TRUE(compare_semver(version(low), version(high)) < 0) << low << " < " << high;
        EXPECT_TRUE(compare_semver(version(high), version(low)) > 0) << high << " > " << low;
    }
    EXPECT_TRUE(compare_semver(version("1.0.0+a.1"), version("1.0.0+a.1")) == 0);
}

}  // namespace
