// How links of the "zentrova" scheme are read: the accepted forms, and every
// way a link can miss them (which only shows the main window).
#include "app/deep_links.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace zentrova_desktop::deep_links {
namespace {

using gateway_windows::HubLink;
using gateway_windows::HubLinkKind;

// Flattens a route into one string, so a single comparison checks the route's type, the hub kind
// and the package name together. A skills link to "%40scope%2Fpkg" must come out as
// "skills:@scope/pkg", which also proves that the name was percent-decoded.
std::string describe(const DeepLinkRoute& route) {
    if (std::holds_alternative<ShowMainWindow>(route)) return "main";
    if (std::holds_alternative<OpenDashboard>(route)) return "dashboard";
    // With the two types above ruled out, this must be a hub link. std::get throws
    // std::bad_variant_access for any other alternative, so a new route type needs its own branch
    // before this line.
    const HubLink& link = std::get<HubLink>(route);
    // "templates" is the fallback: a kind added to the enum reads as a template here until it gets
    // its own case.
    const char* kind = link.kind == HubLinkKind::Plugin  ? "plugins"
                       : link.kind == HubLinkKind::Skill ? "skills"
                                                         : "templates";
    return std::string(kind) + ":" + link.name;
}

// The expected route is written in the format of describe(), so the two must change together.
struct LinkCase {
    std::string url;
    std::string route;
};

// Test names carry the case: printable ASCII only, and short.
std::string shown(std::string_view text) {
    std::string out;
    // A space, a control character or a non-ASCII byte becomes "?". This holds whether char is
    // signed or not: a byte such as 0xC3 is either negative and fails the first test, or above
    // 0x7F and fails the second. "a b" shows as "a?b".
    for (const char c : text.substr(0, 48)) out.push_back(c > ' ' && c < 0x7F ? c : '?');
    // The count is that of the full text, not of the 48 characters kept. It is what tells the 214
    // and 215 byte names apart, since both start with the same 48 letters.
    if (text.size() > 48) out += "...(" + std::to_string(text.size()) + " bytes)";
    return out.empty() ? "(empty)" : out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LinkCase. Without it the parameter would be printed as raw bytes.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << shown(c.url); }

class ReadDeepLink : public testing::TestWithParam<LinkCase> {};

TEST_P(ReadDeepLink, Route) { EXPECT_EQ(describe(read_deep_link(GetParam().url)), GetParam().route); }

// The two sides of the length limit: 214 characters are accepted, one more is not.
const std::string longest(214, 'a');
const std::string too_long(215, 'a');

// Most rejected rows differ from an accepted link in one detail, so a failure points at one rule.
// Escapes are decoded before the name is judged: "x%26y" is the single name "x&y", not two
// parameters, and "%2E%2E%2Fetc" is "../etc". Tests are numbered by position, so a row inserted in
// the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Links, ReadDeepLink,
    testing::Values(
        // The dashboard: nothing after the host is read.
        LinkCase{"zentrova://dashboard", "dashboard"},
        LinkCase{"zentrova://dashboard/any/path?x=1&y=2#frag", "dashboard"},
        LinkCase{"zentrova://user:pw@dashboard:99/install?name=x", "dashboard"},
        LinkCase{"ZENTROVA://dashboard", "dashboard"},  // the parser lowers the scheme
        LinkCase{"zentrova://Dashboard", "main"},        // but the host is compared exactly
        LinkCase{"zentrova://DASHBOARD/install?name=x", "main"},
        // Reviews.
        LinkCase{"zentrova://plugins/install?name=left-pad", "plugins:left-pad"},
        LinkCase{"zentrova://skills/install?name=%40scope%2Fpkg", "skills:@scope/pkg"},
        LinkCase{"zentrova://templates/install?name=@acme/starter.kit_2", "templates:@acme/starter.kit_2"},
        LinkCase{"zentrova://PLUGINS/install?name=x", "plugins:x"},
        LinkCase{"zentrova://Skills/install?name=x", "skills:x"},
        LinkCase{"zentrova://plugins/install?%6Eame=x", "plugins:x"},      // the key is decoded too
        LinkCase{"zentrova://plugins/./a/../install?name=x", "plugins:x"},  // as the parser resolves it
        LinkCase{"zentrova://plugins/install?name=" + longest, "plugins:" + longest},
        // Host.
        LinkCase{"zentrova://plugin/install?name=x", "main"},
        LinkCase{"zentrova://pluginsx/install?name=x", "main"},
        LinkCase{"zentrova:///install?name=x", "main"},
        LinkCase{"zentrova:plugins/install?name=x", "main"},
        LinkCase{"zentrova:dashboard", "main"},
        // Path.
        LinkCase{"zentrova://plugins/INSTALL?name=x", "main"},
        LinkCase{"zentrova://plugins/install/?name=x", "main"},
        LinkCase{"zentrova://plugins?name=x", "main"},
        LinkCase{"zentrova://plugins/install/more?name=x", "main"},
        // Credentials, port, fragment.
        LinkCase{"zentrova://u@plugins/install?name=x", "main"},
        LinkCase{"zentrova://:p@plugins/install?name=x", "main"},
        LinkCase{"zentrova://plugins:8080/install?name=x", "main"},
        LinkCase{"zentrova://plugins/install?name=x#top", "main"},
        LinkCase{"zentrova://plugins/install?name=x#", "main"},
        // Query.
        LinkCase{"zentrova://plugins/install", "main"},
        LinkCase{"zentrova://plugins/install?", "main"},
        LinkCase{"zentrova://plugins/install?name=x&name=y", "main"},
        LinkCase{"zentrova://plugins/install?name=x&", "main"},
        LinkCase{"zentrova://plugins/install?&name=x", "main"},
        LinkCase{"zentrova://plugins/install?name=x%26y", "main"},
        LinkCase{"zentrova://plugins/install?name", "main"},
        LinkCase{"zentrova://plugins/install?name=", "main"},
        LinkCase{"zentrova://plugins/install?Name=x", "main"},
        LinkCase{"zentrova://plugins/install?pkg=x", "main"},
        LinkCase{"zentrova://plugins/install?name=x=y", "main"},
        LinkCase{"zentrova://plugins/install?name=a+b", "main"},  // "+" is a space
        LinkCase{"zentrova://plugins/install?name=a%20b", "main"},
        LinkCase{"zentrova://plugins/install?name=%ZZ", "main"},
        LinkCase{"zentrova://plugins/install?name=Left", "main"},
        LinkCase{"zentrova://plugins/install?name=" + too_long, "main"},
        LinkCase{"zentrova://plugins/install?name=%2E%2E%2Fetc", "main"},
        // Not ours, or not a URL.
        LinkCase{"https://plugins/install?name=x", "main"},
        LinkCase{"zentrovax://dashboard", "main"},
        LinkCase{"zentrova://dashboard:notaport", "main"},
        LinkCase{"plugins/install?name=x", "main"},
        LinkCase{"", "main"}));

