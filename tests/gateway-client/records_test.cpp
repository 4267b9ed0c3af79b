// The hello validation, method result records and chat acknowledgements.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway_client/hello.hpp"
#include "gateway_client/results.hpp"

namespace gateway {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// Builds an acceptable reply and applies the patch by JSON merge rules: nested objects merge key
// by key, arrays are replaced whole, and a null value deletes its key. So hello({{"auth",
// nullptr}}) yields a reply without auth, not one whose auth is null.
json hello(json patch = json::object()) {
    json h = {{"type", "hello-ok"},
              {"protocol", 4},
              {"features", {{"methods", {"agents.list", "chat.send"}}}},
              {"auth", json::object()}};
    h.merge_patch(patch);
    return h;
}

TEST(ValidateHelloTest, Refusals) {
    // The texts are compared whole, so they pin wording as well as outcome. The protocol rows sit
    // just outside the u32 range: -1 is below it and 4294967296 is 2^32, one above the maximum.
    // Those fail as malformed values, while 5 is well formed and fails as an unsupported protocol.
    // Method names are matched with case, so "CHAT.SEND" does not count as chat.send.
    const std::pair<json, std::string> table[] = {
        {nullptr, "Invalid Gateway hello response: invalid type: null, expected struct HelloOk"},
        {hello({{"auth", nullptr}}), "Invalid Gateway hello response: missing field `auth`"},
        {hello({{"protocol", 5}}), "Gateway negotiated an unsupported protocol."},
        {hello({{"type", "hello"}}), "Gateway negotiated an unsupported protocol."},
        {hello({{"protocol", -1}}), "Invalid Gateway hello response: invalid value: integer `-1`, expected u32"},
        {hello({{"protocol", 4294967296ull}}), "Invalid Gateway hello response: invalid value: integer `4294967296`, expected u32"},
        {hello({{"features", {{"methods", {"chat.send"}}}}}), "Gateway does not advertise required method agents.list."},
        {hello({{"features", {{"methods", {"agents.list", "CHAT.SEND"}}}}}),
         "Gateway does not advertise required method chat.send."},
        {hello({{"pluginSurfaceUrls", {{"canvas", 5}}}}),
         "Invalid Gateway hello response: invalid type: integer `5`, expected a string"},
    };
    for (const auto& [payload, text] : table) {
        auto validated = validate_hello(payload);
        // The assertion ends the test at the first accepted payload, because the next line reads
        // an error that exists only after a refusal. The dumped payload tells which row failed.
        ASSERT_FALSE(validated) << payload.dump();
        EXPECT_EQ(validated.error(), text) << payload.dump();
    }
    // The null is assigned after the merge, since passing it in the patch would remove the key. A
    // present null is reported as a wrong type, unlike the missing field in the table.
    auto explicit_null_auth = hello();
    explicit_null_auth["auth"] = nullptr;
    EXPECT_THAT(validate_hello(explicit_null_auth).error(), HasSubstr("invalid type: null"));
    // A JSON 4.0 is stored as a floating-point number, so it is refused although it equals 4.
    EXPECT_THAT(validate_hello(hello({{"protocol", 4.0}})).error(), HasSubstr("Invalid Gateway hello response"));
}

TEST(ValidateHelloTest, WhatIsKept) {
    auto plain = validate_hello(hello());
    ASSERT_TRUE(plain) << plain.error();
    // With no policy in the reply the tick timeout falls back to 60000 ms; an empty policy object
    // in the table below gives the same.
    EXPECT_EQ(plain->tick_timeout.count(), 60000);
    EXPECT_FALSE(plain->device_token);
    EXPECT_FALSE(plain->operator_scopes);

    // The timeout is twice the advertised interval: 15000 gives 30000. An interval of 0 counts as
    // 1 and gives 2, so the timeout never becomes zero. The last row doubles the largest 64-bit
    // value, which no longer fits 64 bits, hence the long double comparison.
    const std::pair<json, long double> ticks[] = {
        {{{"policy", {{"tickIntervalMs", 15000}}}}, 30000}, {{{"policy", {{"tickIntervalMs", 1500}}}}, 3000},
        {{{"policy", {{"tickIntervalMs", 0}}}}, 2},         {{{"policy", json::object()}}, 60000},
        {{{"policy", {{"tickIntervalMs", 18446744073709551615ull}}}}, 2.0L * 18446744073709551615.0L},
    };
    for (const auto& [patch, ms] : ticks) EXPECT_EQ(validate_hello(hello(patch))->tick_timeout.count(), ms) << patch.dump();

    auto full = validate_hello(hello({{"auth", {{"deviceToken", " tok "}, {"method", "token"}, {"role", "operator"},
                                                {"scopes", {"operator.read"}}}},
                                      {"pluginSurfaceUrls", {{"canvas", " \n https://c/x \t"}, {"other", "y"}}}}));
    ASSERT_TRUE(full) << full.error();
    // The token is kept byte for byte, spaces included, whereas the canvas URL below loses its
    // surrounding whitespace.
    EXPECT_EQ(full->device_token, " tok ");
    EXPECT_EQ(full->auth_method, "token");
    EXPECT_EQ(full->operator_scopes, std::vector<std::string>{"operator.read"});
    EXPECT_EQ(full->canvas_surface_url, "https://c/x");

    // Scopes are kept for the role "operator" in exactly that spelling; with "Operator" the reply
    // is still accepted but its scopes are dropped.
    EXPECT_FALSE(validate_hello(hello({{"auth", {{"role", "Operator"}, {"scopes", {"a"}}}}}))->operator_scopes);
    // A canvas URL that is blank after trimming counts as absent, while an empty device token on
    // the next line stays present as an empty string.
    EXPECT_FALSE(validate_hello(hello({{"pluginSurfaceUrls", {{"canvas", "   "}}}}))->canvas_surface_url);
    EXPECT_EQ(validate_hello(hello({{"auth", {{"deviceToken", ""}}}}))->device_token, "");
}

TEST(ParseGatewayResponseTest, AgentsList) {
    auto empty = parse_gateway_response<AgentsListResult>(
        "agents.list", json{{"defaultId", "main"}, {"mainKey", "k"}, {"scope", "global"}, {"agents", json::array()}});
    ASSERT_TRUE(empty);
    // Leaving selectionRequired out means false, but the table below shows that an explicit null
    // for it is refused.
    EXPECT_FALSE(empty->selectionRequired);
    EXPECT_TRUE(empty->agents.empty());

    // A wrong type is reported before missing fields: the row with scope 7 also lacks defaultId
    // and agents, yet the error names the integer. When several fields are missing, defaultId is
    // named ahead of agents.
    const std::pair<json, std::string> table[] = {
        {json{{"defaultId", "m"}, {"selectionRequired", nullptr}, {"mainKey", "k"}, {"scope", "s"}, {"agents", json::array()}},
         "Invalid agents.list response: invalid type: null, expected a boolean"},
        {json{{"defaultId", "m"}, {"mainKey", "k"}, {"scope", "s"}},
         "Invalid agents.list response: missing field `agents`"},
        {json{{"defaultId", "m"}, {"mainKey", "k"}, {"scope", "s"}, {"agents", {json::object()}}},
         "Invalid agents.list response: missing field `id`"},
        {json{{"mainKey", "k"}, {"scope", 7}}, "Invalid agents.list response: invalid type: integer `7`, expected a string"},
        {json{{"mainKey", "k"}, {"scope", "s"}}, "Invalid agents.list response: missing field `defaultId`"},
        {json::array({"a", true, "b", "c", json::array(), 1}),
         "Invalid agents.list response: invalid length 6, expected fewer elements in array"},
    };
    for (const auto& [payload, text] : table) {
        auto parsed = parse_gateway_response<AgentsListResult>("agents.list", payload);
        ASSERT_FALSE(parsed) << payload.dump();
        EXPECT_EQ(parsed.error().message, text) << payload.dump();
        EXPECT_TRUE(parsed.error().ends_connection);
    }
    // A record may also arrive as an array of its fields in order: defaultId, selectionRequired,
    // mainKey, scope, agents. Five elements parse; the sixth in the last table row makes the
    // length invalid.
    auto positional = parse_gateway_response<AgentsListResult>("agents.list", json::array({"a", true, "b", "c", json::array()}));
    EXPECT_TRUE(positional);
    auto agent = parse_gateway_response<AgentsListResult>(
        "agents.list",
        json{{"defaultId", "m"}, {"mainKey", "k"}, {"scope", "s"},
             {"agents", {{{"id", "a1"}, {"identity", nullptr}}, {{"id", "a2"}, {"identity", {{"name", nullptr}}}}}}});
    ASSERT_TRUE(agent);
    // A null identity reads as no identity, while an object with a null name reads as an identity
    // that has no name.
    EXPECT_FALSE(agent->agents[0].identity);
    ASSERT_TRUE(agent->agents[1].identity);
    EXPECT_FALSE(agent->agents[1].identity->name);
}

TEST(ParseGatewayResponseTest, OtherRecords) {
    auto resume_null = parse_gateway_response<SuspendResumeResponse>("gateway.suspend.resume", nullptr);
    ASSERT_FALSE(resume_null);
    EXPECT_EQ(resume_null.error().message,
              "Invalid gateway.suspend.resume response: invalid type: null, expected struct SuspendResumeResponse");
    EXPECT_EQ(parse_gateway_response<SuspendResumeResponse>("gateway.suspend.resume", json::object()).error().message,
              "Invalid gateway.suspend.resume response: missing field `resumed`");
    auto prepare = parse_gateway_response<SuspendPrepareResponse>("gateway.suspend.prepare", json{{"required", 1}});
    ASSERT_TRUE(prepare);
    EXPECT_FALSE(prepare->status);

    // Both pages are malformed, one by a negative offset and one by lacking sessionId and offset.
    // Chat history replaces the detailed parse error with one fixed message and leaves the
    // connection open, unlike the agents.list failures above.
    for (const json& page : {json{{"sessionKey", "k"}, {"sessionId", "i"}, {"messages", json::array()}, {"offset", -1}},
                             json{{"sessionKey", "k"}, {"messages", json::array()}}}) {
        auto history = parse_gateway_response<ChatHistoryPage>("chat.history", page);
        ASSERT_FALSE(history);
        EXPECT_EQ(history.error().message, "Gateway history does not support bounded Quick Chat recovery.");
        EXPECT_FALSE(history.error().ends_connection);
    }
    auto surfaces = parse_gateway_response<PluginSurfaceRefreshResponse>("plugin.surface.refresh",
                                                                         json{{"pluginSurfaceUrls", {{"canvas", 5}}}});
    ASSERT_FALSE(surfaces);
    EXPECT_EQ(surfaces.error().message,
              "Invalid plugin.surface.refresh response: invalid type: integer `5`, expected a string");
    // Here an explicit null is accepted and leaves the optional map unset.
    EXPECT_FALSE(parse_gateway_response<PluginSurfaceRefreshResponse>("plugin.surface.refresh",
                                                                      json{{"pluginSurfaceUrls", nullptr}})
                     ->pluginSurfaceUrls);
    // Asking for plain json hands the payload through without a record check, so even null is a
    // valid result.
    EXPECT_TRUE(parse_gateway_response<json>("agent.wait", nullptr)->is_null());
}

TEST(GatewayResponseHandlerTest, RepliesAndEndingFailures) {
    using Handler = GatewayResponseHandler<AgentsListResult>;
    {
        auto [sender, receiver] = platform::async::OneShot<Handler::Reply>::make();
        // The numeric defaultId fails to parse, and the failure goes two ways: the waiting caller
        // gets its message through the channel, and complete returns it so that the connection can
        // be ended.
        auto ending = Handler("agents.list", std::move(sender)).complete(json{{"defaultId", 1}});
        ASSERT_TRUE(ending);
        EXPECT_TRUE(ending->ends_connection);
        // Receiving does not wait, so the reply must already be in the channel once the handler's
        // statement has finished.
        auto reply = receiver.try_receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->error(), ending->message);
    }
    {
        // A failure that does not end the connection reaches the caller alone; complete returns
        // nothing.
        auto [sender, receiver] = platform::async::OneShot<Handler::Reply>::make();
        auto ending = Handler("agents.list", std::move(sender))
                          .complete(std::unexpected(GatewayFailure{"Gateway rejected it", {}, false, {}}));
        EXPECT_FALSE(ending);
        EXPECT_EQ(receiver.try_receive()->error(), "Gateway rejected it");
    }
}

