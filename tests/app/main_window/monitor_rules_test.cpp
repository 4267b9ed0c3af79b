// The local-Gateway monitor's pure rules: which dashboard pages count as
// onboarding, how a Gateway-provided name is made safe for a notification
// body, and which pending approvals are new from one poll to the next.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "main_window/local_gateway_monitor.hpp"

namespace zentrova_desktop {
namespace {

using approvals::ApprovalKind;
using approvals::PendingApproval;

// A page counts by the end of its path, whole segments only, and each of the two pages has its own
// parameter: a prefix such as /ui and one trailing slash are accepted, while /mycustodian, a
// further segment or the other page's parameter are not. The firstRun value must match exactly, so
// "Explicit" and "1%20" (a 1 followed by a space) fail, whereas the onboarding value ignores case.
TEST(MonitorRules, OnboardingPages) {
    struct Case {
        const char* url;
        bool onboarding;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1/settings/model-setup?firstRun=1", true},
        {"http://127.0.0.1:1/settings/model-setup?firstRun=explicit", true},
        {"http://127.0.0.1:1/ui/settings/model-setup/?firstRun=explicit", true},
        {"http://127.0.0.1:1/ui/settings/model-setup?x=2&firstRun=1#top", true},
        {"http://127.0.0.1:1/settings/model-setup?firstRun=0", false},
        {"http://127.0.0.1:1/settings/model-setup?firstRun=Explicit", false},
        {"http://127.0.0.1:1/settings/model-setup?firstRun=1%20", false},
        // Only the first firstRun counts, in either direction.
        {"http://127.0.0.1:1/settings/model-setup?firstRun=0&firstRun=1", false},
        {"http://127.0.0.1:1/settings/model-setup?firstRun=1&firstRun=0", true},
        {"http://127.0.0.1:1/settings/model-setup", false},
        {"http://127.0.0.1:1/settings/model-setup?onboarding=1", false},
        {"http://127.0.0.1:1/custodian?onboarding=1", true},
        {"http://127.0.0.1:1/custodian?onboarding=On", true},
        {"http://127.0.0.1:1/custodian?onboarding=YES", true},
        {"http://127.0.0.1:1/custodian/?onboarding=tRuE", true},
        {"http://127.0.0.1:1/ui/custodian?onboarding=true", true},
        {"http://127.0.0.1:1/custodian?onboarding=0", false},
        {"http://127.0.0.1:1/custodian?onboarding=off&onboarding=on", false},
        {"http://127.0.0.1:1/custodian", false},
        {"http://127.0.0.1:1/custodian?firstRun=1", false},
        {"http://127.0.0.1:1/mycustodian?onboarding=1", false},
        {"http://127.0.0.1:1/settings/model-setup/extra?firstRun=1", false},
        {"http://127.0.0.1:1/chat?firstRun=1&onboarding=1", false},
        {"korvi://localhost/?mode=stopped", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Parsing has to succeed before the pointer-like result is dereferenced below, so a bad
        // row ends the test here instead of reading an empty result.
        auto url = platform::url::Url::parse(c.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(local_gateway_monitor::is_onboarding_url(*url), c.onboarding);
    }
}

// Plain text: the notification service escapes it for a server that shows
// body markup.
TEST(MonitorRules, NotificationBodyNamesTheKindAndTheLabel) {
    // The angle brackets must come through unchanged; escaping them here as well would make the
    // service escape them twice.
    EXPECT_EQ(local_gateway_monitor::approval_notification_body({"n1", "Kitchen <Pi>", ApprovalKind::Node}),
              "Node pairing request from Kitchen <Pi> \xE2\x80\x94 open Zentrova to approve");
    EXPECT_EQ(local_gateway_monitor::approval_notification_body({"d1", "Tom's phone", ApprovalKind::Device}),
              "Device pairing request from Tom's phone \xE2\x80\x94 open Zentrova to approve");
}

// Keeps the list's order and any repeats, so comparing its result with the expected ids checks the
// order of notification too.
std::vector<std::string> ids(const std::vector<PendingApproval>& list) {
    std::vector<std::string> out;
    for (const auto& approval : list) out.push_back(approval.request_id);
    return out;
}

// The id doubles as the label, and both helpers accept the same id, which lets a row list one id
// under two kinds.
PendingApproval node(const char* id) { return {id, id, ApprovalKind::Node}; }
PendingApproval device(const char* id) { return {id, id, ApprovalKind::Device}; }

// The rows depend on each other: each poll starts from the ids the previous one left in the known
// set, so moving or inserting a row changes what the later rows must expect.
TEST(MonitorRules, NewApprovalsFromPollToPoll) {
    using Ids = std::vector<std::string>;
    struct Poll {
        const char* name;
        std::vector<PendingApproval> listed;
        Ids fresh;
        // Size of the known set after the poll, which is the number of distinct ids listed. The
        // third row lists n1 and three times n3, so the set shrinks from three ids to two: d1 and
        // n2 drop out and n3 joins.
        std::size_t count;
    };
    // One run of polls against one known set, in order.
    const Poll polls[] = {
        {"first poll: all new, in list order", {node("n1"), device("d1"), node("n2")}, {"n1", "d1", "n2"}, 3},
        {"same list again: nothing new", {node("n1"), device("d1"), node("n2")}, {}, 3},
        {"a repeated id in one list counts once", {node("n1"), node("n3"), device("n3"), node("n3")}, {"n3"}, 2},
        {"d1 and n2 vanished", {node("n1")}, {}, 1},
        {"they came back: new again", {node("n2"), node("n1"), device("d1")}, {"n2", "d1"}, 3},
        {"an empty list forgets everything", {}, {}, 0},
        {"so everything is new afterwards", {node("n1")}, {"n1"}, 1},
    };
    std::unordered_set<std::string> known;
    for (const Poll& poll : polls) {
        SCOPED_TRACE(poll.name);
        // The call both returns the new approvals and updates the known set, so the size check has
        // to come after it.
        EXPECT_EQ(ids(local_gateway_monitor::take_new_approvals(known, poll.listed)), poll.fresh);
        EXPECT_EQ(known.size(), poll.count);
    }
    // The first of a repeated id is the one notified.
    known.clear();
    // Ids are compared without their kind: the device "x" is a repeat of the node "x", although
    // the two are different sorts of request.
    auto fresh = local_gateway_monitor::take_new_approvals(known, {node("x"), device("x")});
    // Reading the front of an empty list is undefined, hence the fatal check first.
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh.front().kind, ApprovalKind::Node);
}

}  // namespace
}  // namespace zentrova_desktop
