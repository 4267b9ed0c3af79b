/*
 * Turns a request for desktop sharing into a child process, in steps that stop at the first
 * failure. The CLI is located and probed, and its captured answers are interpreted by functions
 * that run nothing themselves. The Gateway target then becomes arguments, environment and a list
 * of secrets to hide from the output. The spawn comes last, under two locks that show the request
 * is still current. check_local_cli has to run first, because the later steps need the CLI and the
 * configuration path it found.
 */
#include "desktop_node/desktop_node_launch.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "connection/gateway_ws.hpp"
#include "gateway_client/url_policy.hpp"
#include "platform/crypto.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::desktop_node_launch {

namespace {

using desktop_node_process::SetupCommandOutput;

// The command runs in the loop's own command_process slot, so a child still held there is stopped
// when the loop takes up its next request.
platform::Result<SetupCommandOutput> run(const SetupSlot& slot, const cli_location::LocalCli& cli,
                                         const std::vector<std::string>& args) {
    return desktop_node_process::run_desktop_setup_command(
        {cli, slot.state, slot.counter, slot.command_process, slot.timing}, args);
}

// Parses without exceptions. A JSON null is a value here, while empty or malformed text gives
// nullopt.
std::optional<nlohmann::json> parse_json(std::string_view text) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace

// A command that could not be carried out passes its own error on, whereas a version command that
// ran and failed asks the user to install or update the CLI.
platform::Result<CheckedCli> check_local_cli(const SetupSlot& slot) {
    auto cli = cli_location::resolve_cli_path();
    if (!cli) return platform::fail(std::string(k_install_cli));
    // The exit status decides; the version text is not read.
    auto version = run(slot, *cli, {"--version"});
    if (!version) return std::unexpected(version.error());
    if (!version->status.success()) return platform::fail(std::string(k_install_cli));
    auto config = run(slot, *cli, {"config", "file", "--json"});
    if (!config) return std::unexpected(config.error());
    auto path = config_path_from(*config);
    if (!path) return std::unexpected(path.error());
    return CheckedCli{std::move(*cli), std::move(*path)};
}

// The exit status is left to desktop_sharing_config, since a failing command can still be a usable
// answer.
platform::Result<bool> read_desktop_sharing_config(const SetupSlot& slot, const cli_location::LocalCli& cli) {
    auto answer = run(slot, cli, {"config", "get", "desktop.host.enabled", "--json"});
    if (!answer) return std::unexpected(answer.error());
    return desktop_sharing_config(*answer);
}

// An object whose path is /home/z.json gives that path; an array, an object without a path, or the
// path z.json gives k_relative_config_path.
platform::Result<std::string> config_path_from(const SetupCommandOutput& output) {
    if (!output.status.success()) return platform::fail(std::string(k_config_file_failed));
    auto value = parse_json(output.stdout_text);
    if (!value) return platform::fail(std::string(k_invalid_config_path));
    if (!value->is_object()) return platform::fail(std::string(k_relative_config_path));
    auto path = value->find("path");
    if (path == value->end() || !path->is_string()) return platform::fail(std::string(k_relative_config_path));
    auto text = path->get<std::string>();
    // The path goes into the child's environment and into the name of its state directory, so its
    // meaning must not depend on a working directory.
    if (!std::filesystem::path(text).is_absolute()) return platform::fail(std::string(k_relative_config_path));
    return text;
}

// The JSON is parsed before the exit status is looked at, because the error object of a failed
// command is needed below. With success, false gives false and the string "true" gives
// k_not_boolean. With failure, an object whose ok is false and whose message starts with
// k_unset_prefix gives true; other failures are errors.
platform::Result<bool> desktop_sharing_config(const SetupCommandOutput& output) {
    auto value = parse_json(output.stdout_text);
    if (!value) return platform::fail(std::string(k_invalid_settings));
    if (output.status.success()) {
        if (!value->is_boolean()) return platform::fail(std::string(k_not_boolean));
        return value->get<bool>();
    }
    // A CLI configuration that never set the key counts as sharing on.
    if (value->is_object()) {
        auto ok = value->find("ok");
        const auto pointer = nlohmann::json::json_pointer("/error/message");
        // The contains test has to come first: operator[] with a pointer would add a missing
        // member to this non-const value.
        if (ok != value->end() && *ok == false && value->contains(pointer)) {
            const auto& message = (*value)[pointer];
            if (message.is_string() && message.get_ref<const std::string&>().starts_with(k_unset_prefix)) return true;
        }
    }
    return platform::fail(std::string(k_config_get_failed));
}

// The same configuration path and Gateway key lead to the same directory on every launch, so the
// node finds its earlier state; changing how the input is built would leave that state behind. The
// hash also keeps separators in either text out of the directory name.
std::filesystem::path desktop_node_state_dir(const std::filesystem::path& context_dir, std::string_view config_path,
                                             std::string_view gateway_key) {
    std::string input(config_path);
    // The NUL marks where the path ends. Without it, path /a with key bc and path /ab with key c
    // would both hash /abc.
    input.push_back('\0');
    input.append(gateway_key);
    return context_dir / platform::crypto::sha256_hex(input);
}

// The number is added because the message text differs between systems; on Linux, error 13 ends in
// "Permission denied (os error 13)".
std::string desktop_node_state_dir_error(const std::error_code& error) {
    return "Could not prepare desktop node state: " + error.message() + " (os error " + std::to_string(error.value()) +
           ")";
}

// Scheme wss, host gw, port 8443 and path /base become --host gw --port 8443 --context-path /base
// --tls.
platform::Result<std::vector<std::string>> desktop_node_arguments(const gateway_target::GatewayTarget& target) {
    auto url = platform::url::Url::parse(target.url);
    if (!url) return platform::fail(std::string(k_invalid_url));
    const auto scheme = url->scheme();
    // The child is given host, port, path and the TLS choice. Credentials, a query or a fragment
    // in the URL would be lost without notice, so such a target is refused.
    if ((scheme != "ws" && scheme != "wss") || !url->username().empty() || !url->password().empty() || url->query() ||
        url->fragment())
        return platform::fail(std::string(k_not_websocket));
    const std::string host(url->hostname());
    if (host.empty() || host.starts_with('-')) return platform::fail(std::string(k_invalid_url));
    // Without a port there is no value for --port, and the target is refused instead of leaving
    // the choice to the CLI.
    const auto port = url->port_or_default();
    if (!port) return platform::fail(std::string(k_invalid_url));
    const std::string path = url->pathname().empty() ? std::string("/") : std::string(url->pathname());

    // Token and password are not among the arguments, where other processes could list them;
    // --auth-from-env goes with the variables that prepare_desktop_node sets.
    std::vector<std::string> args{"node",
                                  "run",
                                  "--commands",
                                  "desktop.stream",
                                  "--desktop-sharing",
                                  "--auth-from-env",
                                  "--parent-stdin",
                                  "--host",
                                  host,
                                  "--port",
                                  std::to_string(*port),
                                  "--context-path",
                                  path,
                                  scheme == "wss" ? "--tls" : "--no-tls"};
    if (target.tls_fingerprint) {
        // Parsing serves as the check alone: the fingerprint is passed on as the target spells it.
        if (!gateway::parse_tls_fingerprint(*target.tls_fingerprint))
            return platform::fail(std::string(k_invalid_fingerprint));
        args.emplace_back("--tls-fingerprint");
        args.push_back(*target.tls_fingerprint);
    }
    return args;
}

std::string cli_error_message(const cli_location::CliError& error) {
    return error.text();
}

platform::Result<PreparedNode> prepare_desktop_node(const std::filesystem::path& context_dir, const CheckedCli& checked,
                                                    const gateway_target::GatewayTarget& target) {
    // By the Gateway, not the address dialled: SSH Gateways on the same
    // remote port share one loopback URL, and each has node state of its own.
    const auto state_dir = desktop_node_state_dir(context_dir, checked.config_path, target.key);
    std::error_code error;
    // A directory left by an earlier launch is no error, so its state is reused.
    std::filesystem::create_directories(state_dir, error);
    if (error) return platform::fail(desktop_node_state_dir_error(error));
    auto args = desktop_node_arguments(target);
    if (!args) return std::unexpected(args.error());
    auto command = cli_location::cli_command(checked.cli, *args);
    if (!command) return platform::fail(cli_error_message(command.error()));

    auto& env = command->environment;
    env.unset("CF_ACCESS_CLIENT_ID");
    env.unset("CF_ACCESS_CLIENT_SECRET");
    env.set("ZENTROVA_STATE_DIR", state_dir.string());
    env.set("ZENTROVA_CONFIG_PATH", checked.config_path);
    // Token and password are set even when the target has none, so that a value from this
    // process's own environment is overridden and not handed to the child.
    env.set("ZENTROVA_GATEWAY_TOKEN", target.token ? target.token->expose() : std::string_view());
    env.set("ZENTROVA_GATEWAY_PASSWORD", target.password ? target.password->expose() : std::string_view());
    env.set("ZENTROVA_NO_RESPAWN", "1");

    PreparedNode prepared{std::move(*command), {}};
    // The child may print its credentials, so copies go to the loop, which removes them from the
    // output. An absent or empty one leaves nothing to look for.
    if (target.token && !target.token->empty()) prepared.redactions.push_back(*target.token);
    if (target.password && !target.password->empty()) prepared.redactions.push_back(*target.password);
    return prepared;
}

// An error is a text to publish, an empty result means that the request is out of date, and a
// process is handed to the caller.
platform::Result<std::optional<desktop_node_process::DesktopNodeProcess>> start_desktop_node_child(
    gateway_ws::GatewayClient& client, std::uint64_t generation, platform::process::Command command,
    desktop_node::SharedNodeState& state, std::uint64_t counter) {
    // Both locks across the spawn: a new target is applied under the same
    // configuration lock, so it cannot slip in between the check and the
    // spawn.
    auto config = client.config.lock_or(gateway_ws::k_config_unavailable);
    if (!config) return std::unexpected(config.error());
    // The target was copied from the state earlier, so its generation is compared again before
    // anything is started for it.
    if (client.generation.load() != generation) return platform::fail(std::string(gateway_ws::k_generation_moved));
    // Configuration first, then node state, as when start_desktop_node seeds the target; the
    // opposite order in one place could deadlock with the other.
    auto node = state.lock_or(desktop_node::k_sharing_unavailable);
    if (!node) return std::unexpected(node.error());
    // A request counted before this test prevents the spawn. One counted after it finds the child
    // in the loop's slot, and the next pass stops it.
    if ((*node)->stopping || (*node)->requests != counter)
        return std::optional<desktop_node_process::DesktopNodeProcess>();
    auto spawned = desktop_node_process::spawn_desktop_node_process(std::move(command));
    if (!spawned) return std::unexpected(spawned.error());
    return std::optional<desktop_node_process::DesktopNodeProcess>(std::move(*spawned));
}

}  // namespace zentrova_desktop::desktop_node_launch
