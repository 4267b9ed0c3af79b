// The local Gateway service through the CLI: its derived status, the start,
// stop and restart actions (a start waits until the Gateway answers), and the
// local dashboard's address and connection target.
//
// Every operation blocks its thread while the CLI runs and while a start
// pauses between status reads: worker threads only, never the main thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/secret_string.hpp"
#include "runtime/cli_location.hpp"
#include "runtime/cli_records.hpp"
#include "runtime/cli_run.hpp"

namespace zentrova_desktop::cli_service {

using cli_location::LocalCli;
using cli_records::GatewayAction;

struct GatewayServiceStatus {
    std::string status;  // "Connected", "Unavailable", "Stopped", "Not installed"
    std::string phase;   // "connected", "reconnecting", "stopped", "notInstalled"
    std::optional<std::string> detail;
    std::optional<std::string> setup_error;
    std::optional<std::string> service_program;  // never sent to pages
    bool installed = false;
    bool running = false;
    bool reachable = false;

    friend bool operator==(const GatewayServiceStatus&, const GatewayServiceStatus&) = default;
};

// A Gateway connection target, as the connection layer applies it.
struct GatewayTarget {
    std::string url;
    std::string connection_url;
    std::optional<platform::SecretString> token;
    std::optional<platform::SecretString> password;
    std::optional<std::string> tls_fingerprint;
    bool remote = false;
};

GatewayTarget make_gateway_target(std::string url, std::optional<std::string> token,
                                  std::optional<std::string> password, std::optional<std::string> tls_fingerprint,
                                  bool remote);

struct LocalDashboard {
    GatewayServiceStatus service_status;
    std::string browser_url;
    GatewayTarget target;
};

// The pacing of a start's wait for the Gateway; tests shorten the pause.
struct ReachabilityWait {
    int rereads = 19;
    std::chrono::milliseconds pause = std::chrono::milliseconds(750);
};

// The status derived from a status answer (the pure half of
// gateway_service_status).
platform::Result<GatewayServiceStatus> derive_service_status(const cli_records::DaemonStatus& answer);

platform::Result<GatewayServiceStatus> gateway_service_status(const LocalCli& cli, const cli_run::RunLimits& limits = {});

platform::Result<GatewayServiceStatus> run_gateway_action(const LocalCli& cli, GatewayAction action,
                                                          const ReachabilityWait& wait = {},
                                                          const cli_run::RunLimits& limits = {});

// The dashboard target from a dashboard answer (the pure half of
// load_local_dashboard); the URLs pass the Gateway URL policy.
platform::Result<LocalDashboard> dashboard_from_answer(const cli_records::DashboardResponse& answer,
                                                       GatewayServiceStatus status);

platform::Result<LocalDashboard> load_local_dashboard(const LocalCli& cli, GatewayServiceStatus status,
                                                      const cli_run::RunLimits& limits = {});

inline constexpr std::string_view k_old_cli_text =
    "The installed Zentrova CLI does not support the desktop dashboard integration. Choose the Beta or "
    "Development release channel and install again, or wait for the next stable release.";

}  // namespace zentrova_desktop::cli_service
