// Installing the Zentrova CLI: by linking the launcher to the packaged
// runtime when the app carries one, otherwise by running the installer
// script among the app's resources with bash, streaming its output lines to
// the main window and quoting its last lines when it fails.
//
// The operations block their thread until every child they started has
// ended; the installer is waited for, never killed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "runtime/cli_launcher.hpp"
#include "runtime/cli_location.hpp"

namespace zentrova_desktop::cli_installer {

enum class InstallChannel { stable, beta, dev };

// A packaged runtime that carries the CLI: the selection and its CLI entry.
struct EmbeddedRuntime {
    runtime_selection::BundledRuntime runtime;
    std::filesystem::path entry;
};

// What the installer needs of the application around it.
struct InstallerHost {
    // The app's own version; "0.1.0" marks a development build.
    std::string app_version;
    // Turns a resource name ("install-cli.sh") into an absolute path.
    std::function<platform::Result<std::filesystem::path>(std::string_view)> resolve_resource;
    // Sends an event with its payload to the window labelled "main".
    std::function<platform::Result<>(std::string_view event, const nlohmann::ordered_json& payload)> emit_to_main;
    // The packaged runtime for a prefix, when the app carries one.
    std::function<platform::Result<std::optional<EmbeddedRuntime>>(const std::filesystem::path&)> embedded_runtime;
    // The application's data directory.
    std::function<platform::Result<std::filesystem::path>()> data_dir;
};

using StartFunction = std::function<platform::Result<platform::process::Child>(const platform::process::Command&)>;

inline constexpr std::size_t k_output_tail_lines = 24;
// Bounds on what one run holds of the script's output, so a runaway script
// cannot exhaust memory: the bytes of one line (the rest of it is dropped),
// and the bytes of all lines that reach the window and the tail (later lines
// are dropped). Both are counted and the count goes to the log.
inline constexpr std::size_t k_max_line_bytes = std::size_t{64} << 10;
inline constexpr std::size_t k_max_output_bytes = std::size_t{4} << 20;

// Cuts one output stream into lines. A line ends at a line feed, which is
// removed together with a carriage return right before it; the last line
// need not end with one. A line longer than the bound keeps its first bytes,
// never ending in half a UTF-8 sequence, and the rest of it up to its line
// feed is dropped and counted.
class LineSplitter {
public:
    using LineSink = std::function<void(std::string line)>;

    explicit LineSplitter(std::size_t max_line_bytes = k_max_line_bytes) : m_max(max_line_bytes) {}

    // Hands every line that `bytes` completes to `sink`.
    void feed(std::string_view bytes, const LineSink& sink);
    // At end of input: hands the unfinished last line, if any.
    void finish(const LineSink& sink);
    std::uint64_t dropped_bytes() const noexcept { return m_dropped; }

private:
    void complete(const LineSink& sink);

    std::size_t m_max;
    std::string m_pending;  // at most m_max + 1 bytes: room for a carriage return
    bool m_discarding = false;
    std::uint64_t m_dropped = 0;
};

// The channel argument of the install command: "stable", "beta" or "dev".
platform::Result<InstallChannel> deserialize_install_channel(const nlohmann::json& argument);

// The bash command line for the script (the argument vector per channel and flag).
platform::process::Command installer_command(const std::filesystem::path& script, InstallChannel channel,
                                             const std::filesystem::path& prefix, std::string_view version,
                                             bool runtime_only);

// The version asked of the script for a channel.
std::string channel_version(InstallChannel channel, bool runtime_only, std::string_view app_version);

platform::Result<> run_bundled_installer(const InstallerHost& host, InstallChannel channel,
                                         const std::filesystem::path& prefix, std::string_view version,
                                         bool runtime_only, const StartFunction& start = {});

platform::Result<> install_cli_from_channel(const InstallerHost& host, InstallChannel channel, bool runtime_only);

platform::Result<cli_location::LocalCli> prepare_browser_runtime(const InstallerHost& host, bool allow_install,
                                                                 const std::function<bool()>& is_current,
                                                                 const StartFunction& start = {});

// True when nothing exists at bin/zentrova under the prefix.
platform::Result<bool> inspect_cli_launcher(const std::filesystem::path& prefix);

}  // namespace zentrova_desktop::cli_installer
