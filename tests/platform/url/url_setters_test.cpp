// The setters: the changes callers make to Gateway, dashboard and app page
// URLs (scheme swaps, hosts and ports from discovery, queries and fragments
// removed or replaced, path segments appended), and that a refused change
// leaves the URL as it was.
#include "platform/url/url.hpp"
#include "url_test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using platform::url::QueryPairs;
using platform::url::Url;

using url_test::parse;

struct SetterCase {
    const char* url;
    const char* value;
    const char* expected;  // nullptr: refused, URL unchanged
};

// Runs each row through one setter. Set is called with the URL and the value, and must return a
// result that tests true on success and carries error() on refusal.
template <class Set>
void run_cases(std::span<const SetterCase> cases, Set set) {
    for (const SetterCase& c : cases) {
        // Each row starts from a fresh parse, so one change can't affect the next.
        Url url = parse(c.url);
        const auto result = set(url, c.value);
        if (c.expected) {
            // error() is read only when the change was refused, since a successful result has
            // none.
            EXPECT_TRUE(result) << c.url << " <- " << c.value << ": " << (result ? "" : result.error().message);
            EXPECT_EQ(url.href(), c.expected) << c.url << " <- " << c.value;
            // The text is still a serialisation the parser gives back.
            EXPECT_EQ(parse(url.href()).href(), url.href());
        } else {
            EXPECT_FALSE(result) << c.url << " <- " << c.value << " gave " << url.href();
            // The comparison is with a new parse, not with the row's text, so a row needn't be
            // written in normalised form.
            EXPECT_EQ(url.href(), parse(c.url).href()) << c.url << " <- " << c.value;
        }
    }
}

TEST(UrlSetProtocol, SwapsBetweenSpecialSchemesOnly) {
    const SetterCase cases[] = {
        {"https://h:8443/p", "wss", "wss://h:8443/p"},
        {"ws://10.0.0.5:18789/base", "http", "http://10.0.0.5:18789/base"},
        {"http://h:443/p", "https", "https://h/p"},  // the port becomes the default
        {"http://h/", "HTTPS", "https://h/"},
        {"http://h/", "ws:junk", "ws://h/"},
        {"http://h/", "korvi", nullptr},
        {"korvi://localhost/", "http", nullptr},
        {"http://u@h/", "file", nullptr},
        {"http://h:8080/", "file", nullptr},
        {"file:///x", "http", nullptr},
        {"http://h/", "1x", nullptr},
        {"http://h/", "", nullptr},
        {"sc://h/", "other", "other://h/"},
    };
    run_cases(cases, [](Url& url, std::string_view v) { return url.set_protocol(v); });
}

TEST(UrlSetHost, ParsesTheHostAndAnOptionalPort) {
    // A port in the value replaces the old one, and disappears if it is the scheme's default. With
    // no port, or just a trailing colon, the old one stays: 81 survives "example.com:". An empty
    // host is refused for https, and for sc once there are credentials, but accepted for plain sc.
    // For file, localhost becomes the empty host.
    const SetterCase cases[] = {
        {"https://h/p", "Example.COM:8443", "https://example.com:8443/p"},
        {"https://h:8443/p", "example.com", "https://example.com:8443/p"},
        {"http://h/", "example.com:80", "http://example.com/"},
        {"http://h:81/", "example.com:", "http://example.com:81/"},
        {"https://h/", "[::ffff:192.168.1.5]", "https://[::ffff:c0a8:105]/"},
        {"https://h/", "0x7f.1", "https://127.0.0.1/"},
        {"https://h/", "B\xC3\xBC" "cher.de", "https://xn--bcher-kva.de/"},
        {"file://h/x", "localhost", "file:///x"},
        {"sc://h/p", "", "sc:///p"},
        {"sc://u@h/p", "", nullptr},
        {"https://h/", "", nullptr},
        {"https://h/", "a b", nullptr},
        // The Standard would keep the new host and drop the bad port; all or
        // nothing here.
        {"https://h/", "example.com:abc", nullptr},
        {"https://h/", "example.com:99999", nullptr},
        {"mailto:a@b", "example.com", nullptr},
    };
    run_cases(cases, [](Url& url, std::string_view v) { return url.set_host(v); });
}

