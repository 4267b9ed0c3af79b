// The configuration and the release manifest as the service reads them, the
// choice of a release's package for this platform, and preparing a check.
#include <gtest/gtest.h>

#include "updater_plugin/checker.hpp"
#include "updater_plugin/config.hpp"
#include "updater_plugin/error.hpp"

namespace {

using namespace korvi_plugin_updater;
using nlohmann::json;
using Kind = UpdaterError::Kind;

const char* const k_https = "https://releases.example/latest.json";

// Text that is not JSON makes json::parse throw before read_config runs, so a refusal seen below
// comes from the reader and not from a broken literal.
platform::Result<Config> config(const char* text) { return read_config(json::parse(text)); }

// gtest's ASSERT macros need a void function, so this records an EXPECT failure instead. The empty
// string returned for accepted text keeps error() from being read on a result that holds a value.
std::string config_error(const char* text) {
    auto read = config(text);
    EXPECT_FALSE(read) << text;
    return read ? std::string() : read.error().message;
}

TEST(UpdaterConfig, ReadsFlagsUnderEitherKeyAndDefaultsTheRest) {
    auto only_key = config(R"({"pubkey":"k"})");
    ASSERT_TRUE(only_key) << only_key.error().message;
    EXPECT_TRUE(only_key->endpoints.empty());
    EXPECT_FALSE(only_key->dangerous_insecure_transport_protocol);
    EXPECT_FALSE(only_key->dangerous_accept_invalid_certs);
    EXPECT_FALSE(only_key->dangerous_accept_invalid_hostnames);
    EXPECT_FALSE(only_key->windows);

    // Both flags use the dashed spelling here, and the unknown key with its nested value is
    // skipped rather than refused.
    auto kebab = config(R"({"pubkey":"k","dangerous-accept-invalid-certs":true,"unknown":{"x":[1]},
                            "dangerous-accept-invalid-hostnames":true})");
    ASSERT_TRUE(kebab) << kebab.error().message;
    EXPECT_TRUE(kebab->dangerous_accept_invalid_certs);
    EXPECT_TRUE(kebab->dangerous_accept_invalid_hostnames);

    // The left test is the read itself, the right one the optional section. An empty object still
    // creates the section, filled with defaults, while a missing key leaves it unset as checked
    // above.
    auto windows = config(R"({"pubkey":"k","windows":{}})");
    ASSERT_TRUE(windows && windows->windows);
    EXPECT_TRUE(windows->windows->installer_args.empty());
    EXPECT_EQ(windows->windows->install_mode, WindowsUpdateInstallMode::Passive);
    // A mode may also be written as a map from its name to null. The two keys of the section mix
    // the dashed and the camel-case spelling on purpose, since each is matched by itself.
    auto tagged = config(R"({"pubkey":"k","windows":{"install-mode":{"quiet":null},"installerArgs":["/S"]}})");
    ASSERT_TRUE(tagged && tagged->windows) << (tagged ? "" : tagged.error().message);
    EXPECT_EQ(tagged->windows->install_mode, WindowsUpdateInstallMode::Quiet);
    EXPECT_EQ(tagged->windows->installer_args, std::vector<std::string>{"/S"});
    // The section can be an array too: the installer arguments come first and the mode second.
    // Leaving out the mode gives Passive.
    auto short_array = config(R"({"pubkey":"k","windows":[["/S"]]})");
    ASSERT_TRUE(short_array && short_array->windows) << (short_array ? "" : short_array.error().message);
    EXPECT_EQ(short_array->windows->install_mode, WindowsUpdateInstallMode::Passive);

