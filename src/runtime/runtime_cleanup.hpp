// After a switch to the packaged runtime: recording in the launcher which
// runtime is current and which came before, and deleting staged runtimes that
// nothing needs any more (not the launcher, not the Gateway service, not a
// running process of this user). Best effort: it never fails the switch.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "runtime/cli_location.hpp"
#include "runtime/runtime_selection.hpp"

namespace zentrova_desktop::runtime_cleanup {

inline constexpr std::string_view k_skip_prefix = "Old bundled runtime cleanup skipped: ";
inline constexpr std::string_view k_redirected_store_text = "Runtime store is redirected.";

// The statuses are the CLI's deep status documents: the one the switch
// started from and the one its verification returned. Any early stop for an
// error prints one "Old bundled runtime cleanup skipped: ..." line to
// standard error.
void cleanup_old_runtimes(const cli_location::LocalCli& runtime_cli, const runtime_selection::BundledRuntime& runtime,
                          const nlohmann::json& old_status, const nlohmann::json& verified_status,
                          const std::function<bool()>& still_current);

// Deletes every staged runtime directory under the state directory's store
// that holds none of the keep paths and none of this user's running
// executables.
platform::Result<> prune_runtime_store(const std::filesystem::path& state_dir,
                                       const std::vector<std::filesystem::path>& keep);

// The executables of all processes of the effective user.
platform::Result<std::vector<std::filesystem::path>> running_user_executables();

}  // namespace zentrova_desktop::runtime_cleanup
