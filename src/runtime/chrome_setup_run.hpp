// One run of the CLI's Chrome extension setup under firm limits: a time
// limit, an output limit, and a private temporary file for what the child
// prints, removed when the run ends. The child leads a process group of its
// own, and stopping it stops the whole group, so nothing it started outlives
// the run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "runtime/cli_location.hpp"

namespace zentrova_desktop::chrome_setup_run {

using cli_location::CliError;
using cli_location::CliResult;
using cli_location::LocalCli;

// Starts the prepared command, or refuses with a sentence (the caller's
// chance to refuse a run whose request is no longer current). It should
// start the command as given, process group included.
using SpawnFunction = std::function<platform::Result<platform::process::Child>(const platform::process::Command&)>;

struct ChromeSetupLimits {
    std::chrono::milliseconds time_limit = std::chrono::seconds(60);
    std::size_t max_output_bytes = 1048576;
    std::chrono::milliseconds poll_interval = std::chrono::milliseconds(50);
};

inline constexpr std::string_view k_timed_out_text =
    "Chrome setup timed out; retry with zentrova browser extension install.";
inline constexpr std::string_view k_too_much_output_text = "Chrome setup output exceeded its limit.";
inline constexpr std::string_view k_failed_text = "Chrome setup process failed.";
inline constexpr std::string_view k_no_result_text = "Chrome setup returned no valid result.";

// Blocks until the child has ended and been reaped (worker threads only).
// Kinds: NotFound and Environment from building the command; Run when the
// output file, the start, the wait or the read-back fails; Exited for the
// time limit or an unsuccessful exit; InvalidJson for too much output or
// output that is not JSON.
CliResult<nlohmann::json> run_chrome_setup(const LocalCli& cli, const std::vector<std::string>& args,
                                           const SpawnFunction& spawn, const ChromeSetupLimits& limits = {});

}  // namespace zentrova_desktop::chrome_setup_run
