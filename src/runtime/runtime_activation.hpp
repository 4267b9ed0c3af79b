// Moving the local Gateway service onto the packaged runtime. The app never
// edits the service itself: it asks the CLI, through fixed command lines, to
// reinstall it on the runtime, decides from the CLI's deep status whether it
// may and whether the result is healthy, and then records the launcher's
// marker and prunes old runtimes. Nothing is rolled back automatically: a
// failed installation or verification answers a sentence with the command
// that restores the previous runtime by hand.
//
// Everything here blocks on CLI runs (the Gateway operation worker only).
// Cancellation is cooperative: `still_current` is asked at fixed checkpoints
// and a running child is never interrupted.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "runtime/cli_location.hpp"
#include "runtime/runtime_selection.hpp"

namespace zentrova_desktop::runtime_activation {

using cli_location::LocalCli;
using runtime_selection::BundledRuntime;
using StillCurrent = std::function<bool()>;

// How long the verification waits for a healthy service, and its pause
// between status reads; tests shorten both.
struct VerifyTiming {
    std::chrono::milliseconds limit = std::chrono::seconds(600);
    std::chrono::milliseconds pause = std::chrono::seconds(2);
};

inline constexpr std::string_view k_superseded_text =
    "Runtime setup was superseded; retry from the current Gateway selection.";
inline constexpr std::string_view k_unhealthy_text = "The Gateway did not become healthy on the bundled runtime.";
inline constexpr std::string_view k_terminal_path_step = "CLI installed, but terminal PATH setup";
inline constexpr std::string_view k_baseline_step = "Baseline setup";
inline constexpr std::string_view k_install_step = "Gateway runtime installation";

// Right after the app installed the CLI: the service must not exist yet.
platform::Result<> activate_bundled_runtime(const LocalCli& cli, const BundledRuntime& runtime,
                                            const StillCurrent& still_current, const VerifyTiming& timing = {});
// Switches the existing, running service; `status` is the deep status the
// caller read before it queued the switch.
platform::Result<> adopt_bundled_runtime(const LocalCli& cli, const BundledRuntime& runtime,
                                         const nlohmann::json& status, const StillCurrent& still_current,
                                         const VerifyTiming& timing = {});

// Checks, installs and verifies; answers the verified deep status.
platform::Result<nlohmann::json> apply_runtime_to_gateway(const LocalCli& runtime_cli, const BundledRuntime& runtime,
                                                          const nlohmann::json& status, bool fresh_install,
                                                          const StillCurrent& still_current,
                                                          const VerifyTiming& timing = {});

// "standalone" for aot, "bun" for jit.
std::string_view runtime_kind_word(const BundledRuntime& runtime) noexcept;
// The arguments of "gateway install", pin and options taken from `status`.
platform::Result<std::vector<std::string>> install_arguments(const BundledRuntime& runtime,
                                                             const nlohmann::json& status);
platform::Result<> install_gateway_runtime(const LocalCli& runtime_cli, const BundledRuntime& runtime,
                                           const nlohmann::json& status);

// Whether a probed deep status shows the service running on the runtime.
bool runtime_is_healthy(const nlohmann::json& status, const BundledRuntime& runtime);
platform::Result<nlohmann::json> verify_gateway_runtime(const LocalCli& runtime_cli, const BundledRuntime& runtime,
                                                        bool fresh_install, const StillCurrent& still_current,
                                                        const VerifyTiming& timing = {});

// The failure sentence with the command that brings back the runtime that
// `status` describes.
std::string runtime_rollback_advice(bool fresh_install, const nlohmann::json& status, std::string_view error);

}  // namespace zentrova_desktop::runtime_activation
