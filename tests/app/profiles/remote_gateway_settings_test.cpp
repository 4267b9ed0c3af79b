// The remote settings under "/gateway" in the configuration file: the two
// readers, the TLS fingerprint, borrowing credentials and the writer.
#include "profiles/remote_gateway.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "profiles/gateway_config.hpp"
#include "profiles/remote_gateway_settings.hpp"
#include "profiles_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zentrova_desktop::remote_gateway;
using nlohmann::json;
using profiles_test::ScopedEnv;

// Sixteen hexadecimal digits four times over, which makes the 64 characters a fingerprint must
// have.
const std::string k_fp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Tests seed the file with put() or put_remote(), call a reader or write(), and look at the
// outcome through document() and remote(). SetUp creates no file, so a test can also check that
// none appears.
class ProfileRemoteSettings : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = profiles_test::fresh_dir();
        m_path = m_dir / "zentrova.json";
        m_env.set("ZENTROVA_CONFIG_PATH", m_path.string());
    }
    void put(const json& document) { profiles_test::write_file(m_path, document.dump()); }
    void put_remote(const json& remote, const std::string& mode = "remote") {
        put({{"gateway", {{"mode", mode}, {"remote", remote}}}});
    }
    // Opens both the result and the optional without a check, so the file must exist and parse
    // when this is called.
    json document() const { return **zentrova_desktop::gateway_config::read_config_file(m_path); }
    json remote() const { return document()["gateway"]["remote"]; }

    Result<> write(const RemoteGatewayRequest& request, bool persist = true) {
        auto url = check_gateway_url_policy(request.url.value_or("ws://127.0.0.1:18789"));
        EXPECT_TRUE(url);
        return write_remote_gateway_config(m_path, request, *url, persist);
    }

    fs::path m_dir;
    fs::path m_path;
    ScopedEnv m_env;
};

using profiles_test::direct_request;

// Without `port` the request leaves remotePort unset, which the writer later stores as 18789.
RemoteGatewayRequest ssh(std::string target, std::optional<std::uint16_t> port = std::nullopt) {
    RemoteGatewayRequest r;
    r.transport = "ssh";
    r.sshTarget = std::move(target);
    r.remotePort = port;
    r.url = "ws://127.0.0.1:18789";
    return r;
}

// The comparison is case-sensitive: "Remote" makes both readers report no remote Gateway, which is
// a success with an empty optional and not an error.
TEST_F(ProfileRemoteSettings, ModeMustBeExactlyRemote) {
    put_remote({{"url", "wss://g.example.com"}}, "Remote");
    EXPECT_FALSE(read_remote_gateway_summary()->has_value());
    EXPECT_FALSE(read_remote_gateway_config()->has_value());
    EXPECT_FALSE(read_remote_gateway_summary()->has_value());
}

