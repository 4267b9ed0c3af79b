// Error display texts and the frame readers and writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "gateway_client/errors.hpp"
#include "gateway_client/frames.hpp"
#include "platform/json/write.hpp"

namespace gateway {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using K = GatewayClientError::Kind;

TEST(GatewayClientErrorTest, DisplayTexts) {
    EXPECT_EQ(GatewayClientError::plaintext_not_allowed().display(),
              "plaintext WebSocket is allowed only for trusted local or private Gateways");
    EXPECT_EQ(GatewayClientError::connect_timed_out().display(), "Gateway connection timed out");
    EXPECT_EQ(GatewayClientError::challenge_timed_out().display(), "Gateway connect challenge timed out");
    // The count goes into the sentence as plain digits; the kinds in the table below carry free
    // text instead.
    EXPECT_EQ(GatewayClientError::events_lagged(3).display(), "event consumer fell behind by 3 events");
    EXPECT_EQ(GatewayClientError::tls_failed("Gateway TLS fingerprint requires a wss:// URL").display(),
              "Gateway TLS connection failed: Gateway TLS fingerprint requires a wss:// URL");
    EXPECT_EQ(GatewayClientError::rejected({"chat.send", "UNKNOWN", "Gateway rejected the request", {}, {}, {}})
                  .display(),
              "Gateway rejected chat.send: UNKNOWN: Gateway rejected the request");
    // Each row is one kind whose text is a fixed lead, a colon and a space, then the caller's
    // text. Whole strings are compared, so a changed word or separator in a lead fails here.
    const std::pair<K, const char*> table[] = {
        {K::InvalidUrl, "invalid Gateway URL: x"},
        {K::InvalidRequestHeader, "invalid WebSocket request header: x"},
        {K::ConnectionFailed, "Gateway connection failed: x"},
        {K::InvalidChallenge, "Gateway connect challenge was invalid: x"},
        {K::ConnectParamsFailed, "connect parameter callback failed: x"},
        {K::RequestTimedOut, "Gateway request timed out: x"},
        {K::DispatchRejected, "Gateway request dispatch rejected: x"},
        {K::WriteTimedOut, "Gateway write timed out: x"},
        {K::SessionClosed, "Gateway session is closed: x"},
        {K::InvalidFrame, "Gateway frame was invalid: x"},
    };
    for (const auto& [kind, text] : table) EXPECT_EQ(GatewayClientError::with_text(kind, "x").display(), text);
}

TEST(RequestFrameTest, CompactWithSortedMembers) {
    // Members are given out of order at three depths so that sorting shows: z before a, y before
    // x, c before b. Only object members are sorted; the array under y keeps 1 ahead of its
    // object.
    const auto params = nlohmann::json::parse(R"({"z":1,"a":{"y":[1,{"c":2,"b":3}],"x":null}})");
    EXPECT_EQ(request_frame_text("velt-gateway-1", "chat.send", params),
              R"({"id":"velt-gateway-1","method":"chat.send","params":{"a":{"x":null,"y":[1,{"b":3,"c":2}]},"z":1},"type":"req"})");
    // Whatever the names hold, the frame is the compact writer's text of the
    // whole request object.
    const std::string names[] = {"plain.name", "", "quote\"back\\slash", "tab\tnl\n\x01\x7f", "caf\xc3\xa9",
                                 "bad\xff\xc3"};
    // Each name serves as both id and method, and with three params apiece this makes 18
    // comparisons. The names hold what needs care in JSON text: an empty string, quotes and
    // backslashes, control characters, two-byte UTF-8, and bytes that are not valid UTF-8, on
    // which nlohmann's default dump would throw.
    for (const auto& name : names) {
        for (const auto& p : {nlohmann::json::object(), params, nlohmann::json(nullptr)}) {
            nlohmann::json whole{{"id", name}, {"method", name}, {"params", p}, {"type", "req"}};
            EXPECT_EQ(request_frame_text(name, name, p), platform::json::to_compact_text(whole)) << name;
        }
    }
}

TEST(IncomingFrameTest, ReadsEventsAndResponses) {
    auto tick = read_incoming_frame(R"({"event":"tick","type":"event"})");
    ASSERT_TRUE(tick) << tick.error().message;
    // Index 0 of the variant is an event and index 1 a response. A missing payload reads as JSON
    // null, not as a fault.
    ASSERT_EQ(tick->index(), 0u);
    EXPECT_EQ(std::get<0>(*tick).event, "tick");
    EXPECT_TRUE(std::get<0>(*tick).payload.is_null());

    auto res = read_incoming_frame(R"({"type":"res","id":"a","ok":false})");
    ASSERT_TRUE(res) << res.error().message;
    const auto& r = std::get<1>(*res);
    EXPECT_EQ(r.id, "a");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.payload.is_null());
    EXPECT_FALSE(r.error);

