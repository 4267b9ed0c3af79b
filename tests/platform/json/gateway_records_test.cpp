// The Gateway protocol's records declared with the reader, as the protocol
// client will declare them: incoming frames (an internally tagged union read
// from text), the event record, the hello and the method results (read from
// parsed payloads), and the untagged chat acknowledgement.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "platform/json/tagged.hpp"

namespace json = platform::json;
using nlohmann::json_literals::operator""_json;

namespace {

// --- incoming frames ---------------------------------------------------------------

struct GatewayErrorShape {
    // code and message are plain strings registered as defaulted: an absent member leaves "", but
    // an explicit null is a type fault.
    std::string code;
    std::string message;
    // Holds any JSON value. Absent and null both leave it empty, so a reader cannot tell the two
    // apart.
    std::optional<nlohmann::json> details;
    std::optional<bool> retryable;
    // Takes integers from 0 up only. -1, 1500.5 and even 1e3 are refused, the last because an
    // exponent makes the number a floating point value.
    std::optional<std::uint64_t> retryAfterMs;
};

// Has no seq, so a frame carrying "seq":-1 still reads: the reader skips members that the record
// does not declare.
struct EventFrame {
    std::string event;
    nlohmann::json payload;
};

struct ResponseFrame {
    std::string id;
    // The initializer is no fallback for a missing member, as ok is registered without the
    // defaulted flag and has to be present.
    bool ok = false;
    nlohmann::json payload;
    std::optional<GatewayErrorShape> error;
};

using IncomingFrame = std::variant<EventFrame, ResponseFrame>;

// A second view of the same event text that does keep seq, and therefore checks it.
struct Event {
    std::string event;
    nlohmann::json payload;
    std::optional<std::uint64_t> seq;
};

// The record is built once, on the first call, and later calls share it by reference. The string
// given to the constructor is what fault sentences print after "expected" when the value has the
// wrong type.
const json::Record<GatewayErrorShape>& error_shape_record() {
    using json::Flag;
    static const auto r = json::Record<GatewayErrorShape>("struct GatewayErrorShape")
                              .member("code", &GatewayErrorShape::code, Flag::defaulted)
                              .member("message", &GatewayErrorShape::message, Flag::defaulted)
                              .member("details", &GatewayErrorShape::details, Flag::defaulted)
                              .member("retryable", &GatewayErrorShape::retryable, Flag::defaulted)
                              .member("retryAfterMs", &GatewayErrorShape::retryAfterMs, Flag::defaulted);
    return r;
}

// The two member records are built before the union that refers to them. The variant keys are the
// accepted values of "type", and their order here is the order in the sentence "expected `event`
// or `res`".
const json::Tagged<IncomingFrame>& incoming_frame() {
    using json::Flag;
    static const auto event = json::Record<EventFrame>("struct variant IncomingFrame::Event")
                                  .member("event", &EventFrame::event)
                                  .member("payload", &EventFrame::payload, Flag::defaulted);
    // The order of the member calls also sets the positional form: after the tag come id, ok,
    // payload, error. Reordering them would change which array element lands in which field.
    static const auto response = json::Record<ResponseFrame>("struct variant IncomingFrame::Response")
                                     .member("id", &ResponseFrame::id)
                                     .member("ok", &ResponseFrame::ok)
                                     .member("payload", &ResponseFrame::payload, Flag::defaulted)
                                     .member("error", &ResponseFrame::error, error_shape_record(), Flag::defaulted);
    static const auto frame = json::Tagged<IncomingFrame>("internally tagged enum IncomingFrame", "type")
                                  .variant("event", event)
                                  .variant("res", response);
    return frame;
}

// "type" is not declared, so it is skipped, and the text of a whole event frame can be read
// straight into an Event.
const json::Record<Event>& event_record() {
    static const auto r = json::Record<Event>("struct Event")
                              .member("event", &Event::event)
                              .member("payload", &Event::payload, json::Flag::defaulted)
                              .member("seq", &Event::seq, json::Flag::defaulted);
    return r;
}

constexpr json::ReadOptions kFrame{.max_depth = 127};

// Every frame test goes through here, so all of them run with the same depth limit.
auto read_frame(std::string_view text) { return json::read_text(incoming_frame(), text, kFrame); }

// Turns both outcomes into one string, which lets a table hold accepted texts beside faulty ones.
std::string frame_fault(std::string_view text) {
    auto r = read_frame(text);
    return r ? "ok" : r.error().message;
}

TEST(IncomingFrame, ResponsesAndEvents) {
    auto res = read_frame(R"({"type":"res","id":"velt-gateway-1","ok":false})");
    ASSERT_TRUE(res) << res.error().message;
    const auto& r = std::get<ResponseFrame>(*res);
    EXPECT_EQ(r.id, "velt-gateway-1");
    EXPECT_FALSE(r.ok);
    // An absent payload stays a null JSON value, since the field is not an optional.
    EXPECT_TRUE(r.payload.is_null());
    EXPECT_FALSE(r.error);

    auto tick = read_frame(R"({"type":"event","event":"tick"})");
    ASSERT_TRUE(tick);
    // "event" occurs twice with different roles: as the value of the tag, and as the name of the
    // member that holds "tick".
    EXPECT_EQ(std::get<EventFrame>(*tick).event, "tick");
    EXPECT_TRUE(std::get<EventFrame>(*tick).payload.is_null());

    // The tag may come last; members before it are read once it is known,
    // and members of other names are skipped wherever they are.
    auto late = read_frame(R"({"x":{"y":[1,{"z":null}]},"payload":{"a":[1,2],"b":{"c":"d"}},"event":"chat",
                              "seq":-1,"type":"event","w":[[[]]]})");
    ASSERT_TRUE(late) << late.error().message;
    // The text also holds "seq":-1, which raises no fault because the frame does not declare it.
    EXPECT_EQ(std::get<EventFrame>(*late).payload, R"({"a":[1,2],"b":{"c":"d"}})"_json);

