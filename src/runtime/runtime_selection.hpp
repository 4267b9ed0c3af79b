// A runtime that the app carries for the CLI, as the launcher records it and
// as a CLI run through it is started.
#pragma once

#include <filesystem>
#include <optional>

namespace zentrova_desktop::runtime_selection {

enum class RuntimeFlavor {
    jit,  // a script runtime that needs an entry file
    aot,  // a self-contained CLI executable
};

struct BundledRuntime {
    // The Bun executable for jit, the CLI's standalone executable for aot.
    std::filesystem::path bun;
    // The SQLite library the runtime loads, exported as ZENTROVA_SQLITE_LIBRARY.
    std::optional<std::filesystem::path> sqlite;
    RuntimeFlavor flavor = RuntimeFlavor::jit;
    // The CLI entry script inside the runtime's directory.
    std::optional<std::filesystem::path> entry;

    friend bool operator==(const BundledRuntime&, const BundledRuntime&) = default;
};

}  // namespace zentrova_desktop::runtime_selection
