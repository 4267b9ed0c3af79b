// Who may change the main window: the connection view and the remote hold,
// as plain records.
#include <gtest/gtest.h>

#include "main_window/connection_view.hpp"
#include "main_window/main_window_status.hpp"

namespace zentrova_desktop::connection_view {
namespace {

// The parse result is used without a check, so the text must be a valid URL.
platform::url::Url url(std::string_view text) { return *platform::url::Url::parse(text); }

// A view is current while its generation equals the state's navigation_generation and stale once
// they differ. The tests make either kind by choosing this number.
desktop_state::PendingConnectionView view(desktop_state::ConnectionReturnTarget target, std::uint64_t generation) {
    return desktop_state::PendingConnectionView{std::move(target), std::nullopt, generation};
}

TEST(ConnectionView, ClaimOpensKeepsOrRefuses) {
    desktop_state::NavigationState state;
    state.navigation_generation = 4;
    // Opening a view moves the generation from 4 to 5 and stamps the view with the new number. The
    // 9 is kept as the superseded selection.
    ASSERT_TRUE(claim_window_connection(state, 9, desktop_state::ReturnToPage{url("korvi://localhost/?mode=stopped")}));
    EXPECT_EQ(state.navigation_generation, 5u);
    EXPECT_EQ(state.superseded_selection, 9u);
    ASSERT_TRUE(state.pending_view);
    EXPECT_EQ(state.pending_view->generation, 5u);

    // A second claim of the same epoch keeps the first target.
    ASSERT_TRUE(claim_window_connection(state, 10, desktop_state::ReturnWithoutPage{}));
    EXPECT_TRUE(std::holds_alternative<desktop_state::ReturnToPage>(state.pending_view->target));
    EXPECT_EQ(state.superseded_selection, 9u);

    // Over a stale view nothing changes.
    ++state.navigation_generation;
    auto refused = claim_window_connection(state, 11, desktop_state::ReturnWithoutPage{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, k_window_taken);
    EXPECT_EQ(state.pending_view->generation, 5u);

    // The remote Gateway's hold keeps its epoch.
    desktop_state::NavigationState held;
    // With the hold set and no view open, the claim succeeds without moving the generation from 0.
    held.retained = true;
    ASSERT_TRUE(claim_window_connection(held, 1, desktop_state::ReturnWithoutPage{}));
    EXPECT_EQ(held.navigation_generation, 0u);
}

TEST(ConnectionView, StatusesGoToTheViewTheLastStatusOrNowhere) {
    desktop_state::NavigationState state;
    // View and state are both at generation 0, so the status goes into the view and the last
    // remote status stays empty.
    state.pending_view = view(desktop_state::ReturnWithoutPage{}, 0);
    set_connection_status(state, main_window_status::remote_error_status("a"));
    EXPECT_EQ(state.pending_view->status->detail, "a");
    EXPECT_FALSE(state.last_remote_status);

    state.navigation_generation = 1;  // the view is stale now
    // The stale view is still there, but the status now goes to last_remote_status instead.
    set_connection_status(state, main_window_status::remote_error_status("b"));
    EXPECT_EQ(state.last_remote_status->detail, "b");

    state.pending_view.reset();
    state.retained = true;
    // With no view, the hold set and this marker equal to the generation, the status is dropped,
    // so "b" is still the last one below.
    state.view_generation_marker = 1;
    set_connection_status(state, main_window_status::remote_error_status("c"));
    EXPECT_EQ(state.last_remote_status->detail, "b");
}

TEST(ConnectionView, ReleaseAnswersTheEpochOnlyWithoutTheRemoteHold) {
    desktop_state::NavigationState state;
    // With no view open there is nothing to release and no generation to return.
    EXPECT_FALSE(release_connection_view(state));
    state.navigation_generation = 3;
    state.pending_view = view(desktop_state::ReturnWithoutPage{}, 3);
    state.last_remote_status = main_window_status::remote_error_status("x");
    // Without the hold, the release returns the view's generation and clears the last remote
    // status.
    EXPECT_EQ(release_connection_view(state), 3u);
    EXPECT_FALSE(state.last_remote_status);

    state.pending_view = view(desktop_state::ReturnWithoutPage{}, 3);
    state.retained = true;
    state.last_remote_status = main_window_status::remote_error_status("x");
    // Under the hold the view is still removed, but no generation comes back and the last remote
    // status is kept.
    EXPECT_FALSE(release_connection_view(state));
    EXPECT_FALSE(state.pending_view);
    EXPECT_TRUE(state.last_remote_status);
}

TEST(ConnectionView, RemoteLoadStatusNeverReplacesAnError) {
    desktop_state::NavigationState state;
    state.retained = true;
    state.navigation_generation = 2;
    // A load that belongs to generation 1 is ignored because the state has moved on to 2.
    EXPECT_FALSE(update_remote_load_status(state, 1, false));
    EXPECT_EQ(update_remote_load_status(state, 2, false)->phase, "remoteOpening");
    const auto finished = update_remote_load_status(state, 2, true);
    EXPECT_EQ(finished->phase, "remoteDashboard");
    EXPECT_EQ(finished->status, "Remote Gateway");
    state.last_remote_status = main_window_status::remote_error_status("refused");
    // A page that finishes loading after an error gives no update, so the error stays in place of
    // the dashboard status.
    EXPECT_FALSE(update_remote_load_status(state, 2, true));
    EXPECT_EQ(state.last_remote_status->phase, "remoteError");
}

TEST(ConnectionView, WhenTheLocalDashboardMayOpen) {
    struct Case {
        std::optional<desktop_state::PendingConnectionView> pending;
        bool retained;
        bool quitting;
        bool may;
    };
    // The state in the loop stays at generation 0, so a view stamped 0 is current and one stamped
    // 1 is stale. Quitting, the hold, a stale view, a return to the remote dashboard or a
    // remoteError page each block opening on their own.
    const Case cases[] = {
        {std::nullopt, false, false, true},
        {std::nullopt, false, true, false},
        {std::nullopt, true, false, false},
        {view(desktop_state::ReturnToPage{url("korvi://localhost/?mode=stopped")}, 0), false, false, true},
        {view(desktop_state::ReturnToPage{url("korvi://localhost/?mode=remoteError")}, 0), false, false, false},
        // Every mode pair counts, not only the first.
        {view(desktop_state::ReturnToPage{url("korvi://localhost/?mode=connectionSettings&mode=remoteError")}, 0),
         false, false, false},
        {view(desktop_state::ReturnWithoutPage{}, 0), false, false, true},
        {view(desktop_state::ReturnToRemoteDashboard{url("https://gw.example/")}, 0), false, false, false},
        {view(desktop_state::ReturnWithoutPage{}, 1), false, false, false},  // stale
    };
    for (const auto& c : cases) {
        desktop_state::NavigationState state;
        state.pending_view = c.pending;
        state.retained = c.retained;
        // In the failure text, 99 marks a row without a pending view.
        EXPECT_EQ(may_open_local_dashboard(state, c.quitting), c.may)
            << (c.pending ? c.pending->generation : 99) << c.retained << c.quitting;
    }
}

TEST(ConnectionView, RestorableAppPages) {
    const auto app_page = url("korvi://localhost/");
    desktop_state::NavigationState state;
    state.navigation_generation = 5;
    const auto stopped = url("korvi://localhost/?mode=stopped");
    // The generation must be current, both page URLs must be equal, their path must be that of the
    // app page, and the mode must be an offline one. Each refusal below breaks one of these
    // conditions.
    EXPECT_TRUE(shows_restorable_app_page(state, 5, app_page, stopped, stopped));
    // Only the first mode counts here, so the later "error" does no harm. may_open_local_dashboard
    // differs in that it looks at every mode pair.
    EXPECT_TRUE(shows_restorable_app_page(state, 5, app_page, url("korvi://localhost/?mode=reconnecting&mode=error"),
                                          url("korvi://localhost/?mode=reconnecting&mode=error")));
    EXPECT_FALSE(shows_restorable_app_page(state, 4, app_page, stopped, stopped));
    EXPECT_FALSE(shows_restorable_app_page(state, 5, app_page, stopped, url("korvi://localhost/?mode=reconnecting")));
    // "error" is not an offline mode, so the page is refused although both URLs agree.
    EXPECT_FALSE(shows_restorable_app_page(state, 5, app_page, url("korvi://localhost/?mode=error"),
                                           url("korvi://localhost/?mode=error")));
    EXPECT_FALSE(shows_restorable_app_page(state, 5, app_page, url("korvi://localhost/x?mode=stopped"),
                                           url("korvi://localhost/x?mode=stopped")));
    state.retained = true;
    // The same arguments passed at the start of the test, so the hold alone makes the difference.
    EXPECT_FALSE(shows_restorable_app_page(state, 5, app_page, stopped, stopped));
}

TEST(ConnectionView, FindModeQueryTakesTheFirstModePair) {
    EXPECT_FALSE(find_mode_query(std::nullopt));
    // The key is matched by case, so "Mode" is not found.
    EXPECT_FALSE(find_mode_query("x=1&Mode=stopped"));
    // The value is form-decoded, which turns the plus sign into a space, and the second mode pair
    // is ignored.
    EXPECT_EQ(find_mode_query("a=1&mode=stop+ped&mode=error")->second, "stop ped");
    EXPECT_TRUE(is_offline_mode({"mode", "reconnecting"}));
    EXPECT_FALSE(is_offline_mode({"mode", "Stopped"}));
}

TEST(MainWindowStatus, NoticeJsonAndCliErrorText) {
    auto notice = main_window_status::make_state_notice("missingCli", "CLI required", std::nullopt);
    // The JSON is compared as text, so the order of the keys matters too. A missing detail is
    // written as null, while a missing setup error leaves its key out.
    EXPECT_EQ(main_window_status::service_status_json(notice).dump(),
              R"({"phase":"missingCli","installed":false,"running":false,"reachable":false,)"
              R"("status":"CLI required","detail":null})");
    // An empty setup error is still a set one, so its key appears with an empty string. The
    // service program set next does not show up in the JSON.
    notice.setup_error = "";
    notice.service_program = "/usr/bin/zentrova";
    EXPECT_EQ(main_window_status::service_status_json(notice).dump(),
              R"({"phase":"missingCli","installed":false,"running":false,"reachable":false,)"
              R"("status":"CLI required","detail":null,"setupError":""})");
    // Without an error text, the fixed sentence about the missing CLI is used, and a given text is
    // passed through unchanged.
    EXPECT_EQ(main_window_status::describe_cli_error(std::nullopt), "Zentrova CLI not found");
    EXPECT_EQ(main_window_status::describe_cli_error("Permission denied"), "Permission denied");
}

}  // namespace
}  // namespace zentrova_desktop::connection_view