TEST(ChatAckTest, ReadingAndStatus) {
    auto stop = parse_gateway_response<QuickChatAck>("chat.abort", json{{"runIds", json::array()}, {"ok", true}, {"aborted", false}});
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->index(), 1u);
    // This payload satisfies both shapes, having the stop fields as well as runId and status. The
    // send acknowledgement, index 0, wins, so the order of the alternatives matters.
    auto send = parse_gateway_response<QuickChatAck>(
        "chat.send", json{{"runIds", json::array()}, {"ok", true}, {"aborted", false}, {"runId", "r"}, {"status", "ok"}});
    ASSERT_TRUE(send);
    EXPECT_EQ(send->index(), 0u);
    // When neither shape fits, the error names the whole variant and not the field at fault, here
    // the string given for ok.
    auto neither = parse_gateway_response<QuickChatAck>("chat.abort", json{{"runIds", json::array()}, {"ok", "yes"}, {"aborted", false}});
    ASSERT_FALSE(neither);
    EXPECT_EQ(neither.error().message, "Invalid chat.abort response: data did not match any variant of untagged enum QuickChatAck");
    EXPECT_EQ(parse_gateway_response<ChatSendAck>("chat.send", json::array({"r"})).error().message,
              "Invalid chat.send response: invalid length 1, expected struct ChatSendAck with 4 elements");

    // A null error argument leaves the field unset, so the cases below can skip it and still pass
    // a message.
    auto ack = [](std::string status, json error = nullptr, std::optional<std::string> message = std::nullopt) {
        ChatSendAck a;
        a.status = std::move(status);
        if (!error.is_null()) a.error = error;
        a.message = std::move(message);
        return check_chat_send_status(a);
    };
    // The status is compared without surrounding spaces and without regard to case, but the error
    // texts quote it as received, as " Okay " shows.
    EXPECT_TRUE(ack(" OK "));
    EXPECT_TRUE(ack("In_Flight"));
    EXPECT_EQ(ack("okay").error(), "Gateway returned unexpected chat.send status \"okay\".");
    EXPECT_EQ(ack(" Okay ").error(), "Gateway returned unexpected chat.send status \" Okay \".");
    EXPECT_EQ(ack("Error").error(), "Gateway chat.send Error.");
    // For a failed status the text comes from the error's message member or from the error itself
    // if it is a string. The number 42 offers neither, so a generic text built from the status is
    // used.
    EXPECT_EQ(ack("timeout", json{{"message", "inner"}}).error(), "inner");
    EXPECT_EQ(ack("timeout", 42).error(), "Gateway chat.send timeout.");
    EXPECT_EQ(ack("error", "plain").error(), "plain");
    // A message that is present is used even when empty; it does not fall back to the generic
    // text.
    EXPECT_EQ(ack("error", nullptr, "").error(), "");

    ChatSendParams params{"agent:a:main", std::nullopt, "hi", "key-1"};
    // An unset agentId is left out of the request altogether instead of being sent as null.
    EXPECT_FALSE(chat_send_params_json(params).contains("agentId"));
    params.agentId = "a";
    EXPECT_EQ(chat_send_params_json(params)["agentId"], "a");
}

}  // namespace
}  // namespace gateway