    auto failed = read_frame(R"({"ok":false,"error":{"code":"AUTH","message":"no","details":{"code":"x","code":"y"},
                                "retryable":true,"retryAfterMs":1500},"type":"res","id":"7"})");
    ASSERT_TRUE(failed) << failed.error().message;
    const auto& e = std::get<ResponseFrame>(*failed).error;
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, "AUTH");
    EXPECT_EQ(e->details, R"({"code":"y"})"_json);  // the last repeat wins inside free values
    EXPECT_EQ(e->retryAfterMs, 1500u);

    // An empty error object still counts as an error: the optional is filled and its strings are
    // "". Code that asks whether a response failed with details must not rely on code being
    // non-empty.
    auto empty_error = read_frame(R"({"type":"res","id":"r","ok":false,"error":{}})");
    ASSERT_TRUE(empty_error);
    const auto& ee = std::get<ResponseFrame>(*empty_error).error;
    ASSERT_TRUE(ee);
    EXPECT_EQ(ee->code, "");
    EXPECT_EQ(ee->message, "");
    EXPECT_FALSE(ee->details);

    // Null is accepted for these two because their fields are optionals. The same null for code or
    // message is a fault.
    auto null_retry = read_frame(R"({"type":"res","id":"r","ok":false,"error":{"retryAfterMs":null,"details":null}})");
    ASSERT_TRUE(null_retry);
    EXPECT_FALSE(std::get<ResponseFrame>(*null_retry).error->retryAfterMs);
    EXPECT_FALSE(std::get<ResponseFrame>(*null_retry).error->details);
}

TEST(IncomingFrame, FaultSentences) {
    struct Case {
        const char* text;
        const char* fault;
    };
    // Columns count from 1 and point at the last character read. In {"type":"Event" the value
    // spans columns 9 to 15, so the fault says 15. A missing field is reported at the closing
    // brace, a duplicate at the closing quote of the repeated name, and a map in place of a string
    // at its opening brace.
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
    for (const auto& c : cases) EXPECT_EQ(frame_fault(c.text), c.fault) << c.text;
}

