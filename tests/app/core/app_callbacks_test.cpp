// The script-evaluation reply and the version test of downgrade-allowing
// update checks.
#include "core/app_callbacks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <thread>

#include "stderr_capture.hpp"

namespace zentrova_desktop::app_callbacks {
namespace {

using nlohmann::json;
using platform::async::OneShot;

TEST(ScriptEvaluationReply, DeliversTheParsedValue) {
    auto [sender, receiver] = OneShot<ScriptReply>::make();
    auto reply = script_evaluation_reply(std::move(sender));
    // In the raw string the escape reaches the JSON parser undecoded, whereas the compiler decodes
    // the one in the expected value. They match only if the reply really parses the text.
    reply(R"({"tabs":[1,2],"title":"caf\u00e9"})");
    auto got = receiver.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(got) << got.error().message;
    // Two layers are checked: the outer result says whether anything arrived, the inner one
    // whether the text parsed.
    ASSERT_TRUE(*got) << got->error().message;
    EXPECT_EQ(**got, json({{"tabs", {1, 2}}, {"title", "caf\u00e9"}}));
}

TEST(ScriptEvaluationReply, TextThatIsNotJsonDeliversTheParserError) {
    // Besides empty, cut-off and non-JSON text, the list has a valid object with trailing text and
    // a string with a byte that is not UTF-8. Both must fail as a whole.
    for (const std::string text : {"", "undefined", "[1, 2", "{\"a\":1} trailing", "\"\xFF\""}) {
        auto [sender, receiver] = OneShot<ScriptReply>::make();
        script_evaluation_reply(std::move(sender))(text);
        auto got = receiver.wait_for(std::chrono::seconds(30));
        // A parse failure is still a delivered answer, so the wait succeeds and the error sits in
        // the inner result.
        ASSERT_TRUE(got) << text;
        ASSERT_FALSE(*got) << text;
        EXPECT_NE(got->error().message.find("parse error"), std::string::npos) << got->error().message;
    }
}

// Copies of the callback share one sender, so a call through any of them spends it for all. The
// calls run one after another, with the thread joined, so "1" is certain to be first.
TEST(ScriptEvaluationReply, OnlyTheFirstResultGoesThroughEvenFromCopiesOnOtherThreads) {
    auto [sender, receiver] = OneShot<ScriptReply>::make();
    auto reply = script_evaluation_reply(std::move(sender));
    auto copy = reply;
    reply("1");
    copy("2");
    std::thread later([copy] { copy("3"); });
    later.join();
    auto got = receiver.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, json(1));
    // Nothing else arrives: the slot was spent by the first result.
    auto again = receiver.try_receive();
    EXPECT_FALSE(again);
}

TEST(ScriptEvaluationReply, AResultForAReceiverThatGaveUpIsDropped) {
    auto [sender, receiver] = OneShot<ScriptReply>::make();
    auto reply = script_evaluation_reply(std::move(sender));
    { auto gone = std::move(receiver); }
    // Capturing starts once the receiver has been destroyed with the scope above, so both replies
    // run with nobody waiting.
    test_support::StderrCapture captured;
    reply("{\"late\":true}");
    reply("not json");
    // Dropped silently: no report of a failed send or of the unparsed second
    // result, and the released text is checked by the leak sanitizer.
    EXPECT_EQ(captured.finish(), "");
}

TEST(ScriptEvaluationReply, AReplyNeverCalledLeavesTheReceiverToldTheSenderIsGone) {
    auto [sender, receiver] = OneShot<ScriptReply>::make();
    { auto reply = script_evaluation_reply(std::move(sender)); }
    // The callback owned the sender, and destroying it uncalled ends the wait with an error in the
    // outer result.
    auto got = receiver.wait_for(std::chrono::seconds(30));
    EXPECT_FALSE(got);
}

struct VersionCase {
    const char* running;
    const char* offered;
    bool update;
};

// Google Test finds this overload by the argument's type and uses it to print a failing case as
// "1.2.3 -> 1.2.2" instead of raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.running << " -> " << c.offered; }

class DowngradeComparator : public testing::TestWithParam<VersionCase> {};

TEST_P(DowngradeComparator, EveryOtherVersionCounts) {
    const auto running = app_context::parse_semantic_version(GetParam().running);
    const auto offered = app_context::parse_semantic_version(GetParam().offered);
    ASSERT_TRUE(running && offered);
    // The test is for difference, not for order: an older release such as 1.2.2 counts as an
    // update to 1.2.3, and only an identical version does not.
    EXPECT_EQ(release_differs_from_running(*running, *offered), GetParam().update);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, DowngradeComparator,
    testing::Values(VersionCase{"1.2.3", "1.2.3", false}, VersionCase{"1.2.3-rc.1+b7", "1.2.3-rc.1+b7", false},
                    VersionCase{"1.2.3", "1.2.2", true}, VersionCase{"1.2.3", "0.9.9", true},
                    VersionCase{"1.2.3", "1.2.4", true}, VersionCase{"1.2.3", "1.3.0", true},
                    VersionCase{"1.2.3", "2.0.0", true},
                    // Equal in precedence, different all the same.
                    VersionCase{"1.2.3", "1.2.3+build.5", true}, VersionCase{"1.2.3+a", "1.2.3+b", true},
                    VersionCase{"1.2.3", "1.2.3-beta", true}, VersionCase{"1.2.3-beta", "1.2.3", true},
                    VersionCase{"1.2.3-beta.1", "1.2.3-beta.2", true}));

}  // namespace
}  // namespace zentrova_desktop::app_callbacks
