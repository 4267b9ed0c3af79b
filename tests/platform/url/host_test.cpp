// The host parser on its own: IPv4 number forms, IPv6 parsing and its
// compressed serialisation, domains and opaque hosts.
#include "platform/url/host.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::url::HostKind;
using platform::url::Ipv4Address;
using platform::url::Ipv6Address;
using platform::url::parse_host;

// Runs the address parsers and parse_host over tables of accepted and refused input. The IPv4 and
// IPv6 parsers come first, each checked by parsing a text and writing the address back in its
// normal form. The parse_host tests then show how a host is sorted into domain, address, opaque or
// empty, and how non-ASCII domains become ASCII.
TEST(Ipv4Address, AcceptsEveryNumberFormAndRefusesOverflow) {
    struct Case {
        const char* text;
        const char* expected;  // nullptr: refused
    };
    // The last number fills all the bytes that are left: in "1.65535" it covers three, giving
    // 0.255.255, while "1.2.65536" needs 17 bits where 16 remain. A leading 0 means octal, so
    // "0177" is 127 and "08" is refused. A bare "0x" counts as zero, and one trailing dot is
    // allowed but not two.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},     {"127.1", "127.0.0.1"},        {"0x7f.1", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},    {"017700000001", "127.0.0.1"}, {"0X7F.0.0.1", "127.0.0.1"},
        {"4294967295", "255.255.255.255"}, {"0xffffffff", "255.255.255.255"}, {"1.2.3.4.", "1.2.3.4"},
        {"0x", "0.0.0.0"},              {"0", "0.0.0.0"},              {"1.65535", "1.0.255.255"},
        {"1.2.65535", "1.2.255.255"},   {"3232235777", "192.168.1.1"}, {"00000000000000000001", "0.0.0.1"},
        {"4294967296", nullptr},        {"256.0.0.1", nullptr},        {"1.2.3.4.5", nullptr},
        {"1.256.3", nullptr},           {"1.2.65536", nullptr},        {"08", nullptr},
        {"0x1g", nullptr},              {"1..2", nullptr},             {"", nullptr},
        {"99999999999999999999999999", nullptr}, {".", nullptr},      {"1.2.3.4..", nullptr},
    };
    for (const Case& c : cases) {
        const auto address = Ipv4Address::parse(c.text);
        if (c.expected) {
            // Has to be an ASSERT, because the next line dereferences the address.
            ASSERT_TRUE(address) << c.text;
            EXPECT_EQ(address->to_string(), c.expected) << c.text;
        } else {
            EXPECT_FALSE(address) << c.text << " gave " << address->to_string();
        }
    }
}

TEST(Ipv6Address, ParsesAndCompressesTheFirstLongestZeroRun) {
    struct Case {
        const char* text;
        const char* expected;  // nullptr: refused
    };
    const Case cases[] = {
        {"::1", "::1"},
        {"::", "::"},
        {"0:0:0:0:0:0:0:0", "::"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},  // equal runs: the first is compressed
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero piece stays
        {"FEDC:BA98::", "fedc:ba98::"},
        {"::ffff:192.168.1.5", "::ffff:c0a8:105"},
        {"::1.2.3.4", "::102:304"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"0001:0002::", "1:2::"},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1::2::3", nullptr},
        {":1", nullptr},
        {"1:", nullptr},
        {"12345::", nullptr},
        {"g::", nullptr},
        {"::1.2.3", nullptr},
        {"::01.2.3.4", nullptr},
        {"::1.2.3.256", nullptr},
        {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
        {"1:2:3:4:5:6:7", nullptr},
        {"fe80::1%eth0", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const auto address = Ipv6Address::parse(c.text);
        if (c.expected) {
            ASSERT_TRUE(address) << c.text;
            EXPECT_EQ(address->to_string(), c.expected) << c.text;
        } else {
            EXPECT_FALSE(address) << c.text << " gave " << address->to_string();
        }
    }
}

TEST(Ipv6Address, MappedIpv4IsOnlyTheFfffForm) {
    EXPECT_EQ(Ipv6Address::parse("::ffff:10.0.0.1")->mapped_ipv4(), Ipv4Address(0x0A000001));
    EXPECT_FALSE(Ipv6Address::parse("::10.0.0.1")->mapped_ipv4());
    EXPECT_FALSE(Ipv6Address::parse("64:ff9b::10.0.0.1")->mapped_ipv4());
    // Here ffff sits in the fifth piece; a mapped address has it in the sixth, directly before the
    // IPv4 part.
    EXPECT_FALSE(Ipv6Address::parse("::ffff:0:10.0.0.1")->mapped_ipv4());
}

TEST(ParseHost, SpecialHostsAreDomainsOrAddresses) {
    auto domain = parse_host("Gateway.Example.COM");
    ASSERT_TRUE(domain);
    EXPECT_EQ(domain->kind, HostKind::domain);
    EXPECT_EQ(domain->text, "gateway.example.com");

    // The escapes are decoded before the host is classified: the text becomes "127.1" and then
    // counts as an IPv4 address.
    auto v4 = parse_host("%31%32%37.1");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->kind, HostKind::ipv4);
    EXPECT_EQ(v4->text, "127.0.0.1");

    auto v6 = parse_host("[::1]");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->kind, HostKind::ipv6);
    // For IPv6 the text keeps its brackets, unlike Ipv6Address::to_string().
    EXPECT_EQ(v6->text, "[::1]");

    // A name whose last label is numeric must be an address.
    EXPECT_FALSE(parse_host("foo.09"));
    EXPECT_FALSE(parse_host("foo.0x4"));
    ASSERT_TRUE(parse_host("09.foo"));
    // The numeric label comes first here, and only the last one decides.
    EXPECT_EQ(parse_host("09.foo")->kind, HostKind::domain);

    // Escapes do not smuggle characters in: "a%00b" is refused for the zero byte it decodes to,
    // and "a%b" for its bare percent sign.
    for (const char* bad : {"a b", "a<b", "a%b", "a%00b", "a\x7f", "[::1", "a]"}) {
        EXPECT_FALSE(parse_host(bad)) << bad;
    }
}

