// The protocol's records as the client reads them: incoming frames and the
// Event record from text, the hello and the method results from parsed
// payloads, and the untagged chat acknowledgement. The sentences are the
// reader's, without the lead a caller puts before them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "gateway_client/frames.hpp"
#include "gateway_client/hello.hpp"
#include "gateway_client/results.hpp"
#include "platform/json/read.hpp"

namespace gateway {
namespace {

using nlohmann::json_literals::operator""_json;

// Text that doesn't begin with lead comes back unchanged, so a sentence with some other lead shows
// up whole in the failed comparison.
std::string without_lead(std::string text, std::string_view lead) {
    if (text.starts_with(lead)) text.erase(0, lead.size());
    return text;
}

std::string frame_fault(std::string_view text) {
    auto r = read_incoming_frame(text);
    return r ? "ok" : r.error().message;
}

std::string hello_fault(const nlohmann::json& payload) {
    auto validated = validate_hello(payload);
    return validated ? "ok" : without_lead(validated.error(), "Invalid Gateway hello response: ");
}

// The lead is built from method, so what remains is the record reader's own sentence: "Invalid
// agents.list response: missing field `id`" becomes "missing field `id`".
template <class T>
std::string result_fault(std::string_view method, nlohmann::json payload) {
    auto parsed = parse_gateway_response<T>(method, std::move(payload));
    return parsed ? "ok" : without_lead(parsed.error().message, "Invalid " + std::string(method) + " response: ");
}

// --- incoming frames -------------------------------------------------------------------

TEST(IncomingFrameRecord, ResponsesAndEvents) {
    auto res = read_incoming_frame(R"({"type":"res","id":"velt-gateway-1","ok":false})");
    ASSERT_TRUE(res) << res.error().message;
    const auto& r = std::get<incoming::Response>(*res);
    EXPECT_EQ(r.id, "velt-gateway-1");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.payload.is_null());
    EXPECT_FALSE(r.error);

    auto tick = read_incoming_frame(R"({"type":"event","event":"tick"})");
    ASSERT_TRUE(tick);
    EXPECT_EQ(std::get<incoming::Event>(*tick).event, "tick");
    EXPECT_TRUE(std::get<incoming::Event>(*tick).payload.is_null());

    // The tag may come last; members before it are read once it is known,
    // and members of other names are skipped wherever they are.
    auto late = read_incoming_frame(R"({"x":{"y":[1,{"z":null}]},"payload":{"a":[1,2],"b":{"c":"d"}},"event":"chat",
                              "seq":-1,"type":"event","w":[[[]]]})");
    ASSERT_TRUE(late) << late.error().message;
    EXPECT_EQ(std::get<incoming::Event>(*late).payload, R"({"a":[1,2],"b":{"c":"d"}})"_json);

    auto failed = read_incoming_frame(R"({"ok":false,"error":{"code":"AUTH","message":"no","details":{"code":"x","code":"y"},
                                "retryable":true,"retryAfterMs":1500},"type":"res","id":"7"})");
    ASSERT_TRUE(failed) << failed.error().message;
    const auto& e = std::get<incoming::Response>(*failed).error;
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, "AUTH");
    EXPECT_EQ(e->details, R"({"code":"y"})"_json);  // the last repeat wins inside free values
    EXPECT_EQ(e->retryAfterMs, 1500u);

    // An error member that is present but empty is still an error, with code and message
    // defaulting to empty strings. Leaving the member out, as in the first frame, gives none.
    auto empty_error = read_incoming_frame(R"({"type":"res","id":"r","ok":false,"error":{}})");
    ASSERT_TRUE(empty_error);
    const auto& ee = std::get<incoming::Response>(*empty_error).error;
    ASSERT_TRUE(ee);
    EXPECT_EQ(ee->code, "");
    EXPECT_EQ(ee->message, "");
    EXPECT_FALSE(ee->details);

    // Null details come out as absent rather than as a JSON null, unlike payload, which is a JSON
    // null when missing.
    auto null_retry = read_incoming_frame(R"({"type":"res","id":"r","ok":false,"error":{"retryAfterMs":null,"details":null}})");
    ASSERT_TRUE(null_retry);
    EXPECT_FALSE(std::get<incoming::Response>(*null_retry).error->retryAfterMs);
    EXPECT_FALSE(std::get<incoming::Response>(*null_retry).error->details);
}