TEST_F(ProfileRemoteSettings, MissingRemoteObject) {
    put({{"gateway", {{"mode", "remote"}}}});
    auto summary = read_remote_gateway_summary();
    ASSERT_TRUE(summary && *summary);
    // The summary is lenient and falls back to "direct" with all else empty, where the full reader
    // refuses the same file because it could not connect with it.
    EXPECT_EQ(**summary, (RemoteGatewaySummary{"direct", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(read_remote_gateway_config().error().message,
              "Remote Gateway configuration is missing its connection settings.");
    put_remote({{"transport", "direct"}});
    EXPECT_EQ(read_remote_gateway_config().error().message, "Remote Gateway configuration is missing its URL.");
}

// The readers differ only for a whole number that is too large: 70000 exceeds 65535, so the
// summary leaves it out and the full reader fails. Text, negative and fractional values count as
// no port in both, and 0 is passed through.
TEST_F(ProfileRemoteSettings, PortsInBothReaders) {
    const struct {
        json port;
        std::optional<std::uint16_t> summary;
        std::string config;  // port, "none", or the error
    } cases[] = {
        {70000, std::nullopt, "Remote Gateway port is invalid."},
        {"18789", std::nullopt, "none"},
        {0, 0, "0"},
        {-1, std::nullopt, "none"},
        {2.5, std::nullopt, "none"},
        {9000, 9000, "9000"},
    };
    for (const auto& c : cases) {
        put_remote({{"url", "ws://127.0.0.1"}, {"transport", "ssh"}, {"sshTarget", "h"}, {"remotePort", c.port}});
        EXPECT_EQ((*read_remote_gateway_summary())->remotePort, c.summary) << c.port.dump();
        auto config = read_remote_gateway_config();
        // Folds the three possible outcomes into one string, so that a single table column can
        // hold an error message, "none" or a number.
        const std::string got = !config                       ? config.error().message
                                : (*config)->remotePort ? std::to_string(*(*config)->remotePort)
                                                          : "none";
        EXPECT_EQ(got, c.config) << c.port.dump();
    }
}

TEST_F(ProfileRemoteSettings, SummaryDropsCredentialsOfTheUrlAndNeverResolvesSecrets) {
    // The summary keeps scheme, host, port and path, and drops user, password, query and fragment.
    // It also accepts plain http to a public host, which the URL policy refuses, and a transport
    // that is not a string becomes "direct".
    put_remote({{"url", "http://me:pw@8.8.8.8:81/path?q=1#frag"},
                {"transport", 5},
                {"token", {{"source", "store"}, {"id", "x"}}}});
    auto summary = read_remote_gateway_summary();
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ((*summary)->url, "http://8.8.8.8:81/path");
    EXPECT_EQ((*summary)->transport, "direct");
}

TEST_F(ProfileRemoteSettings, FullReaderResolvesCredentialsAndFingerprint) {
    ScopedEnv env;
    env.set("ZT_TOKEN", "from-env");
    // The token names an environment variable that the full reader replaces with its value, and
    // the blanks around the fingerprint are trimmed.
    put_remote({{"url", "wss://g.example.com"}, {"token", "${ZT_TOKEN}"}, {"tlsFingerprint", " " + k_fp + " "}});
    auto config = read_remote_gateway_config();
    ASSERT_TRUE(config && *config) << config.error().message;
    EXPECT_EQ((*config)->token->expose(), "from-env");
    EXPECT_EQ((*config)->tlsFingerprint, k_fp);

    // An explicit null means no fingerprint, but a value of another type is an error and is not
    // ignored.
    EXPECT_FALSE(*read_tls_fingerprint(json{{"tlsFingerprint", nullptr}}));
    EXPECT_EQ(read_tls_fingerprint(json{{"tlsFingerprint", 5}}).error().message,
              "Gateway TLS fingerprint must be 64 hexadecimal characters.");
}

TEST_F(ProfileRemoteSettings, ConfiguredFingerprintIsTakenOverForTheSameGateway) {
    put_remote({{"url", "https://g.example.com"}, {"tlsFingerprint", k_fp}}, "local");
    auto request = direct_request("wss://g.example.com/");
    ASSERT_TRUE(configured_remote_gateway_matches(request, "wss://g.example.com/"));
    EXPECT_EQ(request.tlsFingerprint, k_fp);

    auto other = direct_request("wss://other.example.com/");
    // The assertion only says that the call succeeded, not that the Gateways match. That they
    // differ shows in the fingerprint staying empty.
    ASSERT_TRUE(configured_remote_gateway_matches(other, "wss://other.example.com/"));
    EXPECT_FALSE(other.tlsFingerprint);

    // The stored URL must pass the policy as well: it fails the call even though the requested URL
    // is fine.
    put_remote({{"url", "http://8.8.8.8"}});
    EXPECT_EQ(configured_remote_gateway_matches(other, "wss://other.example.com/").error().message,
              "Public Gateway hosts require HTTPS or WSS. Plaintext is limited to trusted local and private networks.");
}

TEST_F(ProfileRemoteSettings, ReuseOfConfiguredCredentials) {
    put_remote({{"url", "ws://127.0.0.1"}, {"transport", "ssh"}, {"sshTarget", "me@host"}, {"token", "stored"}});
    auto own = ssh("me@host");
    // A blank token counts as none and is removed. The password is a credential of the request's
    // own, so the stored token is not borrowed beside it.
    own.token = SecretString("   ");
    own.password = SecretString("pw");
    auto kept = reuse_saved_gateway_credentials(m_path, own);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->token);
    EXPECT_EQ(kept->password->expose(), "pw");

    auto borrowed = reuse_saved_gateway_credentials(m_path, ssh("me@host"));
    ASSERT_TRUE(borrowed);
    EXPECT_EQ(borrowed->token->expose(), "stored");

    // Neither the stored settings nor the earlier requests name a port, so those matched. Port
    // 9000 makes this another connection: the call succeeds but lends nothing.
    auto other_port = reuse_saved_gateway_credentials(m_path, ssh("me@host", 9000));
    ASSERT_TRUE(other_port);
    EXPECT_FALSE(other_port->token);

    // With both kinds stored there is no rule for choosing one, so borrowing fails.
    put_remote({{"url", "ws://127.0.0.1"}, {"transport", "ssh"}, {"sshTarget", "me@host"}, {"token", "t"}, {"password", "p"}});
    EXPECT_EQ(reuse_saved_gateway_credentials(m_path, ssh("me@host")).error().message,
              "Enter either a Gateway token or password, not both.");
}

TEST_F(ProfileRemoteSettings, PersistFalseTouchesNothing) {
    ASSERT_TRUE(write(direct_request("wss://g.example.com"), false));
    EXPECT_FALSE(fs::exists(m_path));
}

TEST_F(ProfileRemoteSettings, DirectOverOldSshSettingsForAnotherUrl) {
    put({{"other", {{"kept", true}}},
         {"gateway", {{"mode", "local"}, {"port", 1},
                      {"remote", {{"url", "ws://127.0.0.1:18789/"}, {"transport", "ssh"}, {"sshTarget", "me@host"},
                                  {"sshIdentity", "~/.ssh/id"}, {"sshHostKeyPolicy", "strict"}, {"token", "old"}}}}}});
    auto request = direct_request("https://g.example.com");
    request.password = SecretString("  new pw  ");
    request.tlsFingerprint = k_fp;
    ASSERT_TRUE(write(request));
    // Comparing the whole object proves that the SSH members and the old token are gone. The
    // password loses its outer blanks but keeps the inner one.
    EXPECT_EQ(remote(), (json{{"url", "wss://g.example.com/"}, {"transport", "direct"}, {"password", "new pw"},
                              {"tlsFingerprint", k_fp}}));
    // The writer switches the mode to "remote" but leaves the other members of "gateway" and of
    // the root alone.
    EXPECT_EQ(document()["gateway"]["mode"], "remote");
    EXPECT_EQ(document()["gateway"]["port"], 1);
    EXPECT_EQ(document()["other"], (json{{"kept", true}}));
    struct stat st {};
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProfileRemoteSettings, SameSshConnectionKeepsReferencesAndExtras) {
    // A reference instead of a plain token: it must come back as the same object, not as the value
    // it refers to.
    const json token_ref = {{"source", "env"}, {"id", "ZT_TOKEN"}};
    put_remote({{"url", "ws://127.0.0.1:18789/"}, {"transport", "ssh"}, {"sshTarget", "me@host"},
                {"sshIdentity", "~/.ssh/id"}, {"token", token_ref}, {"custom", 1}});
    // The stored settings have no remotePort and neither does the request, so this is the same
    // connection. The members the request does not mention stay, and the port is filled in as
    // 18789.
    ASSERT_TRUE(write(ssh("me@host")));
    EXPECT_EQ(remote(), (json{{"url", "ws://127.0.0.1:18789/"}, {"transport", "ssh"}, {"sshTarget", "me@host"},
                              {"sshIdentity", "~/.ssh/id"}, {"token", token_ref}, {"custom", 1}, {"remotePort", 18789}}));

    // A new password pushes out the stored token reference, since only one kind of credential may
    // be stored.
    auto with_password = ssh("me@host");
    with_password.password = SecretString(" pw ");
    ASSERT_TRUE(write(with_password));
    EXPECT_FALSE(remote().contains("token"));
    EXPECT_EQ(remote()["password"], "pw");

    // Same target, other remote port: a different connection, so the stored
    // credential goes unless the request brings one; the rest stays.
    ASSERT_TRUE(write(ssh("me@host", 9000)));
    EXPECT_FALSE(remote().contains("token"));
    EXPECT_FALSE(remote().contains("password"));
    EXPECT_EQ(remote()["sshIdentity"], "~/.ssh/id");
    EXPECT_EQ(remote()["custom"], 1);
    EXPECT_EQ(remote()["remotePort"], 9000);
}

TEST_F(ProfileRemoteSettings, GatewayThatIsNotAnObjectIsRefused) {
    put({{"gateway", "local"}});
    EXPECT_EQ(write(direct_request("wss://g.example.com")).error().message,
              "Zentrova Gateway configuration must contain a JSON object.");
    // The exact text matters: a rewrite would have produced indented JSON, so even one with equal
    // content would be noticed.
    EXPECT_EQ(profiles_test::read_file(m_path), R"({"gateway":"local"})");
}

}  // namespace
