// The Gateways menu on a tray that records it: filled when built, refilled
// whenever the Gateways are published, and its items opening the manager and
// the Gateways' windows; and hub links, which move the main window's
// dashboard to the review page only while that page holds its token.
#include "gateway_windows/gateways_menus.hpp"
#include "gateway_windows/hub_links.hpp"
#include "gateway_windows/window_pages.hpp"
#include "manager_fixture.hpp"

namespace zentrova_desktop::gateway_windows {
namespace {

class GatewaysMenus : public Manager {
protected:
    void build_menu() {
        auto made = std::make_unique<korvi::TestTrayBackend>();
        backend = made.get();
        korvi::TrayOptions options;
        options.id = "gateways-menu-test";
        options.icon_png = {0x89, 'P', 'N', 'G'};
        korvi::MenuItemSpec submenu = new_gateway_submenu();
        submenu_id = submenu.id;
        options.menu = {std::move(submenu)};
        options.on_menu_event = [this](const std::string& id) { handled.push_back(handle_gateway_menu_event(*handle, id)); };
        auto created = korvi::Tray::create(std::move(options), std::move(made));
        ASSERT_TRUE(created) << created.error().message;
        tray = std::move(*created);
        ASSERT_TRUE(build_gateway_menus(*handle, GatewayMenu{tray, submenu_id}));
    }

    // The submenu's items as described, without the submenu's own line.
    std::string items() const {
        std::string text = backend->describe();
        return text.substr(text.find('\n') + 1);
    }

    static std::string entry(std::size_t position, const std::string& id, const std::string& name) {
        const std::string n = std::to_string(position);
        return "  gateway-focus:" + id + " \"" + name + "\" <Ctrl+Digit" + n + ">\n  gateway-new:" + id + " \"Open " +
               name + " in New Window\" <Ctrl+Alt+Digit" + n + ">\n";
    }

    std::shared_ptr<korvi::Tray> tray;
    korvi::TestTrayBackend* backend = nullptr;
    std::string submenu_id;
    std::vector<bool> handled;
};

constexpr const char* k_menu_end = "  ---\n  gateway-manage \"Manage Gateways\u2026\"\n";

TEST_F(GatewaysMenus, TheMenuListsEveryGatewayAndFollowsEachPublication) {
    const std::string team = save("Team", *gateway);
    ASSERT_NO_FATAL_FAILURE(build_menu());
    EXPECT_EQ(backend->describe().substr(0, backend->describe().find('\n')), "> " + submenu_id + " \"Gateways\"");
    EXPECT_EQ(items(), entry(1, "primary", "Primary Gateway") + entry(2, team, "Team") + k_menu_end);

    // A Gateway saved elsewhere shows once the Gateways are published.
    const std::string lab = save("Lab", *other);
    schedule_native_gateways_publish(*handle);
    ASSERT_TRUE(pump_until([&] { return items().find("\"Lab\"") != std::string::npos; })) << items();
    EXPECT_EQ(items(), entry(1, "primary", "Primary Gateway") + entry(2, lab, "Lab") + entry(3, team, "Team") + k_menu_end);

    // The items act.
    backend->pick("gateway-manage");
    ASSERT_TRUE(pump_until([&] { return handle->get_window("gateway-settings").has_value(); }));
    backend->pick("gateway-new:" + team);
    ASSERT_TRUE(pump_until([&] { return gateway_labels().size() == 1 && handle->get_webview(gateway_labels()[0]); }));
    const std::string label = gateway_labels()[0];
    ASSERT_TRUE(wait_for_page(view(label), "window.readies && window.readies.length === 1"));
    // The window that shows it is brought forward and selected again.
    const auto sequence = windows->registry.lock()->load_sequence;
    backend->pick("gateway-focus:" + team);
    ASSERT_TRUE(pump_until([&] { return windows->registry.lock()->load_sequence > sequence; }));
    EXPECT_EQ(gateway_labels(), std::vector<std::string>{label});
    EXPECT_EQ(handled, (std::vector<bool>{true, true, true}));
    // Ids no item of this menu has.
    EXPECT_TRUE(handle_gateway_menu_event(*handle, "gateway-focus:")) << "an empty id is still this menu's";
    EXPECT_FALSE(handle_gateway_menu_event(*handle, "gateway-other"));
    EXPECT_FALSE(handle_gateway_menu_event(*handle, "gateway-status"));

    // A removal through the manager's page publishes too.
    auto page = open_manager();
    EXPECT_EQ(profile_request(page, {{"action", "remove"}, {"id", lab}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(pump_until([&] { return items().find("\"Lab\"") == std::string::npos; })) << items();
    EXPECT_EQ(items(), entry(1, "primary", "Primary Gateway") + entry(2, team, "Team") + k_menu_end);
}

class HubLinks : public Manager {
protected:
    platform::Result<void> open_link(const HubLink& link) { return open_hub_link(*windows, *handle, link); }
};

TEST_F(HubLinks, TheMainWindowsDashboardGoesToTheReviewPageWhileItHoldsItsToken) {
    ASSERT_NO_FATAL_FAILURE(open_main_window());
    // The app's own page: no Gateway document to take the link.
    auto refused = open_link(HubLink{"foo", HubLinkKind::Skill});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, k_no_hub_document);
    EXPECT_TRUE(main_window_shows_notices(*windows, *handle)) << "the app page shows the notice";

    const std::string id = save("Team", *gateway);
    ASSERT_NO_FATAL_FAILURE(show_in_main(id, dashboard("/")));
    ASSERT_TRUE(open_link(HubLink{"@acme/tools", HubLinkKind::Skill}));
    const std::string review = dashboard("/skills?tessoria=%40acme%2Ftools");
    ASSERT_TRUE(wait_for_page(view("main"), "location.href === " + json(review).dump() +
                                                " && window.readies && window.readies.length === 1"));
    EXPECT_EQ(windows->registry.lock()->windows.at("main").gateway_id, id) << "the same Gateway's document";

    // Still loading: its page has no token yet.
    windows->registry.lock()->windows.at("main").active->granted_token.reset();
    refused = open_link(HubLink{"foo", HubLinkKind::Plugin});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, k_no_hub_document);
    EXPECT_EQ(eval(view("main"), "location.href"), review);
    EXPECT_TRUE(main_window_shows_notices(*windows, *handle)) << "its next ready page shows it";

    // A dashboard loaded as a plain page shows no notice.
    ASSERT_TRUE(load_gateway_page(*handle, *Url::parse(dashboard("/plain/")), std::nullopt, 0, std::nullopt));
    ASSERT_TRUE(pump_until([&] { return view("main").url().value_or("") == dashboard("/plain/"); }));
    EXPECT_FALSE(open_link(HubLink{"foo", HubLinkKind::Skill}));
    EXPECT_FALSE(main_window_shows_notices(*windows, *handle));
}

}  // namespace
}  // namespace zentrova_desktop::gateway_windows
