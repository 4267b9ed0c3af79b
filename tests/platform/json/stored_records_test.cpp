// Records that the program stores and reads back, declared with the reader
// and written with the record writer: the device identity file, the
// saved-Gateway registry, the updater's configuration and the notification
// records.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/convert.hpp"
#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "platform/json/write.hpp"

namespace json = platform::json;
using nlohmann::json_literals::operator""_json;
using platform::SecretString;

namespace {

// --- device identity file ------------------------------------------------------------

struct StoredGatewayIdentityVersion {
    // The version alone, so that a file can be judged by its version before its other fields are
    // read against a full record.
    std::uint8_t version = 0;
};

// The first five members have no optional type or flag, so a file lacking one of them is refused.
// The two token members may be absent, and are then left out on writing too.
struct GatewayDeviceIdentity {
    std::uint8_t version = 0;
    std::string deviceId;
    std::string publicKey;
    SecretString privateKey;
    std::uint64_t createdAtMs = 0;
    // SecretString keeps the value out of error sentences, and code that needs the text has to ask
    // for it with expose().
    std::optional<SecretString> deviceToken;
    std::optional<std::string> deviceTokenGateway;
};

// The table is a function-local static, built on the first call and shared by later ones, so
// callers hold a reference that stays valid. With one member declared, a file of another version
// still reads here even if its remaining keys have changed.
const json::Record<StoredGatewayIdentityVersion>& identity_version_record() {
    static const auto r = json::Record<StoredGatewayIdentityVersion>("struct StoredGatewayIdentityVersion")
                              .member("version", &StoredGatewayIdentityVersion::version);
    return r;
}

// The order of the member calls is the order of the keys in the written file. Moving a line
// changes the bytes written, and the round trip against kIdentity then fails, although reading
// accepts keys in any order.
const json::Record<GatewayDeviceIdentity>& identity_record() {
    using json::Flag;
    static const auto r = json::Record<GatewayDeviceIdentity>("struct GatewayDeviceIdentity")
                              .member("version", &GatewayDeviceIdentity::version)
                              .member("deviceId", &GatewayDeviceIdentity::deviceId)
                              .member("publicKey", &GatewayDeviceIdentity::publicKey)
                              .member("privateKey", &GatewayDeviceIdentity::privateKey)
                              .member("createdAtMs", &GatewayDeviceIdentity::createdAtMs)
                              .member("deviceToken", &GatewayDeviceIdentity::deviceToken, Flag::omit_none)
                              .member("deviceTokenGateway", &GatewayDeviceIdentity::deviceTokenGateway, Flag::omit_none);
    return r;
}

const std::string kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// Spelled exactly as the writer produces it: no spaces, keys in table order, no token keys. The
// tests compare it byte for byte. It is built from kKey, so it has to stay below it: globals in
// one source file are initialised from top to bottom.
const std::string kIdentity = R"({"version":1,"deviceId":")" + std::string(64, 'a') + R"(","publicKey":")" + kKey +
                              R"(","privateKey":")" + kKey + R"(","createdAtMs":1700000000000})";

TEST(IdentityFile, VersionIsReadFirstAndAlone) {
    auto v = json::read_text(identity_version_record(), R"({"version":2})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->version, 2);
    // A u8 ends at 255, so 300 is refused instead of being wrapped to 44. Column 14 is the last
    // digit of the number.
    auto big = json::read_text(identity_version_record(), R"({"version":300})");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "invalid value: integer `300`, expected u8 at line 1 column 14");
    // The member initialiser of 0 does not stand in for a missing key, because the table gives
    // version no flag. The fault is found at the closing brace, column 2.
    auto empty = json::read_text(identity_version_record(), "{}");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "missing field `version` at line 1 column 2");
    EXPECT_FALSE(json::read_text(identity_version_record(), "not json"));
}

