// The CLI's deep status of the Gateway service, the runtime pin the CLI must
// find unchanged when it reinstalls the service, and the checks that decide
// whether a switch to the packaged runtime may start.
//
// The deep status is kept as a generic JSON value and read only by JSON
// pointer: a member that is absent or of another type simply fails the test
// that reads it, so a newer CLI that adds members never breaks the reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "runtime/cli_launcher.hpp"
#include "runtime/cli_location.hpp"

namespace zentrova_desktop::runtime_status {

using cli_location::LocalCli;

// The pin of the service's current runtime and definition.
struct ExpectedPin {
    std::string revision;
    std::optional<std::string> definition;  // none for a service that does not exist yet

    friend bool operator==(const ExpectedPin&, const ExpectedPin&) = default;
};

inline constexpr std::string_view k_old_cli_text =
    "Update the installed Zentrova CLI before selecting the bundled runtime; this CLI cannot verify the current "
    "runtime pin and service definition.";
inline constexpr std::string_view k_changed_text = cli_launcher::k_changed_text;
inline constexpr std::string_view k_paused_text =
    "The Gateway is paused. Start it before choosing Use bundled runtime.";
inline constexpr std::string_view k_unsafe_definition_text =
    "The Gateway service definition cannot be safely replaced. Inspect Gateway status before retrying.";
inline constexpr std::string_view k_unknown_state_text =
    "The Gateway runtime state is unknown. Check Gateway status before retrying.";
inline constexpr std::string_view k_invalid_json_text = "Gateway status returned invalid JSON.";
inline constexpr std::string_view k_status_step = "Gateway runtime inspection";
inline constexpr std::string_view k_no_service_text = "No installed Gateway service";

// Parses the CLI's answer. A runtime intent object that names "revision" or
// "definition" twice is dropped from the document (its pin cannot be trusted,
// and a generic value could not show the repetition later).
platform::Result<nlohmann::json> parse_deep_status(std::string_view text);

// Runs "gateway status --deep --json", with "--no-probe" when `probe` is
// off, and answers the whole document once it has a "service" object.
platform::Result<nlohmann::json> gateway_runtime_status(const LocalCli& cli, bool probe);

platform::Result<ExpectedPin> read_expected_pin(const nlohmann::json& status);
// {"revision":"...","definition":"..."} in that order, null for no definition.
std::string expected_pin_json(const ExpectedPin& pin);

platform::Result<> check_runtime_intent(const nlohmann::json& status, bool fresh_install);

bool service_absent(const nlohmann::json& status);
bool service_paused(const nlohmann::json& status);

// "<runtime word>: <program>", or "No installed Gateway service".
std::string describe_service_runtime(const nlohmann::json& status);

// The value at `pointer`, when the document has one there.
const nlohmann::json* at_pointer(const nlohmann::json& doc, std::string_view pointer);
std::optional<std::string> text_at(const nlohmann::json& doc, std::string_view pointer);
// A non-negative JSON integer.
std::optional<std::uint64_t> integer_at(const nlohmann::json& doc, std::string_view pointer);
bool is_true_at(const nlohmann::json& doc, std::string_view pointer);

}  // namespace zentrova_desktop::runtime_status
