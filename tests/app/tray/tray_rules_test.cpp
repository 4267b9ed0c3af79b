// The tray's decisions on their own: the status line's text, when the
// service items make sense, when the packaged runtime is worth offering, the
// update item's label, and which item changes that did not take are worth a
// line on standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "stderr_capture.hpp"
#include "tray/tray_menu.hpp"
#include "updater/updater.hpp"

namespace zentrova_desktop {
namespace {

using tray_menu::TrayStatus;

// The service flags keep their defaults, since the status line cases vary only the label and the
// count.
TrayStatus with(std::string label, std::size_t count) {
    TrayStatus status;
    status.label = std::move(label);
    status.pending_approvals = count;
    return status;
}

TEST(TrayRules, StatusLineText) {
    struct Case {
        TrayStatus status;
        const char* text;
    };
    // A default status has no label of its own set here and reads as checking. A count of 0 adds
    // nothing, 1 takes the singular, and 2 and 101 take the plural, with the number written out in
    // full and no cap.
    const Case cases[] = {
        {TrayStatus{}, "Gateway: Checking\u2026"},
        {with("Connected", 0), "Gateway: Connected"},
        {with("Connected", 1), "Gateway: Connected \u00b7 1 approval pending"},
        {with("Connected", 2), "Gateway: Connected \u00b7 2 approvals pending"},
        {with("Reconnecting", 101), "Gateway: Reconnecting \u00b7 101 approvals pending"},
    };
    for (const auto& c : cases) EXPECT_EQ(tray_menu::status_line_text(c.status), c.text);
}

TEST(TrayRules, ServiceItems) {
    // The rows are filled by position: three facts about the service first, then the three items
    // expected to be enabled. Reordering the fields would silently change what each row means.
    struct Case {
        const char* name;
        bool installed, running, stopped;
        bool start, stop, restart;
    };
    // Taken together the rows say that start follows stopped alone, stop needs both installed and
    // running, and restart needs only installed. So a stopped service that is not installed offers
    // start but no restart, while one that is installed and stopped offers both.
    const Case cases[] = {
        {"fresh", false, false, false, false, false, false},
        {"stopped, installed, not running", true, false, true, true, false, true},
        {"running", true, true, false, false, true, true},
        {"not installed", false, false, false, false, false, false},
        {"stopped but not installed", false, false, true, true, false, false},
        // A runtime that reports running for a service that is not loaded
        // cannot be stopped through the service.
        {"running without installation", false, true, false, false, false, false},
    };
    for (const auto& c : cases) {
        TrayStatus status;
        status.installed = c.installed;
        status.running = c.running;
        status.stopped = c.stopped;
        const auto states = tray_menu::service_item_states(status);
        EXPECT_EQ(states.start, c.start) << c.name;
        EXPECT_EQ(states.stop, c.stop) << c.name;
        EXPECT_EQ(states.restart, c.restart) << c.name;
    }
}

TEST(TrayRules, AdoptRuntime) {
    const std::optional<std::filesystem::path> runtime = "/home/u/.zentrova/tools/desktop-runtime/abc";
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> dir;
        bool installed;
        std::optional<std::string> program;
        bool enabled;
    };
    // The offer needs a packaged runtime, an installed service and a program outside that runtime;
    // an unknown program counts as outside. Containment goes by whole path components:
    // "abcd/bin/bun" begins with the text of "abc" but is a sibling, so the offer stays. The
    // trailing slash matters because a std::filesystem::path of "/opt/rt/" ends in an empty
    // component, which would not match "bin" in "/opt/rt/bin/bun" if it were compared as it
    // stands.
    const Case cases[] = {
        {"no packaged runtime", std::nullopt, true, "/usr/bin/node", false},
        {"not installed", runtime, false, std::nullopt, false},
        {"installed, no program reported", runtime, true, std::nullopt, true},
        {"installed on another program", runtime, true, "/usr/bin/node", true},
        {"already on the runtime", runtime, true, "/home/u/.zentrova/tools/desktop-runtime/abc/bin/bun", false},
        {"the runtime directory itself", runtime, true, "/home/u/.zentrova/tools/desktop-runtime/abc", false},
        {"a sibling whose name starts alike", runtime, true, "/home/u/.zentrova/tools/desktop-runtime/abcd/bin/bun",
         true},
        {"a parent of the runtime", runtime, true, "/home/u/.zentrova/tools", true},
        {"runtime given with a trailing slash", std::filesystem::path("/opt/rt/"), true, "/opt/rt/bin/bun", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray_menu::adopt_runtime_enabled(c.dir, c.installed, c.program), c.enabled) << c.name;
    }
}

TEST(TrayRules, UpdateItemLabels) {
    using update_action::UpdateActionKind;
    struct Case {
        update_action::UpdateActionKind kind;
        const char* text;
        bool enabled;
    };
    // Only the kind with nothing to do is disabled. It still has a text, so the item reads
    // sensibly while greyed out.
    const Case cases[] = {{UpdateActionKind::none, "No update action available", false},
                          {UpdateActionKind::open_download_page, "Open download page", true},
                          {UpdateActionKind::restart, "Restart to update", true}};
    for (const auto& c : cases) {
        const auto label = update_action::update_action_label(c.kind);
        EXPECT_EQ(label.text, c.text);
        EXPECT_EQ(label.enabled, c.enabled) << c.text;
    }
}

TEST(TrayRules, ItemChangesThatDidNotTakeAreOneLineUnlessTheTrayIsGone) {
    korvi::TrayOptions options;
    options.id = "rules";
    options.icon_png = {0x89, 'P', 'N', 'G'};
    options.icon_directory = std::filesystem::path(std::getenv("TMPDIR")) / "tray-icons";
    options.menu = {korvi::MenuItemSpec::item("status", "Gateway: Checking"),
                    korvi::MenuItemSpec::check("login", "Start at Login", false)};
    // The test backend takes the place of a desktop tray, so the case needs no display.
    auto created = korvi::Tray::create(std::move(options), std::make_unique<korvi::TestTrayBackend>());
    ASSERT_TRUE(created) << created.error().message;
    // This is the owner that the reset further down lets go. The items built from it must not keep
    // the tray alive themselves, or the last part of the test would find it still there.
    std::shared_ptr<korvi::Tray> tray = std::move(*created);
    const tray_menu::TrayItem status(tray, "status");
    const tray_menu::TrayItem login(tray, "login");
    // Making a handle for an id the menu lacks is no error; the lookup fails only when a change is
    // tried.
    const tray_menu::TrayItem missing(tray, "missing");

    // An empty line stands for silence. Otherwise it is the entire expected output with its
    // newline, so an extra line or a missing one fails the comparison.
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string line;
    };
    // The changes are stored as functions so that each runs inside the capture. The first row
    // really alters the tray: login begins unchecked, and the check after the loop relies on it
    // having been set.
    const Case cases[] = {
        {"a change that took", [&] { tray_menu::report_item_change(login, login.set_checked(true)); }, ""},
        {"an item the menu lacks", [&] { tray_menu::report_item_change(missing, missing.set_text("x")); },
         "Could not update tray menu item missing: menu item `missing` not found\n"},
        {"a mark on a plain item", [&] { tray_menu::report_item_change(status, status.set_checked(true)); },
         "Could not update tray menu item status: menu item `status` is not a check item\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test_support::capture_stderr(c.change), c.line) << c.what;
    }
    EXPECT_TRUE(tray->find("login")->checked);

    // Dropping the owner destroys the tray while the handles are still around, as happens to
    // callbacks that outlive it when the app ends.
    tray.reset();
    // The result is kept so that its error kind can be checked first and the same result then
    // passed to the reporter, which has to recognise k_tray_gone and stay quiet.
    const auto gone = login.set_checked(false);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(tray_menu::k_tray_gone));
    EXPECT_EQ(test_support::capture_stderr([&] { tray_menu::report_item_change(login, gone); }), "")
        << "a tray that is gone is the app ending, not worth a line";
}

}  // namespace
}  // namespace zentrova_desktop