TEST(IncomingFrame, PositionalForm) {
    // The first element is the tag and the rest fill the variant's members in declared order. The
    // payload may be left off the end because it is defaulted.
    auto e = read_frame(R"(["event","tick"])");
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<EventFrame>(*e).event, "tick");
    auto r = read_frame(R"(["res","r1",true])");
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::get<ResponseFrame>(*r).ok);
    // The nested error may be positional as well: ["E","m"] fills code and message, and the three
    // defaulted members after them are left out.
    auto full = read_frame(R"(["res","r1",false,{"a":1},["E","m"]])");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(std::get<ResponseFrame>(*full).error->message, "m");

    EXPECT_EQ(frame_fault(R"([])"), "missing field `type` at line 1 column 2");
    // The length here counts the elements after the tag. There are none, and id, the first one
    // needed, has no default.
    EXPECT_EQ(frame_fault(R"(["res"])"),
              "invalid length 0, expected struct variant IncomingFrame::Response with 4 elements at line 1 column 7");
    // This length counts the whole array: the tag, four members and one element too many make 6.
    EXPECT_EQ(frame_fault(R"(["res","r",true,null,null,1])"),
              "invalid length 6, expected fewer elements in array at line 1 column 28");
    EXPECT_EQ(frame_fault(R"([7])"), "invalid type: integer `7`, expected variant identifier at line 1 column 2");
}

// Builds a frame that is nested the given number of levels. The object is one level, so levels - 1
// arrays follow, and 3 gives the payload [[]]. levels has to be at least 2, since 1 would leave
// the payload without a value.
std::string nested_payload(std::size_t levels) {
    // The frame's own object is the first level.
    std::string text = R"({"type":"event","event":"e","payload":)";
    for (std::size_t i = 1; i < levels; ++i) text += "[";
    for (std::size_t i = 1; i < levels; ++i) text += "]";
    return text + "}";
}

TEST(IncomingFrame, NestingLimitOf127) {
    EXPECT_TRUE(read_frame(nested_payload(127)));
    // The text before the arrays is 38 characters long. The 128th level is opened by the 127th
    // bracket, at column 38 + 127 = 165.
    EXPECT_EQ(frame_fault(nested_payload(128)), "recursion limit exceeded at line 1 column 165");
    // The limit holds as well before the tag is known.
    std::string held = R"({"payload":)" + std::string(127, '[') + std::string(127, ']') + R"(,"type":"event","event":"e"})";
    // Here 11 characters precede the brackets, and the 127th of them opens level 128 at column 11
    // + 127 = 138.
    EXPECT_EQ(frame_fault(held), "recursion limit exceeded at line 1 column 138");
}

TEST(EventRecord, ConsumerReadsSeqStrictly) {
    const char* text = R"({"type":"event","event":"chat","payload":{"x":1},"seq":-1})";
    EXPECT_TRUE(read_frame(text));  // the frame itself has no seq
    // Reading the same text as an Event fails, because seq is declared there as an unsigned
    // integer. The optional excuses an absent or null seq, not a negative one.
    auto ev = json::read_text(event_record(), text, kFrame);
    ASSERT_FALSE(ev);
    EXPECT_EQ(ev.error().message, "invalid value: integer `-1`, expected u64 at line 1 column 57");
    auto ok = json::read_text(event_record(), R"({"type":"event","event":"chat","seq":42})", kFrame);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->seq, 42u);
    EXPECT_TRUE(ok->payload.is_null());
}

// --- the hello, read from a parsed payload ---------------------------------------------------

struct HelloFeatures {
    std::vector<std::string> methods;
};
// All four members are optionals, so an empty object is a complete HelloAuth. The auth member of
// HelloOk is not optional, so it must be there and must not be null.
struct HelloAuth {
    std::optional<std::string> deviceToken, method, role;
    std::optional<std::vector<std::string>> scopes;
};
struct HelloPolicy {
    std::optional<std::uint64_t> tickIntervalMs;
};
struct HelloOk {
    std::string type;
    // The range is checked at 32 bits: 4294967295 is the largest value that fits, and 4294967296
    // is refused instead of wrapping to 0.
    std::uint32_t protocol = 0;
    HelloFeatures features;
    HelloAuth auth;
    // An optional around a nested record may be absent or null, but once an object is given its
    // members are checked as strictly as any others.
    std::optional<HelloPolicy> policy;
    std::optional<std::map<std::string, std::string>> pluginSurfaceUrls;
};

