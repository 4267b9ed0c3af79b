// The service's start: a configuration that does not read refuses the
// application's build with the reading error's sentence, before any display
// is needed; and the configuration the program ships reads with every
// dangerous switch off.
#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "korvi/app.hpp"
#include "updater_plugin/minisign.hpp"
#include "updater_plugin/download.hpp"
#include "updater_plugin/plugin.hpp"

namespace {

using namespace korvi_plugin_updater;

// Builds an application around the given settings and returns the refusal's message. If the build
// unexpectedly succeeds, the check records a failure without stopping and the result is an empty
// string, so the caller's search for its sentence fails as well.
std::string build_error(nlohmann::json settings) {
    korvi::Context context;
    context.version = "2026.12.7";
    context.service_settings = std::move(settings);
    korvi::Builder builder;
    builder.service(build_updater_plugin());
    auto app = builder.build(std::move(context));
    EXPECT_FALSE(app);
    return app ? std::string() : app.error().message;
}

TEST(UpdaterStart, AConfigurationThatDoesNotReadRefusesTheBuild) {
    const auto insecure = build_error({{"updater", {{"endpoints", {"http://releases.example/latest.json"}},
                                                    {"pubkey", "k"}}}});
    EXPECT_NE(insecure.find("The configured updater endpoint must use a secure protocol like `https`."),
              std::string::npos)
        << insecure;
    // The endpoint uses https here, which leaves the absent key as the fault to report.
    const auto no_key = build_error({{"updater", {{"endpoints", {"https://releases.example/latest.json"}}}}});
    EXPECT_NE(no_key.find("missing field `pubkey`"), std::string::npos) << no_key;
    // With no "updater" entry at all, the message names the whole struct instead of a single
    // field.
    const auto no_entry = build_error(nlohmann::json::object());
    EXPECT_NE(no_entry.find("struct Config"), std::string::npos) << no_entry;
}

TEST(UpdaterStart, TheShippedConfigurationHasEveryDangerousSwitchOff) {
    auto context = zentrova_desktop::app_context::build_app_context(korvi::AssetTable{});
    const auto& entry = context.shell.service_settings.at("updater");
    // Merely naming a dangerous switch in the shipped settings fails here, even when it is set to
    // false.
    for (const auto& [key, value] : entry.items()) EXPECT_TRUE(key == "endpoints" || key == "pubkey") << key;
    auto config = read_config(entry);
    // Must stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_FALSE(config->dangerous_insecure_transport_protocol);
    EXPECT_FALSE(config->dangerous_accept_invalid_certs);
    EXPECT_FALSE(config->dangerous_accept_invalid_hostnames);
    EXPECT_FALSE(config->windows);
    ASSERT_EQ(config->endpoints.size(), 1u);
    EXPECT_EQ(config->endpoints[0].scheme(), "https");
    // A template variable could survive as plain braces or percent-encoded by the URL type, so
    // both spellings are searched for.
    EXPECT_EQ(config->endpoints[0].href().find("{{"), std::string::npos);
    EXPECT_EQ(config->endpoints[0].href().find("%7B%7B"), std::string::npos);
    EXPECT_TRUE(config->endpoints[0].href().ends_with("/latest.json"));
    EXPECT_EQ(config->pubkey.size(), 152u);
    // The configured key is Base64 of a whole key file, so it is decoded to text before the key
    // itself is read.
    auto key_file = updater::decode_base64_text(config->pubkey);
    ASSERT_TRUE(key_file) << key_file.error().message();
    EXPECT_TRUE(minisign::read_public_key(*key_file)) << *key_file;
    EXPECT_TRUE(parse_semver(context.shell.version));
}

}  // namespace
