// The native sign-in of Gateway dashboards without a display: the challenge
// checks, the legacy fields, the grant re-check, the signed answer, the
// injected script's frame and configuration, the base check, and the order
// in which the sign-in refuses.
#include <gtest/gtest.h>

#include <string>

#include "connection/native_control_auth.hpp"
#include "native_auth_support.hpp"

namespace zentrova_desktop {
namespace {

using namespace native_control_auth;
using native_auth_testing::device_proof_verifies;
using native_auth_testing::LiveClient;
using nlohmann::json;
using platform::url::Url;
using ConnectAuth = device_proof::ConnectAuth;

constexpr const char* k_gateway = "wss://gw.example:8443/ui/";
constexpr const char* k_document = "https://gw.example:8443/ui/chat";

// All three values are taken as json rather than as typed arguments, so that a row can put a wrong
// type in any place, such as the text "1" for signedAt or null for the nonce.
json challenge_json(json id, json nonce, json signed_at) {
    return json{{"id", std::move(id)}, {"nonce", std::move(nonce)}, {"signedAt", std::move(signed_at)}};
}

// Read and validated as the Gateway windows do; "" when accepted.
std::string judge(const json& value) {
    // Either of the two steps may refuse, and the message of the first that does is returned. The
    // table therefore fixes the result of the pair, not which step caught a given row.
    auto challenge = read_native_auth_challenge(value);
    if (!challenge) return challenge.error().message;
    auto valid = validate_native_auth_challenge(*challenge);
    return valid ? "" : valid.error().message;
}

// Limits are tested in pairs on both sides of the edge: an id of 128 bytes passes and one of 129
// does not, a nonce of 512 passes and one of 513 does not. For signedAt the last accepted value is
// 2^53-1, the largest integer up to which a JavaScript number is exact. An id may be white space
// only, but a nonce may not.
TEST(NativeChallenge, TableOfReadsAndChecks) {
    const std::string bad(k_invalid_challenge);
    // Both special rows start from the challenge that the "plain" row shows to be accepted, so the
    // added or erased member alone causes the refusal.
    json extra = challenge_json("a", "n", 1);
    extra["role"] = "operator";
    json missing = challenge_json("a", "n", 1);
    missing.erase("signedAt");
    const struct {
        const char* name;
        json value;
        std::string expected;
    } cases[] = {
        {"plain", challenge_json("a", "n", 1), ""},
        {"id of 128 bytes", challenge_json(std::string(128, 'i'), "n", 1), ""},
        {"id of 129 bytes", challenge_json(std::string(129, 'i'), "n", 1), bad},
        {"empty id", challenge_json("", "n", 1), bad},
        {"id of white space only", challenge_json(" ", "n", 1), ""},
        {"nonce of 512 bytes", challenge_json("a", std::string(512, 'n'), 1), ""},
        {"nonce of 513 bytes", challenge_json("a", std::string(513, 'n'), 1), bad},
        {"nonce of spaces", challenge_json("a", "    ", 1), bad},
        {"nonce of Unicode white space", challenge_json("a", "\u00a0\u2003\t", 1), bad},
        {"empty nonce", challenge_json("a", "", 1), bad},
        {"nonce with a bar", challenge_json("a", "ab|cd", 1), bad},
        {"nonce ending in a bar", challenge_json("a", "abcd|", 1), bad},
        {"nonce with spaces around", challenge_json("a", "  abc  ", 1), ""},
        {"signedAt 0", challenge_json("a", "n", 0), bad},
        {"signedAt 2^53-1", challenge_json("a", "n", 9007199254740991ULL), ""},
        {"signedAt 2^53", challenge_json("a", "n", 9007199254740992ULL), bad},
        {"signedAt negative", challenge_json("a", "n", -1), bad},
        {"signedAt fraction", challenge_json("a", "n", 1.5), bad},
        {"signedAt text", challenge_json("a", "n", "1"), bad},
        {"id a number", challenge_json(1, "n", 1), bad},
        {"nonce null", challenge_json("a", nullptr, 1), bad},
        {"a fourth member", extra, bad},
        {"a member missing", missing, bad},
        {"an array", json::array({"a", "n", 1}), bad},
        {"a text", json("challenge"), bad},
    };
    for (const auto& c : cases) EXPECT_EQ(judge(c.value), c.expected) << c.name;
}

// Here the struct is filled directly, without the JSON read, so a caller that builds a Challenge
// itself meets the same limits on signedAt and the same ban on an empty id.
TEST(NativeChallenge, ValidationAloneAppliesTheSameLimits) {
    EXPECT_TRUE(validate_native_auth_challenge({"a", "n", 1}));
    EXPECT_FALSE(validate_native_auth_challenge({"a", "n", 0}));
    EXPECT_FALSE(validate_native_auth_challenge({"a", "n", k_challenge_signed_at_max + 1}));
    EXPECT_FALSE(validate_native_auth_challenge({"", "n", 1}));
}

TEST(LegacyAuthFields, OnlySharedCredentialsAreHandedOut) {
    // With nlohmann::json a braced list whose elements are all pairs starting with a string
    // becomes an object, so the expected value is {"token":"t"} and not a nested array.
    EXPECT_EQ(legacy_auth_fields({ConnectAuth::Kind::Token, platform::SecretString("t")}), json({{"token", "t"}}));
    EXPECT_EQ(legacy_auth_fields({ConnectAuth::Kind::Password, platform::SecretString("p")}),
              json({{"password", "p"}}));
    // A device token yields an object without members, and so does a default ConnectAuth below.
    // The caller always gets an object here and needs no separate case for "nothing to hand out".
    EXPECT_EQ(legacy_auth_fields({ConnectAuth::Kind::DeviceToken, platform::SecretString("d")}), json::object());
    EXPECT_EQ(legacy_auth_fields({}), json::object());
}

TEST(GrantAuth, DeviceTokenGrantsFollowTheStoredToken) {
    LiveClient live(k_gateway);
    gateway_identity::DeviceIdentityState state{"/nonexistent", gateway_identity::clone_device_identity(live.identity)};
    // The spaces are deliberate: the resolved text is expected to be "fresh-device-token", without
    // them.
    state.identity.deviceToken = platform::SecretString("  fresh-device-token ");
    state.identity.deviceTokenGateway = k_gateway;
    // This text differs from the stored one so that the check on the resolved text shows which of
    // the two was used. The grant only says that a device token applies; the stored state supplies
    // its value.
    const ConnectAuth at_hello{ConnectAuth::Kind::DeviceToken, platform::SecretString("hello-time-token")};

    auto now = resolve_native_grant_auth(at_hello, state, k_gateway);
    ASSERT_TRUE(now) << now.error().message;
    EXPECT_EQ(now->kind, ConnectAuth::Kind::DeviceToken);
    EXPECT_EQ(now->text.expose(), "fresh-device-token");

    // The token is stored for k_gateway, so asking for another Gateway must fail. Falling back on
    // the text inside the grant would pass on a token that the store no longer backs.
    auto other_gateway = resolve_native_grant_auth(at_hello, state, "wss://other.example/");
    ASSERT_FALSE(other_gateway);
    EXPECT_EQ(other_gateway.error().message, k_grant_changed);

    state.identity.deviceToken.reset();
    state.identity.deviceTokenGateway.reset();
    auto cleared = resolve_native_grant_auth(at_hello, state, k_gateway);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().message, k_grant_changed);

