// Installing a verified package over the running program: an AppImage is
// replaced in place (a new file written beside it on the same file system
// and renamed over it, so the old file stays whole until the new one is
// complete), a deb or rpm package is installed by its package tool through
// an elevation chain (pkexec, a password dialog with sudo -S, sudo -n) whose
// children are spawned from explicit argument vectors. Blocks the calling
// thread, also while a password dialog waits for the user.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "updater_plugin/check.hpp"
#include "updater_plugin/config.hpp"
#include "updater_plugin/error.hpp"

namespace korvi_plugin_updater::updater {

// `format` is the running build's package format: Deb and Rpm take the
// package path, every other format and none the AppImage path.
UpdaterResult<void> install_update(const Update& update, std::span<const std::uint8_t> package,
                                   std::optional<PackageFormat> format);

// The deb and rpm path: the package in a fresh temporary directory, then the
// elevation chain with `tool` `flag` <package>.
UpdaterResult<void> install_package_elevated(const Update& update, std::span<const std::uint8_t> package,
                                             std::string_view tool, std::string_view flag, std::string_view extension);

// The format checks on the package's first bytes.
bool looks_like_deb(std::span<const std::uint8_t> package);
bool looks_like_rpm(std::span<const std::uint8_t> package);
bool looks_like_gzip(std::span<const std::uint8_t> package);

}  // namespace korvi_plugin_updater::updater
