// Fuzzes the version readers and the version order: the input is split at
// its first newline into a current and a remote version. Properties: a parsed
// version writes back to its own text; the order never answers "newer" both
// ways, nor for a version against itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater_plugin/semver.hpp"
#include "updater_plugin/version_order.hpp"

using namespace korvi_plugin_updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = text.find('\n');
    const std::string_view first = text.substr(0, newline);
    const std::string_view second = newline == std::string_view::npos ? first : text.substr(newline + 1);
    (void)parse_release_version(first);
    (void)parse_version_number(first);
    (void)split_version_suffix(first);
    auto current = parse_semver(first);
    auto remote = parse_semver(second);
    if (current && to_string(*current) != first) std::abort();
    if (current && remote) {
        if (compare_update_versions(*current, *remote) && compare_update_versions(*remote, *current)) std::abort();
        if (compare_update_versions(*current, *current)) std::abort();
    }
    return 0;
}
