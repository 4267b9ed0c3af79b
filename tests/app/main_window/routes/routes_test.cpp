// The main window's dashboard routes in the real window shell: device
// settings requests from a bridged dashboard document that a fake Gateway
// serves, and the open-dashboard step with a recording operation host.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "core/desktop_state.hpp"
#include "core_app.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gateway_windows/window_pages.hpp"
#include "gui_pump.hpp"
#include "main_window/main_window.hpp"
#include "main_window/main_window_routes.hpp"
#include "native_browser/native_browser.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "routes_fixture.hpp"
#include "stderr_capture.hpp"

namespace zentrova_desktop {
namespace {

using routes_test::k_token;
using routes_test::Routes;
using test_support::pump_until;
namespace gq = gateway_operation_queue;

using test_support::StderrCapture;

// --- device settings -----------------------------------------------------------

TEST_F(Routes, DeviceSettingsOpenTheRouteOfTheBridgedDocument) {
    // Pairs a panel name with the path the main window should end up on, given that the bridged
    // document's base is /app/.
    struct Case {
        const char* panel;
        const char* path;
    };
    // Both routes are built under the base and not from the page shown: with the window on
    // /app/?session=main, "ai-setup" leads to /app/settings/model-setup, and the query is gone.
    const Case cases[] = {{"ai-setup", "/app/settings/model-setup"},
                          {"permissions", "/app/settings/device/permissions"}};
    for (const auto& c : cases) {
        // Each pass starts from the dashboard again, because the one before left the window on a
        // settings route.
        show_gateway_page("/app/?session=main");
        bridge(dashboard_document());
        // open_panel reads the answer straight after the call, so it must be sent before the call
        // returns. The page change finishes later, which is why the URL is waited for below.
        auto opened = open_panel(k_token, c.panel);
        ASSERT_TRUE(opened) << c.panel << ": " << opened.error().message;
        EXPECT_TRUE(main_url_becomes(gateway(c.path))) << c.panel << " shows " << main_url();
    }
}

TEST_F(Routes, DeviceSettingsRefuseADocumentTheMainWindowNoLongerVouchesFor) {
    // One way in which the request, the bridged document and the page shown fail to agree. A case
    // passes only if the request is refused and the window keeps its page.
    struct Case {
        const char* name;
        const char* page;  // where the main window is
        std::optional<native_browser_bridge::BridgedDocument> document;
        std::string token;
        // Defaults to true, so a case that leaves it out is refused for its document, token or
        // page and not for its loading state.
        bool ready = true;
    };
    auto document = dashboard_document();
    // A document with an empty token, asked for with an empty token: the two are equal, yet
    // equality alone must not open the settings.
    auto tokenless = document;
    tokenless.token.clear();
    // The token has to match as a whole, so a shorter, a longer and a last-character variant are
    // all tried. The page has to lie under /app/ with its closing slash: /application/ shares the
    // letters "/app" but is outside the base.
    const Case cases[] = {
        {"nothing bridged", "/app/", std::nullopt, k_token},
        {"another token", "/app/", document, "bridge-token-7f3b"},
        {"a prefix of the token", "/app/", document, "bridge-token"},
        {"the token and more", "/app/", document, std::string(k_token) + "x"},
        {"no token at all", "/app/", tokenless, ""},
        {"moved out of the base", "/other/", document, k_token},
        {"a sibling path", "/application/", document, k_token},
        {"a page that started loading again", "/app/", document, k_token, false},
    };
    for (const auto& c : cases) {
        show_gateway_page(c.page);
        // With no document, bridge() stores ready as false whatever is passed, so the first case
        // has neither a document nor a ready state.
        bridge(c.document, c.ready);
        auto opened = open_panel(c.token, "ai-setup");
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().message, main_window_routes::k_settings_document_changed) << c.name;
        EXPECT_EQ(main_url(), gateway(c.page)) << c.name;
    }
}

TEST_F(Routes, DeviceSettingsPassOnWhatTheGatewaysManagerAnswers) {
    show_gateway_page("/app/");
    bridge(dashboard_document());
    auto gateways = open_panel(k_token, "gateways");
    EXPECT_TRUE(gateways) << gateways.error().message;
    // The dashboard stays.
    EXPECT_EQ(main_url(), gateway("/app/"));

    // A manager that cannot open says why, and the panel answers that.
    auto& registry = handle->state<gateway_windows::GatewayWindows>()->registry;
    // An empty handler is put in place first, since the lock is poisoned on purpose just below.
    registry.set_poison_handler([](std::string_view) {});
    try {
        // The exception leaves the block while the lock is held, so the guard is released during
        // unwinding, and that marks the registry as poisoned. The catch only keeps the exception
        // inside the test.
        auto held = registry.lock();
        throw 1;
    } catch (int) {
    }
    ASSERT_TRUE(registry.poisoned());
    auto refused = open_panel(k_token, "gateways");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, gateway_windows::k_window_changed);
    EXPECT_EQ(main_url(), gateway("/app/"));