struct NameCase {
    std::string name;
    bool valid;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << shown(c.name); }

// A suite has one parameter type, so the name cases need a fixture apart from the link cases.
class PackageName : public testing::TestWithParam<NameCase> {};

// Calls the name check directly, so a newline or a non-ASCII byte reaches it without passing
// through URL parsing first.
TEST_P(PackageName, Validity) { EXPECT_EQ(is_valid_package_name(GetParam().name), GetParam().valid); }

// The limit covers the whole name, scope and punctuation included: "@" plus 211 letters plus "/n"
// is 214 and passes, with 212 letters it is 215 and fails. Dots, dashes and underscores may follow
// the first character of a scope or name but not start it, so "a_b-c.d" passes while "_a" and
// "@scope/.name" fail.
INSTANTIATE_TEST_SUITE_P(
    Names, PackageName,
    testing::Values(NameCase{"a", true}, NameCase{"0", true}, NameCase{"left-pad", true},
                    NameCase{"lodash.merge", true}, NameCase{"a_b-c.d", true}, NameCase{"9lives", true},
                    NameCase{"@scope/name", true}, NameCase{"@a/b", true}, NameCase{"@0-x/y.z_", true},
                    NameCase{std::string(214, 'z'), true}, NameCase{"@" + std::string(211, 's') + "/n", true},
                    NameCase{"", false}, NameCase{std::string(215, 'z'), false},
                    NameCase{"@" + std::string(212, 's') + "/n", false}, NameCase{"A", false},
                    NameCase{"left-Pad", false}, NameCase{"-a", false}, NameCase{".a", false},
                    NameCase{"_a", false}, NameCase{"a b", false}, NameCase{"a/b", false},
                    NameCase{"a\n", false}, NameCase{"caf\xC3\xA9", false}, NameCase{"@", false},
                    NameCase{"@/", false}, NameCase{"@scope", false}, NameCase{"@scope/", false},
                    NameCase{"@/name", false}, NameCase{"@Scope/name", false}, NameCase{"@scope/Name", false},
                    NameCase{"@-scope/name", false}, NameCase{"@scope/.name", false},
                    NameCase{"@scope/name/extra", false}, NameCase{"@@scope/name", false},
                    NameCase{"scope@/name", false}, NameCase{"a@b", false}));

}  // namespace
}  // namespace zentrova_desktop::deep_links