    // The state holds no device token by now, which shows that shared tokens and passwords come
    // back unchanged without needing one.
    for (auto kind : {ConnectAuth::Kind::Token, ConnectAuth::Kind::Password}) {
        auto same = resolve_native_grant_auth({kind, platform::SecretString("shared")}, state, k_gateway);
        ASSERT_TRUE(same);
        EXPECT_EQ(same->kind, kind);
        EXPECT_EQ(same->text.expose(), "shared");
    }
}

TEST(SignedAnswer, CarriesClientCredentialScopesAndAVerifiableProof) {
    LiveClient live(k_gateway);
    // The order is not alphabetical on purpose. JSON arrays compare by position, so the check on
    // "scopes" fails if signing sorts them, and the proof is verified over this same order.
    const std::vector<std::string> scopes{"operator.write", "operator.read"};
    // The spaces around the nonce must survive both in the answer and in the signed payload. The
    // verification further down with "spaced nonce" is expected to fail, which would catch a nonce
    // trimmed before signing.
    const Challenge challenge{"c-1", "  spaced nonce ", 1700000000000};
    auto answer = sign_native_connect_auth(live.identity, {ConnectAuth::Kind::Token, platform::SecretString("tok")},
                                           scopes, challenge);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["auth"], json({{"token", "tok"}}));
    EXPECT_EQ((*answer)["client"], json({{"deviceFamily", "desktop"},
                                         {"id", "zentrova-linux"},
                                         {"mode", "ui"},
                                         {"platform", "linux"},
                                         {"version", "0.1.0"}}));
    EXPECT_EQ((*answer)["scopes"], json(scopes));
    EXPECT_FALSE(answer->contains("role"));
    const json& device = (*answer)["device"];
    EXPECT_EQ(device["nonce"], "  spaced nonce ");
    EXPECT_EQ(device["signedAt"], 1700000000000ULL);
    EXPECT_EQ(device["id"], live.identity.deviceId);
    EXPECT_TRUE(device_proof_verifies(device, live.identity, scopes, 1700000000000, "tok", "  spaced nonce "));
    EXPECT_FALSE(device_proof_verifies(device, live.identity, scopes, 1700000000000, "tok", "spaced nonce"));
    // The default nlohmann::json object keeps its keys sorted, so "auth" comes first in the text,
    // ahead of "client", "device" and "scopes".
    EXPECT_EQ(answer->dump().find("{\"auth\":"), 0u);

