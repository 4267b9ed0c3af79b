#include "updater/updater.hpp"

#include <string_view>

#include "updater_plugin/plugin.hpp"

namespace zentrova_desktop::updater {

namespace {

// The package type the build was made for (a build setting); it names the
// release entry the updater looks for first.
std::optional<korvi_plugin_updater::PackageFormat> recorded_bundle_type() {
    constexpr std::string_view recorded = ZENTROVA_BUNDLE_TYPE;
    using korvi_plugin_updater::PackageFormat;
    if (recorded == "appimage") return PackageFormat::AppImage;
    if (recorded == "deb") return PackageFormat::Deb;
    if (recorded == "rpm") return PackageFormat::Rpm;
    return std::nullopt;
}

}  // namespace

korvi::Service build_updater_plugin() {
    korvi_plugin_updater::UpdaterPluginOptions options;
    options.bundle_type = recorded_bundle_type();
    return korvi_plugin_updater::build_updater_plugin(std::move(options));
}

void updater_ready(const korvi::AppHandle& app) {
    if (auto state = app.try_state<UpdaterState>()) state->ready_seen.store(true);
}

}  // namespace zentrova_desktop::updater
