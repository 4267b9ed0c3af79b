// The remote Gateway record: URL policy, private hosts, SSH targets,
// connection identity and comparison, and the record's JSON form.
#include "profiles/remote_gateway.hpp"

#include <gtest/gtest.h>

#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "profiles_test_support.hpp"

namespace {

using namespace zentrova_desktop::remote_gateway;
using nlohmann::json;

// The expected messages are written out here instead of being taken from the header, so a change
// of wording in the record's code fails the tables below.
const std::string k_public = "Public Gateway hosts require HTTPS or WSS. Plaintext is limited to trusted local and private networks.";
const std::string k_credentials = "Gateway URL must not include credentials, query parameters, or fragments.";
const std::string k_bad_target = "Enter a valid SSH target such as user@gateway.example.com or user@gateway:2222.";

// Folds both outcomes into one string so that a table row needs a single expected column: an
// accepted URL gives its normalised form, a refusal gives "error: " and the message.
std::string policy(std::string_view text) {
    auto url = check_gateway_url_policy(text);
    return url ? url->href() : "error: " + url.error().message;
}

TEST(ProfileGatewayUrlPolicy, Table) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"http://192.168.1.20:18789", "ws://192.168.1.20:18789/"},
        {"http://8.8.8.8:18789", "error: " + k_public},
        {"https://gateway.example.com", "wss://gateway.example.com/"},
        {"  wss://gateway.example.com/base/path  ", "wss://gateway.example.com/base/path"},
        {"ws://[::1]:18789", "ws://[::1]:18789/"},
        {"ws://[fd00::1]", "ws://[fd00::1]/"},
        {"ws://[fe80::1]", "ws://[fe80::1]/"},
        {"ws://[::ffff:127.0.0.1]", "error: " + k_public},
        {"ws://100.100.1.1", "ws://100.100.1.1/"},
        {"ws://100.128.0.1", "error: " + k_public},
        {"ws://172.31.255.255", "ws://172.31.255.255/"},
        {"ws://172.32.0.1", "error: " + k_public},
        {"ws://169.254.3.4", "ws://169.254.3.4/"},
        {"ws://0.0.0.0", "error: " + k_public},
        {"ws://gateway.local", "ws://gateway.local/"},
        {"ws://LOCALHOST:1", "ws://localhost:1/"},
        {"ws://local", "error: " + k_public},
        {"ws://box.tail1234.ts.net", "ws://box.tail1234.ts.net/"},
        {"wss://user@gateway.example.com", "error: " + k_credentials},
        {"wss://:secret@gateway.example.com", "error: " + k_credentials},
        {"wss://gateway.example.com/?", "error: " + k_credentials},
        {"wss://gateway.example.com/#", "error: " + k_credentials},
        {"ftp://gateway.example.com", "error: Gateway URL must use http://, https://, ws://, or wss://."},
        {"gateway.example.com", "error: Enter a valid Gateway URL, such as https://gateway.example.com."},
    };
    for (const auto& c : cases) EXPECT_EQ(policy(c.input), c.expected) << c.input;
}

TEST(ProfileGatewayUrlPolicy, HostsAsDiscoveryGivesThem) {
    EXPECT_TRUE(is_local_or_private_host("[::1]"));
    EXPECT_TRUE(is_local_or_private_host("10.1.2.3"));
    EXPECT_TRUE(is_local_or_private_host("Printer.LOCAL"));
    // The suffix needs no label in front of it. The dot is what counts: plain "local" is refused
    // in the table above.
    EXPECT_TRUE(is_local_or_private_host(".local"));
    EXPECT_FALSE(is_local_or_private_host("10.1"));  // not an address without all four parts
    EXPECT_FALSE(is_local_or_private_host("example.com"));
    EXPECT_FALSE(is_local_or_private_host("::"));
}

