// File helpers that the runtime store, the probe and the cleanup share. Not
// part of the packaged runtime's interface.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/error.hpp"

namespace zentrova_desktop::runtime_store {

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);
platform::Error os_error(int error_number);
platform::Error os_error(const std::error_code& code);

// Removes the tree without following symbolic links.
platform::Result<> remove_tree(const std::filesystem::path& path);

// Flushes a directory's entries to disk.
platform::Result<> sync_directory(const std::filesystem::path& path);

}  // namespace zentrova_desktop::runtime_store