TEST(IncomingFrameRecord, FaultSentences) {
    struct Case {
        const char* text;
        const char* fault;
    };
    // Columns count from 1 and name the last character taken when the fault was noticed. In the
    // first row the closing quote of Event is character 15. In the row with type twice, column 20
    // ends the second name, so a repeat is refused before its value is read. A missing member is
    // noticed at the closing brace, and an object in place of the tag at its opening brace, column
    // 9.
    const Case cases[] = {
        {R"({"type":"Event","event":"tick"})", "unknown variant `Event`, expected `event` or `res` at line 1 column 15"},
        {R"({"type":"req","id":"1"})", "unknown variant `req`, expected `event` or `res` at line 1 column 13"},
        {R"({"id":"x","ok":true})", "missing field `type` at line 1 column 20"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"type":{}})", "invalid type: map, expected variant identifier at line 1 column 9"},
        {R"({"type":"res","id":"r","ok":"false"})",
         R"(invalid type: string "false", expected a boolean at line 1 column 35)"},
        {R"({"type":"res","id":7,"ok":true})", "invalid type: integer `7`, expected a string at line 1 column 20"},
        {R"({"type":"res","ok":true})", "missing field `id` at line 1 column 24"},
        {R"({"type":"event"})", "missing field `event` at line 1 column 16"},
        {R"({"type":"res","type":"res","id":"r","ok":true})", "duplicate field `type` at line 1 column 20"},
        {R"({"type":"res","id":"a","id":"b","ok":true})", "duplicate field `id` at line 1 column 27"},
        // Held members keep their own positions.
        {R"({"id":"a","id":"b","type":"res","ok":true})", "duplicate field `id` at line 1 column 14"},
        {R"({"ok":1,"type":"res","id":"r"})", "invalid type: integer `1`, expected a boolean at line 1 column 7"},
        {R"({"type":"res","id":"r","ok":false,"error":"boom"})",
         R"(invalid type: string "boom", expected struct GatewayErrorShape at line 1 column 48)"},
        {R"({"type":"res","id":"r","ok":false,"error":{"code":null}})",
         "invalid type: null, expected a string at line 1 column 54"},
        {R"({"type":"res","id":"r","ok":false,"error":{"message":null}})",
         "invalid type: null, expected a string at line 1 column 57"},
        {R"({"type":"res","id":"r","ok":false,"error":{"code":"a","code":"b"}})",
         "duplicate field `code` at line 1 column 60"},
        {R"({"type":"res","id":"r","ok":false,"error":{"retryAfterMs":1500.5}})",
         "invalid type: floating point `1500.5`, expected u64 at line 1 column 64"},
        {R"({"type":"res","id":"r","ok":false,"error":{"retryAfterMs":-1}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 60"},
        {R"({"type":"res","id":"r","ok":false,"error":{"retryAfterMs":1e3}})",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 61"},
        {"5", "invalid type: integer `5`, expected internally tagged enum IncomingFrame at line 1 column 1"},
        {"null", "invalid type: null, expected internally tagged enum IncomingFrame at line 1 column 4"},
        {R"({"type":"event","event":"x"} x)", "trailing characters at line 1 column 30"},
        {R"({"type":"event","event":"x"}   )", "ok"},
    };
    // The whole sentence is compared, position included. The row with 1e3 is reported as 1000.0:
    // an exponent makes the number a floating point one even when its value is whole, and the
    // sentence gives the value rather than the text. Blanks after the frame are accepted, as the
    // last row shows.
    for (const auto& c : cases) EXPECT_EQ(frame_fault(c.text), c.fault) << c.text;
}

TEST(IncomingFrameRecord, PositionalForm) {
    // Elements after the tag go by position and trailing ones may be left out: an event needs its
    // name, a response its id and ok.
    auto e = read_incoming_frame(R"(["event","tick"])");
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<incoming::Event>(*e).event, "tick");
    auto r = read_incoming_frame(R"(["res","r1",true])");
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::get<incoming::Response>(*r).ok);
    // The error may itself be an array, code first and then message, with its later members left
    // out.
    auto full = read_incoming_frame(R"(["res","r1",false,{"a":1},["E","m"]])");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(std::get<incoming::Response>(*full).error->message, "m");

    EXPECT_EQ(frame_fault(R"([])"), "missing field `type` at line 1 column 2");
    // Here the count leaves the tag out: none of the four elements id, ok, payload and error is
    // present.
    EXPECT_EQ(frame_fault(R"(["res"])"),
              "invalid length 0, expected struct variant IncomingFrame::Response with 4 elements at line 1 column 7");
    // Too many elements are counted with the tag, which gives 6 here: the tag, the four members
    // and one too many.
    EXPECT_EQ(frame_fault(R"(["res","r",true,null,null,1])"),
              "invalid length 6, expected fewer elements in array at line 1 column 28");
    EXPECT_EQ(frame_fault(R"([7])"), "invalid type: integer `7`, expected variant identifier at line 1 column 2");
}

