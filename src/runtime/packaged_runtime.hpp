// The packaged runtime the app carries for the Gateway and the CLI: its
// manifest (compiled into the program as text, parsed once and kept), the
// check that it belongs to this app and platform, the store directories under
// the state directory that hold its verified read-only copies, staging a copy
// with one atomic rename, and the probe that runs a staged copy once before it
// is published.
//
// The resource tree "desktop-runtime" is found by the caller (the app's path
// resolver); these functions take the resolver so that nothing here needs the
// window shell. Everything but the manifest queries blocks on file work and is
// meant for worker threads.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "runtime/cli_installer.hpp"
#include "runtime/runtime_selection.hpp"

namespace zentrova_desktop::packaged_runtime {

using runtime_selection::BundledRuntime;
using runtime_selection::RuntimeFlavor;

struct ManifestRuntime {
    RuntimeFlavor flavor = RuntimeFlavor::jit;
    std::string executable = "bin/bun";
    std::optional<std::string> entry;
    // The standalone build's own description (aot).
    std::optional<nlohmann::json> standalone;
    friend bool operator==(const ManifestRuntime&, const ManifestRuntime&) = default;
};

struct Manifest {
    std::string tag;
    std::string commit;
    std::string revision;
    std::string platform;
    std::string arch;
    // Relative path to the SHA-256 of the file's content; walked in byte
    // order of the paths, so the first offending file is always the same.
    std::map<std::string, std::string> files;
    ManifestRuntime runtime;
    std::optional<bool> authenticode_signed;
    std::optional<bool> test_only;
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

inline constexpr std::string_view k_cli_entry = "package/node_modules/zentrova/zentrova.mjs";
inline constexpr std::string_view k_sqlite_library = "lib/libsqlite3.dylib";
inline constexpr std::string_view k_manifest_name = "manifest.json";
inline constexpr std::string_view k_resource_name = "desktop-runtime";
inline constexpr std::string_view k_envelope_header = "ZENTROVA-BUN-RUNTIME-V1\n";

inline constexpr std::string_view k_identity_text = "Embedded runtime identity does not match this app platform.";
inline constexpr std::string_view k_no_runtime_text = "This build has no embedded runtime.";
inline constexpr std::string_view k_no_runtime_install_text =
    "This build has no embedded runtime. Run scripts/stage-runtime before rebuilding.";

// "jit" or "aot".
std::string_view flavor_name(RuntimeFlavor flavor) noexcept;

// Strict: an undeclared key, a key given twice (at any level), a missing
// required key or a value of the wrong type makes the text unreadable.
platform::Result<Manifest> read_manifest(std::string_view text);

// The compiled-in manifest text; empty in a build made without a staged
// runtime.
std::string_view embedded_manifest_text() noexcept;
// The compiled-in manifest, read on first use and kept for the life of the
// process.
const platform::Result<Manifest>& embedded_manifest();

// Nothing, or k_identity_text.
platform::Result<> check_manifest_target(const Manifest& manifest);
std::optional<std::string> manifest_entry_path(const Manifest& manifest);

// The flavour of a readable manifest that passes the identity check.
std::optional<RuntimeFlavor> manifest_flavor(const platform::Result<Manifest>& manifest);
// manifest_flavor of the compiled-in manifest; never looks at the disk.
std::optional<RuntimeFlavor> embedded_runtime_flavor();

// ---- Store and staging ----

// Turns a resource name ("desktop-runtime") into an absolute path, or the
// resolver's error.
using ResourceResolver = std::function<platform::Result<std::filesystem::path>(std::string_view)>;

// A manifest as the staging functions take it: the exact text (the store
// directory's name is derived from its bytes) and what reading it gave.
struct ManifestSource {
    std::string_view text;
    const platform::Result<Manifest>* manifest = nullptr;
};
// The compiled-in manifest as a source.
ManifestSource embedded_manifest_source();

// The state directory joined with "tools/desktop-runtime" and a name derived
// from the text; nothing on disk is examined.
std::filesystem::path runtime_store_dir(const std::filesystem::path& state_dir, std::string_view text,
                                        const Manifest& manifest);
// Every proper ancestor of the manifest's files, each once, parents first.
std::vector<std::string> manifest_directories(const Manifest& manifest);

// Makes sure the path and all its ancestors are real directories (a symbolic
// link to a directory does not count), creating missing ones with mode 0755.
platform::Result<> ensure_runtime_dir(const std::filesystem::path& path);

// The tree holds exactly the manifest's files, their directories and
// "manifest.json" equal to the text, and every file's digest matches. With
// `envelope`, every file must start with the envelope header, which the
// digest does not cover.
platform::Result<> verify_embedded_runtime(const std::filesystem::path& root, std::string_view text,
                                           const Manifest& manifest, bool envelope);

// The runtime's executable inside the store directory of the compiled-in
// manifest under the default state directory; nothing is staged or examined.
platform::Result<std::filesystem::path> embedded_runtime_dir();
platform::Result<std::filesystem::path> embedded_runtime_dir(const std::filesystem::path& state_dir,
                                                             const ManifestSource& source);

// Verifies the resource tree, then verifies the store directory under `home`
// (the state directory or an installation prefix) or stages and publishes it.
platform::Result<BundledRuntime> install_embedded_runtime(const ResourceResolver& resources,
                                                          const std::filesystem::path& home);
platform::Result<BundledRuntime> install_embedded_runtime(const ResourceResolver& resources,
                                                          const std::filesystem::path& home,
                                                          const ManifestSource& source);

// install_embedded_runtime for the default state directory.
platform::Result<BundledRuntime> stage_embedded_runtime(const ResourceResolver& resources);

// For the CLI installer: none when the build carries a runtime without the
// CLI's package; else the installed runtime with the file the launcher runs.
platform::Result<std::optional<cli_installer::EmbeddedRuntime>> embedded_runtime_for_installer(
    const ResourceResolver& resources, const std::filesystem::path& prefix);
platform::Result<std::optional<cli_installer::EmbeddedRuntime>> embedded_runtime_for_installer(
    const ResourceResolver& resources, const std::filesystem::path& prefix, const ManifestSource& source);

}  // namespace zentrova_desktop::packaged_runtime
