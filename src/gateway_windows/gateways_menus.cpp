#include "gateway_windows/gateways_menus.hpp"

#include <utility>

#include "core/app_runtime.hpp"
#include "core/windows.hpp"
#include "gateway_windows/gateway_notices.hpp"
#include "gateway_windows/native_gateways.hpp"
#include "gateway_windows/window_opening.hpp"
#include "korvi/services/accelerator.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"

namespace zentrova_desktop::gateway_windows {

namespace {

using korvi::MenuItemSpec;

constexpr std::size_t k_accelerated_positions = 9;

platform::Result<std::optional<korvi::Accelerator>> accelerator_for(std::size_t position, std::string_view prefix) {
    if (position >= k_accelerated_positions) return std::optional<korvi::Accelerator>();
    auto parsed = korvi::parse_accelerator("CmdOrCtrl+" + std::string(prefix) + std::to_string(position + 1));
    if (!parsed) return std::unexpected(parsed.error());
    return std::optional<korvi::Accelerator>(std::move(*parsed));
}

platform::Result<void> fill(const GatewayMenu& menu, const nlohmann::json& snapshot) {
    auto tray = menu.tray.lock();
    if (!tray) return platform::fail("The Gateways menu is gone.");
    auto items = gateway_menu_items(snapshot);
    if (!items) return std::unexpected(items.error());
    return tray->set_items(menu.id, std::move(*items));
}

// A named coroutine with a named job: GCC 12 destroys the parameters of a
// coroutine lambda, and temporaries inside a co_await expression, twice.
boost::asio::awaitable<void> refill_once_read(platform::async::Runtime* runtime, korvi::AppHandle app,
                                              std::shared_ptr<saved_gateways::SavedGatewayStore> store) {
    // Its failure leaves the menus as they are: the next publication tries again.
    auto read_job = [store] { (void)store->list_saved_gateways(); };
    co_await runtime->spawn_blocking(read_job);
    // Refused only once the loop is gone, and the menus with it.
    (void)app.main_thread().post([app] { refresh_gateway_menus(app); });
}

// Until the store has been read the snapshot knows only the Primary
// Gateway; the menus are refilled once it is, off the main thread.
void refill_when_read(const korvi::AppHandle& app, GatewayWindows& windows) {
    if (!windows.store || windows.store->cached_registry()) return;
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) return;
    (*runtime)->spawn(refill_once_read(*runtime, app, windows.store));
}

}  // namespace

platform::Result<std::vector<MenuItemSpec>> gateway_menu_items(const nlohmann::json& snapshot) {
    std::vector<MenuItemSpec> items;
    const auto gateways = snapshot.is_object() ? snapshot.find("gateways") : snapshot.end();
    if (snapshot.is_object() && gateways != snapshot.end() && gateways->is_array()) {
        for (std::size_t i = 0; i < gateways->size(); ++i) {
            const nlohmann::json& gateway = (*gateways)[i];
            if (!gateway.is_object()) continue;
            const auto id = gateway.find("id");
            const auto name = gateway.find("name");
            if (id == gateway.end() || name == gateway.end() || !id->is_string() || !name->is_string()) continue;
            auto show = accelerator_for(i, "");
            if (!show) return std::unexpected(show.error());
            auto open = accelerator_for(i, "Alt+");
            if (!open) return std::unexpected(open.error());
            const std::string& gateway_id = id->get_ref<const std::string&>();
            const std::string& text = name->get_ref<const std::string&>();
            items.push_back(MenuItemSpec::item(std::string(k_focus_item_prefix) + gateway_id, text, true, *show));
            items.push_back(MenuItemSpec::item(std::string(k_new_item_prefix) + gateway_id,
                                               "Open " + text + " in New Window", true, *open));
        }
    }
    items.push_back(MenuItemSpec::separator());
    items.push_back(MenuItemSpec::item(std::string(k_manage_item), std::string(k_manage_text)));
    return items;
}

MenuItemSpec new_gateway_submenu() {
    return MenuItemSpec::submenu(std::string(k_menu_id_prefix) + platform::crypto::uuid_v4(), "Gateways", {});
}

platform::Result<void> build_gateway_menus(const korvi::AppHandle& app, const GatewayMenu& menu) {
    auto windows = app.state<GatewayWindows>();
    // The snapshot is taken before the menus' lock, as the refresh's order
    // has it: the menus' lock first, the registry's after.
    const auto snapshot = cached_native_gateways_snapshot(*windows, windows::k_main_label);
    if (auto filled = fill(menu, snapshot); !filled) return filled;
    windows->gateway_menus.lock()->push_back(menu);
    refill_when_read(app, *windows);
    return {};
}

void refresh_gateway_menus(const korvi::AppHandle& app) {
    auto windows = app.state<GatewayWindows>();
    auto menus = windows->gateway_menus.lock_or("Gateway menus");
    if (!menus) return;
    for (const auto& menu : **menus) {
        // On the main thread: the store's last known registry, never a wait
        // for the credential store.
        const auto snapshot = cached_native_gateways_snapshot(*windows, windows::k_main_label);
        if (auto filled = fill(menu, snapshot); !filled) {
            platform::log::line({"Could not refresh the Gateways menu: ", filled.error().message});
        }
    }
}

bool handle_gateway_menu_event(const korvi::AppHandle& app, std::string_view item_id) {
    if (item_id == k_manage_item) {
        if (auto opened = gateway_settings_window(app); !opened) {
            publish_window_script(app, windows::k_main_label, opened.error().message);
        }
        return true;
    }
    if (item_id.starts_with(k_focus_item_prefix)) {
        spawn_gateway_menu_open(app, std::string(item_id.substr(k_focus_item_prefix.size())),
                                GatewayWindowTarget::Kind::FocusOrNew);
        return true;
    }
    if (item_id.starts_with(k_new_item_prefix)) {
        spawn_gateway_menu_open(app, std::string(item_id.substr(k_new_item_prefix.size())),
                                GatewayWindowTarget::Kind::NewWindow);
        return true;
    }
    return false;
}

}  // namespace zentrova_desktop::gateway_windows