// levels must be at least 2: with 1 no bracket is written and payload has no value, which is not
// JSON. For 3 the payload is [[]].
std::string nested_payload(std::size_t levels) {
    // The frame's own object is the first level.
    std::string text = R"({"type":"event","event":"e","payload":)";
    for (std::size_t i = 1; i < levels; ++i) text += "[";
    for (std::size_t i = 1; i < levels; ++i) text += "]";
    return text + "}";
}

TEST(IncomingFrameRecord, NestingLimitOf127) {
    EXPECT_TRUE(read_incoming_frame(nested_payload(127)));
    // Column 165 is the 38 characters up to the payload plus 127 brackets. The object is level 1,
    // so the 127th bracket opens level 128 and is refused at once, before any closing bracket is
    // seen.
    EXPECT_EQ(frame_fault(nested_payload(128)), "recursion limit exceeded at line 1 column 165");
    // The limit holds as well before the tag is known.
    std::string held = R"({"payload":)" + std::string(127, '[') + std::string(127, ']') + R"(,"type":"event","event":"e"})";
    // The payload starts at column 12 here, and the refusal again falls on the 127th bracket: 11 +
    // 127 = 138. It comes while the payload is being held, not later when the tag is found.
    EXPECT_EQ(frame_fault(held), "recursion limit exceeded at line 1 column 138");
}

