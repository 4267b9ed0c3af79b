// The identity file (load, quarantine, version refusal, size limit, mode,
// token binding) and the signed proof and connect parameters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "connection/connection_state.hpp"
#include "connection/device_proof.hpp"
#include "connection/gateway_identity.hpp"
#include "connection_support.hpp"
#include "fake_gateway/fake_gateway.hpp"

namespace zentrova_desktop {
namespace {

namespace fs = std::filesystem;
using namespace gateway_identity;
using namespace device_proof;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test an empty identity directory and a path at which no file exists yet. Tests put
// their own bytes there with write(), load, and then compare what read() and quarantined() find on
// disk.
class IdentityFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = connection_testing::test_config_dir() / "identity";
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = dir / "quickchat-gateway-device.json";
    }
    void TearDown() override {
        // The permissions come back first, because a directory left without write access would
        // make remove_all fail for an ordinary user.
        fs::permissions(dir, fs::perms::owner_all);
        fs::remove_all(dir);
    }
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next load. Existing contents are replaced.
    void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    std::string read() {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Counts the directory entries with ".corrupt-" in their names, the mark of a file that was
    // set aside. The comparison adds 0 or 1 for each entry.
    std::size_t quarantined() {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().find(".corrupt-") != std::string::npos;
        return n;
    }
    fs::path dir, path;
};

TEST_F(IdentityFile, FreshIdentityIsCompactPrivateAndSelfConsistent) {
    auto state = load_or_create_device_identity(path);
    ASSERT_TRUE(state) << state.error().message;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto text = read();
    EXPECT_THAT(text, StartsWith("{\"version\":1,\"deviceId\":\""));
    EXPECT_EQ(text.find(' '), std::string::npos);
    // An identity without a token leaves the field out instead of writing it empty or null.
    EXPECT_EQ(text.find("deviceToken"), std::string::npos);
    // The second load must find the same id, which shows that the first one stored its identity
    // and that a valid file is not replaced.
    auto again = load_or_create_device_identity(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->identity.deviceId, state->identity.deviceId);
    // The device id is derived from the decoded public key, so it can be recomputed from the
    // file's own contents.
    auto key = decode_device_key(state->identity.publicKey, "public");
    ASSERT_TRUE(key);
    EXPECT_EQ(device_fingerprint(*key), state->identity.deviceId);
}

// A readable file with another version number is not damage: the load fails, the bytes stay as
// they were, and no quarantine copy or fresh identity appears.
TEST_F(IdentityFile, OtherVersionIsRefusedAndLeftAlone) {
    write("{\"version\":2}");
    auto state = load_or_create_device_identity(path);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message,
              "Gateway device identity was written by a different version of Zentrova (identity version 2; this "
              "build supports 1); this build will not replace it.");
    EXPECT_EQ(read(), "{\"version\":2}");
    EXPECT_EQ(quarantined(), 0u);
}

