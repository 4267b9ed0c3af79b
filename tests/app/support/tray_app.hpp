// The tray in the real window shell: the core test app with the managed
// states the tray reaches (start at login, dialogs, Quick Chat, keep-awake,
// the operation queue) and a tray provider whose test back end records the
// menu, so the tests read what the user would see and pick items as the
// user would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tray_actions.hpp"
#include "core_app.hpp"
#include "gui_pump.hpp"
#include "keep_awake/keep_awake.hpp"
#include "korvi/services/autostart.hpp"
#include "korvi/services/dialogs.hpp"
#include "korvi/services/global_shortcut.hpp"
#include "korvi/services/tray.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "quickchat/quickchat.hpp"
#include "tray/tray_menu.hpp"
#include "updater/updater.hpp"

namespace zentrova_desktop::tray_test {

class TrayApp : public core_test::CoreApp {
public:
    // Everything but the tray; `x11` also opens the global shortcut on the
    // test display.
    void start_app(bool x11) {
        build({});
        host = std::make_shared<core_test::RecordingHost>();
        queue = gateway_operation_queue::start_gateway_operation_worker(host);
        handle->manage(queue);
        handle->manage(std::make_shared<korvi::Autostart>(
            korvi::AutostartOptions{handle->context().identifier, "Zentrova", "/usr/bin/zentrova", {}}));
        auto dialog_backend = std::make_unique<korvi::TestDialogBackend>();
        dialogs = dialog_backend->state();
        dialogs->message_rule = [](const korvi::MessageDialog&) { return true; };
        handle->manage(std::make_shared<korvi::Dialogs>(std::move(dialog_backend)));
        handle->manage(std::make_shared<korvi::TrayProvider>([this]() -> platform::Result<std::unique_ptr<korvi::TrayBackend>> {
            auto made = std::make_unique<korvi::TestTrayBackend>();
            backend = made.get();
            return made;
        }));
        quickchat_state = quickchat::new_quickchat_state(x11);
        handle->manage(quickchat_state);
        if (!make_keep_awake) handle->manage(std::make_shared<keep_awake::KeepAwake>());
        handle->manage(std::make_shared<updater::UpdaterState>());
        if (x11) {
            auto opened = korvi::GlobalShortcut::open([](const korvi::Accelerator&, korvi::ShortcutState) {});
            ASSERT_TRUE(opened) << opened.error().message;
            shortcuts = *opened;
            handle->manage(shortcuts);
        }
        start();
    }

    // The tray as the setup routine builds and stores it.
    void build_tray(bool x11) {
        auto built = tray_actions::build_tray_menu(*handle, state, x11);
        ASSERT_TRUE(built) << built.error().message;
        tray = *built;
        *state->tray_handle.lock() = tray;
        // As the setup routine does: keep-awake starts once the tray exists.
        if (make_keep_awake) handle->manage(make_keep_awake());
    }

    void stop_app() {
        if (state) state->quitting = false;
        stop();
    }

    std::optional<korvi::MenuItemSpec> item(std::string_view id) const {
        return find(backend->record()->menu, std::string(id));
    }
    std::string text(std::string_view id) const {
        auto found = item(id);
        return found ? found->text : std::string("(no item)");
    }
    bool enabled(std::string_view id) const {
        auto found = item(id);
        return found && found->enabled;
    }
    bool checked(std::string_view id) const {
        auto found = item(id);
        return found && found->checked;
    }
    // Waits for posted item changes.
    bool text_becomes(std::string_view id, const std::string& wanted) const {
        return test_support::pump_until([&] { return text(id) == wanted; }, 30);
    }
    // Runs what is already queued on the main thread.
    void settle() const {
        bool done = false;
        handle->main_thread().post([&done] { done = true; });
        EXPECT_TRUE(test_support::pump_until([&] { return done; }, 30));
    }
    std::size_t calls(const std::string& call) const {
        const auto& all = backend->record()->calls;
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
    }
    std::vector<korvi::MessageDialog> shown_dialogs() const {
        std::lock_guard lock(dialogs->mutex);
        return dialogs->messages;
    }
    std::filesystem::path config_dir() const { return *handle->paths().app_config_dir(); }

    // Set before start_app for a real keep-awake worker, made once the tray
    // is built; by default one that was never started.
    std::function<std::shared_ptr<keep_awake::KeepAwake>()> make_keep_awake;
    std::shared_ptr<core_test::RecordingHost> host;
    std::shared_ptr<gateway_operation_queue::GatewayOperationQueue> queue;
    std::shared_ptr<korvi::TestDialogBackend::State> dialogs;
    std::shared_ptr<quickchat::QuickChatState> quickchat_state;
    std::shared_ptr<korvi::GlobalShortcut> shortcuts;
    std::shared_ptr<tray_menu::TrayHandle> tray;
    korvi::TestTrayBackend* backend = nullptr;  // owned by the tray

private:
    static std::optional<korvi::MenuItemSpec> find(const std::vector<korvi::MenuItemSpec>& items, const std::string& id) {
        for (const auto& entry : items) {
            if (entry.kind != korvi::MenuItemSpec::Kind::Separator && entry.id == id) return entry;
            if (auto inner = find(entry.children, id)) return inner;
        }
        return std::nullopt;
    }
};

}  // namespace zentrova_desktop::tray_test
