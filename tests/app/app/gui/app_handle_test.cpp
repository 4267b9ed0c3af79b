// Deep links, the runtime dialog and the blocking tasks inside one real
// application under Xvfb: links reach the main page as Gateway notices
// through the main thread, a second start hands its links over, the dialog
// goes through the dialog service, and the blocking tasks find the managed
// state that the setup routine registers. Each case waits for conditions by
// running the main loop; the time limits only stop a hung case.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "app/blocking_tasks.hpp"
#include "app/deep_links.hpp"
#include "app_handle_fixture.hpp"
#include "core/app_callbacks.hpp"
#include "gui_pump.hpp"
#include "korvi/app.hpp"
#include "korvi/services/dialogs.hpp"
#include "platform/crypto.hpp"

namespace zentrova_desktop {
namespace {

using test_support::pump_until;

using app_handle_test::InApp;
using app_handle_test::off_main_thread;
using app_handle_test::shared;
using nlohmann::json;
using native_browser_bridge::BridgedDocument;

// What a hub link says while window "main" shows no Gateway document.
constexpr std::string_view k_no_gateway_document =
    "Connect to a Gateway in the main window, then open the Tessoria link again.";

// Runs the loop until everything posted to the main thread before this call
// has run: the queue is drained in order.
void drain_main_thread(const korvi::AppHandle& app) {
    bool reached = false;
    ASSERT_TRUE(app.main_thread().post([&] { reached = true; }));
    ASSERT_TRUE(pump_until([&] { return reached; }));
}

TEST_F(InApp, AReviewLinkShowsTheMainWindowAndWhyNoReviewOpened) {
    hide();
    const std::size_t before = notices().size();
    deep_links::open_review(*m_app, {"zentrova://plugins/install?name=left-pad"});
    ASSERT_TRUE(pump_until([&] { return notices().size() == before + 1; }));
    EXPECT_EQ(notices().back(), k_no_gateway_document);
    EXPECT_TRUE(visible());
}

TEST_F(InApp, WhileQuittingAReviewLinkDoesNothing) {
    hide();
    const json before = notices();
    m_desktop->quitting = true;
    deep_links::open_review(*m_app, {"zentrova://skills/install?name=%40scope%2Fpkg"});
    drain_main_thread(*m_app);
    EXPECT_EQ(notices(), before);
    EXPECT_FALSE(visible());
}

TEST_F(InApp, OtherLinksOnlyBringTheMainWindowForward) {
    for (const std::string link : {"zentrova://plugins/install?name=Bad", "zentrova://dashboard/x", "mailto:a@b"}) {
        SCOPED_TRACE(link);
        hide();
        const json before = notices();
        deep_links::open_review(*m_app, {link});
        ASSERT_TRUE(pump_until([&] { return visible(); }));
        drain_main_thread(*m_app);
        EXPECT_EQ(notices(), before);
    }
}

TEST_F(InApp, ASecondStartHandsItsLinksOverInOrder) {
    hide();
    const std::size_t before = notices().size();
    deep_links::on_second_instance(*m_app,
                                   {"--hidden", "zentrova://templates/install?name=@acme/starter",
                                    "zentrova://skills/install?name=tool"},
                                   "/");
    ASSERT_TRUE(pump_until([&] { return notices().size() == before + 2; }));
    EXPECT_EQ(notices()[before], k_no_gateway_document);
    EXPECT_EQ(notices()[before + 1], k_no_gateway_document);
    EXPECT_TRUE(visible());
}

TEST_F(InApp, TheRuntimeDialogAsksAndHandsOnTheChosenButton) {
    auto& dialogs = *shared().dialogs;
    for (const bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "confirmed" : "cancelled");
        std::optional<bool> answer;
        std::size_t shown = 0;
        {
            std::lock_guard lock(dialogs.mutex);
            shown = dialogs.messages.size();
        }
        auto step = app_callbacks::runtime_confirmation_dialog(
            *m_app, "Current runtime: system\n\nUse this app's bundled jit runtime for the Gateway?",
            [&](bool confirmed) { answer = confirmed; });
        ASSERT_TRUE(m_app->main_thread().post(std::move(step)));
        ASSERT_TRUE(pump_until([&] {
            std::lock_guard lock(dialogs.mutex);
            return dialogs.messages.size() == shown + 1;
        }));
        {
            std::lock_guard lock(dialogs.mutex);
            const korvi::MessageDialog& dialog = dialogs.messages.back();
            EXPECT_EQ(dialog.title, "Use bundled runtime");
            EXPECT_EQ(dialog.message, "Current runtime: system\n\nUse this app's bundled jit runtime for the Gateway?");
            EXPECT_TRUE(dialog.with_cancel);
            EXPECT_EQ(dialog.ok_label, "Use bundled runtime");
            EXPECT_EQ(dialog.cancel_label, "Cancel");
        }
        // Showing does not wait for the answer.
        EXPECT_FALSE(answer);
        ASSERT_TRUE(korvi::TestDialogBackend::answer_message(dialogs, confirm));
        ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, confirm);
    }
}