// Each damaged file must still give a working identity, with the reason on stderr and the old file
// set aside. Version 300 counts as damage here, unlike version 2 in the test above. A token
// without its gateway is damage too, because the two fields belong together.
TEST_F(IdentityFile, DamagedFilesAreQuarantinedAndReplaced) {
    auto valid = generate_device_identity().value();
    // Starts from a valid encoding and changes one field, so that the reason logged can only come
    // from that change. The ordered JSON type keeps the fields in their written order.
    auto with = [&](const std::function<void(nlohmann::ordered_json&)>& change) {
        auto object = nlohmann::ordered_json::parse(encode_device_identity(valid));
        change(object);
        return object.dump();
    };
    // Only the letter case differs from the real id, so this case shows that the fingerprint
    // comparison is exact.
    std::string upper = valid.deviceId;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not json", "Gateway device identity is invalid: "},
        {"{}", "Gateway device identity is invalid: missing field `version`"},
        {"{\"version\":300}", "Gateway device identity is invalid: "},
        {with([&](auto& o) { o["deviceId"] = upper; }), "Gateway device identity fingerprint is invalid."},
        {with([](auto& o) { o["privateKey"] = o["privateKey"].template get<std::string>().substr(0, 43); }),
         "Gateway device private key is invalid."},
        {with([](auto& o) { o["deviceToken"] = "t"; }), "Gateway device token binding is invalid."},
        {std::string(65537, ' '), "file exceeds 65536 bytes"},
    };
    // Each round overwrites the replacement identity that the previous round left at the path. A
    // reason that ends in a colon and a space leaves the parser's own wording open.
    for (const auto& [text, reason] : cases) {
        write(text);
        ::testing::internal::CaptureStderr();
        auto state = load_or_create_device_identity(path);
        const auto logged = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(state) << reason;
        EXPECT_THAT(logged, HasSubstr("Gateway device identity was corrupt (" + reason)) << logged;
        EXPECT_THAT(logged, HasSubstr("quarantined at "));
        // A new identity is generated; nothing is salvaged from the damaged one, even where its
        // other fields were good.
        EXPECT_NE(state->identity.deviceId, valid.deviceId);
    }
    // Quarantined files add up across the rounds, so seven cases must leave seven files; a name
    // used twice would lose one and lower the count.
    EXPECT_EQ(quarantined(), cases.size());
    // Exactly the limit is still read.
    auto exact = encode_device_identity(valid);
    // JSON allows trailing spaces, so padding changes the size but not the meaning. An encoding of
    // 300 bytes, for example, gets 65236 spaces and ends at 65536, one byte less than the refused
    // case.
    exact.append(65536 - exact.size(), ' ');
    write(exact);
    auto state = load_or_create_device_identity(path);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->identity.deviceId, valid.deviceId);
}

// The identity holds one device token, bound to the gateway address that issued it. Storing for
// another gateway replaces both, and the token is offered only to the address it is bound to.
TEST_F(IdentityFile, TokenBindingFollowsTheGatewayKey) {
    auto state = load_or_create_device_identity(path).value();
    // Tokens are trimmed before the check, so one made only of spaces counts as empty.
    EXPECT_EQ(store_device_token(state, "ws://a", "   ").error().message, "Gateway issued an empty device token.");
    ASSERT_TRUE(store_device_token(state, "ws://a", "  tok-a "));
    EXPECT_THAT(read(), HasSubstr("\"deviceToken\":\"tok-a\",\"deviceTokenGateway\":\"ws://a\""));
    // Storing the same token for the same gateway must succeed without touching the file, which
    // the unchanged write time shows.
    const auto written = fs::last_write_time(path);
    ASSERT_TRUE(store_device_token(state, "ws://a", "tok-a"));
    EXPECT_EQ(fs::last_write_time(path), written);
    ASSERT_TRUE(store_device_token(state, "ws://b", "tok-b"));
    ASSERT_TRUE(clear_device_token(state, "ws://a"));
    EXPECT_THAT(read(), HasSubstr("tok-b"));
    EXPECT_EQ(select_connect_auth(state, "ws://b", std::nullopt, platform::SecretString("pw")).kind,
              ConnectAuth::Kind::DeviceToken);
    EXPECT_EQ(select_connect_auth(state, "ws://a", std::nullopt, platform::SecretString("pw")).kind,
              ConnectAuth::Kind::Password);
    // A directory that cannot be written: the store fails, no temporary
    // file stays and the loaded identity keeps its token.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto refused = store_device_token(state, "ws://c", "tok-c");
    // Restored before any assertion can leave the test.
    fs::permissions(dir, fs::perms::owner_all);
    // Root is not held back by the permission bits, so the failure can only be expected for other
    // users.
    if (::geteuid() != 0) {
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().message, StartsWith("Could not persist Gateway device identity: "));
        EXPECT_EQ(state.identity.deviceTokenGateway, "ws://b");
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
}

