// The service's four page commands ("plugin:updater|check", "download",
// "install", "download_and_install"), the records they keep in the calling
// web view's resource table, and the messages they send to pages. Each
// command body blocks (check, download, installation); the shell's handler
// runs it on a thread of its own and answers the call when it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "korvi/command.hpp"
#include "platform/error.hpp"

namespace korvi_plugin_updater::commands {

// The verified bytes of a "download", kept for a later "install".
struct DownloadedBytes {
    std::vector<std::uint8_t> bytes;
};

// A DownloadEvent message to the page's channel; a send that fails is the
// sink's concern, never the download's.
using EventSink = std::function<void(const nlohmann::ordered_json& message)>;
// The call's onEvent channel as a sink, or the shell's argument error.
using ChannelOpener = std::function<platform::Result<EventSink>()>;

using Answer = platform::Result<nlohmann::ordered_json>;

Answer check(const korvi::AppHandle& app, const nlohmann::json& args, korvi::ResourceTable& resources);
Answer download(const korvi::AppHandle& app, const nlohmann::json& args, korvi::ResourceTable& resources,
                const ChannelOpener& channel);
Answer install(const korvi::AppHandle& app, const nlohmann::json& args, korvi::ResourceTable& resources);
Answer download_and_install(const korvi::AppHandle& app, const nlohmann::json& args, korvi::ResourceTable& resources,
                            const ChannelOpener& channel);

// How a page names the commands: "plugin:updater|check" and so on.
inline constexpr std::string_view k_command_prefix = "plugin:updater|";

// The command's own name: without the prefix the shell's bridge calls it by.
std::string_view command_name(std::string_view command);

// The shell's handler: the four names, bare or as the bridge calls them,
// start their command and count as handled; any other name is not handled.
bool updater_plugin_invoke(korvi::Invoke& call);

// The page-side API: `__KORVI__.updater`.
extern const char* const page_script;

}  // namespace korvi_plugin_updater::commands