    // Panel names are matched with their case, so "AI-SETUP" is not taken for "ai-setup" and gets
    // the unsupported-panel answer.
    auto unknown = open_panel(k_token, "AI-SETUP");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, main_window_routes::k_panel_unsupported);
    EXPECT_EQ(main_url(), gateway("/app/"));
}

TEST_F(Routes, DeviceSettingsWithoutTheMainWindow) {
    // The document and token are valid here, which leaves the missing window as the reason for the
    // refusal.
    bridge(dashboard_document());
    auto window = handle->get_window("main");
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->destroy());
    // Destroying the window is not taken as finished when destroy() returns; the request waits
    // until the lookup by label finds nothing.
    ASSERT_TRUE(pump_until([&] { return !handle->get_window("main"); }));
    auto opened = open_panel(k_token, "ai-setup");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, main_window_routes::k_settings_main_unavailable);
}

// --- the main window's own document -------------------------------------------

TEST_F(Routes, OwnDocumentWhileQuittingOrRetained) {
    struct Case {
        bool quitting;
        bool retained;
        bool own;
    };
    // Either flag alone is enough for the window to count as having its own document; only with
    // both false is the answer false.
    const Case cases[] = {{true, false, true}, {false, true, true}, {true, true, true}, {false, false, false}};
    for (const auto& c : cases) {
        state->quitting = c.quitting;
        state->navigation.lock()->retained = c.retained;
        auto own = main_window_routes::main_window_has_own_document(*state, *handle);
        ASSERT_TRUE(own) << own.error().message;
        EXPECT_EQ(*own, c.own) << "quitting " << c.quitting << ", retained " << c.retained;
    }
    state->quitting = false;
    state->navigation.lock()->retained = false;
}

// --- the open-dashboard step ---------------------------------------------------

TEST_F(Routes, DashboardReturnsFromTheConnectionSettings) {
    const std::string page = gateway("/local/");
    const auto before = gq::current_selection(*queue);
    {
        // The inner block ends the lock on navigation before open_dashboard runs, which has to
        // change the same state to clear pending_view.
        auto navigation = state->navigation.lock();
        auto url = platform::url::Url::parse(page);
        ASSERT_TRUE(url);
        // Recording the current generation is what makes this view still valid to return to. A
        // view with a different generation is refused as stale.
        navigation->pending_view = desktop_state::PendingConnectionView{desktop_state::ReturnToPage{*url}, std::nullopt,
                                                                        navigation->navigation_generation};
    }
    main_window::open_dashboard(*handle);
    EXPECT_TRUE(main_url_becomes(page)) << main_url();
    EXPECT_FALSE(state->navigation.lock()->pending_view);
    // Back on the recorded page, nothing more is chosen.
    EXPECT_EQ(gq::current_selection(*queue), before);
    EXPECT_TRUE(host->taken().empty());
}

TEST_F(Routes, DashboardSelectsOnlyWhenTheWindowHasNothingOfItsOwn) {
    const auto start = gq::current_selection(*queue);
    main_window::open_dashboard(*handle);
    // The operation reaches the host through the queue's worker, so it is waited for. Reading
    // taken() does not empty the record: the second read below still finds the operation.
    ASSERT_TRUE(pump_until([&] { return !host->taken().empty(); }));
    EXPECT_EQ(gq::current_selection(*queue), start + 1);
    auto taken = host->taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(gateway_operation::operation_kind(taken.front()), 0u);

    // A remote Gateway holding the window, or quitting, keeps it as it is.
    state->navigation.lock()->retained = true;
    // An empty result means there is no failure to show, not that something was done: it is also
    // what the step returns when it queues a selection.
    EXPECT_EQ(main_window_routes::run_open_dashboard_step(*handle), std::nullopt);
    state->navigation.lock()->retained = false;
    state->quitting = true;
    EXPECT_EQ(main_window_routes::run_open_dashboard_step(*handle), std::nullopt);
    state->quitting = false;
    // Still one above the start, from the first call alone; the two held calls added nothing.
    EXPECT_EQ(gq::current_selection(*queue), start + 1);
}