// What is at the path when the load looks: a link to a valid file is used
// and its target secured; anything that is not a regular file is refused
// without being changed or waited on.
TEST_F(IdentityFile, WhatIsAtThePathWhenTheLoadLooks) {
    auto valid = generate_device_identity().value();
    const auto target = dir / "elsewhere.json";
    std::ofstream(target, std::ios::binary) << encode_device_identity(valid);
    fs::permissions(target, fs::perms(0644));
    fs::create_symlink(target, path);
    auto linked = load_or_create_device_identity(path);
    ASSERT_TRUE(linked) << linked.error().message;
    EXPECT_EQ(linked->identity.deviceId, valid.deviceId);
    // The mode changed on the target from 0644 to 0600, while the link itself stays in place.
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
    EXPECT_TRUE(fs::is_symlink(path));

    fs::remove(path);
    // A dangling link is an error, not a missing file; otherwise a fresh identity would be created
    // in its place.
    fs::create_symlink(dir / "nowhere", path);
    EXPECT_THAT(load_or_create_device_identity(path).error().message,
                StartsWith("Could not inspect Gateway device identity: "));
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(load_or_create_device_identity(path).error().message, "Gateway device identity path is not a regular file.");
    fs::remove(path);
    // Opening a pipe for reading normally blocks until a writer appears, and this one has none, so
    // a load that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    EXPECT_EQ(load_or_create_device_identity(path).error().message, "Gateway device identity path is not a regular file.");
    EXPECT_EQ(quarantined(), 0u);
}

// Something put in place of the file between the look and the use is never
// followed: a link's target keeps its mode and contents, a pipe does not
// hold the load, and nothing is quarantined or created over it.
TEST_F(IdentityFile, WhatIsPutInPlaceAfterTheLookIsNeverFollowed) {
    // This file lies outside the fixture's directory, so TearDown does not reach it and the test
    // removes it at its end.
    const auto outside = connection_testing::test_config_dir() / "outside.json";
    const std::string outside_text = "{\"version\":1,\"not\":\"an identity\"}";
    // Each case names what is swapped in, how, and the exact error expected. The link's message is
    // the system's text for ELOOP, which Linux gives when an open that must not follow links meets
    // one.
    const struct {
        std::string what;
        std::function<void()> put;
        std::string message;
    } cases[] = {
        {"a link", [&] { fs::create_symlink(outside, path); },
         "Could not read Gateway device identity: Too many levels of symbolic links"},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "Gateway device identity path is not a regular file."},
    };
    for (const auto& c : cases) {
        std::ofstream(outside, std::ios::binary | std::ios::trunc) << outside_text;
        fs::permissions(outside, fs::perms(0644));
        // Clears the link or pipe of the previous round, so that the next load creates a regular
        // file.
        fs::remove(path);
        ASSERT_TRUE(load_or_create_device_identity(path)) << "a valid file to start from";
        // Set only once the starting file exists, so that the load creating it is not disturbed.
        // The swap then falls between the inspection and the use in the load below.
        const gateway_identity::testing::ScopedAfterInspect swap([&] {
            fs::remove(path);
            c.put();
        });
        auto loaded = load_or_create_device_identity(path);
        ASSERT_FALSE(loaded) << c.what;
        EXPECT_EQ(loaded.error().message, c.message) << c.what;
        // Had the link been followed, the mode would have become 0600, as it does for the linked
        // target in the test above.
        EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0644)) << c.what;
        std::ifstream in(outside, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), outside_text) << c.what;
        EXPECT_EQ(quarantined(), 0u) << c.what;
    }
    fs::remove(outside);
}

