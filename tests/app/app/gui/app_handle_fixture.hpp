// The one real application that every case of the app-handle binary shares:
// it is built once, with the managed state that the setup routine registers
// before any link is handled and a credential store whose failure a case
// chooses, and the fixture that finds its main window and bridge.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/deep_links.hpp"
#include "brotli_page.hpp"
#include "core/desktop_state.hpp"
#include "desktop_node/desktop_node.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gui_pump.hpp"
#include "korvi/app.hpp"
#include "korvi/services/deep_links.hpp"
#include "korvi/services/dialogs.hpp"
#include "native_browser/native_browser.hpp"
#include "native_browser/native_browser_bridge.hpp"
#include "no_operations.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "profiles/saved_gateways.hpp"

namespace zentrova_desktop::app_handle_test {

// Gives every case the same running application and puts back the state a case may have changed.
// The first call of shared() compresses the page, builds and starts the application and keeps its
// handle. SetUp then runs the main loop until the page's script has run, and picks up the window
// and the managed state. The application outlives the single case, so window.notices keeps growing
// and the window stays shown or hidden as the last case left it: count notices from a length read
// beforehand, and call hide() before checking that something shows the window.
inline constexpr std::string_view index_html = R"(<!doctype html><html><head><meta charset="utf-8"><script>
window.notices = [];
addEventListener('zentrova:gateway-notice', function (e) { window.notices.push(e.detail.message); });
</script></head><body>main</body></html>)";

using test_support::brotli_compress;

// Blocking tasks belong on plain threads; the loop keeps running meanwhile.
template <class F>
auto off_main_thread(F body) {
    // The body may capture the caller's locals by reference, because this function does not return
    // before the task has ended. EXPECT is used because ASSERT needs a function that returns void.
    auto task = std::async(std::launch::async, std::move(body));
    EXPECT_TRUE(test_support::pump_until(
        [&] { return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return task.get();
}

// The registry item as the credential store holds it: none, or a failure.
struct StoreItem {
    // Read afresh at each load, so a case can set it, see the failure, reset it and load again
    // within the same application. While empty, a load succeeds and finds no secret.
    std::optional<platform::Error> load_error;
};

class MemoryBackend final : public saved_gateways::SavedGatewayStoreBackend {
public:
    explicit MemoryBackend(std::shared_ptr<StoreItem> item) : m_item(std::move(item)) {}
    platform::Result<std::optional<std::string>> load_registry_secret() override {
        if (m_item->load_error) return std::unexpected(*m_item->load_error);
        return std::nullopt;
    }
    // Reports success but keeps nothing, so a save in one case cannot change what a later case
    // loads.
    platform::Result<> save_registry_secret(std::string_view) override { return {}; }

private:
    std::shared_ptr<StoreItem> m_item;
};

using app_test::NoOperations;

struct Shared {
    std::vector<std::uint8_t> page;
    std::optional<korvi::App> app;
    // Stays empty when the build failed; SetUp asserts on it, so each case then fails before
    // touching the application.
    std::optional<korvi::AppHandle> handle;
    std::shared_ptr<korvi::TestDialogBackend::State> dialogs;
    std::shared_ptr<StoreItem> store_item = std::make_shared<StoreItem>();
};

inline Shared& shared() {
    // Allocated once and never deleted: the lambdas below keep the raw pointer, and no destructor
    // takes the application down at process exit. A failed build also returns the object, so later
    // cases do not build again.
    static Shared* s = [] {
        auto* s = new Shared;
        s->page = brotli_compress(index_html);
        korvi::Context context;
        context.identifier = "org.zentrova.core-units-test";
        context.product_name = "Zentrova";
        context.assets = korvi::AssetTable({{"/index.html", s->page}}, {}, {});
        korvi::WindowRecord record;
        record.label = "main";
        record.url = "index.html";
        record.width = 320;
        record.height = 240;
        context.windows.push_back(record);

        korvi::Builder builder;
        builder.service(korvi::deep_link_service({"zentrova"}))
            .service(korvi::dialog_service([s] {
                auto backend = std::make_unique<korvi::TestDialogBackend>();
                // The state has to be taken here, before the backend is handed over; cases read
                // the shown dialogs and answer them through it.
                s->dialogs = backend->state();
                return backend;
            }))
            .setup([s](korvi::AppHandle app) -> platform::Result<void> {
                // What the setup routine registers before any link is handled.
                auto store = std::make_shared<saved_gateways::SavedGatewayStore>(
                    "org.zentrova.korvi.gateway-profiles.test", std::make_unique<MemoryBackend>(s->store_item));
                app.manage(gateway_windows::new_gateway_windows(store));
                app.manage(std::make_shared<native_browser::NativeBrowserState>());
                app.manage(std::make_shared<native_browser_bridge::NativeBrowserBridgeState>());
                // The shell serves the page at the app's own root, as the program's app page is.
                app.manage(std::make_shared<DesktopState>(*platform::url::Url::parse("korvi://localhost/")));
                app.manage(std::make_shared<desktop_node::DesktopNode>());
                // A dashboard link may queue a selection; none runs here.
                app.manage(gateway_operation_queue::start_gateway_operation_worker(std::make_shared<NoOperations>()));
                app.state<korvi::DeepLinks>()->listen(
                    [app](const std::vector<std::string>& urls) { deep_links::open_review(app, urls); });
                return {};
            });
        auto app = builder.build(std::move(context));
        if (!app) {
            ADD_FAILURE() << app.error().message;
            return s;
        }
        if (auto started = app->start(); !started) ADD_FAILURE() << started.error().message;
        // Taken before the next line moves the application out.
        s->handle = app->handle();
        s->app.emplace(std::move(*app));
        return s;
    }();
    return *s;
}

class InApp : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(shared().handle);
        m_app = &*shared().handle;
        ASSERT_TRUE(test_support::pump_until([&] {
            m_view = m_app->get_webview("main");
            // Until the page's script has run, window.notices is undefined and this yields false,
            // so a true result means the notice listener's page is in place.
            return m_view && test_support::eval(*m_view, "Array.isArray(window.notices)") == nlohmann::json(true);
        }));
        m_window = m_app->get_window("main");
        ASSERT_TRUE(m_window);
        m_desktop = m_app->state<DesktopState>();
        m_bridge = m_app->state<native_browser_bridge::NativeBrowserBridgeState>();
    }
    void TearDown() override {
        if (!m_app) return;
        // Left set, this would make open_review do nothing in the next case.
        m_desktop->quitting = false;
        *m_bridge->fields.lock() = {};
        shared().store_item->load_error.reset();
    }

    nlohmann::json notices() { return test_support::eval(*m_view, "window.notices"); }
    // A query that gives no value counts as hidden.
    bool visible() { return m_window->is_visible().value_or(false); }
    void hide() {
        ASSERT_TRUE(m_window->hide());
        ASSERT_TRUE(test_support::pump_until([&] { return !visible(); }));
    }

    korvi::AppHandle* m_app = nullptr;
    std::optional<korvi::WebView> m_view;
    std::optional<korvi::Window> m_window;
    std::shared_ptr<DesktopState> m_desktop;
    std::shared_ptr<native_browser_bridge::NativeBrowserBridgeState> m_bridge;
};

}  // namespace zentrova_desktop::app_handle_test
