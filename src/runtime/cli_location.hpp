// Which program is the Zentrova CLI, whether it starts, and the child-process
// description every CLI run begins with: the app-managed tool directories at
// the front of PATH, standard input closed, and the library-path settings of
// the app's own packaging removed.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "runtime/runtime_selection.hpp"

namespace zentrova_desktop::cli_location {

using runtime_selection::BundledRuntime;

// The error of every CLI operation.
struct CliError {
    enum class Kind { NotFound, Environment, Run, Exited, InvalidJson };
    Kind kind = Kind::Run;
    std::string message;  // empty for NotFound

    // What callers show: the message, or the fixed sentence for NotFound.
    std::string text() const;

    static CliError not_found() { return {Kind::NotFound, {}}; }
    static CliError environment(std::string m) { return {Kind::Environment, std::move(m)}; }
    static CliError run(std::string m) { return {Kind::Run, std::move(m)}; }
    static CliError exited(std::string m) { return {Kind::Exited, std::move(m)}; }
    static CliError invalid_json(std::string m) { return {Kind::InvalidJson, std::move(m)}; }
};

inline constexpr std::string_view k_not_found_text = "Zentrova CLI not found";

template <class T = void>
using CliResult = std::expected<T, CliError>;

inline std::unexpected<CliError> cli_fail(CliError error) { return std::unexpected<CliError>(std::move(error)); }

// One resolved CLI. Copies share the `available` flag, so a failure to start
// the CLI through any copy tells every holder to resolve it afresh.
struct LocalCli {
    std::filesystem::path program;
    std::filesystem::path state_dir;
    std::optional<BundledRuntime> runtime;
    std::optional<std::filesystem::path> runtime_entry;  // present exactly when runtime is
    std::shared_ptr<std::atomic<bool>> available = std::make_shared<std::atomic<bool>>(true);
    bool default_location = true;

    bool is_available() const noexcept { return available->load(std::memory_order_relaxed); }
    void mark_unavailable() const noexcept { available->store(false, std::memory_order_relaxed); }
};

inline constexpr std::string_view k_override_variable = "ZENTROVA_DESKTOP_CLI";
inline constexpr std::string_view k_bare_name = "zentrova";

// "bin/zentrova" under the state directory.
std::filesystem::path managed_launcher_under(const std::filesystem::path& state_dir);

// The override variable, else the managed launcher when it is a regular
// file, else the bare name. Nothing is run.
CliResult<LocalCli> resolve_cli_path();
// resolve_cli_path, then one run with "--version".
CliResult<LocalCli> find_cli();
CliResult<> check_cli_runs(const LocalCli& cli);
// bin/zentrova under the prefix, returned only when it runs.
CliResult<LocalCli> cli_at_prefix(const std::filesystem::path& prefix);
// Whether "--version" answers "Zentrova <expected>" (the product word optional).
bool cli_version_matches(const LocalCli& cli, std::string_view expected);
// The managed launcher, when this CLI is it.
std::optional<std::filesystem::path> cli_launcher_path(const LocalCli& cli);
LocalCli cli_with_runtime(const LocalCli& base, const BundledRuntime& runtime, const std::filesystem::path& entry);

// The state directory's bin and tools/node/bin, then the app's own PATH
// entries unchanged.
CliResult<std::string> cli_search_path(const std::filesystem::path& state_dir);
// The command for one CLI run: PATH set, standard input closed, standard
// output and error left for the caller.
CliResult<platform::process::Command> cli_command(const LocalCli& cli, const std::vector<std::string>& args);
platform::process::Command runtime_cli_command(const BundledRuntime& runtime, const std::filesystem::path& entry);
// A command for another child of the app, with the packaging's library path
// removed when the app runs from an AppImage.
platform::process::Command command_without_bundle_env(const std::filesystem::path& program);

// "description (os error N)" for an error that platform::process reported,
// whose kind is the error number's symbolic name.
std::string system_error_text(const platform::Error& error);

}  // namespace zentrova_desktop::cli_location
