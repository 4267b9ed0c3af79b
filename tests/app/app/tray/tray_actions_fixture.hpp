// The tray's items in the real window shell, built as the setup routine
// builds them, with the keep-awake worker's reports made by hand.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "app/app_events.hpp"
#include "app/tray_actions.hpp"
#include "gui_pump.hpp"
#include "keep_awake/keep_awake.hpp"
#include "korvi/services/autostart.hpp"
#include "tray/tray_menu.hpp"
#include "tray_app.hpp"

namespace zentrova_desktop::tray_actions_test {

inline keep_awake::KeepAwakeStatus report(keep_awake::KeepAwakeStatus::Message kind, std::string message,
                                          bool preference, bool held) {
    return {kind, std::move(message), preference, held};
}

class TrayActions : public ::testing::Test, protected tray_test::TrayApp {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_app(false));
        ASSERT_NO_FATAL_FAILURE(build_tray(false));
    }
    void TearDown() override {
        stop_app();
    }

    void pick(std::string_view id) { backend->pick(std::string(id)); }

    // Enables the keep-awake item, as the worker's first report does.
    void first_keep_awake_report(bool preference) {
        tray_actions::update_keep_awake_menu_item(
            *handle, report(keep_awake::KeepAwakeStatus::Message::none, "", preference, preference));
        ASSERT_TRUE(test_support::pump_until([&] { return enabled(tray_menu::k_keep_awake_item); }, 30));
    }

    std::filesystem::path autostart_entry() const {
        return *handle->state<korvi::Autostart>()->entry_path();
    }
};

}  // namespace zentrova_desktop::tray_actions_test