// A nested struct needs its own record, passed as the third argument of member. The inner records
// are therefore declared first, while strings, vectors and maps of strings need none.
const json::Record<HelloOk>& hello_record() {
    static const auto features = json::Record<HelloFeatures>("struct HelloFeatures").member("methods", &HelloFeatures::methods);
    static const auto auth = json::Record<HelloAuth>("struct HelloAuth")
                                 .member("deviceToken", &HelloAuth::deviceToken)
                                 .member("method", &HelloAuth::method)
                                 .member("role", &HelloAuth::role)
                                 .member("scopes", &HelloAuth::scopes);
    static const auto policy = json::Record<HelloPolicy>("struct HelloPolicy").member("tickIntervalMs", &HelloPolicy::tickIntervalMs);
    static const auto hello = json::Record<HelloOk>("struct HelloOk")
                                  .member("type", &HelloOk::type)
                                  .member("protocol", &HelloOk::protocol)
                                  .member("features", &HelloOk::features, features)
                                  .member("auth", &HelloOk::auth, auth)
                                  .member("policy", &HelloOk::policy, policy)
                                  .member("pluginSurfaceUrls", &HelloOk::pluginSurfaceUrls);
    return hello;
}

// The payload is already parsed and has no text positions, so these sentences end without the line
// and column that the frame faults carry.
std::string hello_fault(const nlohmann::json& payload) {
    auto r = json::read_value(hello_record(), payload);
    return r ? "ok" : r.error().message;
}

TEST(HelloOk, ReadFromPayload) {
    // The smallest accepted hello plus an undeclared "extra", which is skipped. policy and
    // pluginSurfaceUrls are left out, which their optionals allow without a defaulted flag.
    const auto base = R"({"type":"hello-ok","protocol":4,"features":{"methods":["agents.list","chat.send"]},"auth":{},
                          "extra":{"anything":[1,2]}})"_json;
    EXPECT_EQ(hello_fault(base), "ok");
    // Each call changes its own copy of base, so one case cannot affect the next.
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
    // The nullptr converts to a JSON null, so this tests a payload that is null as a whole.
    EXPECT_EQ(hello_fault(nullptr), "invalid type: null, expected struct HelloOk");
    EXPECT_EQ(hello_fault(without("auth")), "missing field `auth`");
    EXPECT_EQ(hello_fault(with("auth", nullptr)), "invalid type: null, expected struct HelloAuth");
    EXPECT_EQ(hello_fault(with("protocol", -1)), "invalid value: integer `-1`, expected u32");
    // A whole number written as 4.0 is stored as floating point, and the reader does not convert
    // it to an integer.
    EXPECT_EQ(hello_fault(with("protocol", 4.0)), "invalid type: floating point `4.0`, expected u32");
    EXPECT_EQ(hello_fault(with("protocol", 4294967296ULL)), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(hello_fault(with("policy", nullptr)), "ok");
    EXPECT_EQ(hello_fault(with("policy", R"({"tickIntervalMs":"1"})"_json)),
              R"(invalid type: string "1", expected u64)");
    EXPECT_EQ(hello_fault(with("pluginSurfaceUrls", R"({"canvas":5})"_json)),
              "invalid type: integer `5`, expected a string");
    EXPECT_EQ(hello_fault(with("features", R"({"methods":["a",1]})"_json)),
              "invalid type: integer `1`, expected a string");
    // A single string is not taken as a list of one.
    EXPECT_EQ(hello_fault(with("auth", R"({"scopes":"operator.read"})"_json)),
              R"(invalid type: string "operator.read", expected a sequence)");

    auto r = json::read_value(hello_record(), with("auth", R"({"deviceToken":"","role":"operator"})"_json));
    ASSERT_TRUE(r);
    // An empty string is a value: the optional is filled with "", which differs from the absent
    // scopes checked next.
    EXPECT_EQ(r->auth.deviceToken, "");
    EXPECT_FALSE(r->auth.scopes);

    // The positional form holds every member; null stands for an absent one.
    auto positional = R"(["hello-ok",4,[["chat.send"]],[null,null,null,null],null,null])"_json;
    EXPECT_EQ(hello_fault(positional), "ok");
    // All six positions are needed. Being optional lets policy be null, but does not let it be
    // left off the end of the array.
    EXPECT_EQ(hello_fault(R"(["hello-ok",4,[["chat.send"]],[null,null,null,null]])"_json),
              "invalid length 4, expected struct HelloOk with 6 elements");
    // The outer array is too short as well, but auth is read first, as its fourth element, so the
    // inner fault is the one reported.
    EXPECT_EQ(hello_fault(R"(["hello-ok",4,[["chat.send"]],[null]])"_json),
              "invalid length 1, expected struct HelloAuth with 4 elements");
}