// The port is appended only when one was parsed, so "gateway" and "gateway:22" give different
// texts and a default filled in by the parser would show up.
std::string ssh_target_text(std::string_view text) {
    auto target = parse_ssh_target(text);
    if (!target) return "error: " + target.error().message;
    return target->destination + (target->port ? " port " + std::to_string(*target->port) : "");
}

// The last colon separates the port, so "a:b:2222" is host "a:b" with port 2222. A leading hyphen
// is refused at the start and after the "@", because ssh could take such text for an option. Outer
// whitespace is trimmed, but a space, a no-break space (C2 A0) or a DEL byte inside the target is
// refused. Ports 0 and 70000 fall outside 1 to 65535.
TEST(ProfileSshTarget, Table) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"  me@gateway.example.com \t", "me@gateway.example.com"},
        {"gateway:2222", "gateway port 2222"},
        {"me@gateway:+22", "me@gateway port 22"},
        {"a:b:2222", "a:b port 2222"},
        {"[::1]:22", "[::1] port 22"},
        {"-oProxyCommand=x", "error: " + k_bad_target},
        {"me@-oProxyCommand=x", "error: " + k_bad_target},
        {"@host", "error: " + k_bad_target},
        {"me@", "error: " + k_bad_target},
        {"host:", "error: " + k_bad_target},
        {":22", "error: " + k_bad_target},
        {"a@b@c", "error: " + k_bad_target},
        {"host:0", "error: " + k_bad_target},
        {"host:70000", "error: " + k_bad_target},
        {"host:22x", "error: " + k_bad_target},
        {"me@my host", "error: " + k_bad_target},
        {"host\xC2\xA0name", "error: " + k_bad_target},
        {"host\x7F", "error: " + k_bad_target},
        {"", "error: " + k_bad_target},
    };
    for (const auto& c : cases) EXPECT_EQ(ssh_target_text(c.input), c.expected) << c.input;
}

// The remote port stays absent unless given, which lets the tests below see where the default of
// 18789 is filled in.
RemoteGatewayRequest ssh_request(std::string target, std::optional<std::uint16_t> port = std::nullopt) {
    RemoteGatewayRequest r;
    r.transport = "ssh";
    r.sshTarget = std::move(target);
    r.remotePort = port;
    return r;
}

using profiles_test::direct_request;

// One request is changed step by step, so each refusal must come from the latest change. The
// transport is matched with its case, and has to be put back to "direct" before the credentials
// can be tested.
TEST(ProfileRequestChecks, Validation) {
    RemoteGatewayRequest r = direct_request("wss://g.example.com");
    r.transport = "SSH";
    EXPECT_EQ(validate_remote_gateway_request(r).error().message, "Choose a direct connection or an SSH tunnel.");
    r.transport = "direct";
    r.token = SecretString("t");
    r.password = SecretString("p");
    EXPECT_EQ(validate_remote_gateway_request(r).error().message, "Enter either a Gateway token or password, not both.");
    // A token of blanks counts as no token, so it does not conflict with the password that is
    // still set.
    r.token = SecretString("   ");
    EXPECT_TRUE(validate_remote_gateway_request(r));
    // Zero fits the 16-bit field, so validation has to refuse it. The port is checked for a direct
    // connection as well.
    r.remotePort = 0;
    EXPECT_EQ(validate_remote_gateway_request(r).error().message, "Gateway port must be between 1 and 65535.");
}

TEST(ProfileRequestChecks, Fingerprint) {
    // The digits mix upper and lower case on purpose: comparing the result with this same string
    // shows that only the surrounding whitespace is removed.
    const std::string hex = "AbCdEf0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
    EXPECT_EQ(*normalize_tls_fingerprint("  " + hex + "\n"), hex);
    // Six characters of prefix and 58 of the original make 64 again, so the colons cause the
    // refusal and not the length. The next check has only digits but 63 of them.
    EXPECT_FALSE(normalize_tls_fingerprint("AB:CD:" + hex.substr(6)));
    EXPECT_FALSE(normalize_tls_fingerprint(hex.substr(1)));
    EXPECT_EQ(normalize_tls_fingerprint("x").error().message, "Gateway TLS fingerprint must be 64 hexadecimal characters.");
}

