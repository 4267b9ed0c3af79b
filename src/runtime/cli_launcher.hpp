// The CLI launcher bin/zentrova: the managed form that starts the CLI through
// the runtime the app carries (its second line records which, as JSON), the
// Node form that a CLI installation leaves, and switching the launcher to a
// runtime. A launcher is rewritten only through one atomic rename, and only
// while it still holds what was read before.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "runtime/cli_location.hpp"
#include "runtime/runtime_selection.hpp"

namespace zentrova_desktop::cli_launcher {

using runtime_selection::BundledRuntime;
using runtime_selection::RuntimeFlavor;

enum class LauncherPurpose { gateway, browser };

struct RuntimeRetention {
    std::filesystem::path current;
    std::optional<std::filesystem::path> previous;
    friend bool operator==(const RuntimeRetention&, const RuntimeRetention&) = default;
};

struct Launcher {
    LauncherPurpose purpose = LauncherPurpose::gateway;
    BundledRuntime runtime;
    std::filesystem::path entry;
    std::optional<RuntimeRetention> retention;
    friend bool operator==(const Launcher&, const Launcher&) = default;
};

struct LauncherFile {
    std::filesystem::path path;
    std::string text;  // empty for a launcher that does not exist yet
    std::filesystem::path entry;
    std::optional<Launcher> launcher;  // present for the managed form
};

inline constexpr std::string_view k_marker = "# Zentrova-Korvi runtime v1 ";
inline constexpr std::size_t k_max_launcher_bytes = 65536;
inline constexpr std::string_view k_changed_text =
    "The Gateway runtime or service definition changed. Its current selection was preserved; inspect it before "
    "retrying.";

platform::Result<std::string> shell_single_quote(const std::filesystem::path& path);
platform::Result<std::string> render_runtime_launcher(const Launcher& launcher);
// None when the file is not one of the two recognised forms.
platform::Result<std::optional<LauncherFile>> read_runtime_launcher(const std::filesystem::path& path);
platform::Result<std::string> read_launcher_bytes(const std::filesystem::path& path);
platform::Result<> replace_runtime_launcher(const LauncherFile& existing, const Launcher& launcher);

// Switching.
platform::Result<cli_location::LocalCli> select_bundled_runtime(const cli_location::LocalCli& base,
                                                                const BundledRuntime& runtime);
platform::Result<> check_runtime_paths(const BundledRuntime& runtime);
platform::Result<> install_runtime_launcher(const LauncherFile& existing, const BundledRuntime& runtime,
                                            LauncherPurpose purpose);
platform::Result<> switch_cli_launcher(const cli_location::LocalCli& cli, const BundledRuntime& runtime,
                                       LauncherPurpose purpose);
platform::Result<> link_bundled_cli(const std::filesystem::path& prefix, const BundledRuntime& runtime,
                                    const std::filesystem::path& entry, LauncherPurpose purpose);
platform::Result<> ensure_runtime_setup_current(const std::function<bool()>& still_current);

}  // namespace zentrova_desktop::cli_launcher