    // A password is sent, never signed.
    auto password = sign_native_connect_auth(
        live.identity, {ConnectAuth::Kind::Password, platform::SecretString("pw")}, scopes, challenge);
    ASSERT_TRUE(password);
    EXPECT_EQ((*password)["auth"], json({{"password", "pw"}}));
    EXPECT_TRUE(device_proof_verifies((*password)["device"], live.identity, scopes, 1700000000000, "",
                                      "  spaced nonce "));

    // A grant without a credential gives an error rather than an answer with an empty "auth"
    // object, although legacy_auth_fields accepts the same input.
    auto none = sign_native_connect_auth(live.identity, {}, scopes, challenge);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, k_not_accepted);

    // The change is made on a clone so that live.identity stays usable. The text has a space and
    // an exclamation mark, neither of which is in the base64 alphabet, and the failure must come
    // back as an error result, not as an exception.
    auto broken = gateway_identity::clone_device_identity(live.identity);
    broken.privateKey = platform::SecretString("not base64!");
    auto bad_key =
        sign_native_connect_auth(broken, {ConnectAuth::Kind::Token, platform::SecretString("t")}, scopes, challenge);
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error().message, "Gateway device private key is invalid.");
}

TEST(InjectedScript, FrameAndConfiguration) {
    const auto http = Url::parse("https://gw.example:8443/ui/").value();
    const auto ws = Url::parse("wss://gw.example:8443/ui/").value();
    const std::string script = native_control_auth_script(http, ws, json{{"token", "t"}});
    const std::string page(native_control_auth_page_function());
    ASSERT_FALSE(page.empty());
    EXPECT_NE(page.find("function zentrovaNativeControlAuth(config)"), std::string::npos);
    // The script is the page function in parentheses, called at once with the configuration. The
    // newline before the closing parenthesis keeps it out of a line comment, should the function's
    // text end in one. Finding the text with rfind at position 0 is a "starts with" test.
    ASSERT_EQ(script.rfind("(" + page + "\n)(", 0), 0u);
    // The 4 is one character for the opening "(" and three for the newline, ")" and "(". What
    // remains is the configuration followed by ");", whose two characters are cut off in the
    // comparison below.
    const std::string tail = script.substr(page.size() + 4);
    ASSERT_TRUE(tail.ends_with(");"));
    EXPECT_EQ(tail.substr(0, tail.size() - 2),
              R"({"base":"/ui","gatewayUrl":"wss://gw.example:8443/ui/","legacyAuth":{"token":"t"},)"
              R"("origin":"https://gw.example:8443"})");

    // The rows cover what is normalised: a default port such as 443 for https is dropped from the
    // origin, trailing slashes go from the base ("/a//" becomes "/a", "/" becomes an empty base),
    // and an IPv6 host keeps its brackets.
    const struct {
        const char* http;
        const char* ws;
        const char* origin;
        const char* base;
    } cases[] = {
        {"https://gw.example:443/", "wss://gw.example/", "https://gw.example", ""},
        {"http://10.0.0.5:18789/a//", "ws://10.0.0.5:18789/a//", "http://10.0.0.5:18789", "/a"},
        {"https://[::1]:9/x/y/", "wss://[::1]:9/x/y/", "https://[::1]:9", "/x/y"},
    };
    for (const auto& c : cases) {
        const json config = native_control_auth_config(Url::parse(c.http).value(), Url::parse(c.ws).value(), {});
        EXPECT_EQ(config["origin"], c.origin) << c.http;
        EXPECT_EQ(config["base"], c.base) << c.http;
        // An empty argument must appear as {}, since a JSON null does not compare equal to an
        // empty object.
        EXPECT_EQ(config["legacyAuth"], json::object()) << c.http;
    }
}

// The base must match whole path segments: /ui and /ui/chat are within it, while /uix only shares
// its first letters. Dot segments count as resolved, so /ui/../admin is outside. Host case is
// ignored, but scheme and port must agree, and localhost is not taken for 127.0.0.1.
TEST(BaseCheck, DocumentsAtOrBelowTheBaseOfTheSameOrigin) {
    const auto base = Url::parse("https://gw.example:8443/ui/").value();
    const auto root = Url::parse("http://127.0.0.1:18789/").value();
    const struct {
        const char* url;
        // A pointer lets each row choose one of the two bases parsed above, the one with a path or
        // the root one, under which any path of the same origin is accepted.
        const Url* base;
        bool within;
    } cases[] = {
        {"https://gw.example:8443/ui", &base, true},
        {"https://gw.example:8443/ui/", &base, true},
        {"https://gw.example:8443/ui/chat?session=1#x", &base, true},
        {"https://GW.example:8443/ui/chat", &base, true},
        {"https://gw.example:8443/uix", &base, false},
        {"https://gw.example:8443/", &base, false},
        {"https://gw.example:8443/other/ui", &base, false},
        {"https://gw.example/ui/chat", &base, false},
        {"http://gw.example:8443/ui/chat", &base, false},
        {"wss://gw.example:8443/ui/chat", &base, false},
        {"https://evil.example:8443/ui/chat", &base, false},
        {"https://gw.example:8443/ui/../admin", &base, false},
        {"not a url", &base, false},
        {"about:blank", &base, false},
        {"http://127.0.0.1:18789/anything/at/all", &root, true},
        {"http://127.0.0.1:18789", &root, true},
        {"http://localhost:18789/", &root, false},
    };
    for (const auto& c : cases) EXPECT_EQ(url_is_within_base(c.url, *c.base), c.within) << c.url;
}

TEST(NativeSignIn, AnswersALiveRemoteConnection) {
    LiveClient live(k_gateway);
    // The generation passed is the 3 that LiveClient also stored in the client; sign-in compares
    // the two. The 42 is the challenge's signedAt, and must be given again when the proof is
    // verified.
    auto answer = native_sign_in(*live.client, live.generation, k_document, {"c", "nonce", 42});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["auth"], json({{"token", "shared-token"}}));
    EXPECT_EQ((*answer)["scopes"], json({"operator.read", "operator.write"}));
    EXPECT_TRUE(device_proof_verifies((*answer)["device"], live.identity, {"operator.read", "operator.write"}, 42,
                                      "shared-token", "nonce"));
}

