// Fuzzes what an update endpoint's body goes through: the JSON reading with
// its depth bound, the release manifest and configuration records, and the
// choice of a package. Beyond "no crash, no sanitizer report": a release's
// version text reads back to the same version.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater_plugin/check.hpp"
#include "updater_plugin/checker.hpp"
#include "updater_plugin/config.hpp"

using namespace korvi_plugin_updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = updater::parse_manifest_body(text);
    if (!value) return 0;
    (void)read_config(*value);
    auto release = read_release_manifest(*value);
    if (!release) return 0;
    auto again = parse_semver(to_string(release->version));
    if (!again || !(*again == release->version)) std::abort();
    if (release->pub_date) {
        if (auto formatted = format_rfc3339(*release->pub_date)) {
            auto reread = parse_rfc3339(*formatted);
            if (!reread || !(*reread == *release->pub_date)) std::abort();
        }
    }
    (void)describe_release(*release);
    UpdateChecker checker;
    checker.arch = "x86_64";
    (void)find_release_platform(checker, *release, PackageFormat::AppImage);
    checker.target = "linux-x86_64";
    (void)find_release_platform(checker, *release, std::nullopt);
    return 0;
}
