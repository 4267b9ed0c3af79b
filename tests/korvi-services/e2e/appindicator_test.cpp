// The real AppIndicator library, loaded once under Xvfb and the private
// session bus (where no tray host runs): the tray is built, changed, refilled
// and destroyed without a failure.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "korvi/services/tray.hpp"

namespace {

using korvi::MenuItemSpec;

// Runs whatever is ready on GLib's default main context and returns once nothing is pending; FALSE
// keeps an iteration from blocking.
void drain() {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

TEST(AppIndicator, LoadsAndCarriesAMenu) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto backend = korvi::load_appindicator_backend();
    ASSERT_TRUE(backend) << backend.error().message;
    korvi::TrayOptions options;
    options.id = "zentrova-test";
    // Only the eight-byte PNG signature, with no image data behind it. The later set_icon call
    // passes different bytes, so the icon really changes.
    options.icon_png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    options.menu = {MenuItemSpec::item("status", "Gateway: Checking", false),
                    MenuItemSpec::submenu("gateways", "Gateways", {MenuItemSpec::item("g1", "One")}),
                    MenuItemSpec::separator(), MenuItemSpec::check("login", "Start at Login", true),
                    MenuItemSpec::item("quit", "Quit", true, *korvi::parse_accelerator("Ctrl+Q"))};
    // Captured by reference in the handler, so it has to outlive the tray.
    std::vector<std::string> picked;
    options.on_menu_event = [&](const std::string& id) { picked.push_back(id); };
    auto tray = korvi::Tray::create(std::move(options), std::move(*backend));
    ASSERT_TRUE(tray) << tray.error().message;
    drain();
    EXPECT_TRUE((*tray)->set_text("status", "Gateway: Connected"));
    EXPECT_TRUE((*tray)->set_checked("login", false));
    // Refills the submenu built with g1, this time with a separator and a nested submenu; the
    // empty list after it covers a submenu left with no entries.
    EXPECT_TRUE((*tray)->set_items("gateways", {MenuItemSpec::item("g2", "Two"), MenuItemSpec::separator(),
                                                MenuItemSpec::submenu("nested", "More", {MenuItemSpec::item("g3", "Three")})}));
    EXPECT_TRUE((*tray)->set_items("gateways", {}));
    EXPECT_TRUE((*tray)->set_visible(false));
    EXPECT_TRUE((*tray)->set_visible(true));
    EXPECT_TRUE((*tray)->set_icon({0x89, 'P', 'N', 'G', 1}));
    drain();
    // GTK emits the same activate signal for a check item set in code as for a click, so
    // set_checked could otherwise land here as "login".
    EXPECT_TRUE(picked.empty()) << "changing a check mark in code is not a pick";
    // The arrow reaches the smart pointer inside the result, so this destroys the tray itself; the
    // drain after it runs what that left queued.
    tray->reset();
    drain();
}

}  // namespace