TEST(NativeSignIn, DeviceTokenGrantSignsWithTheTokenStoredNow) {
    LiveClient live(k_gateway, {ConnectAuth::Kind::DeviceToken, platform::SecretString("issued-at-hello")});
    const auto key = std::string(k_gateway);
    // The grant in the configuration still holds "issued-at-hello" after this call. Only the
    // stored token changes, and the answer must carry the stored one.
    ASSERT_TRUE(gateway_ws::store_issued_device_token(*live.client, key, "issued-later"));
    auto answer = native_sign_in(*live.client, live.generation, k_document, {"c", "nonce", 42});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["auth"], json({{"deviceToken", "issued-later"}}));

    // Clearing leaves the grant and the connection as they were, so the refusal that follows comes
    // from the missing stored token alone.
    ASSERT_TRUE(gateway_ws::clear_stored_device_token(*live.client, key));
    auto cleared = native_sign_in(*live.client, live.generation, k_document, {"c", "nonce", 42});
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().message, k_grant_changed);
}

// A dashboard reached through an SSH tunnel signs only with the token that
// its own Gateway issued, not with one stored for the loopback address that
// every tunnel on the default remote port shares.
TEST(NativeSignIn, DeviceTokenGrantSignsOnlyWithTheTokenOfThisGateway) {
    const std::string loopback = "ws://127.0.0.1:18789/";
    LiveClient live(loopback, {ConnectAuth::Kind::DeviceToken, platform::SecretString("issued-at-hello")});
    // Only the key changes; the address stays on loopback. The document is thus still within the
    // base, while the stored token is looked up by the key, which names the real Gateway behind
    // the tunnel.
    live.client->config.lock()->target->key = "ssh://ada@beta:22/18789";
    constexpr const char* document = "http://127.0.0.1:18789/chat";

    ASSERT_TRUE(gateway_ws::store_issued_device_token(*live.client, loopback, "stored-for-the-address"));
    auto refused = native_sign_in(*live.client, live.generation, document, {"c", "nonce", 42});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, k_grant_changed);

    // The same sign-in now succeeds with nothing changed but the Gateway the token is stored for,
    // so the refusal above was due to the key.
    ASSERT_TRUE(gateway_ws::store_issued_device_token(*live.client, "ssh://ada@beta:22/18789", "token-of-beta"));
    auto answer = native_sign_in(*live.client, live.generation, document, {"c", "nonce", 42});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["auth"], json({{"deviceToken", "token-of-beta"}}));
}