// --- method results ---------------------------------------------------------------------

struct GatewayAgentIdentity {
    std::optional<std::string> name, emoji, avatarUrl;
};
// Only id is required of an agent. A null identity is read as no identity, and an identity object
// may hold nulls in turn.
struct GatewayAgentSummary {
    std::string id;
    std::optional<std::string> kind, name;
    std::optional<GatewayAgentIdentity> identity;
};
struct AgentsListResult {
    std::string defaultId;
    // Defaulted but not optional: an absent member gives false, while an explicit null is refused.
    bool selectionRequired = false;
    std::string mainKey, scope;
    std::vector<GatewayAgentSummary> agents;
};
struct ChatHistoryPage {
    std::string sessionKey, sessionId;
    // Messages are kept as free JSON values, so objects, strings and numbers can stand side by
    // side, and checking their shape is left to whoever uses them.
    std::vector<nlohmann::json> messages;
    std::optional<bool> hasMore;
    std::optional<std::uint64_t> offset, nextOffset, totalMessages;
};
struct PluginSurfaceRefreshResponse {
    // Keeps "no map given" apart from "an empty map given": null leaves the optional empty, and {}
    // fills it with a map of size 0.
    std::optional<std::unordered_map<std::string, std::string>> pluginSurfaceUrls;
};

const json::Record<AgentsListResult>& agents_record() {
    static const auto identity = json::Record<GatewayAgentIdentity>("struct GatewayAgentIdentity")
                                     .member("name", &GatewayAgentIdentity::name)
                                     .member("emoji", &GatewayAgentIdentity::emoji)
                                     .member("avatarUrl", &GatewayAgentIdentity::avatarUrl);
    static const auto summary = json::Record<GatewayAgentSummary>("struct GatewayAgentSummary")
                                    .member("id", &GatewayAgentSummary::id)
                                    .member("kind", &GatewayAgentSummary::kind)
                                    .member("name", &GatewayAgentSummary::name)
                                    .member("identity", &GatewayAgentSummary::identity, identity);
    // For the agents vector the summary record describes one element and is applied to each of
    // them.
    static const auto list = json::Record<AgentsListResult>("struct AgentsListResult")
                                 .member("defaultId", &AgentsListResult::defaultId)
                                 .member("selectionRequired", &AgentsListResult::selectionRequired, json::Flag::defaulted)
                                 .member("mainKey", &AgentsListResult::mainKey)
                                 .member("scope", &AgentsListResult::scope)
                                 .member("agents", &AgentsListResult::agents, summary);
    return list;
}

// The three members without an optional type must be present. The paging members can be left out,
// but a given offset still has to be a non-negative integer.
const json::Record<ChatHistoryPage>& history_record() {
    static const auto r = json::Record<ChatHistoryPage>("struct ChatHistoryPage")
                              .member("sessionKey", &ChatHistoryPage::sessionKey)
                              .member("sessionId", &ChatHistoryPage::sessionId)
                              .member("messages", &ChatHistoryPage::messages)
                              .member("hasMore", &ChatHistoryPage::hasMore)
                              .member("offset", &ChatHistoryPage::offset)
                              .member("nextOffset", &ChatHistoryPage::nextOffset)
                              .member("totalMessages", &ChatHistoryPage::totalMessages);
    return r;
}

