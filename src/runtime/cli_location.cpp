/*
 * Decides which program serves as the CLI, tests it with a version run and builds the command for
 * each run. The choice travels as a LocalCli: resolving fills it, cli_with_runtime can attach a
 * bundled runtime, and cli_command turns it into a process description. Its default_location flag
 * also decides whether the managed launcher may be offered to callers that rewrite it.
 */
#include "runtime/cli_location.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/stat.h>

#include "platform/text.hpp"
#include "profiles/gateway_config.hpp"
#include "runtime/cli_run.hpp"

namespace zentrova_desktop::cli_location {

namespace fs = std::filesystem;
using platform::process::Command;
using platform::process::Environment;

std::string CliError::text() const {
    if (kind == Kind::NotFound) return std::string(k_not_found_text);
    return message;
}

fs::path managed_launcher_under(const fs::path& state_dir) { return state_dir / "bin" / "zentrova"; }

namespace {

// A link to a regular file counts, while a dangling link or a directory does not.
bool is_regular_file_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

CliResult<fs::path> state_dir() {
    auto dir = gateway_config::default_state_dir();
    if (!dir) return cli_fail(CliError::environment(dir.error().message));
    return *dir;
}

// Paths compared component by component, so "a//b" equals "a/b" and a
// trailing separator does not matter.
bool same_components(const fs::path& a, const fs::path& b) {
    auto strip = [](const fs::path& p) {
        std::vector<std::string> parts;
        for (const auto& part : p) {
            const auto s = part.string();
            if (!s.empty()) parts.push_back(s);
        }
        return parts;
    };
    return strip(a) == strip(b);
}

}  // namespace

CliResult<LocalCli> resolve_cli_path() {
    auto dir = state_dir();
    if (!dir) return cli_fail(dir.error());
    LocalCli cli;
    cli.state_dir = *dir;
    const auto env = Environment::current();
    if (auto chosen = env.get(k_override_variable)) {
        cli.program = fs::path(std::string(*chosen));
        // Makes cli_launcher_path return nothing for this CLI, even when the override names the
        // managed launcher itself.
        cli.default_location = false;
    } else if (const auto launcher = managed_launcher_under(*dir); is_regular_file_following_links(launcher)) {
        cli.program = launcher;
    } else {
        cli.program = fs::path(std::string(k_bare_name));
    }
    return cli;
}

// The version output is ignored; a start without error and a successful exit status are enough.
CliResult<> check_cli_runs(const LocalCli& cli) {
    auto output = cli_run::run_cli_output(cli, {"--version"});
    if (!output) return cli_fail(output.error());
    if (!output->status.success())
        return cli_fail(CliError::run("Zentrova CLI exited with " + output->status.text()));
    return {};
}

CliResult<LocalCli> find_cli() {
    auto cli = resolve_cli_path();
    if (!cli) return cli;
    if (auto runs = check_cli_runs(*cli); !runs) {
        // For the bare name, a failed run of whatever kind becomes NotFound. An override or the
        // managed launcher is a definite file, so its own error is kept.
        if (same_components(cli->program, fs::path(std::string(k_bare_name)))) return cli_fail(CliError::not_found());
        return cli_fail(runs.error());
    }
    return cli;
}

CliResult<LocalCli> cli_at_prefix(const fs::path& prefix) {
    LocalCli cli;
    cli.program = managed_launcher_under(prefix);
    // The prefix doubles as the state directory, so the tool directories put on PATH come from
    // this installation too.
    cli.state_dir = prefix;
    if (auto runs = check_cli_runs(cli); !runs) return cli_fail(runs.error());
    return cli;
}

// Output "Zentrova 2.1.0 (abc)" leaves "2.1.0 (abc)" once the product word is removed, and the
// first word, 2.1.0, must equal expected exactly. A CLI that fails to run counts as no match.
bool cli_version_matches(const LocalCli& cli, std::string_view expected) {
    auto output = cli_run::run_cli_output(cli, {"--version"});
    if (!output || !output->status.success()) return false;
    const std::string decoded = platform::text::decode_utf8_lossy(output->stdout_bytes);
    std::string_view rest = platform::text::trim(decoded);
    constexpr std::string_view product = "Zentrova ";
    if (rest.size() >= product.size() && rest.substr(0, product.size()) == product) rest.remove_prefix(product.size());
    const auto words = platform::text::split_white_space(rest);
    return !words.empty() && words.front() == expected;
}

std::optional<fs::path> cli_launcher_path(const LocalCli& cli) {
    auto launcher = managed_launcher_under(cli.state_dir);
    if (cli.default_location && same_components(cli.program, launcher)) return launcher;
    return std::nullopt;
}

// Copies field by field, so a member added to LocalCli has to be added here as well.
LocalCli cli_with_runtime(const LocalCli& base, const BundledRuntime& runtime, const fs::path& entry) {
    LocalCli cli;
    cli.program = base.program;
    cli.state_dir = base.state_dir;
    cli.default_location = base.default_location;
    // Replaces the fresh flag of the new object with the shared one; otherwise marking this copy
    // unavailable would not reach the holders of base.
    cli.available = base.available;
    cli.runtime = runtime;
    cli.runtime_entry = entry;
    return cli;
}

CliResult<std::string> cli_search_path(const fs::path& state_dir) {
    std::vector<std::string> entries{(state_dir / "bin").string(), (state_dir / "tools" / "node" / "bin").string()};
    const auto env = Environment::current();
    if (auto inherited = env.get("PATH")) {
        std::string_view rest = *inherited;
        // Empty entries survive the split, so /usr/bin::/bin yields three pieces and is joined
        // again as it was. An empty entry means the current directory, and dropping it would
        // change the lookup.
        for (;;) {
            const auto colon = rest.find(':');
            entries.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // Only the two entries of ours can hold the separator; the inherited
    // ones were split at it.
    for (std::size_t i = 0; i < 2; ++i)
        if (entries[i].find(':') != std::string::npos)
            return cli_fail(CliError::environment("Could not construct PATH: path segment contains separator `:`"));
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) joined += ':';
        joined += entries[i];
    }
    return joined;
}

// Counterpart of render_runtime_launcher for runs that bypass the script, so arguments and
// environment should stay in step with it. For AOT the entry is not passed, as the executable
// needs no script.
Command runtime_cli_command(const BundledRuntime& runtime, const fs::path& entry) {
    Command command;
    command.program = runtime.bun.string();
    if (runtime.flavor == runtime_selection::RuntimeFlavor::jit) {
        command.args.emplace_back("--no-install");
        command.args.push_back(entry.string());
    }
    command.environment.unset("ZENTROVA_SQLITE_LIBRARY");
    command.environment.unset("LD_LIBRARY_PATH");
    command.environment.unset("BUN_BE_BUN");
    // Set after the unset above, so an inherited library path is replaced, or stays removed when
    // the runtime has none.
    if (runtime.sqlite) command.environment.set("ZENTROVA_SQLITE_LIBRARY", runtime.sqlite->string());
    return command;
}

Command command_without_bundle_env(const fs::path& program) {
    Command command;
    command.program = program.string();
    // Without APPDIR the library path is the user's own setting and is left for the child.
    if (command.environment.get("APPDIR")) command.environment.unset("LD_LIBRARY_PATH");
    return command;
}

CliResult<Command> cli_command(const LocalCli& cli, const std::vector<std::string>& args) {
    Command command = cli.runtime ? runtime_cli_command(*cli.runtime, cli.runtime_entry.value_or(cli.runtime->bun))
                                  : command_without_bundle_env(cli.program);
    // Appended after the runtime's own leading arguments, so for JIT they follow the script and
    // reach the CLI.
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto path = cli_search_path(cli.state_dir);
    if (!path) return cli_fail(path.error());
    command.environment.set("PATH", *path);
    command.stdin_mode = platform::process::Stdio::null_device;
    return command;
}

// Finds the number by comparing symbolic names: kind "ENOENT" matches 2 and adds " (os error 2)"
// to the message. Numbers without a description are skipped, and a kind that matches no name
// leaves the message as it is.
std::string system_error_text(const platform::Error& error) {
    for (int number = 1; number < 200; ++number) {
        const char* name = ::strerrordesc_np(number) ? ::strerrorname_np(number) : nullptr;
        if (name && error.kind == name) return error.message + " (os error " + std::to_string(number) + ")";
    }
    return error.message;
}

}  // namespace zentrova_desktop::cli_location
