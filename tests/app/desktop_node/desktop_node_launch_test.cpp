// The launch steps of the desktop node: what the CLI's answers mean, the
// node's state directory, its command line and environment, and the guarded
// start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/gateway_ws.hpp"
#include "desktop_node/desktop_node_launch.hpp"
#include "desktop_node_test_support.hpp"

namespace zentrova_desktop {
namespace {

using desktop_node_process::SetupCommandOutput;
using gateway_target::GatewayTarget;
using Strings = std::vector<std::string>;

// Builds a CLI answer without running anything. A wait status holds the exit code in its second
// byte, with the low byte zero for a normal exit, hence the shift: code 1 becomes 0x0100, which
// reads back as exit code 1.
SetupCommandOutput output(int code, std::string stdout_text) {
    return SetupCommandOutput{std::move(stdout_text), "", platform::process::ExitStatus::from_wait_status(code << 8)};
}

// Feeds canned CLI answers to the parser. A setting that was never written counts as wanted, but
// only when the CLI's error has exactly the expected shape; near misses must be reported as
// failures rather than taken for consent.
TEST(DesktopNodeLaunch, TheCliSharingSettingReadsAsWantedOrSaysWhy) {
    const std::string unset =
        R"({"ok":false,"error":{"message":"Config path is valid but unset: desktop.host.enabled."}})";
    const std::string get_failed =
        "Could not resolve desktop sharing config. Run zentrova config get desktop.host.enabled --json to fix the "
        "reported config error.";
    // One row: a filled `wanted` means the parse must succeed with that value, and `text` is then
    // not looked at; an empty `wanted` means it must fail with `text` as its message.
    struct Case {
        int code;
        std::string stdout_text;
        std::optional<bool> wanted;
        std::string text;
    };
    // The exit 1 rows each change one thing in the accepted "unset" answer: text after the key's
    // full stop is still accepted, while `ok` being true or absent, a key cut short, or `error`
    // being a string instead of an object is not. Output that is not JSON gets the "invalid
    // desktop settings" sentence, whereas JSON of the wrong type on exit 0, such as the quoted
    // "true", gets the "must be true or false" one.
    const Case cases[] = {
        {0, "true\n", true, ""},
        {0, "false", false, ""},
        {0, "\"true\"\n", {}, "Desktop sharing config must be true or false."},
        {0, "{}", {}, "Desktop sharing config must be true or false."},
        {1, unset, true, ""},
        {1, R"({"ok":false,"error":{"message":"Config path is valid but unset: desktop.host.enabled. See the docs."}})",
         true, ""},
        {1,
         R"({"ok":true,"error":{"message":"Config path is valid but unset: desktop.host.enabled."}})",
         {},
         get_failed},
        {1, R"({"error":{"message":"Config path is valid but unset: desktop.host.enabled."}})", {}, get_failed},
        {1, R"({"ok":false,"error":{"message":"Config path is valid but unset: desktop.host."}})", {}, get_failed},
        {1, R"({"ok":false,"error":"Config path is valid but unset: desktop.host.enabled."})", {}, get_failed},
        {1, "true", {}, get_failed},
        {0, "", {}, "The local CLI returned invalid desktop settings. Update Zentrova and try again."},
        {1,
         "Error: no config\n",
         {},
         "The local CLI returned invalid desktop settings. Update Zentrova and try again."},
    };
    for (const auto& c : cases) {
        auto wanted = desktop_node_launch::desktop_sharing_config(output(c.code, c.stdout_text));
        // This asks whether a value is present, not whether it is true: the row for `false` holds
        // a value and so takes the success branch, where the value itself is compared.
        if (c.wanted) {
            ASSERT_TRUE(wanted) << c.stdout_text << ": " << wanted.error().message;
            EXPECT_EQ(*wanted, *c.wanted) << c.stdout_text;
        } else {
            ASSERT_FALSE(wanted) << c.stdout_text;
            EXPECT_EQ(wanted.error().message, c.text) << c.stdout_text;
        }
    }
}

// The path is part of what names the node's state directory, so a relative one, whose meaning
// depends on the working directory, must be refused.
TEST(DesktopNodeLaunch, TheConfigPathMustBeAbsolute) {
    const std::string relative = "The local CLI did not report an absolute config path.";
    struct Case {
        int code;
        std::string stdout_text;
        std::string answer;
    };
    // JSON without an absolute string under `path` gets one shared sentence, whatever its shape. A
    // bare path is not JSON and gets another, and exit code 1 fails even though the row's output
    // holds a good path.
    const Case cases[] = {
        {0, R"({"path":"/home/u/.zentrova/zentrova.json"})", "/home/u/.zentrova/zentrova.json"},
        {0, R"({"path":"zentrova.json"})", relative},
        {0, R"({"path":7})", relative},
        {0, R"(["/a"])", relative},
        {0, "{}", relative},
        {0, "/home/u/.zentrova/zentrova.json", "The local CLI returned an invalid config path."},
        {1, R"({"path":"/home/u/.zentrova/zentrova.json"})",
         "Could not resolve this computer's config file. Run zentrova config file --json and try again."},
    };
    for (const auto& c : cases) {
        auto path = desktop_node_launch::config_path_from(output(c.code, c.stdout_text));
        // Folds both outcomes into one string, so `answer` holds either the expected path or the
        // expected error message.
        EXPECT_EQ(path ? *path : path.error().message, c.answer) << c.stdout_text;
    }
}

TEST(DesktopNodeLaunch, TheStateDirectoryIsOnePerConfigFileAndGateway) {
    const std::filesystem::path context = "/home/u/.config/app/desktop-node";
    // The expected digest is written out rather than computed, so a change to what is hashed or in
    // which order fails here; such a change would send existing nodes to new directories.
    const auto dir =
        desktop_node_launch::desktop_node_state_dir(context, "/home/u/.zentrova/zentrova.json", "ws://127.0.0.1:18789");
    // SHA-256 over the path, one zero byte and the Gateway key.
    EXPECT_EQ(dir, context / "0644a225c487c4e8d63447b4681d08fc9a9c1d6ef18b7484f296c47cdf075949");
    // Only the port differs from the first call, so the Gateway key must take part in the name.
    EXPECT_NE(dir, desktop_node_launch::desktop_node_state_dir(context, "/home/u/.zentrova/zentrova.json",
                                                               "ws://127.0.0.1:18790"));
    // Only the config path differs from the first call, so it must take part as well.
    EXPECT_NE(dir,
              desktop_node_launch::desktop_node_state_dir(context, "/home/u/zentrova.json", "ws://127.0.0.1:18789"));
}

// The node's state is the Gateway's: a direct Gateway's key is its URL, so
// its directory is the one its URL always gave; two SSH Gateways on the
// same remote port are dialled at one loopback URL and still get one
// directory each, so neither is shown the other's node.
TEST(DesktopNodeLaunch, TheNodeRunsInTheStateDirectoryOfItsGateway) {
    desktop_node_launch::CheckedCli checked;
    checked.cli.program = "/usr/bin/zentrova";
    checked.cli.state_dir = test_support::temp_dir() / "state";
    checked.config_path = "/home/u/.zentrova/zentrova.json";
    const auto context = test_support::temp_dir() / "desktop-node-keys";
    // Reads the directory back from the environment the child would get, not from the naming
    // function, so the tests below cover the whole preparation. EXPECT is used because ASSERT
    // returns void and cannot stand in a lambda that returns a string; a failed preparation yields
    // an empty string instead.
    auto state_dir_of = [&](const GatewayTarget& target) {
        auto prepared = desktop_node_launch::prepare_desktop_node(context, checked, target);
        EXPECT_TRUE(prepared) << prepared.error().message;
        return prepared ? std::string(prepared->command.environment.get("ZENTROVA_STATE_DIR").value_or(""))
                        : std::string();
    };
    const std::string loopback = "ws://127.0.0.1:18789";
    auto direct = GatewayTarget::from(loopback, platform::SecretString("t0k"));
    auto ssh_a = GatewayTarget::from(loopback, platform::SecretString("t0k"));
    // The key is replaced after construction while the URL stays the loopback one, so any
    // difference in directory can come only from the key.
    ssh_a.key = "ssh://a@host-a.test:22/18789";
    auto ssh_b = GatewayTarget::from(loopback, platform::SecretString("t0k"));
    ssh_b.key = "ssh://b@host-b.test:22/18789";

    const std::string direct_dir = state_dir_of(direct);
    EXPECT_EQ(direct_dir, desktop_node_launch::desktop_node_state_dir(context, checked.config_path, loopback).string());
    const std::string a_dir = state_dir_of(ssh_a);
    const std::string b_dir = state_dir_of(ssh_b);
    EXPECT_EQ(a_dir, desktop_node_launch::desktop_node_state_dir(context, checked.config_path, ssh_a.key).string());
    EXPECT_NE(a_dir, b_dir);
    EXPECT_NE(a_dir, direct_dir);
    EXPECT_NE(b_dir, direct_dir);
    // A second preparation for the same key, after the first has already run, must succeed and
    // give the same path.
    EXPECT_EQ(state_dir_of(ssh_a), a_dir) << "the same Gateway keeps its directory";
}

// Checks the full argument list, order included, for accepted URLs, and the exact refusal for the
// others.
TEST(DesktopNodeLaunch, TheNodesArgumentsComeFromTheTargetUrl) {
    const Strings head = {
        "node", "run", "--commands", "desktop.stream", "--desktop-sharing", "--auth-from-env", "--parent-stdin"};
    const std::string fingerprint(64, 'a');
    const std::string not_websocket = "The Primary Gateway must use a WebSocket URL without embedded credentials.";
    // `error` decides the row: when it is empty the arguments must equal the fixed head followed
    // by `tail`, otherwise the call must fail with that sentence.
    struct Case {
        std::string url;
        std::optional<std::string> fingerprint;
        Strings tail;
        std::string error;
    };
    // A missing port follows the scheme, 443 for wss and 80 for ws, and a missing path becomes
    // "/". IPv6 hosts keep their brackets and a trailing slash in the path survives. A fingerprint
    // is appended even beside `--no-tls`. The rows with a host starting with a dash and with
    // "--no-tls" as fingerprint matter because such values would land in the command line, where
    // they could be read as options.
    const Case cases[] = {
        {"wss://192.0.2.10", {}, {"--host", "192.0.2.10", "--port", "443", "--context-path", "/", "--tls"}, ""},
        {"ws://10.0.0.5:18789/base",
         fingerprint,
         {"--host", "10.0.0.5", "--port", "18789", "--context-path", "/base", "--no-tls", "--tls-fingerprint",
          fingerprint},
         ""},
        {"ws://gateway.test", {}, {"--host", "gateway.test", "--port", "80", "--context-path", "/", "--no-tls"}, ""},
        {"wss://[::1]:9443/a/b/", {}, {"--host", "[::1]", "--port", "9443", "--context-path", "/a/b/", "--tls"}, ""},
        {"http://gateway.test/", {}, {}, not_websocket},
        {"ws://user@gateway.test/", {}, {}, not_websocket},
        {"ws://:secret@gateway.test/", {}, {}, not_websocket},
        {"ws://gateway.test/?token=x", {}, {}, not_websocket},
        {"ws://gateway.test/#x", {}, {}, not_websocket},
        {"not a url", {}, {}, "Invalid Primary Gateway URL."},
        {"ws://-oProxyCommand=x/", {}, {}, "Invalid Primary Gateway URL."},
        {"ws://gateway.test/",
         "--no-tls",
         {},
         "The Primary Gateway's TLS fingerprint must be 64 hexadecimal characters."},
    };
    for (const auto& c : cases) {
        // The two empty arguments are the token and the password; neither is needed to build the
        // command line.
        GatewayTarget target = GatewayTarget::from(c.url, {}, {}, c.fingerprint);
        auto args = desktop_node_launch::desktop_node_arguments(target);
        if (c.error.empty()) {
            ASSERT_TRUE(args) << c.url << ": " << args.error().message;
            Strings want = head;
            want.insert(want.end(), c.tail.begin(), c.tail.end());
            EXPECT_EQ(*args, want) << c.url;
        } else {
            ASSERT_FALSE(args) << c.url;
            EXPECT_EQ(args.error().message, c.error) << c.url;
        }
    }
}

TEST(DesktopNodeLaunch, TheNodeGetsItsCredentialsOnlyThroughItsEnvironment) {
    test_support::ScopedEnv env;
    // Set in the test's own environment so that plain inheritance would carry them into the child;
    // the checks below require that the prepared environment lacks them.
    env.set("CF_ACCESS_CLIENT_ID", "id").set("CF_ACCESS_CLIENT_SECRET", "secret");
    desktop_node_launch::CheckedCli checked;
    checked.cli.program = "/usr/bin/zentrova";
    checked.cli.state_dir = test_support::temp_dir() / "state";
    checked.config_path = "/home/u/.zentrova/zentrova.json";
    const auto context = test_support::temp_dir() / "desktop-node";
    auto target =
        GatewayTarget::from("ws://127.0.0.1:18789", platform::SecretString(""), platform::SecretString("hunter22"));
    auto prepared = desktop_node_launch::prepare_desktop_node(context, checked, target);
    ASSERT_TRUE(prepared) << prepared.error().message;
    const auto& environment = prepared->command.environment;
    const auto state_dir = desktop_node_launch::desktop_node_state_dir(context, checked.config_path, target.key);
    EXPECT_TRUE(std::filesystem::is_directory(state_dir));
    EXPECT_EQ(environment.get("ZENTROVA_STATE_DIR"), state_dir.string());
    EXPECT_EQ(environment.get("ZENTROVA_CONFIG_PATH"), checked.config_path);
    EXPECT_EQ(environment.get("ZENTROVA_GATEWAY_TOKEN"), "");
    EXPECT_EQ(environment.get("ZENTROVA_GATEWAY_PASSWORD"), "hunter22");
    EXPECT_EQ(environment.get("ZENTROVA_NO_RESPAWN"), "1");
    EXPECT_FALSE(environment.get("CF_ACCESS_CLIENT_ID"));
    EXPECT_FALSE(environment.get("CF_ACCESS_CLIENT_SECRET"));
    // Searches inside each argument, so a joined form such as `--password=hunter22` would be
    // caught too.
    for (const auto& arg : prepared->command.args) EXPECT_EQ(arg.find("hunter22"), std::string::npos);
    // The size is asserted first because the next line reads element 0. The redaction list must
    // carry the password so that it can be removed from text the node prints.
    ASSERT_EQ(prepared->redactions.size(), 1u);
    EXPECT_EQ(prepared->redactions[0].expose(), "hunter22");

    // A state directory that cannot be made.
    std::ofstream(test_support::temp_dir() / "file") << "x";
    // A regular file stands where the parent directory should be, so creating a directory below it
    // fails even for root, which a permission bit would not ensure.
    auto blocked = desktop_node_launch::prepare_desktop_node(test_support::temp_dir() / "file", checked, target);
    ASSERT_FALSE(blocked);
    // Only the prefix is compared, leaving the wording of the underlying cause open.
    EXPECT_TRUE(blocked.error().message.starts_with("Could not prepare desktop node state: "))
        << blocked.error().message;
}

// The start is guarded by two numbers and a flag. Each refused attempt below breaks just one of
// them, with the others valid, so each guard is tested by itself.
TEST(DesktopNodeLaunch, TheChildStartsOnlyForTheCurrentGatewayAndRequest) {
    auto client = gateway_ws::new_gateway_client();
    client->generation.store(3);
    desktop_node::SharedNodeState state{"desktop node state"};
    state.lock()->requests = 5;
    const auto marker = test_support::temp_dir() / "started";
    // Makes a fresh command for each attempt. The marker file is the evidence that a child really
    // ran.
    const auto command = [&] { return desktop_node_test::shell("touch " + marker.string()); };

    // Generation 2 against the client's 3, with the current request 5: a changed Gateway is an
    // error.
    auto moved = desktop_node_launch::start_desktop_node_child(*client, 2, command(), state, 5);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, "Gateway changed during the Quick Chat request.");
    // Generation 3 matches but request 4 is behind 5: being overtaken is not an error, so the
    // result holds false.
    auto overtaken = desktop_node_launch::start_desktop_node_child(*client, 3, command(), state, 4);
    ASSERT_TRUE(overtaken);
    EXPECT_FALSE(*overtaken);
    state.lock()->stopping = true;
    auto stopping = desktop_node_launch::start_desktop_node_child(*client, 3, command(), state, 5);
    ASSERT_TRUE(stopping);
    EXPECT_FALSE(*stopping);
    // A child runs on its own time, so a wrongly started one needs a moment to create the marker;
    // checking at once could pass too early. The one wait covers all three refused attempts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(marker));

    state.lock()->stopping = false;
    // The same numbers as the refused attempt before it, with only `stopping` cleared, which shows
    // that the flag alone held that one back.
    auto started = desktop_node_launch::start_desktop_node_child(*client, 3, command(), state, 5);
    ASSERT_TRUE(started && *started);
    // The start can return before the shell has run `touch`, so the marker is polled for instead
    // of checked once.
    EXPECT_TRUE(test_support::wait_for([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace zentrova_desktop
