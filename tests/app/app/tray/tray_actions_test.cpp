// The tray's items picked as the user picks them: quitting, the service
// actions on the operation queue, start at login in the test's own XDG
// directory, keep-awake with its worker's reports, and the dashboard's
// failure notice.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_events.hpp"
#include "app/tray_actions.hpp"
#include "core/desktop_state.hpp"
#include "stderr_capture.hpp"
#include "tray_actions_fixture.hpp"
#include "tray_app.hpp"

namespace zentrova_desktop {
namespace {

using test_support::pump_until;
using test_support::StderrCapture;
using tray_actions_test::report;
using tray_actions_test::TrayActions;
namespace tmenu = tray_menu;
namespace gq = gateway_operation_queue;

// Installed and running are both set while the phase says stopped. After a refresh with this
// status the tests below find the start item as well as the stop item enabled, so a single helper
// serves them all.
cli_service::GatewayServiceStatus all_service_items_status() {
    cli_service::GatewayServiceStatus status;
    status.phase = "stopped";
    status.status = "Stopped";
    status.installed = true;
    status.running = true;
    return status;
}

TEST_F(TrayActions, TwoQuitClicksRunOneQuitSequence) {
    std::mutex mutex;
    std::vector<std::string> steps;
    auto quit = std::make_shared<app_events::QuitSettings>();
    // The lock lets a step be recorded on one thread while the test counts on another; the lambda
    // named count takes the same mutex.
    quit->observer = [&](std::string_view step) {
        std::lock_guard lock(mutex);
        steps.emplace_back(step);
    };
    // The settings are handed over before the first click, since the quit sequence reports its
    // steps to the observer it finds there.
    handle->manage(quit);
    auto count = [&](const std::string& step) {
        std::lock_guard lock(mutex);
        return std::count(steps.begin(), steps.end(), step);
    };
    pick(tmenu::k_quit_item);
    pick(tmenu::k_quit_item);
    // The flag is read without pumping: the click itself sets it, which is what lets a second
    // click see that a quit has begun.
    EXPECT_TRUE(state->quitting.load());
    // Waits for the step "exit allowed" before counting. A second sequence would show up as a
    // count of 2 for "begin".
    ASSERT_TRUE(pump_until([&] { return count("exit allowed") > 0; }, 60));
    EXPECT_EQ(count("begin"), 1);
    EXPECT_EQ(count("exit allowed"), 1);
}

TEST_F(TrayActions, ServiceItemsQueueTheirActionsInOrder) {
    // The service items are usable only after a status has come in, so the picks wait until the
    // stop item is enabled.
    tmenu::refresh_tray_status(*state, all_service_items_status());
    ASSERT_TRUE(pump_until([&] { return enabled(tmenu::k_stop_item); }, 30));
    pick(tmenu::k_start_item);
    pick(tmenu::k_stop_item);
    pick(tmenu::k_restart_item);
    // The picks only queue their work. The host receives the three operations later, so the test
    // pumps until all have arrived and then compares them by position.
    ASSERT_TRUE(pump_until([&] { return host->taken().size() == 3; }, 30));
    const cli_records::GatewayAction wanted[] = {cli_records::GatewayAction::start, cli_records::GatewayAction::stop,
                                                 cli_records::GatewayAction::restart};
    auto taken = host->taken();
    for (std::size_t i = 0; i < 3; ++i) {
        // Kind 7 is the service action. It is asserted first because std::get throws when the
        // variant holds another alternative.
        ASSERT_EQ(gateway_operation::operation_kind(taken[i]), 7u) << i;
        EXPECT_EQ(std::get<gateway_operation::ServiceActionOperation>(taken[i]).action, wanted[i]) << i;
    }
}

TEST_F(TrayActions, StartGatewayOnAClosedQueueDoesNothing) {
    tmenu::refresh_tray_status(*state, all_service_items_status());
    ASSERT_TRUE(pump_until([&] { return enabled(tmenu::k_start_item); }, 30));
    // Closing the queue's sending side ends its worker, which lets go of
    // the host and closes the receiving side: later operations are refused.
    { gq::GatewayOperationQueue closer(queue->core()); }
    // A count of 1 means that only the fixture still holds the host, so the worker has let go of
    // it.
    ASSERT_TRUE(pump_until([&] { return host.use_count() == 1; }, 30));
    // The host's release does not by itself show that the receiving side is closed, so a harmless
    // operation is offered again and again until the queue refuses it. Only then does the click
    // below meet a closed queue.
    ASSERT_TRUE(pump_until(
        [&] {
            return !gq::enqueue_gateway_operation(*queue, gateway_operation::ReopenSshOperation{}).has_value();
        },
        30));
    const auto dialogs_before = shown_dialogs().size();
    // The settling is done inside the capture, so that a message printed by work the click left
    // behind would be caught too.
    const std::string written = test_support::capture_stderr([&] {
        pick(tmenu::k_start_item);
        settle();
    });
    EXPECT_EQ(written, "");
    // Also covers the probes above: none that the queue may have accepted before it closed has
    // reached the host.
    EXPECT_TRUE(host->taken().empty());
    EXPECT_EQ(shown_dialogs().size(), dialogs_before);
}

TEST_F(TrayActions, StartAtLoginWritesAndRemovesTheEntry) {
    ASSERT_FALSE(checked(tmenu::k_start_at_login_item));
    // Each click turns the setting over: the first writes the entry and sets the mark, the one
    // further down removes both. Mark and file are read straight after the click, with no pumping.
    pick(tmenu::k_start_at_login_item);
    EXPECT_TRUE(checked(tmenu::k_start_at_login_item));
    ASSERT_TRUE(std::filesystem::exists(autostart_entry()));
    std::ifstream entry(autostart_entry());
    std::string first_line;
    std::getline(entry, first_line);
    EXPECT_EQ(first_line, "[Desktop Entry]");
    // The entry lives in the test's own configuration directory.
    EXPECT_EQ(autostart_entry().parent_path().parent_path(), std::filesystem::path(std::getenv("XDG_CONFIG_HOME")));

    pick(tmenu::k_start_at_login_item);
    EXPECT_FALSE(checked(tmenu::k_start_at_login_item));
    EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
}

TEST_F(TrayActions, StartAtLoginThatCannotBeWrittenPutsTheMarkBack) {
    // A file where the autostart directory belongs: the entry cannot be made.
    const auto dir = autostart_entry().parent_path();
    // The path may already be a directory, and a file cannot be opened for writing over one, so it
    // is cleared first.
    std::filesystem::remove_all(dir);
    // The stream is a temporary, closed at the end of the statement, so the blocking file is
    // complete before the click.
    std::ofstream(dir) << "not a directory";
    StderrCapture capture;
    pick(tmenu::k_start_at_login_item);
    const std::string written = capture.finish();
    EXPECT_NE(written.find("Could not update autostart state: "), std::string::npos) << written;
    // The toggle began unmarked, so putting the mark back means unmarked again, in step with the
    // missing entry.
    EXPECT_FALSE(checked(tmenu::k_start_at_login_item));
    EXPECT_FALSE(std::filesystem::is_directory(dir));
}

TEST_F(TrayActions, RefusedKeepAwakeToggleReEnablesTheItemAndShowsWhy) {
    // The report is needed first because it enables the item; its preference of false leaves the
    // mark off.
    first_keep_awake_report(false);
    // The capture only keeps the refusal's output out of the test log. What counts here is the
    // item and the dialog.
    StderrCapture capture;
    pick(tmenu::k_keep_awake_item);
    (void)capture.finish();
    // The stand-in refuses: the item is usable again, its mark unchanged.
    EXPECT_TRUE(enabled(tmenu::k_keep_awake_item));
    EXPECT_FALSE(checked(tmenu::k_keep_awake_item));
    auto shown = shown_dialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Keep computer awake");
    EXPECT_EQ(shown[0].kind, korvi::MessageKind::Error);
    // The dialog only informs, so it offers nothing to cancel.
    EXPECT_FALSE(shown[0].with_cancel);
}

TEST_F(TrayActions, KeepAwakeClickWhileQuittingLeavesTheItemAlone) {
    first_keep_awake_report(true);
    // The number of calls is compared, not just the final state: an item disabled and then enabled
    // again would look untouched at the end.
    const auto enables = calls("set_enabled keep-computer-awake");
    // The flag is set by hand, so the click meets a quitting app without the quit sequence
    // running.
    state->quitting = true;
    pick(tmenu::k_keep_awake_item);
    EXPECT_EQ(calls("set_enabled keep-computer-awake"), enables);
    EXPECT_EQ(calls("set_checked keep-computer-awake"), 1u) << "only the first report's";
    EXPECT_TRUE(enabled(tmenu::k_keep_awake_item));
    EXPECT_TRUE(shown_dialogs().empty());
    // A worker report while quitting is dropped as well.
    tray_actions::update_keep_awake_menu_item(
        *handle, report(keep_awake::KeepAwakeStatus::Message::inhibit_failed, "gone", false, false));
    // Gives a queued update the time to run, so that the unchanged counts mean it was dropped and
    // not merely late.
    settle();
    EXPECT_TRUE(shown_dialogs().empty());
    EXPECT_EQ(calls("set_checked keep-computer-awake"), 1u);
}

TEST_F(TrayActions, WorkerReportsSetTheItemAndShowTheirMessage) {
    using Message = keep_awake::KeepAwakeStatus::Message;
    struct Case {
        const char* name;
        keep_awake::KeepAwakeStatus status;
        bool checked;
        const char* text;
        const char* dialog;  // title, or none
    };
    // The last two arguments of report are the preference and whether sleep is really held off.
    // The mark follows the preference: true with false gives a marked item with "(inactive)" in
    // its text, true with true the plain text, and false with false an unmarked item with the
    // plain text.
    const Case cases[] = {
        {"store failed", report(Message::store_failed, "Could not save the preference.", true, false), true,
         "Keep computer awake (inactive)", "Saved Gateways"},
        {"held", report(Message::none, "", true, true), true, "Keep computer awake", nullptr},
        {"inhibit failed", report(Message::inhibit_failed, "No inhibitor.", false, false), false,
         "Keep computer awake", "Keep computer awake"},
    };
    for (const auto& c : cases) {
        // Dialogs pile up over the cases, so each case compares with the count from before its own
        // report.
        const auto before = shown_dialogs().size();
        // From the worker's own thread.
        core_test::off_main([&] {
            tray_actions::update_keep_awake_menu_item(*handle, c.status);
            return true;
        });
        ASSERT_TRUE(pump_until([&] { return checked(tmenu::k_keep_awake_item) == c.checked && text(tmenu::k_keep_awake_item) == c.text; }, 30))
            << c.name << ": " << text(tmenu::k_keep_awake_item);
        // Mark and text can be right before a dialog has been shown, so the dialogs are counted
        // only after settling.
        settle();
        EXPECT_TRUE(enabled(tmenu::k_keep_awake_item)) << c.name;
        EXPECT_EQ(tray->keep_awake_preference.load(), c.status.preference_on) << c.name;
        auto shown = shown_dialogs();
        if (!c.dialog) {
            EXPECT_EQ(shown.size(), before) << c.name;
            continue;
        }
        ASSERT_EQ(shown.size(), before + 1) << c.name;
        // The title depends on what failed: saving the preference is reported under "Saved
        // Gateways", holding off sleep under the item's own name.
        EXPECT_EQ(shown.back().title, c.dialog) << c.name;
        EXPECT_EQ(shown.back().message, c.status.message) << c.name;
    }
}

TEST_F(TrayActions, OpenZentrovaReportsAFailureAsANotification) {
    {
        // The lock on the navigation state lasts only for this block, so it is free again when the
        // click handler runs.
        auto navigation = state->navigation.lock();
        auto url = platform::url::Url::parse("http://127.0.0.1:9/local/");
        ASSERT_TRUE(url);
        // A view from an epoch that has passed: there is nothing to return to.
        navigation->pending_view = desktop_state::PendingConnectionView{desktop_state::ReturnToPage{*url}, std::nullopt,
                                                                        navigation->navigation_generation + 1};
    }
    // Taken before the click. An unchanged selection afterwards shows that the failed return did
    // not fall through to selecting the Gateway.
    const auto selection = gq::current_selection(*queue);
    StderrCapture capture;
    pick(tmenu::k_open_dashboard_item);
    settle();
    const std::string written = capture.finish();
    EXPECT_NE(written.find("Zentrova: The previous page is no longer available.\n"), std::string::npos) << written;
    EXPECT_EQ(gq::current_selection(*queue), selection) << "nothing is queued after a failure";
}

TEST_F(TrayActions, OpenZentrovaWithNothingToReturnToSelectsTheGateway) {
    pick(tmenu::k_open_dashboard_item);
    ASSERT_TRUE(pump_until([&] { return !host->taken().empty(); }, 30));
    // Kind 0 is the selection of a Gateway, the road taken when no pending view exists.
    EXPECT_EQ(gateway_operation::operation_kind(host->taken().front()), 0u);
}

TEST_F(TrayActions, IdsTheTrayDoesNotOwnAreIgnored) {
    // Only the state is filled in, which is enough for ids that lead to no action.
    tmenu::TrayMenuContext context;
    context.state = state;
    const auto written = test_support::capture_stderr([&] {
        // Besides foreign ids, the list has one with a suffix after a colon and the empty id.
        for (const char* id : {"gateway-manage", "gateway-focus:abc", "gateways", "gateway-status", ""}) {
            tray_actions::handle_tray_menu_event(*handle, context, id);
        }
        settle();
    });
    EXPECT_EQ(written, "");
    EXPECT_TRUE(host->taken().empty());
    EXPECT_FALSE(state->quitting.load());
    EXPECT_TRUE(shown_dialogs().empty());
}

}  // namespace
}  // namespace zentrova_desktop