TEST(ProfileConnectionIdentity, SshForms) {
    auto plain = connection_identity(ssh_request(" me@host:22 "));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->request.sshTarget, "me@host");
    EXPECT_EQ(plain->request.remotePort, 18789);
    EXPECT_EQ(plain->identity, "ssh://me@host/18789");

    // Two ports are in play: 2200 belongs to the SSH server and stays in the target, 9000 is the
    // Gateway's port and becomes the last part of the identity.
    auto ported = connection_identity(ssh_request("me@host:2200", 9000));
    ASSERT_TRUE(ported);
    EXPECT_EQ(ported->request.sshTarget, "me@host:2200");
    EXPECT_EQ(ported->identity, "ssh://me@host:2200/9000");

    // A host with a colon keeps its port, so the stored target reads the same
    // when it is checked again.
    auto colon = connection_identity(ssh_request("a:b:22"));
    ASSERT_TRUE(colon);
    EXPECT_EQ(colon->request.sshTarget, "a:b:22");
    auto again = connection_identity(colon->request);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->identity, colon->identity);

    // An empty target reaches the target parser and gets its message. An absent one, as in the
    // request below, is reported as missing instead.
    EXPECT_EQ(connection_identity(ssh_request("")).error().message, k_bad_target);
    RemoteGatewayRequest no_target;
    no_target.transport = "ssh";
    EXPECT_EQ(connection_identity(no_target).error().message, "Enter the SSH host running your Gateway.");
    // The URL is checked for an SSH request too, even though the identity is built from the
    // target.
    auto with_bad_url = ssh_request("host");
    with_bad_url.url = "ftp://x";
    EXPECT_FALSE(connection_identity(with_bad_url));
}

TEST(ProfileConnectionIdentity, DirectForms) {
    // The SSH fields are filled in so that the checks below can show them being cleared from a
    // direct request.
    auto direct = direct_request("https://g.example.com");
    direct.sshTarget = "me@host";
    direct.remotePort = 1;
    // The token is trimmed and the blank password becomes absent, so the two do not count as a
    // token and a password given together.
    direct.token = SecretString("  tok  ");
    direct.password = SecretString("   ");
    auto id = connection_identity(direct);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->identity, "wss://g.example.com/");
    EXPECT_EQ(id->request.url, "wss://g.example.com/");
    EXPECT_FALSE(id->request.sshTarget);
    EXPECT_FALSE(id->request.remotePort);
    EXPECT_EQ(id->request.token->expose(), "tok");
    EXPECT_FALSE(id->request.password);
    EXPECT_EQ(connection_identity(direct_request("  ")).error().message, "Enter the Gateway URL.");
}

TEST(ProfileSameRemoteConnection, Comparisons) {
    // A stored record without a transport is taken as direct, and https and wss normalise to the
    // same URL. In the next check the transport is present but is a number, which does not fall
    // back to direct.
    EXPECT_TRUE(same_remote_connection(json{{"url", "https://g.example.com"}}, direct_request("wss://g.example.com/")));
    EXPECT_FALSE(same_remote_connection(json{{"url", "https://g.example.com"}, {"transport", 1}},
                                        direct_request("wss://g.example.com/")));
    // The two texts are equal, but the URL policy refuses this public plaintext address, so there
    // is no connection to match.
    EXPECT_FALSE(same_remote_connection(json{{"url", "http://8.8.8.8"}}, direct_request("http://8.8.8.8")));

    const json stored = {{"transport", "ssh"}, {"sshTarget", "me@host"}};
    EXPECT_TRUE(same_remote_connection(stored, ssh_request(" me@host ")));
    // A Gateway port that is absent on one side equals an explicit 18789 on the other.
    EXPECT_TRUE(same_remote_connection(stored, ssh_request("me@host", 18789)));
    // This is stricter than connection_identity, which drops ":22" and gives both targets the same
    // identity.
    EXPECT_FALSE(same_remote_connection(stored, ssh_request("me@host:22")));  // absent port is not 22 here
    EXPECT_FALSE(same_remote_connection(stored, ssh_request("me@host", 9000)));
    json zero = stored;
    // A stored zero is not treated as an absent port, so it does not turn into 18789 and match.
    zero["remotePort"] = 0;
    EXPECT_FALSE(same_remote_connection(zero, ssh_request("me@host")));
    json explicit_port = stored;
    explicit_port["remotePort"] = 9000;
    EXPECT_TRUE(same_remote_connection(explicit_port, ssh_request("me@host", 9000)));
}