TEST(UrlSetHostname, LeavesThePortAlone) {
    // A colon outside brackets is refused rather than read as a port, so "a:8080" changes nothing.
    // 0x100000000 is 2^32, one more than the largest IPv4 address. An IPv6 address with a zone is
    // refused, while an underscore in a domain is accepted.
    const SetterCase cases[] = {
        {"http://h:8080/", "[::1]", "http://[::1]:8080/"},
        {"http://h:8080/", "192.168.1.20", "http://192.168.1.20:8080/"},
        {"https://h/", "printer.local", "https://printer.local/"},
        {"https://h/", "a:8080", nullptr},
        {"https://h/", "a_b", "https://a_b/"},
        {"https://h/", "0x100000000", nullptr},
        {"https://h/", "[fe80::1%25eth0]", nullptr},
    };
    run_cases(cases, [](Url& url, std::string_view v) { return url.set_hostname(v); });
}

TEST(UrlSetPort, WritesOnlyPortsThatAreNotTheDefault) {
    Url url = parse("https://gateway.local/");
    ASSERT_TRUE(url.set_port(18789));
    EXPECT_EQ(url.href(), "https://gateway.local:18789/");
    // Setting the default port clears the stored one, so the result is the same as passing
    // nullopt.
    ASSERT_TRUE(url.set_port(443));
    EXPECT_EQ(url.href(), "https://gateway.local/");
    ASSERT_TRUE(url.set_port(8080));
    ASSERT_TRUE(url.set_port(std::nullopt));
    EXPECT_EQ(url.href(), "https://gateway.local/");

    Url opaque_host = parse("sc://h/");
    // sc has no default port, so 443 is written out here.
    ASSERT_TRUE(opaque_host.set_port(443));
    EXPECT_EQ(opaque_host.href(), "sc://h:443/");

    for (const char* input : {"file:///x", "file://h/x", "mailto:a@b", "sc:///p"}) {
        Url no_port = parse(input);
        EXPECT_FALSE(no_port.set_port(80)) << input;
        EXPECT_EQ(no_port.href(), parse(input).href());
    }
}

TEST(UrlSetSearch, ReplacesOrRemovesTheQuery) {
    // One leading "?" is taken off. An empty value removes the query, while "?" alone leaves an
    // empty one. A # in the value becomes %23, as it would otherwise start the fragment. The
    // apostrophe is encoded for http and left alone for sc, since the query rules differ for
    // special schemes.
    const SetterCase cases[] = {
        {"http://h/?x", "?a=b", "http://h/?a=b"},
        {"http://h/?x#f", "a=b", "http://h/?a=b#f"},
        {"http://h/?x#f", "", "http://h/#f"},
        {"http://h/?x", "?", "http://h/?"},
        {"http://h/", "#x a'", "http://h/?%23x%20a%27"},
        {"sc://h/", "#x a'", "sc://h/?%23x%20a'"},
        {"data:a ?b", "", "data:a"},  // a trailing space would not survive a new parse
        {"data:a ?b#f", "", "data:a #f"},
    };
    run_cases(cases, [](Url& url, std::string_view v) { return url.set_search(v); });
}

TEST(UrlSetHash, ReplacesOrRemovesTheFragment) {
    // One leading # is taken off, and any later # stays as it is, because nothing can follow a
    // fragment. In the data: row the space at the end of the opaque path goes too, once no query
    // or fragment stands behind it.
    const SetterCase cases[] = {
        {"http://h/", "x", "http://h/#x"},
        {"http://h/#y", "#x", "http://h/#x"},
        {"http://h/#y", "#", "http://h/#"},
        {"http://h/?q#y", "", "http://h/?q"},
        {"http://h/", "a b`#", "http://h/#a%20b%60#"},
        {"about:blank", "top", "about:blank#top"},
        {"data:a #f", "", "data:a"},
    };
    run_cases(cases, [](Url& url, std::string_view v) { return url.set_hash(v); });
}

