// Callbacks that the application core hands to other parts of the program:
// the reply of a script evaluated in a web view, the update check's version
// test when downgrades are allowed, and the confirmation before the packaged
// runtime is adopted.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "korvi/app.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::app_callbacks {

// The script's value, or the reason its result text was not JSON.
using ScriptReply = platform::Result<nlohmann::json>;
using ScriptReplySender = platform::async::OneShotSender<ScriptReply>;

// The completion handler of one script evaluation, given the result as JSON
// text. Web views may call it more than once; only the first result goes
// through the sender, later ones are dropped, as is a result whose receiver
// has gone. Copies share the one sender.
std::function<void(std::string result_json)> script_evaluation_reply(ScriptReplySender sender);

// The update test when downgrades are allowed: every release whose version
// differs from the running one in any of major, minor, patch, pre-release or
// build metadata counts as an update, older ones included; the running
// version itself never does.
bool release_differs_from_running(const app_context::SemanticVersion& running,
                                  const app_context::SemanticVersion& offered);

inline constexpr std::string_view k_runtime_dialog_title = "Use bundled runtime";
inline constexpr std::string_view k_runtime_dialog_confirm = "Use bundled runtime";
inline constexpr std::string_view k_runtime_dialog_cancel = "Cancel";

// True for the confirming button; false for "Cancel" or a dialog closed
// without an answer.
using RuntimeDialogAnswer = std::function<void(bool confirmed)>;

// The main-thread step that shows the confirmation before the packaged
// runtime is adopted, with the prompt's text; it returns at once and the
// answer reaches `answer` later on the main thread. The dialog service must
// be managed (its absence is fatal).
std::function<void()> runtime_confirmation_dialog(korvi::AppHandle app, std::string message,
                                                  RuntimeDialogAnswer answer);

}  // namespace zentrova_desktop::app_callbacks
