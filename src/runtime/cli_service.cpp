/*
 * Runs the CLI with JSON output and turns its answers into a Gateway status or a dashboard
 * connection target. The status and dashboard reads are each split in two: an outer function runs
 * the command, and a pure one interprets the record. A service action reads the status back
 * through the same path as a plain status query, and a start or restart repeats that read until
 * the Gateway is reachable or the rereads run out. The dashboard path carries along a status its
 * caller already holds. Nothing is kept between calls, and failures travel as text in the Result.
 */
#include "runtime/cli_service.hpp"

#include <thread>

#include "platform/url/form_urlencoded.hpp"
#include "platform/url/url.hpp"
#include "profiles/remote_gateway.hpp"

namespace zentrova_desktop::cli_service {

using platform::fail;
using platform::Result;

namespace {

// Changes only A to Z and passes other bytes through, so the result does not depend on the locale.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

constexpr std::string_view k_credentials_sentence =
    "The Gateway on the configured port rejected this profile's credentials. This may indicate another user's "
    "Gateway is using the port, or that this profile's stored token is stale. Run `zentrova gateway status` in a "
    "terminal to inspect it, then retry.";

}  // namespace

GatewayTarget make_gateway_target(std::string url, std::optional<std::string> token,
                                  std::optional<std::string> password, std::optional<std::string> tls_fingerprint,
                                  bool remote) {
    GatewayTarget target;
    // The copy has to come before the move on the next line; swapped, connection_url would be
    // copied from a moved-from string.
    target.connection_url = url;
    target.url = std::move(url);
    // An absent secret stays absent, but an empty string would still become a present
    // SecretString.
    if (token) target.token = platform::SecretString(std::move(*token));
    if (password) target.password = platform::SecretString(std::move(*password));
    target.tls_fingerprint = std::move(tls_fingerprint);
    target.remote = remote;
    return target;
}

Result<GatewayServiceStatus> derive_service_status(const cli_records::DaemonStatus& answer) {
    const auto& service = answer.service;
    const bool rpc_ok = answer.rpc && answer.rpc->ok;
    // A loaded value of false still counts as determined, because it is an answer. The derivation
    // fails only when the CLI gave no loaded value and the RPC check did not succeed either.
    const bool determined = service.loaded.has_value() || rpc_ok;
    if (!determined) {
        const std::string first = service.load_state && service.load_state->detail
                                      ? *service.load_state->detail
                                      : "The CLI could not determine the Gateway service state.";
        const std::string second = answer.rpc && answer.rpc->error
                                       ? *answer.rpc->error
                                       : "The Gateway RPC check did not report a healthy connection.";
        return fail(first + "\n" + second +
                    "\nRun `zentrova gateway status` in a terminal to inspect service access and Gateway "
                    "credentials, then retry.");
    }
    GatewayServiceStatus status;
    // Either sign is enough: a service with a recorded command counts as installed even when
    // loaded is false.
    status.installed = service.command.has_value() || service.loaded.value_or(false);
    const std::string word = service.runtime && service.runtime->status ? *service.runtime->status : "unknown";
    status.running = word == "running";
    status.reachable = rpc_ok;
    // Reachability is tested first, so a Gateway that answers is "Connected" even with no service
    // installed. An installed service whose word is "running" but whose RPC check failed falls
    // through to "Unavailable" and "reconnecting".
    if (status.reachable) {
        status.status = "Connected";
        status.phase = "connected";
    } else if (status.installed && word == "stopped") {
        status.status = "Stopped";
        status.phase = "stopped";
    } else if (status.installed) {
        status.status = "Unavailable";
        status.phase = "reconnecting";
    } else {
        status.status = "Not installed";
        status.phase = "notInstalled";
    }
    const std::optional<std::string> rpc_error = answer.rpc ? answer.rpc->error : std::nullopt;
    // The search runs on a lowered copy, so "Unauthorized" matches too, while the detail keeps the
    // CLI's own spelling. With no RPC error and a running service, detail stays empty.
    if (rpc_error && ascii_lower(*rpc_error).find("unauthorized") != std::string::npos) {
        status.detail = *rpc_error + "\n" + std::string(k_credentials_sentence);
    } else if (rpc_error) {
        status.detail = *rpc_error;
    } else if (!status.running) {
        status.detail = "Gateway service is " + word + ".";
    }
    if (service.command) {
        // The shape is tested before the read, so a command without a text first argument leaves
        // service_program unset instead of failing the whole status.
        const auto pointer = nlohmann::json::json_pointer("/programArguments/0");
        if (service.command->is_object() && service.command->contains(pointer) && (*service.command)[pointer].is_string())
            status.service_program = (*service.command)[pointer].get<std::string>();
    }
    return status;
}

// An error here means the CLI gave no usable answer or the state was undetermined; a stopped
// Gateway is a successful result.
Result<GatewayServiceStatus> gateway_service_status(const LocalCli& cli, const cli_run::RunLimits& limits) {
    auto answer = cli_run::run_cli_json(cli, {"gateway", "status", "--json"}, cli_records::daemon_status_record(), limits);
    if (!answer) return fail(answer.error().text());
    return derive_service_status(*answer);
}

Result<GatewayServiceStatus> run_gateway_action(const LocalCli& cli, GatewayAction action,
                                                const ReachabilityWait& wait, const cli_run::RunLimits& limits) {
    std::vector<std::string> args{"gateway", std::string(cli_records::action_text(action)), "--json"};
    if (action == GatewayAction::stop) args.emplace_back("--force");
    auto answer = cli_run::run_cli_json(cli, args, cli_records::command_response_record(), limits);
    if (!answer) return fail(answer.error().text());
    // The command can run and still report failure in its record. The error text is preferred,
    // then the message, then a sentence built from the action's name.
    if (!answer->ok) {
        if (answer->error) return fail(*answer->error);
        if (answer->message) return fail(*answer->message);
        return fail("Gateway " + std::string(cli_records::action_text(action)) + " failed.");
    }
    auto status = gateway_service_status(cli, limits);
    // A stop returns after one read, whatever it shows. A failed read also returns here, so the
    // loop starts only with a readable, unreachable status.
    if (action == GatewayAction::stop || !status || status->reachable) return status;
    // With the defaults this adds up to 19 reads and 19 × 750 ms = 14.25 s of pauses, plus the
    // CLI's own run time. A read that fails ends the wait at once.
    for (int i = 0; i < wait.rereads; ++i) {
        std::this_thread::sleep_for(wait.pause);
        status = gateway_service_status(cli, limits);
        if (!status || status->reachable) return status;
    }
    // The status still holds a value here, since each failed read has returned; its detail
    // describes the last attempt.
    if (status->detail) return fail(*status->detail);
    return fail("Gateway did not become reachable.");
}

Result<LocalDashboard> dashboard_from_answer(const cli_records::DashboardResponse& answer, GatewayServiceStatus status) {
    if (!answer.ok) return fail(answer.reason ? *answer.reason : "Zentrova is not ready.");
    if (!answer.url) return fail("The Gateway did not return a URL.");
    if (!answer.ws_url) return fail("The Gateway did not return a WebSocket URL.");
    // This address is parsed only for its fragment; the target and the window use the other two
    // addresses.
    auto url = platform::url::Url::parse(*answer.url);
    if (!url) return fail("The Gateway returned an invalid URL.");
    std::optional<std::string> token;
    if (auto fragment = url->fragment()) {
        // The fragment is placed behind a throwaway address so the query parser can split it:
        // "token=abc&x=1" yields the pairs token and x. Nothing connects to that address.
        auto carrier = platform::url::Url::parse("http://localhost/?" + std::string(*fragment));
        if (!carrier) return fail("The Gateway returned an invalid authentication fragment.");
        for (const auto& pair : carrier->query_pairs()) {
            // The first pair named token decides, even when empty, so "token=&token=abc" gives no
            // token.
            if (pair.name == "token") {
                if (!pair.value.empty()) token = pair.value;
                break;
            }
        }
    }
    // A missing browser address is taken as the mark of a CLI without desktop support. The test
    // must precede the policy check below, which dereferences the value.
    if (!answer.browser_url) return fail(std::string(k_old_cli_text));
    // What the CLI answers is outside input: the connection and the window
    // only go where the Gateway URL policy allows.
    if (auto checked = remote_gateway::check_gateway_url_policy(*answer.ws_url); !checked)
        return fail("The Gateway returned a WebSocket URL that cannot be used: " + checked.error().message);
    if (auto checked = remote_gateway::check_gateway_url_policy(*answer.browser_url); !checked)
        return fail("The Gateway returned a dashboard URL that cannot be used: " + checked.error().message);
    LocalDashboard dashboard;
    dashboard.service_status = std::move(status);
    dashboard.browser_url = *answer.browser_url;
    dashboard.target =
        make_gateway_target(*answer.ws_url, std::move(token), answer.gateway_password, answer.tls_fingerprint, false);
    return dashboard;
}

Result<LocalDashboard> load_local_dashboard(const LocalCli& cli, GatewayServiceStatus status,
                                            const cli_run::RunLimits& limits) {
    auto answer =
        cli_run::run_cli_json(cli, {"dashboard", "--json", "--no-open"}, cli_records::dashboard_response_record(), limits);
    if (!answer) {
        using Kind = cli_location::CliError::Kind;
        const auto& error = answer.error();
        // Two failures are read as an old CLI: an exit whose message quotes "--json", and output
        // that is not valid JSON. Other failures keep their own text.
        if ((error.kind == Kind::Exited && error.message.find("\"--json\"") != std::string::npos) ||
            error.kind == Kind::InvalidJson)
            return fail(std::string(k_old_cli_text));
        return fail(error.text());
    }
    return dashboard_from_answer(*answer, std::move(status));
}

}  // namespace zentrova_desktop::cli_service
