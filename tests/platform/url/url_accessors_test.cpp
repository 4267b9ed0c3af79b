// What callers read from a parsed URL beyond its text: host kinds and
// addresses, origins, path segments, query pairs, absent versus empty parts,
// and the reasons of failures.
#include "platform/url/url.hpp"
#include "url_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::url::HostKind;
using platform::url::QueryPair;
using platform::url::QueryPairs;
using platform::url::Url;

using url_test::parse;

TEST(UrlHostKind, EachFormOfHostIsToldApart) {
    struct Case {
        const char* input;
        HostKind kind;
        const char* hostname;
    };
    const Case cases[] = {
        {"https://Example.com/", HostKind::domain, "example.com"},
        {"http://0x7f.1/", HostKind::ipv4, "127.0.0.1"},
        {"ws://[::ffff:192.168.1.5]/", HostKind::ipv6, "[::ffff:c0a8:105]"},
        {"korvi://localhost/", HostKind::opaque, "localhost"},
        {"file:///tmp/x", HostKind::empty, ""},
        {"sc://", HostKind::empty, ""},
        {"mailto:a@b", HostKind::none, ""},
        {"sc:/p", HostKind::none, ""},
    };
    for (const Case& c : cases) {
        const Url url = parse(c.input);
        EXPECT_EQ(url.host_kind(), c.kind) << c.input;
        EXPECT_EQ(url.hostname(), c.hostname) << c.input;
        EXPECT_EQ(url.has_host(), c.kind != HostKind::none) << c.input;
    }
}

TEST(UrlHostKind, AddressesAreGivenForAddressHosts) {
    const Url v4 = parse("ws://100.64.0.1:18789/");
    // The assertion has to come before the dereference: ipv4() is empty for a host of another
    // kind, and ASSERT leaves the test where EXPECT would go on.
    ASSERT_TRUE(v4.ipv4());
    EXPECT_EQ(v4.ipv4()->octets(), (std::array<std::uint8_t, 4>{100, 64, 0, 1}));
    EXPECT_FALSE(v4.ipv6());

    const Url mapped = parse("ws://[::ffff:192.168.1.5]/");
    ASSERT_TRUE(mapped.ipv6());
    // Two optionals are nested here: the host must be IPv6, and the address must lie in
    // ::ffff:0:0/96 before its last four bytes are offered as IPv4.
    ASSERT_TRUE(mapped.ipv6()->mapped_ipv4());
    EXPECT_EQ(mapped.ipv6()->mapped_ipv4()->to_string(), "192.168.1.5");

    // ::a.b.c.d is IPv4-compatible, not mapped.
    const Url compatible = parse("ws://[::127.0.0.1]/");
    ASSERT_TRUE(compatible.ipv6());
    EXPECT_FALSE(compatible.ipv6()->mapped_ipv4());

    const Url loopback = parse("ws://[::1]/");
    // The bytes are in network order, so the final 1 of ::1 is at index 15.
    EXPECT_EQ(loopback.ipv6()->bytes()[15], 1);
    EXPECT_FALSE(parse("wss://printer.local/").ipv4());
}

TEST(UrlOrigin, TuplesForWebSchemesAndOpaqueForTheRest) {
    // Credentials, path, query and fragment don't enter the origin. The port is empty because 443
    // is the default for https, so the serialised form has no port either.
    const auto https = parse("https://user:pw@Example.com:443/a?b#c").origin();
    EXPECT_FALSE(https.opaque);
    EXPECT_EQ(https.scheme, "https");
    EXPECT_EQ(https.host, "example.com");
    EXPECT_FALSE(https.port);
    EXPECT_EQ(https.serialize(), "https://example.com");

    const auto ws = parse("ws://[::1]:18789/").origin();
    // The default for ws is 80, so 18789 stays in the tuple, and the IPv6 host keeps its brackets
    // when serialised.
    EXPECT_EQ(ws.port, 18789);
    EXPECT_EQ(ws.serialize(), "ws://[::1]:18789");

    for (const char* input : {"korvi://localhost/", "file:///x", "about:blank", "data:,x", "mailto:a@b"}) {
        const auto origin = parse(input).origin();
        EXPECT_TRUE(origin.opaque) << input;
        EXPECT_EQ(origin.serialize(), "null") << input;
    }
}

TEST(UrlOrigin, SameOriginComparesTuplesWithDefaultPortsFolded) {
    // Both sides come to (https, example.com, no port): the parser lowercases the host and drops
    // :443, and the path and query play no part.
    const auto a = parse("https://example.com:443/x").origin();
    const auto b = parse("https://EXAMPLE.com/y?z").origin();
    EXPECT_TRUE(a.same_origin(b));
    EXPECT_FALSE(a.same_origin(parse("http://example.com/").origin()));
    EXPECT_FALSE(a.same_origin(parse("https://example.com:8443/").origin()));
    // Opaque origins are never the same, not even as copies of one.
    const auto opaque = parse("korvi://localhost/").origin();
    // The object is compared with itself on purpose: a shortcut in same_origin() that returned
    // true for equal addresses or equal fields would break this.
    EXPECT_FALSE(opaque.same_origin(opaque));
}