TEST(IdentityFile, ReadAndWriteBack) {
    auto id = json::read_text(identity_record(), kIdentity);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(id->privateKey.expose(), kKey);
    EXPECT_FALSE(id->deviceToken);
    // Compact, in table order, no token keys while there is no token.
    EXPECT_EQ(json::write_text(identity_record(), *id).value(), kIdentity);

    // Both token members are filled, so both keys now appear, after createdAtMs as the table has
    // them.
    id->deviceToken = SecretString("tok");
    id->deviceTokenGateway = "wss://gw.example:443";
    // The expected text is kIdentity without its closing brace, then the two token members and a
    // new brace.
    EXPECT_EQ(json::write_text(identity_record(), *id).value(),
              kIdentity.substr(0, kIdentity.size() - 1) + R"(,"deviceToken":"tok","deviceTokenGateway":"wss://gw.example:443"})");

    // Keys in any order, unknown ones ignored.
    auto shuffled = json::read_text(identity_record(), R"({"createdAtMs":5,"zzz":[1],"privateKey":"p","publicKey":"q",
                                                          "deviceId":"d","version":1,"deviceToken":"t"})");
    // deviceTokenGateway is missing here while deviceToken is present: the reader treats the two
    // as independent and does not demand them as a pair.
    ASSERT_TRUE(shuffled) << shuffled.error().message;
    EXPECT_EQ(shuffled->deviceToken->expose(), "t");
}

TEST(IdentityFile, Faults) {
    // Gives "ok" or the whole error sentence, position included, so these expectations also fix
    // the column at which each fault is noticed.
    auto fault = [](std::string_view text) {
        auto r = json::read_text(identity_record(), text);
        return r ? std::string("ok") : r.error().message;
    };
    // Column 22 is the closing quote of the second key, so the repeat is caught on the key, before
    // its value is looked at.
    EXPECT_EQ(fault(R"({"version":1,"version":1})"), "duplicate field `version` at line 1 column 22");
    // A missing field can be known only once the object ends, hence column 61, the closing brace.
    EXPECT_EQ(fault(R"({"version":1,"deviceId":"d","publicKey":"p","privateKey":"k"})"),
              "missing field `createdAtMs` at line 1 column 61");
    // The private key is a secret: its value never reaches the sentence.
    EXPECT_EQ(fault(R"({"privateKey":123456789})"), "invalid type: integer, expected a string at line 1 column 23");
    // Column 16 is the opening bracket: the wrong type is reported there, and the text inside the
    // array stays out of the message.
    EXPECT_EQ(fault(R"({"deviceToken":["secret-token"]})"), "invalid type: sequence, expected a string at line 1 column 16");
    // For a member that is not a secret the offending number is quoted, unlike the privateKey case
    // above.
    EXPECT_EQ(fault(R"({"createdAtMs":-5})"), "invalid value: integer `-5`, expected u64 at line 1 column 17");
}

// --- saved-Gateway registry ---------------------------------------------------------------

struct RemoteGatewayRequest {
    std::string transport;
    // The table gives the optional members of this struct no omit_none flag, so an empty one is
    // written as null, not left out.
    std::optional<std::string> url, sshTarget;
    // As secrets these follow the rule of the identity file: a value of the wrong type is named by
    // its type alone.
    std::optional<SecretString> token, password;
    std::optional<std::uint16_t> remotePort;
    std::optional<std::string> tlsFingerprint;
};
struct SavedGateway {
    std::string id, revision, name;
    RemoteGatewayRequest request;
    // Flagged omit_none, so an empty value leaves no key, in contrast to the nulls inside request.
    std::optional<std::string> browserStorage;
};
struct Registry {
    std::uint32_t version = 0;
    std::vector<SavedGateway> profiles;
    std::optional<std::string> selected;
    // The key may be missing and then stays false, but null is refused, and on writing the key
    // appears even when the value is false.
    bool keep_computer_awake = false;
    // Holds three states: absent, false and true. Absent is written as no key at all, so a
    // registry that lacked the setting does not gain it by being saved.
    std::optional<bool> desktop_sharing_enabled;
};

