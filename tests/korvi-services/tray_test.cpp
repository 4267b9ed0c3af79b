// The tray through its test back end: the menu it was given, in-place
// changes, submenus emptied and refilled, picks, and the checks that the
// public side makes before any back end is touched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "korvi/services/tray.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
using korvi::MenuItemSpec;

// Runs korvi::Tray over a recording test back end and compares what the tray keeps, what the back
// end shows and which picks come back. make_tray builds the tray from sample_menu; cases change it
// through the tray, then read the outcome from the back end's text, the shared record or the
// collected events. Refused calls are checked by their error and by the record's call count
// standing still. These icon bytes are compared only as bytes, so no case needs them to form a
// whole picture.
const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};

// The expected texts in the describe cases spell out this menu line by line, so a changed label,
// order or flag here must be changed there too. It mixes plain items, check items, separators and
// a submenu, with one disabled item of each pickable kind. The accelerator is dereferenced
// unchecked, so its text has to parse.
std::vector<MenuItemSpec> sample_menu() {
    return {
        MenuItemSpec::item("gateway-status", "Gateway: Checking\xe2\x80\xa6", false),
        MenuItemSpec::submenu("gateway-menu-1", "Gateways",
                              {MenuItemSpec::item("gateway-focus:a", "Home", true, *korvi::parse_accelerator("CmdOrCtrl+1")),
                               MenuItemSpec::separator(), MenuItemSpec::item("gateway-manage", "Manage Gateways\xe2\x80\xa6")}),
        MenuItemSpec::separator(),
        MenuItemSpec::check("start-at-login", "Start at Login", true),
        MenuItemSpec::check("keep-computer-awake", "Keep computer awake", false, false),
        MenuItemSpec::separator(),
        MenuItemSpec::item("quit", "Quit Zentrova"),
    };
}

struct Fixture {
    // Not owned: the back end itself is moved into Tray::create, so this pointer must not be used
    // once the tray is gone.
    korvi::TestTrayBackend* backend = nullptr;
    // Shared with the back end, so it can be read without going through the tray.
    std::shared_ptr<const korvi::TestTrayBackend::Record> record;
    std::unique_ptr<korvi::Tray> tray;
    std::vector<std::string> events;
};

// The fixture lives on the heap because the menu handler keeps its address; returned by value, it
// could end up elsewhere while the handler still wrote to the old place.
std::unique_ptr<Fixture> make_tray(std::vector<MenuItemSpec> menu = sample_menu()) {
    auto fixture = std::make_unique<Fixture>();
    auto backend = std::make_unique<korvi::TestTrayBackend>();
    // The pointer and the record have to be taken before the back end is moved away below.
    fixture->backend = backend.get();
    fixture->record = backend->record();
    korvi::TrayOptions options;
    options.id = "zentrova-main";
    options.icon_png = png;
    options.menu = std::move(menu);
    options.on_menu_event = [f = fixture.get()](const std::string& id) { f->events.push_back(id); };
    auto tray = korvi::Tray::create(std::move(options), std::move(backend));
    // An ASSERT would need a function returning void, so a failed create only records the failure
    // and leaves the tray null. That is why callers assert on the tray before they use it.
    EXPECT_TRUE(tray) << (tray ? "" : tray.error().message);
    if (tray) fixture->tray = std::move(*tray);
    return fixture;
}

using test_support::read_file;

TEST(Tray, BackendShowsItemsCheckStatesSeparatorsAndAccelerators) {
    auto f = make_tray();
    ASSERT_TRUE(f->tray);
    EXPECT_EQ(f->record->tray_id, "zentrova-main");
    // Submenu entries are indented by two spaces, check items start with their mark, and
    // CmdOrCtrl+1 comes out as Ctrl+Digit1.
    EXPECT_EQ(f->backend->describe(),
              "gateway-status \"Gateway: Checking\xe2\x80\xa6\" (disabled)\n"
              "> gateway-menu-1 \"Gateways\"\n"
              "  gateway-focus:a \"Home\" <Ctrl+Digit1>\n"
              "  ---\n"
              "  gateway-manage \"Manage Gateways\xe2\x80\xa6\"\n"
              "---\n"
              "[x] start-at-login \"Start at Login\"\n"
              "[ ] keep-computer-awake \"Keep computer awake\" (disabled)\n"
              "---\n"
              "quit \"Quit Zentrova\"\n");
}

TEST(Tray, IconIsWrittenToTheRuntimeDirectoryAndReplaced) {
    auto f = make_tray();
    ASSERT_TRUE(f->tray);
    // A copy, since the record's path changes with the next set_icon.
    const fs::path first = f->record->icon;
    // A null from getenv cannot make a path, so an unset variable counts as an empty one, and the
    // expected directory is then just `zentrova-main`.
    EXPECT_EQ(first.parent_path(), fs::path(std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "") / "zentrova-main")
        << first;
    EXPECT_EQ(read_file(first), std::string(png.begin(), png.end()));
    // New bytes must bring a new file name and remove the old file, or a host that caches by name
    // would go on showing the first icon.
    ASSERT_TRUE(f->tray->set_icon({0x89, 'P', 'N', 'G', 9}));
    EXPECT_NE(f->record->icon, first) << "tray hosts cache icons by name";
    EXPECT_FALSE(fs::exists(first));
    const fs::path second = f->record->icon;
    f->tray.reset();
    EXPECT_FALSE(fs::exists(second)) << "the icon file goes with the tray";
}