TEST(ParseHost, OpaqueHostsKeepCaseAndEncodeNonAscii) {
    auto host = parse_host("LocalHost", false);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->kind, HostKind::opaque);
    EXPECT_EQ(host->text, "LocalHost");

    // Only the two bytes of the non-ASCII letter are escaped; the malformed "%zz" passes through
    // unchanged.
    EXPECT_EQ(parse_host("\xC3\xBC%zz", false)->text, "%C3%BC%zz");
    // With false as second argument numbers are not read as IPv4, yet brackets still mean IPv6.
    EXPECT_EQ(parse_host("127.1", false)->kind, HostKind::opaque);
    EXPECT_EQ(parse_host("", false)->kind, HostKind::empty);
    EXPECT_EQ(parse_host("[::1]", false)->kind, HostKind::ipv6);
    EXPECT_FALSE(parse_host("a b", false));
    EXPECT_FALSE(parse_host("a|b", false));
}

TEST(ParseHost, DomainToAsciiGoesThroughUts46) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // Some literals are split in two because a \x escape takes in all the hex digits that follow:
    // without the break, the "c" of "cher" would join \xBC. The wide dots are mapped to "." before
    // labels are separated, so they produce real label boundaries.
    const Case cases[] = {
        {"B\xC3\xBC" "cher.de", "xn--bcher-kva.de"},
        {"fa\xC3\x9F.de", "xn--fa-hia.de"},  // non-transitional: sharp s stays
        {"\xEF\xBC\xA5\xEF\xBC\xB8.com", "ex.com"},  // full-width letters map to ASCII
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE3\x80\x82jp", "xn--wgv71a.jp"},  // ideographic full stop
        {"a\xEF\xBC\x8E" "b\xEF\xBD\xA1" "c", "a.b.c"},  // the other wide dots
        {"XN--BCHER-KVA.de", "xn--bcher-kva.de"},
        {"x.\xC3\xBC.y", "x.xn--tda.y"},
        {"a_b.\xC3\xBC", "a_b.xn--tda"},  // plain ASCII labels never reach libidn2
        {"ab--c.\xC3\xBC", "ab--c.xn--tda"},
        {"%C3%BC.com", "xn--tda.com"},
    };
    for (const Case& c : cases) {
        const auto host = parse_host(c.input);
        ASSERT_TRUE(host) << c.input << ": " << host.error().message;
        EXPECT_EQ(host->text, c.expected) << c.input;
    }
    // Refused by UTS #46 and by libidn2 alike.
    for (const char* bad : {"xn--a.com", "xn--", "a\xE2\x80\x8D" "b.com", "\xC2\xAD", "\xE2\x92\x88.com"}) {
        // U+00AD, for one, is mapped to nothing, which leaves an empty domain.
        EXPECT_FALSE(parse_host(bad)) << bad;
    }
}

TEST(ParseHost, IdnaCasesWhereLibidn2IsStricterThanBrowsers) {
    // UTS #46 as browsers apply it accepts these; libidn2 validates the
    // labels by IDNA2008 and refuses them. Kept here so that a change of
    // library or version that closes the gap shows up.
    for (const char* label : {"\xE2\x98\x83.net",              // U+2603 snowman
                              "\xF0\x9F\x92\xA9.la",           // U+1F4A9
                              "xn--ls8h.la",                   // the same, as an A-label
                              "ab--\xC3\xBC.com",              // "--" in positions 3 and 4
                              "-\xC3\xBC.com",                 // leading hyphen
                              "m+\xC3\xBCnchen.de"}) {         // ASCII punctuation in a U-label
        const auto host = parse_host(label);
        // Fails as soon as one of these is accepted, which is the signal that the gap has closed
        // for that label.
        ASSERT_FALSE(host) << label << " gave " << host->text;
        // The kind shows that the IDNA step refused the label and not some other check of the
        // host.
        EXPECT_EQ(host.error().kind, "domain-to-ASCII") << label;
    }
}

}  // namespace
