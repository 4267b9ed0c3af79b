/*
 * Wires the updater into an application as a service. Building the service registers the page
 * script and commands and stores a startup hook; when the hook runs, it merges the configuration
 * with the options given in code and puts the result in a shared UpdaterState held by the app.
 * Later update checks get their settings from that state, so the hook has to have run first.
 */
#include "updater_plugin/plugin.hpp"

#include <cstdlib>

#include "korvi/format.hpp"
#include "platform/fatal.hpp"
#include "updater_plugin/check.hpp"
#include "updater_plugin/commands.hpp"

namespace korvi_plugin_updater {

platform::Result<void> setup_updater_plugin(const korvi::AppHandle& app, const UpdaterPluginOptions& options,
                                            const nlohmann::json& plugin_config) {
    auto config = read_config(plugin_config);
    if (!config) {
        return platform::fail("Error deserializing 'plugins.updater' within the app configuration: " +
                              config.error().message);
    }
    // Options given in code win over the configuration for the key, while installer arguments are
    // added after the configured ones, and only if the configuration has a windows section.
    if (options.pubkey) config->pubkey = *options.pubkey;
    if (config->windows) {
        auto& args = config->windows->installer_args;
        args.insert(args.end(), options.installer_args.begin(), options.installer_args.end());
    }
    auto version = parse_semver(app.context().version);
    // A bad configuration is returned as an error, but an unparsable application version ends the
    // process, since no update could be compared with it.
    if (!version) platform::fatal("the application's version is not a semantic version: " + version.error().message);

    auto state = std::make_shared<UpdaterState>();
    state->target = options.target;
    state->config = std::move(*config);
    state->version_order = options.version_order;
    state->headers = options.headers;
    state->bundle_type = options.bundle_type;
    state->current_version = std::move(*version);
    // Read once, at setup; a variable that is set but empty counts as unset.
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) state->appimage = appimage;
    // The state is filled completely before it is handed over, so commands can't see it half
    // built. A refusal from manage is treated as a second setup and is fatal.
    if (!app.manage(state)) platform::fatal("the updater service was set up twice");
    return {};
}

korvi::Service build_updater_plugin(UpdaterPluginOptions options) {
    korvi::Service service;
    service.name = "updater";
    service.page_script = commands::page_script;
    for (const char* name : {"check", "download", "install", "download_and_install"}) {
        service.commands[name] = [](korvi::Invoke& call) {
            // Every name registered here is handled; should one ever not be,
            // the page still gets an answer rather than a call left pending.
            if (!commands::updater_plugin_invoke(call)) {
                call.resolver.reject(korvi::format("Command {} not found", call.command));
            }
        };
    }
    // The hook owns the options, moved into its capture, because it runs after this function has
    // returned.
    service.before_build = [options =
                                std::move(options)](korvi::AppHandle app) -> platform::Result<std::optional<int>> {
        const auto& settings = app.context().service_settings;
        const auto entry = settings.find("updater");
        // A missing "updater" entry becomes a null JSON value, leaving read_config to decide
        // whether that is acceptable.
        const nlohmann::json config = entry == settings.end() ? nlohmann::json() : *entry;
        if (auto set_up = setup_updater_plugin(app, options, config); !set_up) return std::unexpected(set_up.error());
        return std::optional<int>{};
    };
    return service;
}

// Needs the state that setup_updater_plugin registered. Fields are assigned, not moved, so the
// state stays filled for the next call.
UpdaterSettings builder_from_service_state(const korvi::AppHandle& app) {
    const auto state = app.state<UpdaterState>();
    UpdaterSettings settings;
    settings.config = state->config;
    settings.current_version = state->current_version;
    settings.headers = state->headers;
    settings.target = state->target;
    settings.version_comparator = state->version_order;
    settings.executable_path = state->appimage;
    settings.bundle_type = state->bundle_type;
    return settings;
}

}  // namespace korvi_plugin_updater
