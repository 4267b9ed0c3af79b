// The state directory and the configuration file "zentrova.json" that the
// desktop companion shares with the Zentrova CLI: where they are, reading the
// file (JSON5), and replacing it safely when the companion changes it.
//
// Nothing is cached: every call resolves the path and reads the file again,
// so a change the CLI makes between two calls is always seen. Every call is
// blocking file-system work meant for worker threads.
#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace zentrova_desktop::gateway_config {

using platform::Result;

// HOME joined with ".zentrova"; "HOME is not set" when HOME is unset or empty.
Result<std::filesystem::path> default_state_dir();

// ZENTROVA_CONFIG_PATH, else ZENTROVA_STATE_DIR/zentrova.json, else
// the state directory's zentrova.json. An empty variable counts as unset.
Result<std::filesystem::path> resolve_config_path();

// The document, or none when the file does not exist.
Result<std::optional<nlohmann::json>> read_config_file(const std::filesystem::path& path);

// True when the file exists and holds an object, false when it does not exist.
Result<bool> config_exists();

// True when the document's "gateway" is an object with at least one member.
Result<bool> config_has_gateway_settings();

// A change to the document's root object; its error ends the write before any
// file is created.
using ContentStep = std::function<Result<>(nlohmann::json& root)>;

// Reads the document (an empty object when there is none), applies `step`
// and replaces the file through a private temporary file beside it, leaving
// it with mode 0600. A directory that has to be created gets mode 0700.
//
// The file is not locked against the CLI. When the file changed between the
// read and the rename, the write starts over from a fresh read so that the
// other program's change is kept; after a few such rounds it gives up with
// an error instead of overwriting the change.
Result<> replace_config_file(const std::filesystem::path& path, const ContentStep& step);

// "description (os error N)", the way system errors appear in messages.
std::string os_error_text(int error_number);

}  // namespace zentrova_desktop::gateway_config