// Built from the inside out: request is handed to saved, and saved to registry, so the three
// statics must keep this order. For profiles, a vector, the record passed along describes one
// element, not the list.
const json::Record<Registry>& registry_record() {
    using json::Flag;
    static const auto request = json::Record<RemoteGatewayRequest>("struct RemoteGatewayRequest")
                                    .member("transport", &RemoteGatewayRequest::transport)
                                    .member("url", &RemoteGatewayRequest::url)
                                    .member("sshTarget", &RemoteGatewayRequest::sshTarget)
                                    .member("token", &RemoteGatewayRequest::token)
                                    .member("password", &RemoteGatewayRequest::password)
                                    .member("remotePort", &RemoteGatewayRequest::remotePort)
                                    .member("tlsFingerprint", &RemoteGatewayRequest::tlsFingerprint);
    static const auto saved = json::Record<SavedGateway>("struct SavedGateway")
                                  .member("id", &SavedGateway::id)
                                  .member("revision", &SavedGateway::revision)
                                  .member("name", &SavedGateway::name)
                                  .member("request", &SavedGateway::request, request)
                                  .member("browserStorage", &SavedGateway::browserStorage, Flag::omit_none);
    static const auto registry = json::Record<Registry>("struct Registry")
                                     .member("version", &Registry::version)
                                     .member("profiles", &Registry::profiles, saved)
                                     .member("selected", &Registry::selected)
                                     .member("keep_computer_awake", &Registry::keep_computer_awake, Flag::optional)
                                     .member("desktop_sharing_enabled", &Registry::desktop_sharing_enabled, Flag::omit_none);
    return registry;
}

// Nesting limit passed to the registry reads in these tests. The outermost object counts as level
// one.
constexpr json::ReadOptions kRegistry{.max_depth = 128};

TEST(Registry, DefaultsAndTheWrittenForm) {
    // The input has blanks around it, version after profiles, and unknown keys both at the top and
    // inside a profile. None of that survives in the written form below, which follows the tables
    // and drops what they do not name.
    auto r = json::read_text(registry_record(),
                             R"( {"profiles":[{"id":"manual-x","revision":"R","name":"Home","other":1,
                                 "request":{"transport":"direct","url":"wss://h","token":"t0k"}}],
                                 "version":1,"unknown":{"a":[]}} )",
                             kRegistry);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->keep_computer_awake);
    EXPECT_FALSE(r->desktop_sharing_enabled);
    EXPECT_FALSE(r->selected);
    EXPECT_EQ(r->profiles.at(0).request.token->expose(), "t0k");
    EXPECT_EQ(json::write_text(registry_record(), *r).value(),
              R"({"version":1,"profiles":[{"id":"manual-x","revision":"R","name":"Home","request":{"transport":"direct",)"
              R"("url":"wss://h","sshTarget":null,"token":"t0k","password":null,"remotePort":null,"tlsFingerprint":null}}],)"
              R"("selected":null,"keep_computer_awake":false})");
    // Sets the two omit_none members, to show where their keys land: browserStorage after the
    // closing brace of request, desktop_sharing_enabled at the very end.
    r->desktop_sharing_enabled = true;
    r->profiles[0].browserStorage = "uuid";
    const auto text = json::write_text(registry_record(), *r).value();
    EXPECT_NE(text.find(R"("tlsFingerprint":null},"browserStorage":"uuid"})"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(R"("keep_computer_awake":false,"desktop_sharing_enabled":true})")) << text;
    // What was written reads back the same.
    auto again = json::read_text(registry_record(), text, kRegistry);
    ASSERT_TRUE(again);
    // The structs have no equality operator, so the second reading is compared by writing it
    // again. Equal text means that no declared member was lost or altered on the way.
    EXPECT_EQ(json::write_text(registry_record(), *again).value(), text);
}