TEST(MethodResults, AgentsList) {
    // Same idea as hello_fault, for the agents record: "ok" or the fault sentence.
    auto fault = [](const nlohmann::json& v) {
        auto r = json::read_value(agents_record(), v);
        return r ? std::string("ok") : r.error().message;
    };
    auto ok = json::read_value(agents_record(), R"({"defaultId":"a","mainKey":"k","scope":"s","agents":[]})"_json);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->selectionRequired);
    EXPECT_TRUE(ok->agents.empty());

    EXPECT_EQ(fault(R"({"defaultId":"a","mainKey":"k","scope":"s","agents":[],"selectionRequired":null})"_json),
              "invalid type: null, expected a boolean");
    // The sentence names the missing field but not which agent lacks it.
    EXPECT_EQ(fault(R"({"defaultId":"a","mainKey":"k","scope":"s","agents":[{"name":"x"}]})"_json),
              "missing field `id`");
    EXPECT_EQ(fault(R"({"defaultId":"a","mainKey":"k","scope":"s","agents":[{"id":"x","identity":null},
                        {"id":"y","identity":{"name":null}}]})"_json),
              "ok");
    // A wrong type is reported before the missing members.
    EXPECT_EQ(fault(R"({"mainKey":"k","scope":7})"_json), "invalid type: integer `7`, expected a string");
    // agents is missing too, but only the first missing member in declared order is reported.
    EXPECT_EQ(fault(R"({"mainKey":"k","scope":"s"})"_json), "missing field `defaultId`");
    EXPECT_EQ(fault(R"({"mainKey":"k"})"_json), "missing field `defaultId`");

    EXPECT_EQ(fault(R"(["a",true,"k","s",[]])"_json), "ok");
    // The number is the position where reading had to stop, not the array's own length. Position 0
    // is given, position 1 is selectionRequired and takes its default, and position 2, mainKey,
    // has neither a value nor a default.
    EXPECT_EQ(fault(R"(["a"])"_json), "invalid length 2, expected struct AgentsListResult with 5 elements");
    EXPECT_EQ(fault(R"(["a",true,"k","s",[],1])"_json), "invalid length 6, expected fewer elements in array");
    // The summary's second member, kind, is an optional without the defaulted flag, so the array
    // of one element stops at position 1.
    EXPECT_EQ(fault(R"(["a",true,"k","s",[["i"]]])"_json),
              "invalid length 1, expected struct GatewayAgentSummary with 4 elements");
}

TEST(MethodResults, HistoryAndSurfaces) {
    auto page = json::read_value(history_record(),
                                 R"({"sessionKey":"k","sessionId":"i","messages":[{"role":"user"},"x",3],"offset":0})"_json);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->messages.size(), 3u);
    // The elements keep their order and types: the middle one is still the string "x".
    EXPECT_EQ(page->messages[1], "x");
    // Zero was accepted for offset above, and -1 falls outside the unsigned range.
    EXPECT_FALSE(json::read_value(history_record(), R"({"sessionKey":"k","sessionId":"i","messages":[],"offset":-1})"_json));
    auto no_id = json::read_value(history_record(), R"({"sessionKey":"k","messages":[]})"_json);
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().message, "missing field `sessionId`");

    static const auto surfaces = json::Record<PluginSurfaceRefreshResponse>("struct PluginSurfaceRefreshResponse")
                                     .member("pluginSurfaceUrls", &PluginSurfaceRefreshResponse::pluginSurfaceUrls);
    auto five = json::read_value(surfaces, R"({"pluginSurfaceUrls":{"canvas":5}})"_json);
    ASSERT_FALSE(five);
    EXPECT_EQ(five.error().message, "invalid type: integer `5`, expected a string");
    auto none = json::read_value(surfaces, R"({"pluginSurfaceUrls":null})"_json);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->pluginSurfaceUrls);
    auto empty = json::read_value(surfaces, R"({"pluginSurfaceUrls":{}})"_json);
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->pluginSurfaceUrls);
    EXPECT_TRUE(empty->pluginSurfaceUrls->empty());
    // An empty array is a positional record with its only member left off, so it fails, whereas an
    // object without that member would be accepted.
    auto missing = json::read_value(surfaces, R"([])"_json);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "invalid length 0, expected struct PluginSurfaceRefreshResponse with 1 element");
}

TEST(MethodResults, ResponseFrameThenRecordMovesThePayload) {
    // The session reads the frame from text, the response handler reads the
    // record from the payload it takes over.
    auto frame = read_frame(R"({"type":"res","id":"7","ok":true,"payload":{"sessionKey":"k","sessionId":"s",
                                "messages":[{"text":"hello"}],"hasMore":false}})");
    ASSERT_TRUE(frame);
    // std::move lets the reader take over the payload's contents instead of copying them. The
    // frame's payload must not be used after this line.
    auto page = json::read_value(history_record(), std::move(std::get<ResponseFrame>(*frame).payload));
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->messages.at(0), R"({"text":"hello"})"_json);
    EXPECT_EQ(page->hasMore, false);
}

