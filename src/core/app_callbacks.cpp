#include "core/app_callbacks.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "korvi/services/dialogs.hpp"
#include "platform/log.hpp"
#include "platform/sync.hpp"

namespace zentrova_desktop::app_callbacks {

namespace {

struct ReplySlot {
    explicit ReplySlot(ScriptReplySender sender) : sender("script reply", std::move(sender)) {}
    platform::Guarded<std::optional<ScriptReplySender>> sender;
};

ScriptReply parse_result(const std::string& text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return platform::fail(error.what());
    }
}

}  // namespace

std::function<void(std::string)> script_evaluation_reply(ScriptReplySender sender) {
    auto slot = std::make_shared<ReplySlot>(std::move(sender));
    return [slot](std::string result_json) {
        std::optional<ScriptReplySender> taken;
        {
            auto guard = slot->sender.lock_or("poisoned");
            if (!guard) return;
            taken.swap(**guard);
        }
        // A later result for the same evaluation finds the slot empty.
        if (!taken) return;
        // A receiver that gave up is no failure of the script.
        (void)taken->send(parse_result(result_json));
    };
}

bool release_differs_from_running(const app_context::SemanticVersion& running,
                                  const app_context::SemanticVersion& offered) {
    // Not the precedence order: build metadata counts here, so a rebuild of
    // the same numbers is offered too.
    return running.major != offered.major || running.minor != offered.minor || running.patch != offered.patch ||
           running.pre != offered.pre || running.build != offered.build;
}

std::function<void()> runtime_confirmation_dialog(korvi::AppHandle app, std::string message,
                                                  RuntimeDialogAnswer answer) {
    return [app = std::move(app), message = std::move(message), answer = std::move(answer)]() mutable {
        const auto dialogs = app.state<korvi::Dialogs>();
        korvi::MessageDialog dialog;
        dialog.title = std::string(k_runtime_dialog_title);
        dialog.message = std::move(message);
        dialog.with_cancel = true;
        dialog.ok_label = std::string(k_runtime_dialog_confirm);
        dialog.cancel_label = std::string(k_runtime_dialog_cancel);
        auto shown = dialogs->message(std::move(dialog), [answer = std::move(answer)](bool ok) {
            if (answer) answer(ok);
        });
        // Only malformed labels are refused, and these are fixed; without a
        // dialog nothing is adopted.
        if (!shown) platform::log::line({"Could not show the bundled runtime dialog: ", shown.error().message});
    };
}

}  // namespace zentrova_desktop::app_callbacks