// Many rows break a second thing that is checked later, so the message tells which check came
// first. "no Gateway" also changes the state, for example, yet must report k_connect_first and not
// k_connection_changed.
TEST(NativeSignIn, RefusesInOrder) {
    using Setup = std::function<void(LiveClient&)>;
    // Throwing while the guard is alive destroys it during unwinding, which leaves the value
    // poisoned: later users get an "unavailable" error instead of its contents. The exception is
    // caught here and does not reach the test.
    auto poison = [](auto& guarded) {
        try {
            auto guard = guarded.lock();
            throw 1;
        } catch (int) {
        }
    };
    const Challenge good{"c", "nonce", 42};
    const struct {
        const char* name;
        Setup setup;
        Challenge challenge;
        std::string document;
        std::string expected;
    } cases[] = {
        // A bad challenge is refused before anything is looked at.
        {"bad challenge first", [&](LiveClient& l) { poison(l.client->config); }, {"c", "a|b", 42}, k_document,
         std::string(k_invalid_challenge)},
        {"configuration poisoned", [&](LiveClient& l) { poison(l.client->config); }, good, k_document,
         std::string(k_configuration_unavailable)},
        {"no Gateway", [](LiveClient& l) { l.client->config.lock()->target.reset(); l.client->state.store(7); },
         good, k_document, std::string(k_connect_first)},
        {"address does not parse",
         [](LiveClient& l) { l.client->config.lock()->target->url = "wss://exa mple/"; l.client->state.store(0); },
         good, k_document, std::string(k_invalid_address)},
        {"generation moved", [](LiveClient& l) { l.client->generation.store(4); }, good, k_document,
         std::string(k_connection_changed)},
        {"not up", [](LiveClient& l) { l.client->state.store(2); }, good, k_document, std::string(k_connection_changed)},
        {"local target", [](LiveClient& l) { l.client->config.lock()->target->remote = false; }, good, k_document,
         std::string(k_connection_changed)},
        {"document outside the base", [](LiveClient& l) { l.client->config.lock()->native_control_grant.reset(); },
         good, "https://gw.example:8443/uix", std::string(k_connection_changed)},
        {"document of another origin", [](LiveClient&) {}, good, "https://evil.example:8443/ui/",
         std::string(k_connection_changed)},
        {"no grant", [&](LiveClient& l) {
             l.client->config.lock()->native_control_grant.reset();
             // With the identity poisoned as well, k_not_accepted shows that the missing grant is
             // reported before the identity is needed.
             poison(l.client->identity);
         },
         good, k_document, std::string(k_not_accepted)},
        {"identity poisoned", [&](LiveClient& l) { poison(l.client->identity); }, good, k_document,
         std::string(k_identity_unavailable)},
        {"identity not loaded", [](LiveClient& l) { l.client->identity.lock()->reset(); }, good, k_document,
         std::string(k_identity_unavailable)},
    };
    for (const auto& c : cases) {
        // Each row needs its own client, because poisoning and the resets are not undone and would
        // decide the result of the rows after it.
        LiveClient live(k_gateway);
        c.setup(live);
        // live.generation keeps its 3 even where a setup stores 4 in the client, which is how the
        // "generation moved" row gets its mismatch.
        auto answer = native_sign_in(*live.client, live.generation, c.document, c.challenge);
        // This must be an ASSERT, since the next line reads the error, which exists only if the
        // sign-in was refused. An accepted row therefore ends the whole table.
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().message, c.expected) << c.name;
    }
}

