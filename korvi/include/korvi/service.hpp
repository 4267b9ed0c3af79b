// A service: a named bundle of commands ("plugin:<name>|<command>"), a page
// script that extends __KORVI__, and a setup hook run before the app's own.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "korvi/command.hpp"
#include "platform/error.hpp"

namespace korvi {

class AppHandle;
class WebView;

struct Service {
    std::string name;
    // Each handler answers through the call's resolver, now or later.
    std::map<std::string, std::function<void(Invoke&)>> commands;
    std::string page_script;  // runs only where __KORVI__ exists
    std::function<platform::Result<void>(AppHandle)> setup;  // main thread, once; failure stops start-up
    std::function<void(WebView&)> on_webview_created;        // main thread
    std::function<void(const std::string& webview_label)> on_webview_closed;  // main thread
};

}  // namespace korvi
