// Reading a chat history for the reply of one run, without a Gateway: the
// checks of one page (offsets, bounds, identity and order of its records,
// continuation), the record predicates, where the user turn and the reply
// are found among the pages read, and the two-page window with its limits.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quickchat/quickchat_history.hpp"
#include "quickchat_history_records.hpp"

namespace zentrova_desktop {
namespace {

namespace qh = quickchat_history;
using nlohmann::json;

using quickchat_history_records::k_run;
using quickchat_history_records::record;
using quickchat_history_records::reply_record;
using quickchat_history_records::user_turn;

// The defaults describe a history that ends with this page: hasMore is false and no offset is
// given. Passing std::nullopt for has_more leaves the field absent, which the page check treats
// differently from false. total counts the whole history, so it may exceed the number of messages:
// notes(8, 10) with a total of 10 is the newest page of a longer history.
gateway::ChatHistoryPage page_of(std::vector<json> messages, std::uint64_t total, std::optional<bool> has_more = false,
                                 std::optional<std::uint64_t> next = std::nullopt,
                                 std::optional<std::uint64_t> offset = std::nullopt) {
    gateway::ChatHistoryPage page;
    page.sessionKey = "agent:main:main";
    page.sessionId = "phys-1";
    page.messages = std::move(messages);
    page.hasMore = has_more;
    page.offset = offset;
    page.nextOffset = next;
    page.totalMessages = total;
    return page;
}

// Records with seq `first`..`last` (rawSeq ten times that), all plain notes.
std::vector<json> notes(std::uint64_t first, std::uint64_t last) {
    std::vector<json> out;
    for (std::uint64_t seq = first; seq <= last; ++seq)
        out.push_back(record("n" + std::to_string(seq), seq, seq * 10, {{"role", "user"}, {"content", "x"}}));
    return out;
}

// Turns success into a text of its own, so one EXPECT_EQ covers both outcomes and a failing test
// prints which one came. error() is not read on a success.
std::string error_of(const auto& result) { return result ? std::string("(succeeded)") : result.error().message; }

// --- one record's identity ------------------------------------------------

TEST(QuickChatHistory, ReadsATranscriptPositionOnlyWhenEveryPartIsSound) {
    const std::string long_source(129, 's');
    struct Case {
        const char* name;
        json message;
        bool readable;
    };
    // The cases down to the missing transcriptPosition differ from a sound record in one part, so
    // the case name tells which check refused it. The two numbers have different lower ends: seq 0
    // is refused, while rawSeq 0 is a valid position. A seq given as "1" or 1.5 is refused and not
    // converted.
    const std::vector<Case> cases = {
        {"complete", record("a", 1, 0), true},
        {"rawSeq 0 is a position", record("a", 1, 0), true},
        {"source of 128 bytes", record("a", 1, 5, json::object(), std::string(128, 's')), true},
        {"source of 129 bytes", record("a", 1, 5, json::object(), long_source), false},
        {"seq 0", record("a", 0, 5), false},
        {"empty id", record("", 1, 5), false},
        {"empty source", record("a", 1, 5, json::object(), ""), false},
        {"seq as text", [] { auto m = record("a", 1, 5); m["__zentrova"]["seq"] = "1"; return m; }(), false},
        {"seq fractional", [] { auto m = record("a", 1, 5); m["__zentrova"]["seq"] = 1.5; return m; }(), false},
        {"rawSeq negative",
         [] { auto m = record("a", 1, 5); m["__zentrova"]["transcriptPosition"]["rawSeq"] = -1; return m; }(), false},
        {"no transcriptPosition", [] { auto m = record("a", 1, 5); m["__zentrova"].erase("transcriptPosition"); return m; }(),
         false},
        {"no __zentrova", json{{"role", "user"}}, false},
        {"not an object", json("text"), false},
    };
    for (const auto& c : cases) {
        auto position = qh::read_transcript_position(c.message);
        EXPECT_EQ(position.has_value(), c.readable) << c.name;
        if (!c.readable && !position) {
            EXPECT_EQ(position.error().message, "Gateway history lacks stable transcript identity and order.") << c.name;
        }
    }
}

// --- one page -------------------------------------------------------------

TEST(QuickChatHistory, ChecksAPageWindowAndItsContinuation) {
    const std::string no_advance = "Gateway history pagination did not advance.";
    struct Case {
        const char* name;
        // An identical record may be listed twice on a page, but one seq under two ids, one id at
        // two seqs, or seq and rawSeq in opposite order is a conflict.
        gateway::ChatHistoryPage page;
        // The offset that was asked for; std::nullopt is the first request, which reads the newest
        // records. A page answering that one may give no offset or 0, but not 5, and a page
        // reporting 0 for a request at 40 is refused.
        std::optional<std::uint64_t> requested;
        std::string error;  // empty: accepted
        // Compared for accepted pages: whether the next page would start right below this one
        // without repeating a record. It is also true when there is no next page.
        bool exact = true;
    };
    // Offsets count back from the newest record, so a page at offset o may hold seq up to total -
    // o. With a total of 10, offset 2 allows seq 8 at most, and notes(8, 9) is refused for its 9.
    // For a page whose oldest seq is 8, nextOffset 3 leads to seq 7 and is exact; 2 leads to seq 8
    // again and is accepted as inexact; 4 leads to seq 6, skips 7 and is an error.
    const std::vector<Case> cases = {
        {"the whole history on one page", page_of(notes(1, 3), 3), std::nullopt, ""},
        {"offset 0 on the first request", page_of(notes(1, 3), 3, false, std::nullopt, 0), std::nullopt, ""},
        {"offset 5 on the first request", page_of(notes(1, 3), 8, false, std::nullopt, 5), std::nullopt,
         "Gateway history returned a different page offset."},
        {"offset 0 answered for offset 40", page_of(notes(1, 3), 50, false, std::nullopt, 0), 40,
         "Gateway history returned a different page offset."},
        {"no totalMessages", [] { auto p = page_of(notes(1, 3), 3); p.totalMessages.reset(); return p; }(),
         std::nullopt, "Gateway history lacks bounded pagination metadata."},
        {"totalMessages 0 with messages", page_of(notes(1, 3), 0), std::nullopt,
         "Gateway history lacks bounded pagination metadata."},
        {"total below the requested offset", page_of(notes(1, 3), 30, true, std::nullopt, 40), 40,
         "Gateway history returned an invalid page offset."},
        {"no records", page_of({}, 3), std::nullopt, "Gateway history contains no recoverable transcript records."},
        {"a record without identity", page_of({json{{"role", "user"}}}, 3), std::nullopt,
         "Gateway history lacks stable transcript identity and order."},
        {"two sources",
         page_of({record("a", 1, 10), record("b", 2, 20, json::object(), "other.jsonl")}, 2), std::nullopt,
         "Gateway history changed its transcript source or page window."},
        {"seq beyond the window below the offset", page_of(notes(8, 9), 10, true, 3, 2), 2,
         "Gateway history changed its transcript source or page window."},
        {"one record listed twice", page_of({record("a", 1, 10), record("a", 1, 10), record("b", 2, 20)}, 2),
         std::nullopt, ""},
        {"one seq, two ids", page_of({record("a", 1, 10), record("b", 1, 10)}, 2), std::nullopt,
         "Gateway history returned conflicting transcript order."},
        {"seq and rawSeq disagree", page_of({record("a", 1, 20), record("b", 2, 10)}, 2), std::nullopt,
         "Gateway history returned conflicting transcript order."},
        {"one id at two seqs", page_of({record("a", 1, 10), record("a", 2, 20)}, 2), std::nullopt,
         "Gateway history returned conflicting transcript order."},
        {"hasMore absent", page_of(notes(1, 3), 3, std::nullopt), std::nullopt, no_advance},
        {"hasMore without nextOffset", page_of(notes(8, 10), 10, true), std::nullopt, no_advance},
        {"nextOffset without hasMore", page_of(notes(8, 10), 10, false, 3), std::nullopt, no_advance},
        {"nextOffset at the total", page_of(notes(8, 10), 10, true, 10), std::nullopt, no_advance},
        {"nextOffset not past the requested offset", page_of(notes(5, 7), 10, true, 3, 3), 3, no_advance},
        {"next page just below this one", page_of(notes(8, 10), 10, true, 3), std::nullopt, "", true},
        {"next page repeats this page's oldest record", page_of(notes(8, 10), 10, true, 2), std::nullopt, "", false},
        {"next page leaves a gap", page_of(notes(8, 10), 10, true, 4), std::nullopt,
         "Gateway history returned an inconsistent continuation offset."},
        {"an older page below its offset", page_of(notes(5, 7), 10, true, 6, 3), 3, "", true},
    };
    for (const auto& c : cases) {
        auto window = qh::check_history_page(c.page, c.requested);
        if (c.error.empty()) {
            ASSERT_TRUE(window) << c.name << ": " << window.error().message;
            EXPECT_EQ(window->exactContinuation, c.exact) << c.name;
            EXPECT_EQ(window->totalMessages, *c.page.totalMessages) << c.name;
        } else {
            EXPECT_EQ(error_of(window), c.error) << c.name;
        }
    }
}

// --- record predicates ----------------------------------------------------

TEST(QuickChatHistory, CountsAssistantRecordsButNotCronOrOtherSessions) {
    // A complete cron provenance, which keeps a record from counting; the spaces around "cron" do
    // not prevent the match. The cases below spoil one field of a copy, and the record then counts
    // again.
    const json cron = {{"kind", "internal_system"},
                       {"sourceTool", " cron "},
                       {"jobId", "j"},
                       {"runId", "r"},
                       {"sourceSessionKey", "s"}};
    auto with = [](json provenance) { return json{{"role", "assistant"}, {"provenance", std::move(provenance)}}; };
    struct Case {
        const char* name;
        json message;
        bool counts;
    };
    // A record is left out on full evidence: with a blank jobId, a sourceTool that is not a
    // string, or an inter_session source with a blank tool, it still counts. The role has to match
    // in case, so "Assistant" does not count.
    const std::vector<Case> cases = {
        {"assistant", json{{"role", "assistant"}}, true},
        {"user", json{{"role", "user"}}, false},
        {"role in another case", json{{"role", "Assistant"}}, false},
        {"cron", with(cron), false},
        {"cron with a blank job id", with([&] { auto p = cron; p["jobId"] = "  "; return p; }()), true},
        {"cron tool not a string", with([&] { auto p = cron; p["sourceTool"] = 1; return p; }()), true},
        {"from another session", with({{"kind", "inter_session"}, {"sourceTool", "sessions_send"}}), false},
        {"another session, blank tool", with({{"kind", "inter_session"}, {"sourceTool", " "}}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(qh::counts_as_assistant_reply(c.message), c.counts) << c.name;
}

TEST(QuickChatHistory, MatchesIdentitiesOnlyWhenEveryPresentOneAgrees) {
    // null is a JSON value and differs from a nullptr candidate: the pointer means the field is
    // absent and is skipped, while JSON null is a present identity that does not name the run.
    const json run = "r1", other = "r2", null = nullptr, number = 7;
    struct Case {
        const char* name;
        std::vector<const json*> candidates;
        std::string outcome;  // "match", "no", or the error
    };
    // Another run's id by itself is a plain no. The mix is what makes an error: once one candidate
    // names r1, a second that is r2, null or 7 contradicts it, whichever of the two comes first.
    const std::string conflict = "Gateway history returned conflicting reply identities.";
    const std::vector<Case> cases = {
        {"none present", {nullptr, nullptr}, "no"},
        {"one names the run", {&run, nullptr}, "match"},
        {"all name the run", {&run, &run}, "match"},
        {"another run only", {&other, nullptr}, "no"},
        {"the run and another", {&run, &other}, conflict},
        {"the run and null", {&null, &run}, conflict},
        {"the run and a number", {&run, &number}, conflict},
    };
    for (const auto& c : cases) {
        auto matched = qh::match_reply_identity(c.candidates, "r1");
        const std::string got = matched ? (*matched ? "match" : "no") : matched.error().message;
        EXPECT_EQ(got, c.outcome) << c.name;
    }
}

TEST(QuickChatHistory, RefusesTruncatedRecordsAndOmissionMarkers) {
    struct Case {
        const char* name;
        json message;
        bool truncated;
    };
    // Two signs count as truncation: a truncated field that is the boolean true, not the text
    // "true", and a marker at the start of content, text or an item's text. The marker may be
    // nothing more than its prefix, but the prefix must be whole: "[chat.history unavailable"
    // without the colon is ordinary text, as is a marker that follows other words.
    const std::vector<Case> cases = {
        {"plain", json{{"content", "hi"}}, false},
        {"marked truncated", json{{"__zentrova", {{"truncated", true}}}}, true},
        {"truncated as text", json{{"__zentrova", {{"truncated", "true"}}}}, false},
        {"content omitted", json{{"content", "[chat.history omitted: message too large]"}}, true},
        {"text omitted", json{{"text", "[chat.history omitted: message too large]"}}, true},
        {"an item omitted", json{{"content", json::array({{{"type", "text"}, {"text", "[chat.history unavailable: x]"}}})}},
         true},
        {"the unavailable prefix alone", json{{"content", "[chat.history unavailable:"}}, true},
        {"one byte short of the prefix", json{{"content", "[chat.history unavailable"}}, false},
        {"the marker inside other text", json{{"content", "see [chat.history omitted: message too large]"}}, false},
    };
    for (const auto& c : cases) {
        auto checked = qh::check_reply_truncation(c.message);
        EXPECT_EQ(!checked.has_value(), c.truncated) << c.name;
        if (!checked) {
            EXPECT_EQ(checked.error().message, "The completed reply was truncated in Gateway history.") << c.name;
        }
    }
}

TEST(QuickChatHistory, TellsVisibleFromEmptyAndFinalFromUnfinishedReplies) {
    auto items = [](json list) { return json{{"content", std::move(list)}}; };
    struct KindCase {
        const char* name;
        json message;
        // 2 is something visible, such as text or a canvas; 1 is a text item that is empty; 0 is
        // nothing to show, which takes in an empty content string and a lone tool call.
        int kind;
    };
    const std::vector<KindCase> kinds = {
        {"text content", json{{"content", "hi"}}, 2},
        {"top-level text", json{{"text", "hi"}}, 2},
        {"empty content", json{{"content", ""}}, 0},
        {"a text item", items({{{"type", "text"}, {"text", "hi"}}}), 2},
        {"a canvas item", items({{{"type", "canvas"}}}), 2},
        {"an empty text item", items({{{"type", "text"}, {"text", ""}}}), 1},
        {"a tool call only", items({{{"type", "toolCall"}}}), 0},
        {"no content", json{{"role", "assistant"}}, 0},
    };
    for (const auto& c : kinds) EXPECT_EQ(qh::reply_content_kind(c.message), c.kind) << c.name;

    const json done = {{"stopReason", "stop"}, {"content", "hi"}};
    auto but = [&](const char* key, json value) {
        auto m = done;
        m[key] = std::move(value);
        return m;
    };
    struct FinalCase {
        const char* name;
        json message;
        bool final;
    };
    // A stop reason is needed, and toolUse is one that does not end the reply. For zentrovaAbort
    // the key itself counts: a null value is enough to make the record not final. A delivery
    // mirror is judged by its kind, so channel-final is not final while plugin-notice is. An item
    // that calls a tool or function rules the record out even with stopReason stop.
    const std::vector<FinalCase> finals = {
        {"stop", done, true},
        {"length", but("stopReason", "length"), true},
        {"toolUse", but("stopReason", "toolUse"), false},
        {"no stop reason", json{{"content", "hi"}}, false},
        {"a tool call item", but("content", json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "toolCall"}}})),
         false},
        {"a function call item", but("content", json::array({{{"type", "functionCall"}}})), false},
        {"a stream fallback", but("zentrovaStreamFallback", {{"itemId", "i"}}), false},
        {"an abort", but("zentrovaAbort", nullptr), false},
        {"a delivery mirror by model", [&] { auto m = but("provider", "zentrova"); m["model"] = "delivery-mirror"; return m; }(),
         false},
        {"a delivery mirror by kind", but("zentrovaDeliveryMirror", {{"kind", "channel-final"}}), false},
        {"a plugin notice mirror", but("zentrovaDeliveryMirror", {{"kind", "plugin-notice"}}), true},
    };
    for (const auto& c : finals) EXPECT_EQ(qh::is_final_reply(c.message), c.final) << c.name;
}

TEST(QuickChatHistory, DecidesWhetherALaterRecordMayStillBelongToTheRun) {
    const auto user = *qh::read_transcript_position(user_turn("u1", 1, 10));
    // A reply key is a record id with an optional item id. a1 has no item and is matched by a
    // mirror's sourceMessageId; a2 stands for one stream item, so a mirror naming a2 is not
    // matched by it.
    const std::vector<qh::ReplyKey> keys = {{"a1", std::nullopt}, {"a2", std::string("item")}};
    auto assistant = [](json fields) {
        fields["role"] = "assistant";
        return fields;
    };
    const json notice_mirror = {{"kind", "plugin-notice"}, {"pluginId", "p"}, {"type", "t"}};
    struct Case {
        const char* name;
        json message;
        // false rules the record out. A notice has to be recognised as a whole: the key
        // command-reply:s:1 has both its parts and rules the record out, while command-reply:s:
        // lacks the second and leaves it possible. Likewise an injected record is ruled out once
        // it has a final stop reason or is an abort naming another run, and stays possible without
        // either.
        bool may;
    };
    // The answer leans to true: a record is dismissed when it plainly belongs elsewhere, and doubt
    // means it may be part of the run. Differing idempotency keys, an identity with a leading
    // space and a provider other than zentrova all leave doubt. A link to the user turn or to a
    // reply record gives true even where the record has nothing to show; without such a link, an
    // empty record is dismissed.
    const std::vector<Case> cases = {
        {"not an assistant record", json{{"role", "user"}, {"content", "x"}}, false},
        {"mirrors the user turn", assistant({{"zentrovaDeliveryMirror", {{"sourceTurnId", "u1"}}}}), true},
        {"mirrors a reply record", assistant({{"zentrovaDeliveryMirror", {{"sourceMessageId", "a1"}}}}), true},
        {"mirrors a fallback item's id", assistant({{"zentrovaDeliveryMirror", {{"sourceMessageId", "a2"}}}}), false},
        {"nothing to show", assistant({{"content", ""}, {"__zentrova", {{"runId", "other"}}}}), false},
        {"two idempotency keys that differ",
         assistant({{"content", "x"}, {"idempotencyKey", "a"}, {"__zentrova", {{"idempotencyKey", "b"}}}}), true},
        {"a malformed identity", assistant({{"content", "x"}, {"__zentrova", {{"runId", " r"}}}}), true},
        {"an identity naming the run between colons",
         assistant({{"content", "x"}, {"__zentrova", {{"runId", std::string("job:") + k_run + ":1"}}}}), true},
        {"another run", assistant({{"content", "x"}, {"__zentrova", {{"runId", "other"}}}}), false},
        {"another provider", assistant({{"content", "x"}, {"provider", "anthropic"}}), true},
        {"a truncated notice",
         assistant({{"content", "x"}, {"provider", "zentrova"}, {"__zentrova", {{"truncated", true}}}}), true},
        {"a display cut goes on",
         assistant({{"content", "x"},
                    {"provider", "zentrova"},
                    {"__zentrova", {{"truncated", true}, {"reason", "display-cap"}}}}),
         true},
        {"a final injected record",
         assistant({{"content", "x"}, {"provider", "zentrova"}, {"model", "gateway-injected"}, {"stopReason", "stop"}}),
         false},
        {"an unfinished injected record",
         assistant({{"content", "x"}, {"provider", "zentrova"}, {"model", "gateway-injected"}}), true},
        {"an injected abort",
         assistant({{"content", "x"},
                    {"provider", "zentrova"},
                    {"model", "gateway-injected"},
                    {"zentrovaAbort", {{"runId", "other"}}}}),
         false},
        {"no idempotency key", assistant({{"content", "x"}, {"provider", "zentrova"}, {"model", "m"}}), true},
        {"a keyed record of no known kind",
         assistant({{"content", "x"}, {"provider", "zentrova"}, {"model", "m"}, {"idempotencyKey", "k"}}), true},
        {"a command reply notice",
         assistant({{"content", "x"},
                    {"provider", "zentrova"},
                    {"api", "zentrova-transcript"},
                    {"model", "command"},
                    {"idempotencyKey", "command-reply:s:1"}}),
         false},
        {"a command reply key without its second part",
         assistant({{"content", "x"},
                    {"provider", "zentrova"},
                    {"api", "zentrova-transcript"},
                    {"model", "command"},
                    {"idempotencyKey", "command-reply:s:"}}),
         true},
        {"a plugin notice",
         assistant({{"content", "x"},
                    {"provider", "zentrova"},
                    {"api", "zentrova-transcript"},
                    {"idempotencyKey", "k"},
                    {"zentrovaDeliveryMirror", notice_mirror}}),
         false},
        {"a mirror of another message",
         assistant({{"content", "x"},
                    {"provider", "zentrova"},
                    {"model", "delivery-mirror"},
                    {"idempotencyKey", "k"},
                    {"zentrovaDeliveryMirror", {{"sourceMessageId", "elsewhere"}}}}),
         false},
        {"an abort record of the transcript",
         assistant({{"content", "x"},
                    {"provider", "zentrova"},
                    {"api", "zentrova-transcript"},
                    {"idempotencyKey", "k"},
                    {"zentrovaAbort", nullptr}}),
         true},
    };
    for (const auto& c : cases) EXPECT_EQ(qh::may_belong_to_run(c.message, k_run, user, keys), c.may) << c.name;
}

// --- where the reply is ---------------------------------------------------

TEST(QuickChatHistory, LocatesTheReplyOfTheRun) {
    using Kind = qh::HistoryOutcome::Kind;
    const json user = user_turn("u1", 2, 20);
    const json final_reply = reply_record("a1", 3, 30, "Hello back");
    const json other_run = reply_record("o1", 4, 40, "Elsewhere", "stop", "other-run");
    // Builds one streamed part of the reply. seq is taken from raw, so 30 gives 3 and 40 gives 4,
    // and the two orders agree.
    auto fallback = [](const std::string& id, const std::string& item, std::uint64_t raw, const std::string& text) {
        auto m = reply_record(id, raw / 10, raw, text, "stop");
        m["zentrovaStreamFallback"] = {{"itemId", item}};
        return m;
    };
    struct Case {
        const char* name;
        std::vector<json> messages;
        Kind kind;
        std::vector<std::string> texts;  // of the reply records, for Complete
    };
    // Parts are put in transcript order, not the order given: rawSeq 30, 40 and 50 yield "hello ",
    // "world" and "!". The two open outcomes differ in what the pages read so far can settle.
    // After the user turn, a record known to be another run's gives NoReplyYet, while a record of
    // unknown run, an unfinished reply or a missing user turn gives LookFurther.
    const std::vector<Case> cases = {
        {"the user turn and a final reply", {user, final_reply}, Kind::Complete, {"Hello back"}},
        {"a reply in stream records, given out of order",
         {reply_record("a1", 5, 50, "!"), fallback("f2", "i2", 40, "world"), user, fallback("f1", "i1", 30, "hello ")},
         Kind::Complete, {"hello ", "world", "!"}},
        {"a reply record listed twice", {user, final_reply, final_reply}, Kind::Complete, {"Hello back"}},
        {"an empty record is left out",
         {user, [] { auto m = reply_record("a0", 3, 25, ""); m["content"] = ""; return m; }(),
          reply_record("a1", 4, 30, "text")},
         Kind::Complete, {"text"}},
        {"a record of the run before its user turn is not part of the reply",
         {reply_record("a0", 1, 10, "earlier"), user, final_reply}, Kind::Complete, {"Hello back"}},
        {"visible text ending in a tool call",
         {user, [&] {
              auto m = final_reply;
              m["content"].push_back({{"type", "toolCall"}});
              return m;
          }()},
         Kind::LookFurther, {}},
        {"visible text ending in an abort", {user, [&] { auto m = final_reply; m["zentrovaAbort"] = nullptr; return m; }()},
         Kind::LookFurther, {}},
        {"no user turn yet", {final_reply}, Kind::LookFurther, {}},
        {"only other runs after the user turn", {user, other_run}, Kind::NoReplyYet, {}},
        {"an unknown record after the user turn",
         {user, record("x1", 3, 30, {{"role", "assistant"}, {"content", "?"}})}, Kind::LookFurther, {}},
    };
    for (const auto& c : cases) {
        auto outcome = qh::locate_quickchat_reply(c.messages, k_run);
        ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message;
        EXPECT_EQ(outcome->kind, c.kind) << c.name;
        std::vector<std::string> texts;
        // Reads the text of the first content item, so each record in a Complete case has to begin
        // with one; on a const json, operator[] does not report a missing key. For the other kinds
        // texts must stay empty, which also checks that no partial reply is handed out.
        for (const auto& m : outcome->reply) texts.push_back(m["content"][0]["text"].get<std::string>());
        EXPECT_EQ(texts, c.texts) << c.name;
    }
}

TEST(QuickChatHistory, RefusesAReplyItCannotBeSureOf) {
    const json user = user_turn("u1", 2, 20);
    const json final_reply = reply_record("a1", 3, 30, "Hello back");
    struct Case {
        const char* name;
        std::vector<json> messages;
        std::string error;
    };
    // These are errors and not LookFurther, since older pages would not resolve them. A record
    // repeated unchanged is accepted, but the same key with "Other" as its text is a conflict. The
    // null case gives the user turn two idempotency keys, one at the top and one under __zentrova,
    // and a null that is present counts as disagreement. Truncation refuses the user turn as well
    // as the reply. A failed reply is refused even though it has visible text.
    const std::vector<Case> cases = {
        {"two messages under one reply key",
         {user, final_reply, [&] { auto m = final_reply; m["content"][0]["text"] = "Other"; return m; }()},
         "Gateway history returned conflicting reply records."},
        {"a user key beside a null one",
         {[&] { auto m = user; m["__zentrova"]["idempotencyKey"] = nullptr; return m; }(), final_reply},
         "Gateway history returned conflicting reply identities."},
        {"two user turns with the key", {user, user_turn("u2", 3, 25), final_reply},
         "Gateway history returned conflicting user turn anchors."},
        {"an omitted reply",
         {user, [&] { auto m = final_reply; m["content"] = "[chat.history omitted: message too large]"; return m; }()},
         "The completed reply was truncated in Gateway history."},
        {"a truncated user turn", {[&] { auto m = user; m["__zentrova"]["truncated"] = true; return m; }(), final_reply},
         "The completed reply was truncated in Gateway history."},
        {"a failed reply", {user, reply_record("a1", 3, 30, "partial", "error")},
         "Gateway history contains a failed reply."},
        {"a reply from another transcript",
         {user, [&] { auto m = final_reply; m["__zentrova"]["transcriptPosition"]["source"] = "b.jsonl"; return m; }()},
         "Gateway history changed during reply recovery."},
        {"a record without identity", {user, json{{"role", "assistant"}}},
         "Gateway history lacks stable transcript identity and order."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(qh::locate_quickchat_reply(c.messages, k_run)), c.error) << c.name;
}

// --- the two-page window --------------------------------------------------

std::string error_of_step(qh::RecoveryWindow& window, gateway::ChatHistoryPage page) {
    // next_request comes before each absorb, as it says which page the window expects. An error
    // from either is returned the same way, so a test using this helper does not tell which of the
    // two refused.
    auto requested = window.next_request();
    if (!requested) return requested.error().message;
    return error_of(window.absorb(std::move(page), k_run));
}

// Each block uses a window of its own, because a window keeps the pages it has taken. An open
// search may go on to one older page; when the reply cannot be completed within those two, the
// step ends in an error.
TEST(QuickChatHistory, TheWindowReadsAnOlderPageOnlyWhenItMustAndAtMostOne) {
    using Step = qh::RecoveryWindow::Step::Kind;
    {
        // The reply on the newest page, its user turn on the next older one.
        qh::RecoveryWindow window;
        // The result and the optional inside it are separate: the request is allowed, and its
        // empty offset asks for the newest page.
        EXPECT_EQ(*window.next_request(), std::nullopt);
        // The page holds seq 10 of 10 and continues at offset 1, so the next one has to end at 10
        // - 1 = 9, where the user turn is.
        auto first = window.absorb(page_of({reply_record("a1", 10, 100, "Hi")}, 10, true, 1), k_run);
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(first->kind, Step::LookFurther);
        EXPECT_EQ(*window.next_request(), std::optional<std::uint64_t>(1));
        auto second = window.absorb(page_of({user_turn("u1", 9, 90)}, 10, false, std::nullopt, 1), k_run);
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_EQ(second->kind, Step::Complete);
        ASSERT_EQ(second->reply.size(), 1u);
        EXPECT_EQ(second->reply[0]["__zentrova"]["id"], "a1");
    }
    {
        qh::RecoveryWindow window;
        EXPECT_EQ(error_of_step(window, page_of({reply_record("a1", 10, 100, "Hi")}, 10)),
                  "The exact user turn and completed reply were not found within the bounded history window.")
            << "more is needed but the Gateway has no more";
    }
    {
        qh::RecoveryWindow window;
        // Offset 1 of 10 leads to seq 9, which this page already holds as its oldest record.
        // check_history_page accepts such a page as an inexact continuation, but the window
        // refuses to go on from it when it needs more.
        EXPECT_EQ(error_of_step(window, page_of({notes(9, 9)[0], reply_record("a1", 10, 100, "Hi")}, 10, true, 1)),
                  "Gateway history split a reply record at the page boundary.")
            << "the next page would repeat the oldest record";
    }
    {
        qh::RecoveryWindow window;
        ASSERT_EQ(error_of_step(window, page_of({reply_record("a1", 10, 100, "Hi")}, 10, true, 1)), "(succeeded)");
        // On its own this page is consistent: with a total of 11, offset 1 allows seq 10 and
        // nextOffset 2 leads to 9. What is refused is the total, since the first page gave 10 and
        // the offsets of the two pages no longer count from the same record.
        EXPECT_EQ(error_of_step(window, page_of({user_turn("u1", 10, 90)}, 11, true, 2, 1)),
                  "Gateway history changed during reply recovery.")
            << "the older page counts another total";
    }
    {
        qh::RecoveryWindow window;
        ASSERT_EQ(error_of_step(window, page_of({reply_record("a1", 10, 100, "Hi")}, 10, true, 1)), "(succeeded)");
        // The toolUse record is an unfinished part of the run and there is still no user turn, so
        // the second page leaves the search open. It continues at offset 2, and the page offered
        // next fits there, so the limit of two pages is what ends the search.
        ASSERT_EQ(error_of_step(window, page_of({reply_record("a0", 9, 90, "Hi", "toolUse")}, 10, true, 2, 1)),
                  "(succeeded)");
        EXPECT_EQ(error_of_step(window, page_of(notes(8, 8), 10, false, std::nullopt, 2)),
                  "The exact user turn and completed reply were not found within the bounded history window.")
            << "never a third page";
    }
}

// The two limits differ in scope: the record count applies to one page, the byte count to the
// pages of a window together. The block with 200 records expects the not-found error, which shows
// that the page was accepted and searched.
TEST(QuickChatHistory, APageHoldsAtMost200RecordsAndThePagesTogetherAtMost262144Bytes) {
    {
        qh::RecoveryWindow window;
        EXPECT_EQ(error_of_step(window, page_of(notes(1, 200), 200)),
                  "The exact user turn and completed reply were not found within the bounded history window.")
            << "200 records are read";
    }
    {
        qh::RecoveryWindow window;
        EXPECT_EQ(error_of_step(window, page_of(notes(1, 201), 201)),
                  "Gateway history exceeded the Quick Chat recovery limit.");
    }
    // Records of 120,000 bytes of text: two of them bring a page close to
    // 262,144 bytes.
    auto heavy = [](const std::string& id, std::uint64_t seq, const json& base) {
        // Copies the note and gives it its own identity, with rawSeq ten times seq so the two
        // orders agree. The padding adds 120,000 bytes: two such records make 240,000 and leave
        // about 22,000 for the rest, three make 360,000 and pass the limit.
        auto m = base;
        m["__zentrova"]["id"] = id;
        m["__zentrova"]["seq"] = seq;
        m["__zentrova"]["transcriptPosition"]["rawSeq"] = seq * 10;
        m["padding"] = std::string(120000, 'p');
        return m;
    };
    const json note = record("x", 1, 10, {{"role", "user"}, {"content", "x"}});
    {
        // Two pages that are within the limit together.
        qh::RecoveryWindow window;
        ASSERT_EQ(error_of_step(window, page_of({heavy("n8", 8, note), reply_record("a1", 9, 90, "Hi")}, 9, true, 2)),
                  "(succeeded)");
        auto requested = window.next_request();
        ASSERT_TRUE(requested);
        // With one padded record on each page, the two pages make a little over 240,000 bytes,
        // under the limit.
        auto step = window.absorb(page_of({heavy("n6", 6, note), user_turn("u1", 7, 70)}, 9, false, std::nullopt, 2),
                                  k_run);
        ASSERT_TRUE(step) << step.error().message;
        EXPECT_EQ(step->kind, qh::RecoveryWindow::Step::Kind::Complete);
    }
    {
        // Two pages each within the limit pass it together: the second is
        // refused, however much room a page of its own would have had.
        qh::RecoveryWindow window;
        auto first = page_of({heavy("n9", 9, note), heavy("n10", 10, note), reply_record("a1", 11, 110, "Hi")}, 11,
                             true, 3);
        ASSERT_EQ(error_of_step(window, first), "(succeeded)");
        // This page holds the missing user turn and fits the continuation, 11 - 3 = 8. Its 240,000
        // bytes on top of the first page's 240,000 make 480,000, so size is the reason left to
        // refuse it.
        auto second = page_of({heavy("n7", 7, note), heavy("n8", 8, note), user_turn("u1", 6, 60)}, 11, false,
                              std::nullopt, 3);
        EXPECT_EQ(error_of_step(window, second), "Gateway history exceeded the Quick Chat recovery limit.");
    }
    {
        qh::RecoveryWindow window;
        // A first page can break the byte limit by itself: 3 times 120,000 is 360,000.
        auto over = page_of({heavy("n8", 8, note), heavy("n9", 9, note), heavy("n10", 10, note)}, 10);
        EXPECT_EQ(error_of_step(window, over), "Gateway history exceeded the Quick Chat recovery limit.");
    }
}

}  // namespace
}  // namespace zentrova_desktop