TEST(Registry, Refusals) {
    // Like the identity helper, but the position is cut off, so these expectations do not depend
    // on columns. If a message had no position, rfind would give npos and substr would keep the
    // whole text.
    auto fault = [](std::string_view text) {
        auto r = json::read_text(registry_record(), text, kRegistry);
        if (r) return std::string("ok");
        auto m = r.error().message;
        return m.substr(0, m.rfind(" at line "));
    };
    // Numbers are not converted: a quoted "1" is refused for a u32, and so is 1.5 below.
    EXPECT_EQ(fault(R"({"version":"1","profiles":[]})"), R"(invalid type: string "1", expected u32)");
    EXPECT_EQ(fault(R"({"version":-1,"profiles":[]})"), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(fault(R"({"version":1.5,"profiles":[]})"), "invalid type: floating point `1.5`, expected u32");
    // The optional flag excuses a missing key, not a null. On the next line selected takes null
    // because its type is std::optional.
    EXPECT_EQ(fault(R"({"version":1,"profiles":[],"keep_computer_awake":null})"), "invalid type: null, expected a boolean");
    EXPECT_EQ(fault(R"({"version":1,"profiles":[],"selected":null})"), "ok");
    EXPECT_EQ(fault(R"({"version":1,"profiles":[]} trailing)"), "trailing characters");
    EXPECT_EQ(fault(R"({"version":1,"version":1,"profiles":[]})"), "duplicate field `version`");
    EXPECT_EQ(fault(R"({"version":1})"), "missing field `profiles`");
    // 65536 is one above the largest u16, 65535. The range check applies just the same two records
    // down, inside an element of profiles.
    EXPECT_EQ(fault(R"({"version":1,"profiles":[{"id":"a","revision":"r","name":"n","request":{"transport":"ssh",
                       "remotePort":65536}}]})"),
              "invalid value: integer `65536`, expected u16");
    // Credentials are secrets.
    EXPECT_EQ(fault(R"({"version":1,"profiles":[{"id":"a","revision":"r","name":"n","request":{"transport":"ssh",
                       "password":31337}}]})"),
              "invalid type: integer, expected a string");

    // 128 levels are allowed, a 129th is not (the registry is the first).
    auto deep = [](std::size_t levels) {
        // The registry object is one level, so levels - 1 arrays go inside it: deep(128) nests 127
        // arrays. They sit under a key that the table does not know, which shows that skipped
        // values count towards the limit too.
        return R"({"version":1,"profiles":[],"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_EQ(fault(deep(128)), "ok");
    EXPECT_EQ(fault(deep(129)), "recursion limit exceeded");
}

// --- updater configuration --------------------------------------------------------------

enum class InstallMode { basicUi, quiet, passive };
struct WindowsConfig {
    std::vector<std::string> installerArgs;
    // The initialiser matters: basicUi is the enumerator with value 0, so without it a
    // configuration that gives no mode could not be relied on to end up as passive.
    InstallMode installMode = InstallMode::passive;
};
struct Config {
    bool dangerousInsecureTransportProtocol = false;
    bool dangerousAcceptInvalidCerts = false;
    bool dangerousAcceptInvalidHostnames = false;
    std::vector<std::string> endpoints;
    std::string pubkey;
    // Empty when the key is missing or null. An empty object is something else: it gives a
    // WindowsConfig filled with its defaults.
    std::optional<WindowsConfig> windows;
};

// A shape for a string that must pass a check while it is read. The check looks for "://" and does
// no further parsing. A failure here becomes the error of the whole read, with this wording. It is
// passed for endpoints, where it applies to each element of the list.
json::Shape<std::string> absolute_url() {
    return json::converted<std::string, std::string>([](std::string&& text) -> platform::Result<std::string> {
        if (text.find("://") == std::string::npos) return platform::fail("relative URL without a base");
        return std::move(text);
    });
}

// Members listed with two names accept either spelling of the key. The flags differ in the array
// form: a defaulted member may be left off the end, while an optional one still needs its place.
const json::Record<Config>& config_record() {
    using json::Flag;
    // Names are matched exactly, including case. The first argument is what the error calls the
    // type when the value is not a string, as with the mode 7 in the test below.
    static const auto mode = json::one_of<InstallMode>(
        "enum WindowsUpdateInstallMode",
        {{"basicUi", InstallMode::basicUi}, {"quiet", InstallMode::quiet}, {"passive", InstallMode::passive}});
    static const auto windows =
        json::Record<WindowsConfig>("struct WindowsConfig")
            .member({"installerArgs", "installer-args"}, &WindowsConfig::installerArgs, Flag::defaulted)
            .member({"installMode", "install-mode"}, &WindowsConfig::installMode, mode, Flag::defaulted);
    static const auto config =
        json::Record<Config>("struct Config")
            .member({"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"},
                    &Config::dangerousInsecureTransportProtocol, Flag::optional)
            .member({"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs"}, &Config::dangerousAcceptInvalidCerts,
                    Flag::optional)
            .member({"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames"},
                    &Config::dangerousAcceptInvalidHostnames, Flag::optional)
            .member("endpoints", &Config::endpoints, absolute_url(), Flag::optional)
            .member("pubkey", &Config::pubkey)
            .member("windows", &Config::windows, windows);
    return config;
}