TEST(EventRecord, ConsumerReadsSeqStrictly) {
    const char* text = R"({"type":"event","event":"chat","payload":{"x":1},"seq":-1})";
    EXPECT_TRUE(read_incoming_frame(text));  // the frame itself has no seq
    auto ev = read_event(text);
    ASSERT_FALSE(ev);
    // Column 57 is the last character of -1 in the event's text.
    EXPECT_EQ(ev.error().message, "invalid value: integer `-1`, expected u64 at line 1 column 57");
    auto ok = read_event(R"({"type":"event","event":"chat","seq":42})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->seq, 42u);
    EXPECT_TRUE(ok->payload.is_null());
}

// --- the hello ------------------------------------------------------------------------------

TEST(HelloRecord, ReadFromPayload) {
    // The cases made by with and without each change one member of this payload. It is accepted
    // although policy and pluginSurfaceUrls are absent and extra is unknown.
    const auto base = R"({"type":"hello-ok","protocol":4,"features":{"methods":["agents.list","chat.send"]},"auth":{},
                          "extra":{"anything":[1,2]}})"_json;
    EXPECT_EQ(hello_fault(base), "ok");
    auto with = [&](const char* key, nlohmann::json v) {
        auto p = base;
        p[key] = std::move(v);
        return p;
    };
    auto without = [&](const char* key) {
        auto p = base;
        p.erase(key);
        return p;
    };
    // These sentences end without a position: the payload is already parsed, so there is no text
    // to point into.
    EXPECT_EQ(hello_fault(nullptr), "invalid type: null, expected struct HelloOk");
    EXPECT_EQ(hello_fault(without("auth")), "missing field `auth`");
    // auth may be empty, but neither absent nor null; policy, further down, may be either.
    EXPECT_EQ(hello_fault(with("auth", nullptr)), "invalid type: null, expected struct HelloAuth");
    EXPECT_EQ(hello_fault(with("protocol", -1)), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(hello_fault(with("protocol", 4.0)), "invalid type: floating point `4.0`, expected u32");
    // 4294967296 is 2^32, one more than a u32 holds. The 4.0 above is refused by type although its
    // value is whole.
    EXPECT_EQ(hello_fault(with("protocol", 4294967296ULL)), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(hello_fault(with("policy", nullptr)), "ok");
    EXPECT_EQ(hello_fault(with("policy", R"({"tickIntervalMs":"1"})"_json)),
              R"(invalid type: string "1", expected u64)");
    EXPECT_EQ(hello_fault(with("pluginSurfaceUrls", R"({"canvas":5})"_json)),
              "invalid type: integer `5`, expected a string");
    EXPECT_EQ(hello_fault(with("features", R"({"methods":["a",1]})"_json)),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(hello_fault(with("auth", R"({"scopes":"operator.read"})"_json)),
              R"(invalid type: string "operator.read", expected a sequence)");

    // An empty deviceToken is passed on as an empty string, not turned into an absent one, and a
    // role without scopes leaves operator_scopes unset.
    auto r = validate_hello(with("auth", R"({"deviceToken":"","role":"operator"})"_json));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->device_token, "");
    EXPECT_FALSE(r->operator_scopes);

    // The positional form holds every member; null stands for an absent one.
    auto positional = R"(["hello-ok",4,[["agents.list","chat.send"]],[null,null,null,null],null,null])"_json;
    EXPECT_EQ(hello_fault(positional), "ok");
    // Nullable members can't be left off the end of this array: four elements are refused although
    // the last two could be null. The same holds one level down for auth, whose four elements must
    // all be there.
    EXPECT_EQ(hello_fault(R"(["hello-ok",4,[["chat.send"]],[null,null,null,null]])"_json),
              "invalid length 4, expected struct HelloOk with 6 elements");
    EXPECT_EQ(hello_fault(R"(["hello-ok",4,[["chat.send"]],[null]])"_json),
              "invalid length 1, expected struct HelloAuth with 4 elements");
}

// --- method results -------------------------------------------------------------------------

TEST(MethodResultRecords, AgentsList) {
    auto fault = [](const nlohmann::json& v) { return result_fault<AgentsListResult>("agents.list", v); };
    auto ok = parse_gateway_response<AgentsListResult>("agents.list",
                                                       R"({"defaultId":"a","mainKey":"k","scope":"s","agents":[]})"_json);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->selectionRequired);
    EXPECT_TRUE(ok->agents.empty());

    // selectionRequired may be absent, as above, but not null: a missing member is allowed for,
    // which does not make it nullable.
    EXPECT_EQ(fault(R"({"defaultId":"a","mainKey":"k","scope":"s","agents":[],"selectionRequired":null})"_json),
              "invalid type: null, expected a boolean");
    EXPECT_EQ(fault(R"({"defaultId":"a","mainKey":"k","scope":"s","agents":[{"name":"x"}]})"_json),
              "missing field `id`");
    EXPECT_EQ(fault(R"({"defaultId":"a","mainKey":"k","scope":"s","agents":[{"id":"x","identity":null},
                        {"id":"y","identity":{"name":null}}]})"_json),
              "ok");
    // A wrong type is reported before the missing members.
    EXPECT_EQ(fault(R"({"mainKey":"k","scope":7})"_json), "invalid type: integer `7`, expected a string");
    // Several members are missing here, and the first in the record's order is the one named. The
    // array form below has that order: defaultId, selectionRequired, mainKey, scope, agents.
    EXPECT_EQ(fault(R"({"mainKey":"k","scope":"s"})"_json), "missing field `defaultId`");
    EXPECT_EQ(fault(R"({"mainKey":"k"})"_json), "missing field `defaultId`");

    EXPECT_EQ(fault(R"(["a",true,"k","s",[]])"_json), "ok");
    // The length named is the index of the first missing element that can't be left out. With only
    // defaultId given, index 1 is selectionRequired, which may be absent, and index 2 is mainKey,
    // which may not, hence 2 for an array of one.
    EXPECT_EQ(fault(R"(["a"])"_json), "invalid length 2, expected struct AgentsListResult with 5 elements");
    EXPECT_EQ(fault(R"(["a",true,"k","s",[],1])"_json), "invalid length 6, expected fewer elements in array");
    EXPECT_EQ(fault(R"(["a",true,"k","s",[["i"]]])"_json),
              "invalid length 1, expected struct GatewayAgentSummary with 4 elements");
}