TEST(UrlPort, ExplicitPortAndDefaults) {
    // port() is empty both when no port was written and when the default was written. Code that
    // needs a number to connect to has to ask port_or_default().
    EXPECT_FALSE(parse("https://h:443/").port());
    EXPECT_EQ(parse("https://h:443/").port_or_default(), 443);
    EXPECT_EQ(parse("ws://h/").port_or_default(), 80);
    EXPECT_EQ(parse("ftp://h/").port_or_default(), 21);
    EXPECT_EQ(parse("http://h:8080/").port(), 8080);
    // host() includes a port that is not the default; hostname() leaves it out.
    EXPECT_EQ(parse("http://h:8080/").host(), "h:8080");
    // A scheme without a known default gives an empty result rather than 0, so callers must handle
    // the missing value.
    EXPECT_FALSE(parse("korvi://localhost/").port_or_default());
    EXPECT_EQ(platform::url::default_port("wss"), 443);
    EXPECT_FALSE(platform::url::default_port("file"));
}

TEST(UrlQueryAndFragment, AbsentIsNotEmpty) {
    const Url none = parse("https://h/p");
    EXPECT_FALSE(none.query());
    EXPECT_FALSE(none.fragment());

    // search() and hash() return "" for an empty part, as they would for an absent one. The
    // difference shows in the optionals and in href(), which keeps the bare "?" and "#".
    const Url empty = parse("https://h/p?#");
    ASSERT_TRUE(empty.query());
    EXPECT_EQ(*empty.query(), "");
    ASSERT_TRUE(empty.fragment());
    EXPECT_EQ(*empty.fragment(), "");
    EXPECT_EQ(empty.search(), "");
    EXPECT_EQ(empty.hash(), "");
    EXPECT_EQ(empty.href(), "https://h/p?#");
}

TEST(UrlCredentials, AreReadEncoded) {
    // The last @ ends the credentials and the first colon ends the user name, so the password is
    // "p@ss:w". Its @ and colon are then encoded as %40 and %3A, which keeps the text unambiguous
    // when parsed again.
    const Url url = parse("https://us er:p@ss:w@h/");
    EXPECT_TRUE(url.has_credentials());
    EXPECT_EQ(url.username(), "us%20er");
    EXPECT_EQ(url.password(), "p%40ss%3Aw");
    // An @ with nothing before it leaves both name and password empty, which counts as no
    // credentials.
    EXPECT_FALSE(parse("https://@h/").has_credentials());
}

TEST(UrlPathSegments, SplitTheListPathAndRefuseAnOpaqueOne) {
    using Segments = std::vector<std::string_view>;
    // The root path is one empty segment, not an empty list.
    EXPECT_EQ(parse("https://h/").path_segments(), Segments{""});
    // The split works on the encoded text and decodes nothing, so %2F stays inside its segment.
    // The double slash gives an empty segment in the middle, and the trailing slash gives one at
    // the end.
    EXPECT_EQ(parse("https://h/a//b%2Fc/").path_segments(), (Segments{"a", "", "b%2Fc", ""}));
    // A non-special URL may have no path at all: that is an empty list, while an opaque path gives
    // no list.
    EXPECT_EQ(parse("korvi://localhost").path_segments(), Segments{});
    EXPECT_FALSE(parse("mailto:a@b").path_segments());
    EXPECT_TRUE(parse("mailto:a@b").has_opaque_path());
}

TEST(UrlQueryPairs, ReadAsFormUrlencodedInOrder) {
    // %53 decodes to S and + to a space. The repeated mode is kept, in order. "flag" has no equals
    // sign and gets an empty value, "=v" has an empty name, and the empty pieces left by the
    // closing "&&" are skipped.
    const Url url = parse("korvi://localhost/?mode=connection%53ettings&mode=error&x=a+b&flag&=v&&");
    const QueryPairs expected = {
        {"mode", "connectionSettings"}, {"mode", "error"}, {"x", "a b"}, {"flag", ""}, {"", "v"}};
    EXPECT_EQ(url.query_pairs(), expected);
    EXPECT_TRUE(parse("korvi://localhost/").query_pairs().empty());
}