// The remote Primary Gateway's ready document in the main window is reloaded
// where it stands, on whatever route of its own it moved to; the document of
// a local Primary Gateway is the caller's to reload, and a selection is
// queued.
TEST_F(Routes, DashboardReloadsTheRemotePrimaryDocumentOfTheMainWindow) {
    const auto start = gq::current_selection(*queue);
    auto dashboard = platform::url::Url::parse(gateway("/app/"));
    ASSERT_TRUE(dashboard);
    // Loaded through the Gateway windows and not with show_gateway_page, so that the registry has
    // an active entry for "main" that the step can find.
    ASSERT_TRUE(gateway_windows::load_gateway_page(*handle, *dashboard, std::nullopt, 0, std::string("primary")));
    auto windows = handle->state<gateway_windows::GatewayWindows>();
    // The registry is locked only inside the check, so work run between two checks can take the
    // lock and fill in granted_token.
    ASSERT_TRUE(pump_until([&] {
        auto locked = windows->registry.lock();
        auto it = locked->windows.find(std::string_view("main"));
        return it != locked->windows.end() && it->second.active && it->second.active->granted_token;
    }));
    windows->registry.lock()->primary_remote = true;
    // pushState changes the URL without loading anything. The property set on window is lost with
    // the document, so it can prove a reload, which the URL cannot, being /app/chat before and
    // after.
    test_support::eval(*view, "history.pushState({}, '', '/app/chat'); window.beforeReload = true; true");
    ASSERT_TRUE(main_url_becomes(gateway("/app/chat")));

    EXPECT_EQ(main_window_routes::run_open_dashboard_step(*handle), std::nullopt);
    EXPECT_TRUE(test_support::wait_for_page(
        *view, "window.beforeReload === undefined && document.readyState === 'complete'"))
        << "the dashboard was not reloaded";
    EXPECT_EQ(main_url(), gateway("/app/chat"));
    EXPECT_EQ(gq::current_selection(*queue), start);
    EXPECT_TRUE(host->taken().empty());

    // Only this flag changes between the two halves: the same document is now a local Gateway's,
    // so the step queues a selection where it reloaded before.
    windows->registry.lock()->primary_remote = false;
    EXPECT_EQ(main_window_routes::run_open_dashboard_step(*handle), std::nullopt);
    ASSERT_TRUE(pump_until([&] { return !host->taken().empty(); }));
    EXPECT_EQ(gateway_operation::operation_kind(host->taken().front()), 0u);
}

TEST_F(Routes, DashboardShowsTheFailureOfAStaleConnectionView) {
    const auto before = gq::current_selection(*queue);
    const std::string shown = main_url();
    {
        auto navigation = state->navigation.lock();
        auto url = platform::url::Url::parse(gateway("/local/"));
        ASSERT_TRUE(url);
        // One past the current generation, so the two cannot match: at generation 4 the view would
        // carry 5. The return must then fail and leave the page alone.
        navigation->pending_view = desktop_state::PendingConnectionView{desktop_state::ReturnToPage{*url}, std::nullopt,
                                                                        navigation->navigation_generation + 1};
    }
    // Capturing starts just before the step and ends right after it, so the text checked below is
    // what was written to stderr during the step.
    StderrCapture capture;
    auto failure = main_window_routes::run_open_dashboard_step(*handle);
    const std::string written = capture.finish();
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "The previous page is no longer available.");
    EXPECT_NE(written.find("The previous page is no longer available.\n"), std::string::npos) << written;
    EXPECT_NE(written.find("Zentrova: The previous page is no longer available.\n"), std::string::npos) << written;
    // The view stays for a later attempt, and nothing is queued.
    EXPECT_TRUE(state->navigation.lock()->pending_view);
    EXPECT_EQ(gq::current_selection(*queue), before);
    EXPECT_EQ(main_url(), shown);
}

}  // namespace
}  // namespace zentrova_desktop
