// Running the Zentrova CLI: start the child that cli_location describes,
// collect both output streams completely, and turn the result into a typed
// JSON answer or one error sentence.
//
// Every run has a generous time bound: a CLI that hangs (or leaves a child
// holding its pipes) is killed with its process group and reported, rather
// than holding a worker thread for ever. A CLI that ends normally never
// comes near the bound.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/process.hpp"
#include "runtime/cli_location.hpp"

namespace zentrova_desktop::cli_run {

using cli_location::CliError;
using cli_location::CliResult;
using cli_location::LocalCli;

struct CliOutput {
    platform::process::ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

inline constexpr std::chrono::milliseconds k_default_run_limit = std::chrono::minutes(10);

struct RunLimits {
    std::chrono::milliseconds time_limit = k_default_run_limit;
};

CliResult<CliOutput> run_cli_output(const LocalCli& cli, const std::vector<std::string>& args,
                                    const RunLimits& limits = {});

// What an unsuccessful run reports: the last lines of standard error, else of
// standard output, redacted; nothing when the child printed nothing.
std::optional<std::string> failure_summary(const CliOutput& output);

// Removes what must never reach a page or a log from a child's
// output: URL userinfo, URL fragments (a dashboard URL's "#token=...") and
// the credentials of the configuration file.
std::string redact_output(std::string_view text);

namespace detail {
CliResult<std::string> run_json_text(const LocalCli& cli, const std::vector<std::string>& args,
                                     const RunLimits& limits);
CliError invalid_json(const platform::Error& reader_error);
}  // namespace detail

// A query whose standard output is one JSON document of `shape`.
template <class T>
CliResult<T> run_cli_json(const LocalCli& cli, const std::vector<std::string>& args,
                          const platform::json::Shape<T>& shape, const RunLimits& limits = {}) {
    auto text = detail::run_json_text(cli, args, limits);
    if (!text) return cli_location::cli_fail(text.error());
    auto value = platform::json::read_text(shape, *text);
    if (!value) return cli_location::cli_fail(detail::invalid_json(value.error()));
    return std::move(*value);
}

// One named step of a runtime activation; failures are plain sentences
// "<step> could not start: ..." and "<step> failed: ...".
platform::Result<CliOutput> run_cli_step(platform::process::Command command, std::string_view step,
                                         const RunLimits& limits = {});

}  // namespace zentrova_desktop::cli_run