TEST(UrlParse, FailuresCarryAShortReasonAndTheStandardsName) {
    struct Case {
        const char* input;
        const char* message;
        const char* kind;
    };
    // The message is short text for people, and the kind is the validation error name from the URL
    // Standard. A bad character is reported differently by scheme: a^b under http is a domain
    // error, while "a b" under sc, whose host is opaque, is a host error. Port 99999 fails because
    // 65535 is the highest.
    const Case cases[] = {
        {"relative/path.png", "relative URL without a base", "missing-scheme-non-relative-URL"},
        {"https://", "missing host", "host-missing"},
        {"http://h:99999/", "port out of range", "port-out-of-range"},
        {"http://h:8o/", "invalid port", "port-invalid"},
        {"http://1.2.3.4.5/", "invalid IPv4 address", "IPv4-too-many-parts"},
        {"http://[1::2::3]/", "invalid IPv6 address", "IPv6-multiple-compression"},
        {"http://[::1/", "unclosed IPv6 address", "IPv6-unclosed"},
        {"http://a^b/", "invalid domain code point", "domain-invalid-code-point"},
        {"sc://a b/", "invalid host code point", "host-invalid-code-point"},
        {"http://xn--a/", "invalid international domain name", "domain-to-ASCII"},
    };
    for (const Case& c : cases) {
        const auto url = Url::parse(c.input);
        // error() may be read only on a failed result, so an input that parses unexpectedly must
        // end the test here.
        ASSERT_FALSE(url) << c.input;
        EXPECT_EQ(url.error().message, c.message) << c.input;
        EXPECT_EQ(url.error().kind, c.kind) << c.input;
    }
}

// E2 82 is the start of a three-byte sequence cut short by "?", and becomes one replacement
// character, not two. The first literal is split after \xFF because the following b is a hex digit
// and would be read as part of the escape.
TEST(UrlParse, InvalidUtf8IsReadAsReplacementCharacters) {
    // Each invalid sequence is one U+FFFD, as a browser decodes bytes.
    EXPECT_EQ(parse("https://h/a\xFF" "b\xE2\x82?q\xC3").href(), "https://h/a%EF%BF%BDb%EF%BF%BD?q%EF%BF%BD");
    // A host can't contain the replacement character, so the byte that a path tolerates makes the
    // whole parse fail, whether it is raw or percent-encoded.
    EXPECT_FALSE(Url::parse("https://\xFF/"));
    EXPECT_FALSE(Url::parse("https://%FF/"));
}

TEST(UrlParse, ADefaultUrlIsAboutBlank) {
    // A default Url is a complete value with a valid href, which is what lets url_test::parse
    // return one after reporting a failure.
    const Url url;
    EXPECT_EQ(url.href(), "about:blank");
    EXPECT_EQ(url, parse("about:blank"));
    EXPECT_TRUE(url.has_opaque_path());
    EXPECT_TRUE(url.origin().opaque);
}

TEST(UrlParse, ComparisonIsByTheNormalisedText) {
    // In /a/./b/../c the "." is dropped and ".." removes b, leaving /a/c. The scheme and host are
    // lowercased and the default port is dropped before the two are compared.
    EXPECT_EQ(parse("HTTPS://Example.com:443/a/./b/../c"), parse("https://example.com/a/c"));
    EXPECT_NE(parse("https://example.com/a"), parse("https://example.com/a/"));
}

TEST(UrlParse, RelativeResolutionKeepsWhatTheInputLeavesOut) {
    const Url base = parse("https://user:pw@h:8443/ui/index.html?x#y");
    // The relative path replaces the last segment, index.html, and the base's query and fragment
    // go with it. Credentials, host and port are kept.
    EXPECT_EQ(parse("chat?session=main", &base).href(), "https://user:pw@h:8443/ui/chat?session=main");
    // Input starting with // brings its own authority, so just the scheme is inherited; the base's
    // credentials and port must not leak to the other host.
    EXPECT_EQ(parse("//other/x", &base).href(), "https://other/x");
    // wss differs from the base's scheme, so the base is ignored. A special scheme needs no
    // slashes, and x is read as the host.
    EXPECT_EQ(parse("wss:x", &base).href(), "wss://x/");
    EXPECT_EQ(parse("#z", &base).href(), "https://user:pw@h:8443/ui/index.html?x#z");
    const Url opaque = parse("about:blank");
    EXPECT_EQ(parse("#top", &opaque).href(), "about:blank#top");
    // A base with an opaque path has no segments to resolve against, so it accepts nothing but
    // input that starts with a fragment.
    EXPECT_FALSE(Url::parse("x", &opaque));
    // Node 20 resolves this one; the Standard's no-scheme state does not.
    EXPECT_FALSE(Url::parse("x#top", &opaque));
    // An empty query is kept like any other (Node 20 drops it).
    const Url empty_query = parse("http://h/?");
    EXPECT_EQ(parse("#x", &empty_query).href(), "http://h/?#x");
}

TEST(UrlParse, DotSegmentsThatClimbToTheRootLeaveOneEmptySegment) {
    // Node 20 gives "" for the non-special paths here; the Standard gives "/".
    EXPECT_EQ(parse("sc://h/a/../..").pathname(), "/");
    EXPECT_EQ(parse("http://h/a/../..").pathname(), "/");
    // A file path doesn't climb above its drive letter: both ".." segments leave C: in place, and
    // the last one adds the empty segment behind the closing slash.
    EXPECT_EQ(parse("file:///C:/../..").pathname(), "/C:/");
    // Only "C:" itself is a drive letter; Node keeps "C:X" too.
    EXPECT_EQ(parse("file:///C:X/../..").pathname(), "/");
}

}  // namespace