// The steps share one client and build on each other's changes, so their order matters. The state
// set to 0 below, for instance, stays so to the end.
TEST(NativeControlScript, BuiltFromTheConnectionAsItStands) {
    LiveClient live(k_gateway, {ConnectAuth::Kind::Password, platform::SecretString("pw")});
    auto script = build_native_control_script(*live.client, live.generation);
    ASSERT_TRUE(script) << script.error().message;
    // In the first raw string the ")" right after the opening is content: the expected text starts
    // with ")({", the end of the page function and the start of its call.
    EXPECT_TRUE(script->ends_with(R"()({"base":"/ui","gatewayUrl":"wss://gw.example:8443/ui/",)"
                                  R"("legacyAuth":{"password":"pw"},"origin":"https://gw.example:8443"});)"))
        << script->substr(script->size() - 200);

    // Down: no credential in the page.
    live.client->state.store(0);
    // Unlike native_sign_in, which refuses when the connection is not up, this still returns a
    // script, with an empty "legacyAuth" in place of the password.
    script = build_native_control_script(*live.client, live.generation);
    ASSERT_TRUE(script);
    EXPECT_NE(script->find(R"("legacyAuth":{})"), std::string::npos);

    auto moved = build_native_control_script(*live.client, live.generation + 1);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, k_native_connection_changed);

    live.client->config.lock()->target->remote = false;
    auto local = build_native_control_script(*live.client, live.generation);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().message, k_native_connection_changed);

    live.client->config.lock()->target->url = "wss://exa mple/";
    // The target was made local in the step above. It must be remote again, or the refusal would
    // be k_native_connection_changed and the address would not be what is tested.
    live.client->config.lock()->target->remote = true;
    auto bad = build_native_control_script(*live.client, live.generation);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, k_invalid_address);

    live.client->config.lock()->target.reset();
    auto none = build_native_control_script(*live.client, live.generation);
    ASSERT_FALSE(none);
    // A missing target gives k_configuration_unavailable here, whereas native_sign_in answers the
    // same situation with k_connect_first.
    EXPECT_EQ(none.error().message, k_configuration_unavailable);
}

}  // namespace
}  // namespace zentrova_desktop