    // Three rules in one frame: the unknown member extra is skipped with everything nested in it,
    // an empty error object still counts as an error, and the repeated k inside payload keeps its
    // last value, 2. A repeated id of the frame itself would be refused instead.
    auto with_error = read_incoming_frame(
        R"({"id":"b","extra":{"deep":[1,{"x":2}]},"ok":false,"error":{},"type":"res","payload":{"k":1,"k":2}})");
    ASSERT_TRUE(with_error) << with_error.error().message;
    const auto& e = std::get<1>(*with_error);
    ASSERT_TRUE(e.error);
    EXPECT_EQ(e.error->code, "");
    EXPECT_EQ(e.error->message, "");
    EXPECT_FALSE(e.error->details);
    EXPECT_EQ(e.payload, nlohmann::json::parse(R"({"k":2})"));

    auto null_retry = read_incoming_frame(R"({"type":"res","id":"c","ok":true,"error":{"retryAfterMs":null}})");
    ASSERT_TRUE(null_retry) << null_retry.error().message;

    // In the array form the members go by position: tag, id, ok, payload, error. The error at the
    // end may be left out.
    auto positional = read_incoming_frame(R"(["res","d",true,{"x":1}])");
    ASSERT_TRUE(positional) << positional.error().message;
    EXPECT_EQ(std::get<1>(*positional).payload, nlohmann::json::parse(R"({"x":1})"));
}

TEST(IncomingFrameTest, FaultTexts) {
    // Only the start of each sentence is given, because the reader goes on to add the place of the
    // fault. The tag is matched by exact case, so Event is unknown. A negative number is an
    // invalid value, a whole number out of range, while 1500.5 is an invalid type.
    const std::pair<const char*, const char*> table[] = {
        {R"({"type":"Event","event":"x"})", "unknown variant `Event`, expected `event` or `res`"},
        {R"({"type":"req","event":"x"})", "unknown variant `req`, expected `event` or `res`"},
        {R"({"event":"x"})", "missing field `type`"},
        {R"([])", "missing field `type`"},
        {R"({"type":"res","id":"a","ok":"false"})", "invalid type: string \"false\", expected a boolean"},
        {R"({"type":"res","id":7,"ok":false})", "invalid type: integer `7`, expected a string"},
        {R"({"type":"res","id":"a","ok":false,"error":{"retryAfterMs":1500.5}})",
         "invalid type: floating point `1500.5`, expected u64"},
        {R"({"type":"res","id":"a","ok":false,"error":{"retryAfterMs":-1}})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"res","id":"a","ok":false,"error":"bad"})",
         "invalid type: string \"bad\", expected struct GatewayErrorShape"},
        {R"({"type":"res","id":"a","ok":false,"error":{"code":null}})", "invalid type: null, expected a string"},
        {R"({"type":"res","id":"a","id":"b","ok":false})", "duplicate field `id`"},
        {R"({"type":"event","type":"event","event":"x"})", "duplicate field `type`"},
        {R"({"type":"res","ok":true})", "missing field `id`"},
        {R"(7)", "invalid type: integer `7`, expected internally tagged enum IncomingFrame"},
        {R"({"type":"event","event":"x"} x)", "trailing characters"},
        {R"(["res"])", "invalid length"},
        {R"(["event","x",null,1])", "invalid length"},
    };
    for (const auto& [text, fault] : table) {
        auto frame = read_incoming_frame(text);
        ASSERT_FALSE(frame) << text;
        EXPECT_THAT(frame.error().message, StartsWith(fault)) << text;
    }
    // Exponent forms are refused for an unsigned member as well.
    EXPECT_FALSE(read_incoming_frame(R"({"type":"res","id":"a","ok":false,"error":{"retryAfterMs":1e3}})"));
}

