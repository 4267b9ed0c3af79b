// The application context: everything the program carries compiled in, built
// once at start-up from constants that the build generated from config/ and
// ui/, and then moved whole into the window shell.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"

namespace zentrova_desktop::app_context {

inline constexpr std::string_view app_identifier = "org.zentrova.linux";
// The identifier of the AOT test build, which start-up refuses.
inline constexpr std::string_view aot_test_identifier = "org.zentrova.korvi.aot";
inline constexpr std::string_view app_product_name = "Zentrova";
inline constexpr std::string_view app_version_text = "2026.12.7";
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view deep_link_scheme = "zentrova";
inline constexpr std::string_view updater_feed_path = "/zentrova/zentrova/releases/latest/download/latest.json";
// The shell's IPC origin, the one source of connect-src besides "ipc:".
inline constexpr std::string_view ipc_origin = "http://ipc.localhost";
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: http: https:; "
    "media-src 'self' data: blob: http: https:; connect-src ipc: http://ipc.localhost";
// The name of the thread that builds the context at start-up.
inline constexpr std::string_view context_thread_name = "generated korvi context creation";
inline constexpr std::size_t context_thread_stack_size = 8 * 1024 * 1024;

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // pre-release part, empty when none
    std::string build;  // build metadata, empty when none

    // Semantic-version precedence; build metadata does not take part.
    friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
    friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) { return a <=> b == 0; }
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; nothing for any other text.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The parts of the configuration that the window shell's context record has
// no place for; nothing at run time depends on them beyond being present.
struct ConfigurationExtras {
    std::vector<korvi::Capability> capabilities;  // the static ones, in configured order
    bool freeze_prototype = false;
    bool dangerous_disable_asset_csp_modification = false;
    nlohmann::json build_settings;
    nlohmann::json bundle_settings;
};

// Built once and moved, never copied: the shell takes `shell` whole.
struct AppContext {
    korvi::Context shell;
    PackageInfo package;
    ConfigurationExtras configuration;
};

// The compiled-in asset table: every frontend file as a brotli stream, the
// hashes of the shipped scripts and the per-page hash lists.
korvi::AssetTable compiled_asset_table();

// Stores the compiled-in constants into the record; the asset table is moved
// in. A compiled-in value that does not parse is a fatal programming error.
AppContext build_app_context(korvi::AssetTable assets);

// The four kinds of capability that the program adds while it runs, each for
// one window.
enum class RuntimeCapabilityKind {
    WindowChrome,     // "window-chrome-{uuid}": remote, the window's own page origin
    NativeBrowser,    // "native-browser-{uuid}": remote, the dashboard's origin, window "main"
    Gateways,         // "gateways-{uuid}": remote, the Gateway document's origin
    GatewayRecovery,  // "gateway-recovery-{uuid}": the app's own recovery page
};

// A fresh capability of the kind for the window: the kind's prefix and a new
// random UUID, the kind's permissions, and for the remote kinds the origin of
// `page_url` followed by "/*" as its one URL pattern (`page_url` is unused for
// GatewayRecovery). Fails when the page URL does not parse or has no origin.
platform::Result<korvi::Capability> make_runtime_capability(RuntimeCapabilityKind kind, std::string_view window_label,
                                                            std::string_view page_url = {});

// The DNS suffix of tailnet host names, chosen when the program was built.
std::string_view tailnet_dns_suffix();

}  // namespace zentrova_desktop::app_context