// --- chat acknowledgements: an untagged choice, tried in order -------------------------------

struct ChatSendAck {
    std::string runId, status;
    std::optional<nlohmann::json> error;
    std::optional<std::string> message;
};
// No member is optional or defaulted, so all three must be present with the right types for an
// object to count as a stop acknowledgement.
struct ChatStopAck {
    std::vector<std::string> runIds;
    bool ok = false, aborted = false;
};
using QuickChatAck = std::variant<ChatSendAck, ChatStopAck>;

// Takes the payload by const reference, because a failed first attempt must leave it intact for
// the second.
platform::Result<QuickChatAck> read_quick_chat_ack(const nlohmann::json& payload) {
    static const auto send = json::Record<ChatSendAck>("struct ChatSendAck")
                                 .member("runId", &ChatSendAck::runId)
                                 .member("status", &ChatSendAck::status)
                                 .member("error", &ChatSendAck::error)
                                 .member("message", &ChatSendAck::message);
    static const auto stop = json::Record<ChatStopAck>("struct ChatStopAck")
                                 .member("runIds", &ChatStopAck::runIds)
                                 .member("ok", &ChatStopAck::ok)
                                 .member("aborted", &ChatStopAck::aborted);
    // The order decides when a payload fits both. With runId and status next to the three stop
    // members it is read as a ChatSendAck, and the stop members are skipped as undeclared.
    if (auto s = json::read_value(send, payload)) return QuickChatAck(std::move(*s));
    // Records also accept arrays, so without this test [[],true,false] would be read as a stop
    // acknowledgement.
    if (payload.is_object())
        if (auto s = json::read_value(stop, payload)) return QuickChatAck(std::move(*s));
    // The faults of both attempts are dropped, so the caller learns that nothing matched but not
    // which member was wrong.
    return platform::fail("data did not match any variant of untagged enum QuickChatAck");
}

TEST(ChatAck, SendOrStop) {
    auto stop = read_quick_chat_ack(R"({"runIds":[],"ok":true,"aborted":false})"_json);
    ASSERT_TRUE(stop);
    EXPECT_TRUE(std::holds_alternative<ChatStopAck>(*stop));
    // This payload satisfies both records, so the result depends on the send record being tried
    // first.
    auto send = read_quick_chat_ack(R"({"runIds":[],"ok":true,"aborted":false,"runId":"r","status":"ok"})"_json);
    ASSERT_TRUE(send);
    EXPECT_TRUE(std::holds_alternative<ChatSendAck>(*send));
    auto null_error = read_quick_chat_ack(R"({"runId":"r","status":"ok","error":null,"message":null})"_json);
    ASSERT_TRUE(null_error);
    EXPECT_FALSE(std::get<ChatSendAck>(*null_error).error);
    // Fails both attempts: runId is missing for the send record, and "true" is a string where the
    // stop record needs a boolean.
    auto neither = read_quick_chat_ack(R"({"runIds":[],"ok":"true","aborted":false})"_json);
    ASSERT_FALSE(neither);
    EXPECT_EQ(neither.error().message, "data did not match any variant of untagged enum QuickChatAck");
    // The send record accepts the positional form, with null for each of its two optionals.
    EXPECT_TRUE(read_quick_chat_ack(R"(["r","ok",null,null])"_json));
    EXPECT_FALSE(read_quick_chat_ack(R"([[],true,false])"_json));  // Stop takes objects only
    // Reads with the send record directly, because read_quick_chat_ack would replace the exact
    // fault with its general sentence.
    auto short_send = json::read_value(json::Record<ChatSendAck>("struct ChatSendAck")
                                           .member("runId", &ChatSendAck::runId)
                                           .member("status", &ChatSendAck::status)
                                           .member("error", &ChatSendAck::error)
                                           .member("message", &ChatSendAck::message),
                                       R"(["r","ok"])"_json);
    ASSERT_FALSE(short_send);
    // runId and status fill positions 0 and 1. error, at position 2, is optional but not
    // defaulted, so it cannot be left off.
    EXPECT_EQ(short_send.error().message, "invalid length 2, expected struct ChatSendAck with 4 elements");
}

}  // namespace