TEST(ProfileDisplayUrl, SshAndDirect) {
    // Only the path of this URL appears in the SSH results, with its trailing slashes removed:
    // "/base//" becomes "/base". The host and port shown come from the request.
    const auto url = *platform::url::Url::parse("ws://127.0.0.1:4000/base//");
    // The display form writes the SSH port even when it is the default, unlike the identity: 22 is
    // the SSH port and 18789 the Gateway's.
    EXPECT_EQ(*ssh_gateway_display_url(ssh_request("me@host"), url), "ssh://me@host:22/18789/base");
    EXPECT_EQ(*ssh_gateway_display_url(ssh_request("me@host:2200", 9000), url), "ssh://me@host:2200/9000/base");
    // The request's own URL is just "x", so the text must come from the second argument. The
    // default port 443 and the final slash are left out.
    EXPECT_EQ(*ssh_gateway_display_url(direct_request("x"), *platform::url::Url::parse("wss://g.example.com:443/")),
              "wss://g.example.com");
    RemoteGatewayRequest no_target;
    no_target.transport = "ssh";
    EXPECT_EQ(ssh_gateway_display_url(no_target, url).error().message, "The SSH Gateway target is missing.");
}

TEST(ProfileRequestJson, ReaderAndWriter) {
    const auto& record = remote_gateway_request_record();
    // The reader accepts zero and skips the unknown member; the range is checked by validation
    // afterwards. By contrast, 70000 further down does not fit the 16-bit field and already fails
    // in the reader.
    auto read = platform::json::read_text(record, R"({"transport":"ssh","sshTarget":"h","remotePort":0,"extra":1})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->remotePort, 0);
    EXPECT_EQ(validate_remote_gateway_request(*read).error().message, "Gateway port must be between 1 and 65535.");

    // A record can also be read from an array, with the values in field order: transport, url,
    // sshTarget, token, password, remotePort, tlsFingerprint. Adding or moving a field changes
    // what such arrays mean.
    auto positional = platform::json::read_text(record, R"(["direct","wss://g.example.com/",null,"t",null,null,null])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->token->expose(), "t");

    EXPECT_TRUE(platform::json::read_text(record, R"({"url":"x"})").error().message.starts_with("missing field `transport`"));
    // A repeated field is refused even when both values agree.
    EXPECT_TRUE(platform::json::read_text(record, R"({"transport":"ssh","transport":"ssh"})")
                    .error()
                    .message.starts_with("duplicate field `transport`"));
    EXPECT_FALSE(platform::json::read_text(record, R"({"transport":"ssh","remotePort":70000})"));

    // The record read from an array is written as an object with named fields, with null for each
    // absent value. The token is written in clear, so this text is itself a secret.
    EXPECT_EQ(*platform::json::write_text(record, *positional),
              R"({"transport":"direct","url":"wss://g.example.com/","sshTarget":null,"token":"t","password":null,)"
              R"("remotePort":null,"tlsFingerprint":null})");

    // The summary's JSON has no member for a token, password or fingerprint.
    const RemoteGatewaySummary summary{"ssh", std::nullopt, "me@host", 9000};
    EXPECT_EQ(*platform::json::write_text(remote_gateway_summary_record(), summary),
              R"({"transport":"ssh","url":null,"sshTarget":"me@host","remotePort":9000})");
}

}  // namespace