TEST(IncomingFrameTest, NestingLimit) {
    // The object takes one level, so levels - 1 brackets open inside it: nested(3) has the payload
    // [[]]. With levels 1 there are no brackets, and null is written so that the text stays valid
    // JSON.
    auto nested = [](int levels) {
        // The frame's own object is the first level.
        std::string inner;
        for (int i = 1; i < levels; ++i) inner += "[";
        for (int i = 1; i < levels; ++i) inner += "]";
        return R"({"type":"event","event":"x","payload":)" + (inner.empty() ? std::string("null") : inner) + "}";
    };
    // 127 levels are the object plus 126 arrays and pass; one array more is refused. The pair pins
    // the limit from both sides.
    EXPECT_TRUE(read_incoming_frame(nested(127)));
    auto deep = read_incoming_frame(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_THAT(deep.error().message, HasSubstr("recursion limit exceeded"));
}

// The frame reader skips seq like an unknown member and so accepts -1, while read_event reads it
// as an unsigned number and refuses the same text.
TEST(EventRecordTest, SeqIsReadOnlyByTheConsumer) {
    const std::string text = R"({"type":"event","event":"chat","seq":-1})";
    EXPECT_TRUE(read_incoming_frame(text));
    auto event = read_event(text);
    ASSERT_FALSE(event);
    EXPECT_THAT(event.error().message, StartsWith("invalid value: integer `-1`, expected u64"));
    auto good = read_event(R"({"type":"event","event":"chat","seq":4,"payload":[1]})");
    ASSERT_TRUE(good) << good.error().message;
    EXPECT_EQ(good->seq, 4u);
    EXPECT_EQ(good->payload, nlohmann::json::parse("[1]"));
}

// The session reads each frame once for both itself and the consumer; what
// it makes of a frame must be what the frame reader and the consumer's event
// reader make of it, in every form, readable or not. A positional event is
// one where they differ (the event reader takes the tag for the event's
// name), and one with a fourth element is no frame at all.
TEST(ReadFrameOnceTest, AgreesWithTheFrameAndEventReaders) {
    // The table holds no expected results; the two separate readers supply them below, so a new
    // form needs just one more string here.
    const char* const table[] = {
        R"({"type":"event","event":"chat","payload":{"n":[1,{"a":null}],"n":2},"seq":4})",
        R"({"payload":{"deep":[[[{}]]]},"seq":null,"ok":"skipped","event":"e","type":"event"})",
        R"({"event":"e","type":"event","x":[1,{"y":2}],"x":3})",
        R"({"event":"d","type":"event","payload":[[[[[[[[[[[[{"a":[1,{"b":[]}]},2],3]]]]]]]]]],{"c":4}]})",
        R"({"event":"e","type":"event","payload":1,"payload":2})",
        R"({"event":"e","type":"event","seq":1.0})",
        R"({"event":"e","type":"event","seq":-1})",
        R"({"event":7,"type":"event"})",
        R"({"event":"e","type":"event"} trailing)",
        R"({"event":"e"})",
        R"({"event":"e","type":"req"})",
        R"(["event","chat"])",
        R"(["event","chat",7])",
        R"(["event","chat",{"n":1}])",
        R"(["event","chat",{},7])",
        R"({"type":"res","id":"a","ok":true,"payload":[1,-0,2.5e3,"s"],"seq":"any","error":null})",
        R"({"error":{"code":"E","message":"m","details":{"a":1},"retryable":true},"id":"b","ok":false,"type":"res"})",
        R"({"type":"res","id":"a","ok":true,"id":"b"})",
        R"(["res","d",true,{"x":1},null])",
        R"(["res","d",true,{"x":1},["E","m"]])",
        R"([])",
        R"("event")",
    };
    for (const char* text : table) {
        const auto once = read_frame_once(text);
        const auto frame = read_incoming_frame(text);
        const auto event = read_event(text);
        // A response needs only the frame reader; an event must also satisfy the event reader.
        // With seq -1 the frame is read but the event is not, so read_frame_once must refuse it.
        // The response whose seq is "any" stays readable, because seq is no member of a response.
        const bool readable = frame && (frame->index() == 1 || event);
        ASSERT_EQ(static_cast<bool>(once), readable) << text;
        if (!once) continue;
        ASSERT_EQ(once->index(), frame->index()) << text;
        // The expected values come from read_event, because the frame reader's event has no seq.
        // The optional event holds a value here, since index 0 passes the readable check only when
        // it does.
        if (once->index() == 0) {
            const Event& read = std::get<0>(*once);
            EXPECT_EQ(read.event, event->event) << text;
            EXPECT_EQ(read.payload, event->payload) << text;
            EXPECT_EQ(read.seq, event->seq) << text;
        } else {
            const auto& read = std::get<1>(*once);
            const auto& strict = std::get<1>(*frame);
            EXPECT_EQ(read.id, strict.id) << text;
            EXPECT_EQ(read.ok, strict.ok) << text;
            EXPECT_EQ(read.payload, strict.payload) << text;
            // Presence is asserted first because the lines below dereference both errors.
            ASSERT_EQ(read.error.has_value(), strict.error.has_value()) << text;
            if (read.error) {
                EXPECT_EQ(read.error->code, strict.error->code) << text;
                EXPECT_EQ(read.error->message, strict.error->message) << text;
                EXPECT_EQ(read.error->details, strict.error->details) << text;
                EXPECT_EQ(read.error->retryable, strict.error->retryable) << text;
            }
        }
    }
}

TEST(ErrorDetailsTest, Table) {
    struct Case {
        const char* details;
        GatewayErrorDetails expected;
    };
    const std::string long_code(100, 'x');
    // 80 characters but 160 bytes, to tell a limit on characters from a limit on bytes.
    std::string two_byte_80;
    for (int i = 0; i < 80; ++i) two_byte_80 += "é";
    // With cd appended this is 83 characters, and the 80th is the space, so a cut at 80 ends in a
    // blank.
    const std::string spaced = std::string(79, 'a') + " b";
    auto d = [](std::optional<std::string> code, std::optional<std::string> device, std::optional<std::string> hint,
                std::optional<bool> retryable, std::optional<bool> pause) {
        GatewayErrorDetails out;
        out.code = code;
        out.deviceId = device;
        out.remediationHint = hint;
        out.retryable = retryable;
        out.pauseReconnect = pause;
        return out;
    };
    const auto none = std::nullopt;
    // Runs of whitespace in a text member become one space and both ends are trimmed, with U+00A0,
    // U+2028 and U+3000 counted as whitespace; text that is blank after that counts as absent. A
    // member of the wrong type is dropped by itself, so code 7 and retryable "true" vanish while
    // pauseReconnect survives. A retryable of false is kept and differs from an absent one.
    const Case table[] = {
        {R"({"code":" \n two \u00a0 words\n "})", d("two words", none, none, none, none)},
        {R"({"code":"   "})", {}},
        {R"("just a string")", {}},
        {R"({"code":7,"deviceId":null,"retryable":"true","pauseReconnect":true})", d(none, none, none, none, true)},
        {R"({"deviceId":"dev\u2028ice","remediationHint":"fix\u3000it","retryable":false})",
         d(none, "dev ice", "fix it", false, none)},
    };
    for (const auto& c : table) {
        const auto value = nlohmann::json::parse(c.details);
        EXPECT_EQ(read_error_details(&value), c.expected) << c.details;
    }
    // A null pointer gives the same empty record as details that are not an object.
    EXPECT_EQ(read_error_details(nullptr), GatewayErrorDetails{});

    auto code_of = [](const std::string& code) {
        const nlohmann::json value = {{"code", code}};
        return read_error_details(&value).code;
    };
    EXPECT_EQ(code_of(long_code), std::string(80, 'x'));
    EXPECT_EQ(code_of(two_byte_80), two_byte_80);
    // Trimming comes before the cut to 80 characters and is not repeated after it, so the trailing
    // space stays.
    EXPECT_EQ(code_of(spaced + "cd"), std::string(79, 'a') + " ");
}

}  // namespace
}  // namespace gateway