// Reads from an already parsed value. There is no source text to point into, so the messages carry
// no line or column.
std::string config_fault(const nlohmann::json& v) {
    auto r = json::read_value(config_record(), v);
    return r ? "ok" : r.error().message;
}

TEST(UpdaterConfig, AliasesAndDefaults) {
    auto only_key = json::read_value(config_record(), R"({"pubkey":"K"})"_json);
    ASSERT_TRUE(only_key);
    EXPECT_TRUE(only_key->endpoints.empty());
    EXPECT_FALSE(only_key->dangerousAcceptInvalidCerts);
    EXPECT_FALSE(only_key->windows);

    auto kebab = json::read_value(config_record(), R"({"pubkey":"K","dangerous-accept-invalid-certs":true})"_json);
    ASSERT_TRUE(kebab);
    EXPECT_TRUE(kebab->dangerousAcceptInvalidCerts);
    // Both spellings fill the same member, so giving both is a duplicate even though the keys
    // differ. The message uses the camelCase name.
    EXPECT_EQ(config_fault(R"({"pubkey":"K","dangerous-accept-invalid-certs":true,"dangerousAcceptInvalidCerts":false})"_json),
              "duplicate field `dangerousAcceptInvalidCerts`");
    EXPECT_EQ(config_fault(R"({})"_json), "missing field `pubkey`");
    // A missing endpoints key leaves the list empty, but null is not accepted as an empty list.
    EXPECT_EQ(config_fault(R"({"pubkey":"K","endpoints":null})"_json), "invalid type: null, expected a sequence");
    EXPECT_EQ(config_fault(R"({"pubkey":"K","endpoints":["relative/path"]})"_json), "relative URL without a base");
    EXPECT_EQ(config_fault(R"({"pubkey":"K","endpoints":[5]})"_json), "invalid type: integer `5`, expected a string");

    auto win = json::read_value(config_record(), R"({"pubkey":"K","windows":{}})"_json);
    ASSERT_TRUE(win);
    // The windows object was empty, so passive comes from the member initialiser in WindowsConfig.
    EXPECT_EQ(win->windows->installMode, InstallMode::passive);
    EXPECT_EQ(config_fault(R"({"pubkey":"K","windows":{"installMode":"Quiet"}})"_json),
              "unknown variant `Quiet`, expected one of `basicUi`, `quiet`, `passive`");
    EXPECT_EQ(config_fault(R"({"pubkey":"K","windows":{"install-mode":7}})"_json),
              "invalid type: integer `7`, expected enum WindowsUpdateInstallMode");

    // Positional: Config must be whole, WindowsConfig may stop early.
    EXPECT_EQ(config_fault(R"([false,false,false,[],"K",[]])"_json), "ok");
    EXPECT_EQ(config_fault(R"([false,false,false,[],"K"])"_json), "invalid length 5, expected struct Config with 6 elements");
    // The sixth value, null, is valid for windows. It is the seventh, with no member to go to,
    // that causes the refusal.
    EXPECT_EQ(config_fault(R"([false,false,false,[],"K",null,1])"_json), "invalid length 7, expected fewer elements in array");
}

// --- notification records ----------------------------------------------------------------

enum class Importance : std::uint8_t { none, min, low, normal, high };

struct Channel {
    std::string id, name;
    std::optional<std::string> description, sound;
    std::optional<bool> lights;
    std::optional<std::string> lightColor;
    std::optional<bool> vibration;
    // Stored as a number, not a name: the position of the enumerator, from 0 for none to 4 for
    // high. Reordering the enumerators would change the meaning of stored records.
    std::optional<Importance> importance;
    // Signed, since negative values occur: the test reads -1.
    std::optional<std::int8_t> visibility;
};

