// The window shell's "updater" service: its registration, the managed state
// it keeps from start-up to exit, and the updater settings that every check
// starts from.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "korvi/service.hpp"
#include "platform/error.hpp"
#include "updater_plugin/checker.hpp"
#include "updater_plugin/config.hpp"

namespace korvi_plugin_updater {

// What the program may give the service when it registers it; this program
// gives only the package format its packaging step recorded.
struct UpdaterPluginOptions {
    std::optional<std::string> target;
    std::optional<std::string> pubkey;         // replaces the configuration's
    std::vector<std::string> installer_args;   // appended to the Windows options, when there are some
    HeaderMap headers;
    std::shared_ptr<const VersionComparator> version_order;
    std::optional<PackageFormat> bundle_type;
};

// Made once when the service starts; never changed afterwards.
struct UpdaterState {
    std::optional<std::string> target;
    Config config;
    std::shared_ptr<const VersionComparator> version_order;
    HeaderMap headers;
    std::optional<PackageFormat> bundle_type;
    SemVer current_version;                        // the application's
    std::optional<std::filesystem::path> appimage;  // $APPIMAGE at start-up, when set and not empty
};

// The service. Its start reads the context's "updater" entry as a Config; a
// configuration that does not read fails the application's build with the
// reading error's sentence.
korvi::Service build_updater_plugin(UpdaterPluginOptions options = {});

// Registers the state from the options and the plugin configuration.
platform::Result<void> setup_updater_plugin(const korvi::AppHandle& app, const UpdaterPluginOptions& options,
                                            const nlohmann::json& plugin_config);

// Fresh settings for one check from the state; a service that was never set
// up is a fatal programming error.
UpdaterSettings builder_from_service_state(const korvi::AppHandle& app);

}  // namespace korvi_plugin_updater
