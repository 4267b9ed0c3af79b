// The device identity file's content as the connection parses and encodes it:
// the version judged first and alone, the compact form written back, and the
// faults that make a file damaged, none of which quotes a secret.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "connection/gateway_identity.hpp"

namespace zentrova_desktop {
namespace {

using namespace gateway_identity;

// The key pair of the all-zero seed, so that the file is self-consistent.
const std::string k_private = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string k_public = "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=";
const std::string k_device_id = "139e3940e64b5491722088d9a0d741628fc826e09475d341a780acde3c4b8070";
const std::string k_identity = R"({"version":1,"deviceId":")" + k_device_id + R"(","publicKey":")" + k_public +
                               R"(","privateKey":")" + k_private + R"(","createdAtMs":1700000000000})";

// The identity's text with `members` added before the closing brace.
std::string identity_with(std::string_view members) {
    return k_identity.substr(0, k_identity.size() - 1) + "," + std::string(members) + "}";
}

std::string damage_of(std::string_view text) {
    auto parsed = parse_device_identity(text);
    if (const auto* damage = std::get_if<DamageReason>(&parsed)) return damage->text;
    if (const auto* other = std::get_if<VersionRefusal>(&parsed)) return "version " + std::to_string(other->version);
    return "ok";
}

TEST(StoredIdentity, VersionIsJudgedFirstAndAlone) {
    EXPECT_EQ(damage_of(R"({"version":2})"), "version 2");
    // The members of another version are not judged by this one's rules.
    EXPECT_EQ(damage_of(R"({"version":2,"privateKey":5,"deviceId":[]})"), "version 2");
    EXPECT_EQ(damage_of(R"({"version":300})"),
              "Gateway device identity is invalid: invalid value for field `version`: expected an integer from 0 to 255");
    EXPECT_EQ(damage_of("{}"), "Gateway device identity is invalid: missing field `version`");
    EXPECT_TRUE(damage_of("not json").starts_with("Gateway device identity is invalid: "));
}

TEST(StoredIdentity, ReadAndWriteBack) {
    auto parsed = parse_device_identity(k_identity);
    ASSERT_TRUE(std::holds_alternative<GatewayDeviceIdentity>(parsed)) << damage_of(k_identity);
    auto& id = std::get<GatewayDeviceIdentity>(parsed);
    EXPECT_EQ(id.privateKey.expose(), k_private);
    EXPECT_FALSE(id.deviceToken);
    // Compact, in table order, no token keys while there is no token.
    EXPECT_EQ(encode_device_identity(id), k_identity);

    id.deviceToken = platform::SecretString("tok");
    id.deviceTokenGateway = "wss://gw.example:443";
    EXPECT_EQ(encode_device_identity(id), identity_with(R"("deviceToken":"tok","deviceTokenGateway":"wss://gw.example:443")"));

    // Keys in any order, unknown ones ignored.
    const std::string shuffled = R"({"createdAtMs":5,"zzz":[1],"privateKey":")" + k_private + R"(","publicKey":")" +
                                 k_public + R"(","deviceTokenGateway":"ws://g","deviceId":")" + k_device_id +
                                 R"(","version":1,"deviceToken":"t"})";
    auto read = parse_device_identity(shuffled);
    ASSERT_TRUE(std::holds_alternative<GatewayDeviceIdentity>(read)) << damage_of(shuffled);
    EXPECT_EQ(std::get<GatewayDeviceIdentity>(read).deviceToken->expose(), "t");
    EXPECT_EQ(std::get<GatewayDeviceIdentity>(read).createdAtMs, 5u);
}

TEST(StoredIdentity, Faults) {
    const struct {
        std::string text;
        std::string damage;
    } cases[] = {
        {R"({"version":1,"version":1})", "Gateway device identity is invalid: duplicate field `version`"},
        {R"({"version":1,"deviceId":"d","publicKey":"p","privateKey":"k"})",
         "Gateway device identity is invalid: missing field `createdAtMs`"},
        // The private key and the token are secrets: their values never
        // reach the reason, which the quarantine writes to the log.
        {R"({"version":1,"deviceId":"d","publicKey":"p","privateKey":123456789})",
         "Gateway device identity is invalid: invalid type for field `privateKey`: expected a string"},
        {identity_with(R"("deviceToken":["secret-token"])"),
         "Gateway device identity is invalid: invalid type for field `deviceToken`: expected a string"},
        {R"({"version":1,"deviceId":"d","publicKey":"p","privateKey":"k","createdAtMs":-5})",
         "Gateway device identity is invalid: invalid type for field `createdAtMs`: expected an unsigned integer"},
    };
    for (const auto& c : cases) EXPECT_EQ(damage_of(c.text), c.damage) << c.text;
}

TEST(StoredIdentity, SyntaxErrorsInsideSecretsDoNotQuoteThem) {
    const std::string texts[] = {
        R"({"version":1,"deviceId":"d","publicKey":"p","privateKey":"abc)" "\x01" R"(s3cr3t"})",
        R"({"version":1,"deviceId":"d","publicKey":"p","privateKey":"s3cr3t" oops})",
        identity_with(R"("deviceToken":"s3cr3t)"),
    };
    for (const auto& text : texts) {
        const std::string damage = damage_of(text);
        EXPECT_EQ(damage.rfind("Gateway device identity is invalid: ", 0), 0u) << damage;
        EXPECT_EQ(damage.find("s3cr3t"), std::string::npos) << damage;
        EXPECT_EQ(damage.find("abc"), std::string::npos) << damage;
    }
}

}  // namespace
}  // namespace zentrova_desktop