    // In the array form position replaces the key: the second value is the flag for invalid
    // certificates, the fourth the endpoint list, the fifth the public key.
    auto positional = config(R"([false,true,false,["https://a.example/x.json"],"k",null])");
    ASSERT_TRUE(positional) << positional.error().message;
    EXPECT_TRUE(positional->dangerous_accept_invalid_certs);
    EXPECT_EQ(positional->endpoints.at(0).href(), "https://a.example/x.json");
}

TEST(UpdaterConfig, RefusalsNameTheirCause) {
    EXPECT_EQ(config_error(R"({"endpoints":[]})"), "missing field `pubkey`");
    // The two spellings are one field, so using both is a duplicate even with equal values.
    // Repeating one spelling would not test this, because json::parse keeps a single value per
    // key.
    EXPECT_EQ(
        config_error(R"({"pubkey":"k","dangerousAcceptInvalidCerts":true,"dangerous-accept-invalid-certs":true})"),
        "duplicate field `dangerousAcceptInvalidCerts`");
    // Plain http is refused while the insecure transport flag is unset; the last case of this test
    // sets it and the same address passes.
    EXPECT_EQ(config_error(R"({"pubkey":"k","endpoints":["http://releases.example/latest.json"]})"),
              "The configured updater endpoint must use a secure protocol like `https`.");
    // A null flag is not treated as a missing one, which would default to false.
    EXPECT_EQ(config_error(R"({"pubkey":"k","dangerousAcceptInvalidCerts":null})"),
              "invalid type: null, expected a boolean");
    // Mode names are case-sensitive: `quiet` is accepted in the test above, `Quiet` is not.
    EXPECT_NE(config_error(R"({"pubkey":"k","windows":{"installMode":"Quiet"}})").find("unknown variant `Quiet`"),
              std::string::npos);
    EXPECT_NE(config_error(R"({"pubkey":"k","windows":{"installMode":7}})").find("expected string or map"),
              std::string::npos);
    EXPECT_NE(config_error(R"({"pubkey":"k","endpoints":["not a url"]})"), "");
    EXPECT_NE(config_error(R"("text")").find("struct Config"), std::string::npos);
    // Five values are refused because the array form needs all six, even though the last may be
    // null and the object form may leave it out.
    EXPECT_NE(config_error(R"([false,false,false,[],"k"])").find("struct Config with 6 elements"), std::string::npos);
    // The third value is one too many: this section takes the arguments and the mode only.
    EXPECT_NE(config_error(R"({"pubkey":"k","windows":[[],"passive",1]})").find("fewer elements in array"),
              std::string::npos);

    // The case of the scheme must not matter, so capitals count as https without any flag.
    auto capitals = config(R"({"pubkey":"k","endpoints":["HTTPS://releases.example/latest.json"]})");
    EXPECT_TRUE(capitals) << capitals.error().message;
    auto allowed = config(R"({"pubkey":"k","dangerousInsecureTransportProtocol":true,
                              "endpoints":["http://releases.example/latest.json"]})");
    EXPECT_TRUE(allowed) << allowed.error().message;
}

platform::Result<RemoteRelease> manifest(const std::string& text) { return read_release_manifest(json::parse(text)); }

std::string manifest_error(const std::string& text) {
    auto read = manifest(text);
    EXPECT_FALSE(read) << text;
    return read ? std::string() : read.error().message;
}

// One platform entry, spliced as raw text into the manifests below. It has to stay a complete JSON
// object, as the "}}" added after it closes only `platforms` and the manifest.
const std::string k_entry = R"({"url":"https://dl.example/z.AppImage","signature":"c2ln"})";

TEST(ReleaseManifest, VersionsDatesAndTheTwoForms) {
    // Each leading lowercase v is dropped, so "vv2026.12.8" loses two and all three texts print as
    // 2026.12.8.
    for (const char* text : {"2026.12.8", "v2026.12.8", "vv2026.12.8"}) {
        auto read =
            manifest(R"({"version":")" + std::string(text) + R"(","url":"https://d.example/p","signature":"s"})");
        ASSERT_TRUE(read) << text << ": " << read.error().message;
        EXPECT_EQ(to_string(read->version), "2026.12.8");
    }
    // A capital V is not stripped and makes the version invalid.
    EXPECT_FALSE(manifest_error(R"({"version":"V2026.12.8","url":"https://d.example/p","signature":"s"})").empty());
    // A number with a leading zero, here 08, is not a valid version part.
    EXPECT_FALSE(manifest_error(R"({"version":"2026.12.08","url":"https://d.example/p","signature":"s"})").empty());
    // The manifest also lacks a url, yet the wrong type of the version is what gets reported.
    EXPECT_EQ(manifest_error(R"({"version":7})"), "invalid type: integer `7`, expected a string");

    // `name` is a second key for the version. Giving both is therefore a duplicate of `version`,
    // as checked below.
    auto named = manifest(R"({"name":"1.2.3","url":"https://d.example/p","signature":"s","extra":[{}]})");
    ASSERT_TRUE(named) << named.error().message;
    EXPECT_EQ(to_string(named->version), "1.2.3");
    EXPECT_EQ(manifest_error(R"({"name":"1.2.3","version":"1.2.3"})"), "duplicate field `version`");

    // A `platforms` object selects the Static form, which needs no url or signature at the top
    // level.
    auto per_platform = manifest(R"({"version":"1.2.3","notes":"n","platforms":{"linux-x86_64":)" + k_entry + "}}");
    ASSERT_TRUE(per_platform) << per_platform.error().message;
    EXPECT_TRUE(std::holds_alternative<ReleaseData::Static>(per_platform->data.packages));
    EXPECT_EQ(per_platform->notes, "n");
    // A null `platforms` counts as absent, so the reader expects the flat form and misses its url
    // first. With the url present, the next case gets as far as the signature.
    EXPECT_EQ(manifest_error(R"({"version":"1.2.3","platforms":null})"),
              "the `url` field was not set on the updater response");
    EXPECT_EQ(manifest_error(R"({"version":"1.2.3","url":"https://d.example/p"})"),
              "the `signature` field was not set on the updater response");

    auto dated = manifest(R"({"version":"1.2.3","pub_date":"2026-12-08T10:20:30.5+01:00","url":"https://d.example/p",
                             "signature":"s"})");
    ASSERT_TRUE(dated && dated->pub_date) << (dated ? "" : dated.error().message);
    // The offset +01:00 is kept as 1 * 60 = 60 minutes rather than converted to UTC, which lets
    // the formatter give back the original text with its half second.
    EXPECT_EQ(dated->pub_date->offset_minutes, 60);
    EXPECT_EQ(format_rfc3339(*dated->pub_date).value_or(""), "2026-12-08T10:20:30.5+01:00");
    // A null date means no date, whereas the empty string in the list below is an error.
    auto undated = manifest(R"({"version":"1.2.3","pub_date":null,"url":"https://d.example/p","signature":"s"})");
    ASSERT_TRUE(undated);
    EXPECT_FALSE(undated->pub_date);
    // In order: no text, a date without a time, a day February does not have, a time without an
    // offset, and an hour past 23.
    for (const char* date : {"", "2026-12-08", "2026-02-30T00:00:00Z", "2026-12-08T10:20:30", "2026-12-08T25:00:00Z"}) {
        const auto error = manifest_error(R"({"version":"1.2.3","pub_date":")" + std::string(date) + R"("})");
        EXPECT_TRUE(error.starts_with("invalid value for `pub_date`: ")) << date << ": " << error;
    }
    // A field's fault comes before a date's, a date's before a missing url.
    EXPECT_TRUE(manifest_error(R"({"version":"x","pub_date":""})").find("pub_date") == std::string::npos);
    EXPECT_TRUE(manifest_error(R"({"version":"1.2.3","pub_date":""})").starts_with("invalid value for `pub_date`"));
    EXPECT_NE(manifest_error(R"(["1.2.3"])").find("struct InnerRemoteRelease with 6 elements"), std::string::npos);
    // The entry has no signature. It is refused while the manifest is read, before any platform is
    // chosen.
    EXPECT_NE(manifest_error(R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"https://d.example/p"}}})"), "");
}

// The processor name is fixed so the expected keys do not depend on the machine. Without a target
// the lookup builds fallback keys; with one it looks for that key alone.
UpdateChecker checker_for(std::optional<std::string> target = std::nullopt) {
    UpdateChecker checker;
    checker.arch = "x86_64";
    checker.target = std::move(target);
    return checker;
}

TEST(ReleasePlatform, FallbackKeysAndCallerTargets) {
    // Only the plain key exists. The search tries "linux-x86_64-appimage", finds nothing, and
    // falls back to "linux-x86_64".
    auto only_plain = manifest(R"({"version":"1.2.3","platforms":{"linux-x86_64":)" + k_entry + "}}").value();
    auto chosen = find_release_platform(checker_for(), only_plain, PackageFormat::AppImage);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->get().url.href(), "https://dl.example/z.AppImage");

    // The capital L is enough to miss, as keys are compared exactly. The error lists the tried
    // keys in their order, the one with the package format first.
    auto other = manifest(R"({"version":"1.2.3","platforms":{"Linux-x86_64":)" + k_entry + "}}").value();
    auto missing = find_release_platform(checker_for(), other, PackageFormat::AppImage);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::FallbackPlatformsMissing);
    EXPECT_EQ(missing.error().message(),
              "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` "
              "were found in the response `platforms` object");
    // With no known package format there is no suffixed key to try, so the list holds the plain
    // key only.
    auto unknown_format = find_release_platform(checker_for(), other, std::nullopt);
    ASSERT_FALSE(unknown_format);
    EXPECT_EQ(unknown_format.error().message(),
              "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object");

    auto empty = manifest(R"({"version":"1.2.3","platforms":{}})").value();
    // The caller's target gets no fallback keys, although a format is passed, and its failure has
    // a kind of its own.
    auto given = find_release_platform(checker_for("linux-x86_64"), empty, PackageFormat::AppImage);
    ASSERT_FALSE(given);
    EXPECT_EQ(given.error().kind(), Kind::PlatformMissing);
    EXPECT_EQ(given.error().message(), "the platform `linux-x86_64` was not found in the response `platforms` object");

    auto flat = manifest(R"({"version":"1.2.3","url":"https://d.example/flat","signature":"s"})").value();
    // A flat manifest has one package for everybody: an unset target and a made-up one both
    // receive it.
    for (auto target : {std::optional<std::string>(), std::optional<std::string>("anything")}) {
        auto entry = find_release_platform(checker_for(target), flat, PackageFormat::Deb);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->get().url.href(), "https://d.example/flat");
    }
    EXPECT_EQ(release_signature(flat, "x").value_or(""), "s");
    // Lookup by key does not shorten it: the release has "linux-x86_64", but asking for the "-deb"
    // key still fails.
    EXPECT_EQ(release_download_url(only_plain, "linux-x86_64-deb").error().kind(), Kind::PlatformMissing);
}

TEST(UpdaterPreparation, EndpointsFirstThenTheProgramPath) {
    UpdaterSettings settings;
    // A lookup that succeeds with a recognisable path. It should not show up while a path is
    // configured, and the last check expects it once that path is reset.
    auto never = [] { return platform::Result<std::filesystem::path>(std::filesystem::path("/unused")); };
    auto none = resolve_updater_target(settings, never);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Updater does not have any endpoints set.");

    settings.config.endpoints.push_back(platform::url::Url::parse(k_https).value());
    settings.executable_path = "/opt/given.AppImage";
    // The lookup failure ends the preparation although a path is configured, so the lookup runs in
    // either case. Its text is passed on unchanged as an IoFailure.
    auto broken = resolve_updater_target(
        settings, [] { return platform::Result<std::filesystem::path>(platform::fail("No such file or directory")); });
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), Kind::IoFailure);
    EXPECT_EQ(broken.error().message(), "No such file or directory");

    // Both paths are available now, and the configured one wins.
    auto ready = resolve_updater_target(settings, never);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->executable_path, "/opt/given.AppImage");
    EXPECT_EQ(ready->arch, "x86_64");
    settings.executable_path.reset();
    EXPECT_EQ(resolve_updater_target(settings, never)->executable_path, "/unused");
}

}  // namespace
