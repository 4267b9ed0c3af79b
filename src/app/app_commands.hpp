// The app's own commands: the dispatcher that the window shell hands every
// permitted page call to, and the bodies of the small commands that belong
// to no other module.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::app_commands {

// True when `call.command` is one of the app's commands; the call is then
// answered exactly once, now or by a task on the async run time. False drops
// the call unanswered, and the shell answers "Command {} not found".
bool dispatch_app_command(korvi::Invoke& call);

// Whether the name is one of the app's commands (byte for byte).
bool is_app_command(std::string_view name) noexcept;

// {version, releaseBuild, platform, runtimeFlavor, testProfile}, in that order.
nlohmann::ordered_json build_info(const korvi::AppHandle& app);

// {supported, enabled, accelerator}, in that order.
platform::Result<nlohmann::ordered_json> quickchat_shortcut(const korvi::AppHandle& app, const korvi::WebView& caller);

}  // namespace zentrova_desktop::app_commands