TEST(UrlQueryPairs, SetAndAppendSerialiseAsFormUrlencoded) {
    Url app = parse("korvi://localhost/?old=1#keep");
    // The whole query is replaced, so old=1 is gone, while the fragment is left alone. Spaces are
    // written as +, unlike the %20 that set_search() produces.
    app.set_query_pairs({{"mode", "connection settings"}});
    EXPECT_EQ(app.href(), "korvi://localhost/?mode=connection+settings#keep");
    app.set_query_pairs({{"mode", "a b&c=d/\xC3\xA9"}});
    EXPECT_EQ(app.href(), "korvi://localhost/?mode=a+b%26c%3Dd%2F%C3%A9#keep");
    EXPECT_EQ(app.query_pairs(), (QueryPairs{{"mode", "a b&c=d/\xC3\xA9"}}));
    // An empty list removes the query together with its "?", rather than leaving an empty query.
    app.set_query_pairs({});
    EXPECT_EQ(app.href(), "korvi://localhost/#keep");

    Url dashboard = parse("http://h/?a=b%20c");
    // Appending rewrites the existing query too: b%20c is decoded and written back as b+c. Code
    // that depends on the exact text of a query, such as a signed one, must expect it to change.
    dashboard.append_query_pair("session", "main");
    EXPECT_EQ(dashboard.href(), "http://h/?a=b+c&session=main");
    Url bare = parse("https://h/ui/chat");
    bare.append_query_pair("session", "agent:ops");
    EXPECT_EQ(bare.href(), "https://h/ui/chat?session=agent%3Aops");
}

TEST(UrlAppendPathSegments, DropsOneTrailingEmptySegmentThenAppends) {
    struct Case {
        const char* url;
        std::vector<std::string_view> segments;
        const char* expected;
    };
    // A trailing slash is an empty last segment, and the first appended one takes its place: /a//
    // holds a, "", "", and becomes a, "", x. Segments are plain text, not encoded text, so an
    // existing % is encoded again and %20 becomes %2520. Slashes, backslashes, ? and # are encoded
    // so they can't end the segment, and outer spaces are kept.
    const Case cases[] = {
        {"https://h/ui/?q#f", {"chat"}, "https://h/ui/chat?q#f"},
        {"https://h/", {"chat"}, "https://h/chat"},
        {"https://h/ui", {"chat"}, "https://h/ui/chat"},
        {"https://h/a//", {"x"}, "https://h/a//x"},
        {"https://h/", {"settings", "model-setup"}, "https://h/settings/model-setup"},
        {"https://h/ui/", {"chat", " a b "}, "https://h/ui/chat/%20a%20b%20"},
        {"https://h/", {"a/b\\c%20d?#"}, "https://h/a%2Fb%5Cc%2520d%3F%23"},
        {"korvi://localhost", {"x"}, "korvi://localhost/x"},
        {"https://h/x", {}, "https://h/x"},
    };
    for (const Case& c : cases) {
        Url url = parse(c.url);
        ASSERT_TRUE(url.append_path_segments(c.segments)) << c.url;
        EXPECT_EQ(url.href(), c.expected) << c.url;
        EXPECT_EQ(parse(url.href()).href(), url.href());
    }
    // Each appended text comes back as exactly one segment.
    Url url = parse("https://h/");
    const std::array<std::string_view, 1> agent = {"a/b"};
    ASSERT_TRUE(url.append_path_segments(agent));
    // The count is 1 because the root's empty segment was replaced and the slash in "a/b" did not
    // split it.
    EXPECT_EQ(url.path_segments()->size(), 1u);
}

TEST(UrlAppendPathSegments, RefusesOpaquePathsAndDotSegments) {
    Url mail = parse("mailto:a@b");
    const std::array<std::string_view, 1> chat = {"chat"};
    EXPECT_FALSE(mail.append_path_segments(chat));
    EXPECT_EQ(mail.href(), "mailto:a@b");

    // A dot segment would vanish or remove its neighbour at the next parse, so the URL would not
    // survive a round trip. "chat" comes first in the list to show that a bad later segment also
    // keeps the good ones before it from being written.
    for (const std::string_view dots : {std::string_view("."), std::string_view("..")}) {
        Url url = parse("https://h/ui/");
        const std::array<std::string_view, 2> segments = {"chat", dots};
        EXPECT_FALSE(url.append_path_segments(segments));
        EXPECT_EQ(url.href(), "https://h/ui/");
    }
}

}  // namespace