TEST(MethodResultRecords, HistoryAndSurfaces) {
    // messages holds free values: an object, a string and a number are kept as they came.
    auto page = parse_gateway_response<ChatHistoryPage>(
        "chat.history", R"({"sessionKey":"k","sessionId":"i","messages":[{"role":"user"},"x",3],"offset":0})"_json);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->messages.size(), 3u);
    EXPECT_EQ(page->messages[1], "x");
    EXPECT_FALSE(parse_gateway_response<ChatHistoryPage>(
        "chat.history", R"({"sessionKey":"k","sessionId":"i","messages":[],"offset":-1})"_json));
    // A refused page reaches its requester as the recovery text; the
    // record itself names the fault.
    auto no_id = platform::json::read_value(chat_history_page_record(), R"({"sessionKey":"k","messages":[]})"_json);
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().message, "missing field `sessionId`");

    auto surfaces = [](nlohmann::json v) {
        return parse_gateway_response<PluginSurfaceRefreshResponse>("plugin.surface.refresh", std::move(v));
    };
    auto surface_fault = [](nlohmann::json v) {
        return result_fault<PluginSurfaceRefreshResponse>("plugin.surface.refresh", std::move(v));
    };
    EXPECT_EQ(surface_fault(R"({"pluginSurfaceUrls":{"canvas":5}})"_json), "invalid type: integer `5`, expected a string");
    // Null and an empty object stay apart: null gives no map at all, {} gives a map with nothing
    // in it. Test pluginSurfaceUrls itself before looking at its contents.
    auto none = surfaces(R"({"pluginSurfaceUrls":null})"_json);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->pluginSurfaceUrls);
    auto empty = surfaces(R"({"pluginSurfaceUrls":{}})"_json);
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->pluginSurfaceUrls);
    EXPECT_TRUE(empty->pluginSurfaceUrls->empty());
    // The array form must hold its one element even though that element could be null.
    EXPECT_EQ(surface_fault(R"([])"_json), "invalid length 0, expected struct PluginSurfaceRefreshResponse with 1 element");
}

TEST(MethodResultRecords, ResponseFrameThenRecordMovesThePayload) {
    // The session reads the frame from text, the response handler reads the
    // record from the payload it takes over.
    auto frame = read_incoming_frame(R"({"type":"res","id":"7","ok":true,"payload":{"sessionKey":"k","sessionId":"s",
                                "messages":[{"text":"hello"}],"hasMore":false}})");
    ASSERT_TRUE(frame);
    // The payload is moved out of the frame, so don't rely on the frame's payload after this line.
    auto page = parse_gateway_response<ChatHistoryPage>("chat.history",
                                                        std::move(std::get<incoming::Response>(*frame).payload));
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->messages.at(0), R"({"text":"hello"})"_json);
    EXPECT_EQ(page->hasMore, false);
}

// --- chat acknowledgements: an untagged choice, tried in order -------------------------------

TEST(ChatAckRecords, SendOrStop) {
    auto ack = [](nlohmann::json v) { return parse_gateway_response<QuickChatAck>("chat.send", std::move(v)); };
    // runId and status are missing, so reading this as ChatSendAck fails and the next choice,
    // ChatStopAck, is taken.
    auto stop = ack(R"({"runIds":[],"ok":true,"aborted":false})"_json);
    ASSERT_TRUE(stop);
    EXPECT_TRUE(std::holds_alternative<ChatStopAck>(*stop));
    // The members of both records are present, so the order decides: ChatSendAck is tried first
    // and wins. Trying ChatStopAck first would turn this acknowledgement into a stop.
    auto send = ack(R"({"runIds":[],"ok":true,"aborted":false,"runId":"r","status":"ok"})"_json);
    ASSERT_TRUE(send);
    EXPECT_TRUE(std::holds_alternative<ChatSendAck>(*send));
    auto null_error = ack(R"({"runId":"r","status":"ok","error":null,"message":null})"_json);
    ASSERT_TRUE(null_error);
    EXPECT_FALSE(std::get<ChatSendAck>(*null_error).error);
    // ok is a string, which ChatStopAck refuses, and ChatSendAck lacks its runId. When both
    // choices fail, one general sentence replaces their own faults.
    EXPECT_EQ(result_fault<QuickChatAck>("chat.send", R"({"runIds":[],"ok":"true","aborted":false})"_json),
              "data did not match any variant of untagged enum QuickChatAck");
    EXPECT_TRUE(ack(R"(["r","ok",null,null])"_json));
    EXPECT_FALSE(ack(R"([[],true,false])"_json));  // Stop takes objects only
    // Asked for ChatSendAck directly, the reader gives the record's own sentence. error and
    // message may be null but must have their places in the array, as in the accepted one with
    // four elements.
    EXPECT_EQ(result_fault<ChatSendAck>("chat.send", R"(["r","ok"])"_json),
              "invalid length 2, expected struct ChatSendAck with 4 elements");
}

}  // namespace
}  // namespace gateway