// Checks the proof twice: the fake gateway verifies the signature from the parameters alone, and
// the whole JSON text is compared. Key and signature are copied from the result, since they differ
// with each generated identity; the other values are fixed.
TEST(DeviceProof, SignatureVerifiesFromTheGatewaySideAndParamsAreExact) {
    auto identity = generate_device_identity().value();
    const std::vector<std::pair<ConnectAuth, bool>> cases{
        {ConnectAuth{ConnectAuth::Kind::None, {}}, true},
        {ConnectAuth{ConnectAuth::Kind::Password, platform::SecretString("pw")}, false},
        {ConnectAuth{ConnectAuth::Kind::Token, platform::SecretString("tok")}, true},
    };
    for (const auto& [auth, no_pin] : cases) {
        auto params = build_connect_params(identity, auth, "nonce-1", 1700000000000, no_pin).value();
        auto proof = fake_gateway::verify_device_proof(params, "nonce-1");
        EXPECT_TRUE(proof.valid) << proof.failure;
        const auto& device = params["device"];
        std::string expected = std::string(auth.kind == ConnectAuth::Kind::None ? "" :
                                               auth.kind == ConnectAuth::Kind::Password ? "{\"auth\":{\"password\":\"pw\"}," : "{\"auth\":{\"token\":\"tok\"},");
        // Without credentials there is no auth object at all, so the text starts directly with
        // caps after the brace.
        if (expected.empty()) expected = "{";
        // The no_pin flag adds one more capability at the end of the list and changes nothing else
        // in the expected text.
        expected += std::string("\"caps\":[\"agent-kind\",\"health-summary\"") + (no_pin ? ",\"inline-widgets\"" : "") +
                    "],\"client\":{\"deviceFamily\":\"desktop\",\"id\":\"zentrova-linux\",\"mode\":\"ui\",\"platform\":"
                    "\"linux\",\"version\":\"0.1.0\"},\"commands\":[],\"device\":{\"id\":\"" +
                    identity.deviceId + "\",\"nonce\":\"nonce-1\",\"publicKey\":\"" +
                    device["publicKey"].get<std::string>() + "\",\"signature\":\"" +
                    device["signature"].get<std::string>() +
                    "\",\"signedAt\":1700000000000},\"maxProtocol\":4,\"minProtocol\":4,\"permissions\":{},\"role\":"
                    "\"operator\",\"scopes\":[\"operator.admin\",\"operator.read\",\"operator.write\","
                    "\"operator.approvals\",\"operator.pairing\"]}";
        EXPECT_EQ(params.dump(), expected);
    }
    // The signed text joins its fields with bars. An empty scope list still keeps its place, seen
    // as the two bars before the time 5, so the later fields do not shift.
    EXPECT_EQ(device_proof_payload("id", {}, 5, "", "n"), "v3|id|zentrova-linux|ui|operator||5||n|linux|desktop");
}

TEST(DeviceProof, GrantFollowsTheHello) {
    const ConnectAuth token{ConnectAuth::Kind::Token, platform::SecretString("tok")};
    const ConnectAuth password{ConnectAuth::Kind::Password, platform::SecretString("pw")};
    const std::vector<std::string> scopes{"operator.read"};
    // An issued device token is trimmed and becomes the credential to use from then on, even
    // though the reported method does not match the token that was sent.
    auto issued = grant_from_hello_auth(token, "password", scopes, std::string(" dev-1 "));
    ASSERT_TRUE(issued);
    EXPECT_EQ(issued->auth.kind, ConnectAuth::Kind::DeviceToken);
    EXPECT_EQ(issued->auth.text.expose(), "dev-1");
    // Without an issued token the reported method must match the kind that was sent, and here a
    // token was sent but "password" reported.
    EXPECT_FALSE(grant_from_hello_auth(token, "password", scopes, std::nullopt));
    // A missing method is accepted and the sent password is kept, while missing scopes in the next
    // check give no grant.
    EXPECT_EQ(grant_from_hello_auth(password, std::nullopt, scopes, std::nullopt)->auth.kind, ConnectAuth::Kind::Password);
    EXPECT_FALSE(grant_from_hello_auth(password, std::nullopt, std::nullopt, std::nullopt));
    // The method name is compared exactly, so the capital letter is enough to refuse the grant.
    EXPECT_FALSE(grant_from_hello_auth(token, "Token", scopes, std::nullopt));
}

TEST(ConnectionNotice, TextsFollowStateDetailsAndPause) {
    using connection_state::GatewayConnectionState;
    gateway::GatewayErrorDetails device;
    // The notice drops the punctuation and keeps the first eight characters: "ab-cd_ef:12345678"
    // becomes "abcdef12345678" and then "abcdef12".
    device.deviceId = "ab-cd_ef:12345678";
    EXPECT_EQ(connection_state::connection_notice_text(GatewayConnectionState::PairingRequired, device, false),
              "Approve this device in Zentrova (Nodes) · Device abcdef12");
    gateway::GatewayErrorDetails hint;
    hint.remediationHint = "Ask the owner";
    EXPECT_EQ(connection_state::connection_notice_text(GatewayConnectionState::CredentialRequired, hint, false),
              "Ask the owner");
    // A hint alone gives no notice while the connection is merely down; in that state the text
    // comes from the pause flag.
    EXPECT_EQ(connection_state::connection_notice_text(GatewayConnectionState::Down, hint, false), std::nullopt);
    EXPECT_EQ(connection_state::connection_notice_text(GatewayConnectionState::Down, {}, true),
              "Gateway connection paused — reopen Quick Chat to retry");
}

}  // namespace
}  // namespace zentrova_desktop
