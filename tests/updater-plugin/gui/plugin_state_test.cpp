// The service's state in a built application, and the settings every check
// starts from.
#include <gtest/gtest.h>

#include "korvi/app.hpp"
#include "scoped_env.hpp"
#include "updater_plugin/plugin.hpp"

namespace {

using namespace korvi_plugin_updater;

// Builds applications with the updater service from literal settings and compares what
// builder_from_service_state gives a check to start from. The values come from three places: the
// service's options, the application's settings and version, and the APPIMAGE variable, which each
// test fixes before it builds. The settings then go through resolve_updater_target, which fills
// the gaps with the configured endpoints or the running program.
korvi::Context context_with(nlohmann::json updater) {
    korvi::Context context;
    context.version = "2026.12.7-beta.2";
    context.service_settings = {{"updater", std::move(updater)}};
    return context;
}

TEST(UpdaterState, SettingsCarryTheStateTheAppImageAndTheAppVersion) {
    test_support::ScopedEnv env;
    env.set("APPIMAGE", "/opt/apps/Zentrova.AppImage");
    korvi::Builder builder;
    UpdaterPluginOptions options;
    options.bundle_type = PackageFormat::AppImage;
    options.headers = {{"X-Test", "1"}};
    builder.service(build_updater_plugin(options));
    auto app = builder.build(context_with({{"endpoints", {"https://releases.example/latest.json"}},
                                           {"pubkey", "a2V5"},
                                           {"dangerous-accept-invalid-hostnames", true}}));
    ASSERT_TRUE(app) << app.error().message;

    const auto settings = builder_from_service_state(app->handle());
    // The pre-release part must survive the parsing, or a beta would compare like the final
    // release.
    EXPECT_EQ(to_string(settings.current_version), "2026.12.7-beta.2");
    EXPECT_EQ(settings.executable_path, std::filesystem::path("/opt/apps/Zentrova.AppImage"));
    EXPECT_EQ(settings.bundle_type, PackageFormat::AppImage);
    EXPECT_EQ(settings.headers, (HeaderMap{{"X-Test", "1"}}));
    EXPECT_EQ(settings.config.pubkey, "a2V5");
    // The setting was written with hyphens, where the other updater tests use camel case; both
    // spellings are read.
    EXPECT_TRUE(settings.config.dangerous_accept_invalid_hostnames);
    // What no one configured stays empty rather than getting a default, so that a single check can
    // supply it.
    EXPECT_FALSE(settings.target);
    EXPECT_FALSE(settings.timeout);
    EXPECT_FALSE(settings.proxy);
    // Empty although the configuration names an endpoint: this field is an override, and resolving
    // falls back to the configured list, as the checker below shows.
    EXPECT_FALSE(settings.endpoints);

    auto checker = resolve_updater_target(settings);
    ASSERT_TRUE(checker) << checker.error().message();
    EXPECT_EQ(checker->endpoints.at(0).href(), "https://releases.example/latest.json");
    EXPECT_EQ(checker->executable_path, std::filesystem::path("/opt/apps/Zentrova.AppImage"));
}

TEST(UpdaterState, WithoutAnAppImageTheRunningProgramIsTheTarget) {
    test_support::ScopedEnv env;
    env.set("APPIMAGE", std::nullopt);
    korvi::Builder builder;
    builder.service(build_updater_plugin());
    auto app = builder.build(context_with({{"endpoints", {"https://releases.example/latest.json"}}, {"pubkey", "k"}}));
    ASSERT_TRUE(app) << app.error().message;
    const auto settings = builder_from_service_state(app->handle());
    EXPECT_FALSE(settings.executable_path);
    EXPECT_FALSE(settings.bundle_type);
    auto checker = resolve_updater_target(settings);
    ASSERT_TRUE(checker);
    // With no AppImage the path is settled during resolving, and /proc/self/exe is the kernel's
    // link to this test program.
    EXPECT_EQ(checker->executable_path, std::filesystem::read_symlink("/proc/self/exe"));
}

}  // namespace
