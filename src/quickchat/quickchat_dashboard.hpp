// The step Quick Chat runs on the main thread to show the Gateway dashboard:
// the Primary Gateway's window, or the local dashboard in the main window.
// That step belongs to the Gateway windows and the main window, which lie
// above Quick Chat, so the application hands it over as managed state.
#pragma once

#include <functional>

#include "korvi/app.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::quickchat {

struct QuickChatDashboard {
    // Main thread; nothing or the error sentence for the page.
    std::function<platform::Result<void>(const korvi::AppHandle&)> show;
};

}  // namespace zentrova_desktop::quickchat