TEST(Tray, ItemsChangeInPlaceAndSubmenusRefill) {
    auto f = make_tray();
    ASSERT_TRUE(f->tray);
    ASSERT_TRUE(f->tray->set_text("gateway-status", "Gateway: Connected \xc2\xb7 1 approval pending"));
    ASSERT_TRUE(f->tray->set_enabled("keep-computer-awake", true));
    ASSERT_TRUE(f->tray->set_checked("keep-computer-awake", true));
    // An empty list clears the entries but keeps the submenu itself: its own line stays in the
    // text below, with nothing indented under it.
    ASSERT_TRUE(f->tray->set_items("gateway-menu-1", {}));
    EXPECT_EQ(f->backend->describe(),
              "gateway-status \"Gateway: Connected \xc2\xb7 1 approval pending\" (disabled)\n"
              "> gateway-menu-1 \"Gateways\"\n"
              "---\n"
              "[x] start-at-login \"Start at Login\"\n"
              "[x] keep-computer-awake \"Keep computer awake\"\n"
              "---\n"
              "quit \"Quit Zentrova\"\n");
    // Refilled with ids that the old items used: they are free again.
    ASSERT_TRUE(f->tray->set_items("gateway-menu-1", {MenuItemSpec::item("gateway-focus:b", "Work"),
                                                      MenuItemSpec::item("gateway-manage", "Manage")}));
    EXPECT_EQ(f->tray->find("gateway-manage")->text, "Manage");
    EXPECT_FALSE(f->tray->find("gateway-focus:a"));
    // The left side is what the back end was told step by step, the right side is rendered from
    // the tray's copy; a change applied to only one of them shows up here.
    EXPECT_EQ(f->backend->describe(), korvi::TestTrayBackend::describe(f->tray->menu()))
        << "the back end and the tray's own copy agree";

    ASSERT_TRUE(f->tray->set_visible(false));
    EXPECT_FALSE(f->record->visible);
    EXPECT_FALSE(f->tray->is_visible());
}

TEST(Tray, PicksReachTheHandlerWithCheckMarksAlreadyChanged) {
    auto f = make_tray();
    ASSERT_TRUE(f->tray);
    // This item starts checked, so a single pick leaves it unchecked, as the last expectation
    // reads.
    f->backend->pick("start-at-login");
    f->backend->pick("quit");
    f->backend->pick("keep-computer-awake");  // disabled: nothing
    f->backend->pick("gateway-focus:a");
    // Four picks give three events, in the order picked; the one inside the submenu reaches the
    // same handler as the top-level ones.
    EXPECT_EQ(f->events, (std::vector<std::string>{"start-at-login", "quit", "gateway-focus:a"}));
    EXPECT_FALSE(f->tray->find("start-at-login")->checked);
}

TEST(Tray, RefusesWhatTheMenuDoesNotHold) {
    auto f = make_tray();
    ASSERT_TRUE(f->tray);
    // Building the tray may already have recorded calls, so the count is compared with this
    // starting value and not with zero.
    const auto calls = f->record->calls.size();
    EXPECT_EQ(f->tray->set_text("nope", "x").error().message, "menu item `nope` not found");
    EXPECT_EQ(f->tray->set_checked("quit", true).error().message, "menu item `quit` is not a check item");
    EXPECT_EQ(f->tray->set_items("quit", {}).error().message, "menu item `quit` is not a submenu");
    // The id `quit` belongs to an item outside this submenu, which stays in the menu; only ids of
    // the entries being replaced become free.
    EXPECT_EQ(f->tray->set_items("gateway-menu-1", {MenuItemSpec::item("quit", "again")}).error().message,
              "menu item id `quit` is used twice");
    EXPECT_EQ(f->record->calls.size(), calls) << "nothing refused reaches the back end";
    EXPECT_EQ(f->tray->find("gateway-focus:a")->text, "Home") << "a refused refill keeps the old items";

    korvi::TrayOptions options;
    options.id = "t";
    options.icon_png = png;
    // The two equal ids sit on different levels, so uniqueness holds for the whole menu and not
    // per submenu.
    options.menu = {MenuItemSpec::item("a", "A"), MenuItemSpec::submenu("s", "S", {MenuItemSpec::item("a", "again")})};
    EXPECT_EQ(korvi::Tray::create(options, std::make_unique<korvi::TestTrayBackend>()).error().message,
              "menu item id `a` is used twice");
    options.menu = {MenuItemSpec::item("", "no id")};
    EXPECT_FALSE(korvi::Tray::create(options, std::make_unique<korvi::TestTrayBackend>()));
    // The menu is emptied so that the bad id from the step before cannot be the reason for the
    // refusal; only the missing icon is left.
    options.menu = {};
    options.icon_png = {};
    EXPECT_EQ(korvi::Tray::create(options, std::make_unique<korvi::TestTrayBackend>()).error().message,
              "the tray icon is empty");
}

}  // namespace