struct Action {
    std::string id, title;
    bool requiresAuthentication = false, foreground = false, destructive = false, input = false;
    std::optional<std::string> inputButtonTitle, inputPlaceholder;
};

struct NotificationTexts {
    std::int32_t id = 0;
    std::optional<std::string> title, body;
    bool ongoing = false;
    // The values are kept as parsed JSON, so entries of differing types can sit side by side under
    // their keys.
    std::map<std::string, nlohmann::json> extra;
};

// Has no members, so its record accepts an object with arbitrary keys and ignores them.
struct PluginConfig {};

const json::Record<Channel>& channel_record() {
    // Reading takes two steps: the value must first fit a u8, then the first function maps it to
    // the enum. So -1 and 256 fail with the u8 wording, while 5 gets through to the function and
    // fails with its list of codes. The second function turns the enum back into its number for
    // writing.
    static const auto importance = json::converted<Importance, std::uint8_t>(
        [](std::uint8_t code) -> platform::Result<Importance> {
            // Must come before the cast, which would turn a code such as 5 into an Importance that
            // matches no enumerator.
            if (code > 4) return platform::fail("invalid value: " + std::to_string(code) + ", expected one of: 0, 1, 2, 3, 4");
            return static_cast<Importance>(code);
        },
        [](const Importance& i) -> platform::Result<std::uint8_t> { return static_cast<std::uint8_t>(i); });
    static const auto r = json::Record<Channel>("struct Channel")
                              .member("id", &Channel::id)
                              .member("name", &Channel::name)
                              .member("description", &Channel::description)
                              .member("sound", &Channel::sound)
                              .member("lights", &Channel::lights)
                              .member("lightColor", &Channel::lightColor)
                              .member("vibration", &Channel::vibration)
                              .member("importance", &Channel::importance, importance)
                              .member("visibility", &Channel::visibility);
    return r;
}

