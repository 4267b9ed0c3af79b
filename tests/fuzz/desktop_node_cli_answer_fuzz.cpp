// The CLI's answers that the desktop node's launch reads: the configuration
// file's path and the desktop sharing setting, for either exit status. A
// path is only ever accepted absolute, and a setting only as a JSON boolean
// or the CLI's own "unset" failure.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop_node/desktop_node_launch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int code = data[0] % 3;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const zentrova_desktop::desktop_node_process::SetupCommandOutput output{
        text, "", platform::process::ExitStatus::from_wait_status(code << 8)};

    if (auto path = zentrova_desktop::desktop_node_launch::config_path_from(output)) {
        if (code != 0 || !std::filesystem::path(*path).is_absolute()) std::abort();
    }
    if (auto wanted = zentrova_desktop::desktop_node_launch::desktop_sharing_config(output)) {
        const auto value = nlohmann::json::parse(text, nullptr, false);
        if (code == 0 && (!value.is_boolean() || value.get<bool>() != *wanted)) std::abort();
        if (code != 0 && !*wanted) std::abort();
    }
    return 0;
}