TEST_F(InApp, BlockingTasksFindTheirState) {
    // The selected saved Gateway, through the registry's store: its error
    // while the credential store fails, then none selected.
    shared().store_item->load_error = platform::Error("The credential store is locked.");
    auto failed = off_main_thread([&] { return blocking_tasks::read_selected_gateway_id(*m_app); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "The credential store is locked.");
    shared().store_item->load_error.reset();
    auto selected = off_main_thread([&] { return blocking_tasks::read_selected_gateway_id(*m_app); });
    ASSERT_TRUE(selected) << selected.error().message;
    EXPECT_FALSE(*selected);

    // Desktop sharing: refused for a document the bridge does not serve.
    auto stale = off_main_thread([&] { return blocking_tasks::set_desktop_sharing_for_document(*m_app, 4, true); });
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "The desktop settings document changed.");
    {
        auto fields = m_bridge->fields.lock();
        fields->document = BridgedDocument{"https://gateway.test/", "https://gateway.test/", "t"};
        fields->ready = true;
        fields->document_generation = 4;
    }

    EXPECT_TRUE(blocking_tasks::setup_may_continue(*m_app, std::nullopt));
    // Window "main" shows the app page, not the bridged document: no setup
    // goes on for that document.
    EXPECT_FALSE(blocking_tasks::setup_may_continue(*m_app, 4));
    EXPECT_FALSE(blocking_tasks::setup_may_continue(*m_app, 5));
    auto keep_going = blocking_tasks::setup_continuation(*m_app, std::nullopt);
    EXPECT_TRUE(keep_going());
    m_desktop->quitting = true;
    EXPECT_FALSE(keep_going());
    EXPECT_FALSE(blocking_tasks::setup_may_continue(*m_app, std::nullopt));
}

TEST_F(InApp, SetupCommandsThroughTheAppHandle) {
    const auto dir = std::filesystem::temp_directory_path() / ("core-units-" + platform::crypto::uuid_v4());
    std::filesystem::create_directories(dir);
    platform::process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "touch \"$1\"; echo ran", "sh", (dir / "ran").string()};

    // No bridged document of generation 9: nothing starts.
    auto runner = blocking_tasks::setup_command_runner(*m_app, 9);
    auto refused = off_main_thread([&] { return runner(command); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The desktop settings document changed.");
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));

    auto ran = off_main_thread([&] { return blocking_tasks::setup_command_runner(*m_app, std::nullopt)(command); });
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->stdout_bytes, "ran\n");
    std::filesystem::remove(dir / "ran");

    m_desktop->quitting = true;
    auto quitting = off_main_thread([&] { return blocking_tasks::run_setup_command(*m_app, command); });
    ASSERT_FALSE(quitting);
    EXPECT_EQ(quitting.error().message, "Zentrova is quitting.");
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zentrova_desktop