TEST(NotificationRecords, Channels) {
    auto fault = [](const nlohmann::json& v) {
        auto r = json::read_value(channel_record(), v);
        return r ? std::string("ok") : r.error().message;
    };
    // With several fields missing, the first in table order is named: id here, and name once id is
    // given.
    EXPECT_EQ(fault(R"({})"_json), "missing field `id`");
    EXPECT_EQ(fault(R"({"id":"c"})"_json), "missing field `name`");
    EXPECT_EQ(fault(R"({"id":"c","name":"n","importance":5})"_json), "invalid value: 5, expected one of: 0, 1, 2, 3, 4");
    EXPECT_EQ(fault(R"({"id":"c","name":"n","importance":-1})"_json), "invalid value: integer `-1`, expected u8");
    EXPECT_EQ(fault(R"({"id":"c","name":"n","importance":256})"_json), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(fault(R"({"id":"c","name":"n","importance":"high"})"_json), R"(invalid type: string "high", expected u8)");
    EXPECT_EQ(fault(R"({"id":"c","name":"n","visibility":-1})"_json), "ok");
    // Members of optional type may be missing as keys, but not as positions: after two values the
    // reader still wants description.
    EXPECT_EQ(fault(R"(["c","n"])"_json), "invalid length 2, expected struct Channel with 9 elements");

    auto c = json::read_value(channel_record(), R"({"id":"c","name":"n","importance":3})"_json);
    ASSERT_TRUE(c);
    // The importance 3 is read as Importance::normal and comes back as 3. The empty members are
    // written as null because the table has no omit_none.
    EXPECT_EQ(json::write_text(channel_record(), *c).value(),
              R"({"id":"c","name":"n","description":null,"sound":null,"lights":null,"lightColor":null,)"
              R"("vibration":null,"importance":3,"visibility":null})");
}

TEST(NotificationRecords, ActionsTextsAndConfig) {
    using json::Flag;
    // The four bool members are defaulted and the two optional strings after them are not. That
    // mix decides the length reported for a short array.
    static const auto action = json::Record<Action>("struct Action")
                                   .member("id", &Action::id)
                                   .member("title", &Action::title)
                                   .member("requiresAuthentication", &Action::requiresAuthentication, Flag::defaulted)
                                   .member("foreground", &Action::foreground, Flag::defaulted)
                                   .member("destructive", &Action::destructive, Flag::defaulted)
                                   .member("input", &Action::input, Flag::defaulted)
                                   .member("inputButtonTitle", &Action::inputButtonTitle)
                                   .member("inputPlaceholder", &Action::inputPlaceholder);
    auto two = json::read_value(action, R"(["a","t"])"_json);
    ASSERT_FALSE(two);
    // The array has two values, yet the message says 6: positions 2 to 5 are defaulted and get
    // filled in, and the reader stops at inputButtonTitle, position 6, which has no default.
    EXPECT_EQ(two.error().message, "invalid length 6, expected struct Action with 8 elements");

    static const auto texts = json::Record<NotificationTexts>("struct NotificationData")
                                  .member("id", &NotificationTexts::id, Flag::defaulted)
                                  .member("title", &NotificationTexts::title)
                                  .member("body", &NotificationTexts::body)
                                  .member("ongoing", &NotificationTexts::ongoing, Flag::defaulted)
                                  .member("extra", &NotificationTexts::extra, Flag::defaulted);
    auto fault = [](const nlohmann::json& v) {
        auto r = json::read_value(texts, v);
        return r ? std::string("ok") : r.error().message;
    };
    // Parsed objects are visited in byte order: "body" before "title".
    EXPECT_EQ(fault(R"({"title":1,"body":2})"_json), "invalid type: integer `2`, expected a string");
    // The largest i32 is 2147483647. Below, 5.0 is refused as well: a number written with a
    // fraction is not taken as an integer, even when it is whole.
    EXPECT_EQ(fault(R"({"id":3000000000})"_json), "invalid value: integer `3000000000`, expected i32");
    EXPECT_EQ(fault(R"({"id":5.0})"_json), "invalid type: floating point `5.0`, expected i32");
    // Keys are case sensitive, so "Title" is an unknown key and is ignored, leaving title empty.
    EXPECT_EQ(fault(R"({"id":-7,"Title":"skipped"})"_json), "ok");
    EXPECT_EQ(fault(R"({"ongoing":null})"_json), "invalid type: null, expected a boolean");
    EXPECT_EQ(fault(R"({"extra":null})"_json), "invalid type: null, expected a map");

    static const auto plugin = json::Record<PluginConfig>("struct PluginConfig");
    EXPECT_TRUE(json::read_value(plugin, R"({"any":{"keys":1}})"_json));
    EXPECT_TRUE(json::read_value(plugin, R"([])"_json));
    // With no members, the first element is already one too many, while the empty array above is
    // accepted.
    auto one = json::read_value(plugin, R"([1])"_json);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message, "invalid length 1, expected fewer elements in array");
    // A boolean is neither an object nor an array, and the message names the record by the text
    // given to its constructor.
    auto t = json::read_value(plugin, nlohmann::json(true));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "invalid type: boolean `true`, expected struct PluginConfig");
}

// An externally tagged choice of records: an object with exactly one key, the
// variant's name, holding the variant's fields.
struct At {
    std::string date;
    // Defaulted in its table, so {"at":{"date":"d"}} is enough and gives false.
    bool repeating = false;
};
struct Every {
    std::string interval;
    std::uint8_t count = 0;
};
using Schedule = std::variant<At, Every>;
struct Scheduled {
    // Null leaves this empty: the optional deals with it before the conversion to Schedule is
    // tried.
    std::optional<Schedule> schedule;
};

const json::Record<Scheduled>& scheduled_record() {
    // Static, as is every below, so the conversion function can use both records without capturing
    // them.
    static const auto at = json::Record<At>("struct At").member("date", &At::date).member("repeating", &At::repeating, json::Flag::defaulted);
    static const auto every = json::Record<Every>("struct Every").member("interval", &Every::interval).member("count", &Every::count);
    // The value is first taken as plain JSON, because the record to read it with is known only
    // after its key has been seen. No function is given for the writing direction.
    static const auto schedule = json::converted<Schedule, nlohmann::json>(
        [](nlohmann::json&& v) -> platform::Result<Schedule> {
            // A bare string names a variant without its fields. Both variants have fields, so a
            // known name gets a different message from an unknown one.
            if (v.is_string()) {
                const auto& name = v.get_ref<const std::string&>();
                if (name == "at" || name == "every") return platform::fail("invalid type: unit variant, expected struct variant");
                return platform::fail("unknown variant `" + name + "`, expected `at` or `every`");
            }
            // type_name() says "number" for 5, which is why this message differs from the "integer
            // `5`" of the other records.
            if (!v.is_object()) return platform::fail("invalid type: " + std::string(v.type_name()) + ", expected string or map");
            // Covers both the empty object and one with several keys. It also guards the next
            // step, since begin() of an empty object must not be dereferenced.
            if (v.size() != 1) return platform::fail("invalid value: map, expected map with a single key");
            const auto it = v.begin();
            const std::string name = it.key();
            nlohmann::json& body = *it;
            // Records can otherwise be read from arrays too, but here that form is refused:
            // {"at":["d",false]} gives "invalid type: array, expected struct variant". This check
            // precedes the name, so {"daily":5} is reported for its type, not as an unknown
            // variant.
            if (!body.is_object()) return platform::fail("invalid type: " + std::string(body.type_name()) + ", expected struct variant");
            if (name == "at") {
                auto r = json::read_value(at, std::move(body));
                // The inner error is passed on unchanged, so a fault inside a variant reads like
                // one in a plain record, for example "missing field `count`".
                if (!r) return std::unexpected(r.error());
                return Schedule(std::move(*r));
            }
            if (name == "every") {
                auto r = json::read_value(every, std::move(body));
                if (!r) return std::unexpected(r.error());
                return Schedule(std::move(*r));
            }
            return platform::fail("unknown variant `" + name + "`, expected `at` or `every`");
        },
        nullptr, "string or map");
    static const auto r = json::Record<Scheduled>("struct Scheduled").member("schedule", &Scheduled::schedule, schedule);
    return r;
}

TEST(NotificationRecords, ExternallyTaggedSchedule) {
    auto text_fault = [](std::string_view text) {
        auto r = json::read_text(scheduled_record(), text);
        return r ? std::string("ok") : r.error().message;
    };
    // The same record read from a parsed value, for messages without a position.
    // nlohmann::json::parse throws on malformed text, so the inputs here must be valid JSON.
    auto value_fault = [](std::string_view text) {
        auto r = json::read_value(scheduled_record(), nlohmann::json::parse(text));
        return r ? std::string("ok") : r.error().message;
    };
    auto every = json::read_text(scheduled_record(), R"({"schedule":{"every":{"interval":"day","count":2}}})");
    ASSERT_TRUE(every) << every.error().message;
    EXPECT_EQ(std::get<Every>(*every->schedule).count, 2);
    EXPECT_EQ(text_fault(R"({"schedule":null})"), "ok");
    // Column 14 is the closing brace of the inner object: the conversion runs after the whole
    // value has been read, and its error gets the position reached by then.
    EXPECT_EQ(text_fault(R"({"schedule":{}})"), "invalid value: map, expected map with a single key at line 1 column 14");
    // The count of keys is checked before either body is read, otherwise the empty every would be
    // reported for its missing interval.
    EXPECT_EQ(value_fault(R"({"schedule":{"at":{"date":"d"},"every":{}}})"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(value_fault(R"({"schedule":"at"})"), "invalid type: unit variant, expected struct variant");
    EXPECT_EQ(value_fault(R"({"schedule":{"daily":{}}})"), "unknown variant `daily`, expected `at` or `every`");
    EXPECT_EQ(value_fault(R"({"schedule":{"every":{"interval":"day"}}})"), "missing field `count`");
    EXPECT_EQ(value_fault(R"({"schedule":{"every":{"interval":"day","count":256}}})"), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(text_fault(R"({"schedule":5})"), "invalid type: number, expected string or map at line 1 column 13");
}

}  // namespace
