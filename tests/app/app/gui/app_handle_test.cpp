// Deep links, the runtime dialog and the blocking tasks inside one real
// application under Xvfb: links reach the main page as Gateway notices
// through the main thread, a second start hands its links over, the dialog
// goes through the dialog service, and the blocking tasks find the managed
// state that the setup routine registers. Each case waits for conditions by
// running the main loop; the time limits only stop a hung case.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/blocking_tasks.hpp"
#include "app/deep_links.hpp"
#include "core/app_callbacks.hpp"
#include "core/desktop_state.hpp"
#include "desktop_node/desktop_node.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gui_pump.hpp"
#include "korvi/app.hpp"
#include "korvi/services/deep_links.hpp"
#include "korvi/services/dialogs.hpp"
#include "native_browser/native_browser.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "platform/crypto.hpp"
#include "profiles/saved_gateways.hpp"

namespace zentrova_desktop {
namespace {

using test_support::eval;
using test_support::pump_until;

using nlohmann::json;
using native_browser_bridge::BridgedDocument;
using native_browser_bridge::NativeBrowserBridgeState;

constexpr std::string_view k_no_gateway_document =
    "Connect to a Gateway in the main window, then open the Tessoria link again.";

constexpr std::string_view index_html = R"(<!doctype html><html><head><meta charset="utf-8"><script>
window.notices = [];
addEventListener('zentrova:gateway-notice', function (e) { window.notices.push(e.detail.message); });
</script></head><body>main</body></html>)";

std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

// Runs the loop until everything posted to the main thread before this call
// has run: the queue is drained in order.
void drain_main_thread(const korvi::AppHandle& app) {
    bool reached = false;
    ASSERT_TRUE(app.main_thread().post([&] { reached = true; }));
    ASSERT_TRUE(pump_until([&] { return reached; }));
}

// Blocking tasks belong on plain threads; the loop keeps running meanwhile.
template <class F>
auto off_main_thread(F body) {
    auto task = std::async(std::launch::async, std::move(body));
    EXPECT_TRUE(pump_until([&] { return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return task.get();
}

// The registry item as the credential store holds it: none, or a failure.
struct StoreItem {
    std::optional<platform::Error> load_error;
};

class MemoryBackend final : public saved_gateways::SavedGatewayStoreBackend {
public:
    explicit MemoryBackend(std::shared_ptr<StoreItem> item) : m_item(std::move(item)) {}
    platform::Result<std::optional<std::string>> load_registry_secret() override {
        if (m_item->load_error) return std::unexpected(*m_item->load_error);
        return std::nullopt;
    }
    platform::Result<> save_registry_secret(std::string_view) override { return {}; }

private:
    std::shared_ptr<StoreItem> m_item;
};

class NoOperations final : public gateway_operation_queue::GatewayOperationHost {
public:
    gateway_operation_queue::OperationResult run(gateway_operation::GatewayOperation,
                                                 std::optional<std::uint64_t>) override {
        return platform::fail("not in this test");
    }
    void request_gateway_windows_sync() override {}
    void show_operation_error() override {}
    void show_bundled_runtime_dialog(std::string) override {}
};

struct Shared {
    std::vector<std::uint8_t> page;
    std::optional<korvi::App> app;
    std::optional<korvi::AppHandle> handle;
    std::shared_ptr<korvi::TestDialogBackend::State> dialogs;
    std::shared_ptr<StoreItem> store_item = std::make_shared<StoreItem>();
};

Shared& shared() {
    static Shared* s = [] {
        auto* s = new Shared;
        s->page = compress(index_html);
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
                s->dialogs = backend->state();
                return backend;
            }))
            .setup([s](korvi::AppHandle app) -> platform::Result<void> {
                // What the setup routine registers before any link is handled.
                auto store = std::make_shared<saved_gateways::SavedGatewayStore>(
                    "org.zentrova.korvi.gateway-profiles.test", std::make_unique<MemoryBackend>(s->store_item));
                app.manage(gateway_windows::new_gateway_windows(store));
                app.manage(std::make_shared<native_browser::NativeBrowserState>());
                app.manage(std::make_shared<NativeBrowserBridgeState>());
                app.manage(std::make_shared<DesktopState>(*platform::url::Url::parse("korvi://localhost/index.html")));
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
        ASSERT_TRUE(pump_until([&] {
            m_view = m_app->get_webview("main");
            return m_view && eval(*m_view, "Array.isArray(window.notices)") == json(true);
        }));
        m_window = m_app->get_window("main");
        ASSERT_TRUE(m_window);
        m_desktop = m_app->state<DesktopState>();
        m_bridge = m_app->state<NativeBrowserBridgeState>();
    }
    void TearDown() override {
        if (!m_app) return;
        m_desktop->quitting = false;
        *m_bridge->fields.lock() = {};
        shared().store_item->load_error.reset();
    }

    json notices() { return eval(*m_view, "window.notices"); }
    bool visible() { return m_window->is_visible().value_or(false); }
    void hide() {
        ASSERT_TRUE(m_window->hide());
        ASSERT_TRUE(pump_until([&] { return !visible(); }));
    }

    korvi::AppHandle* m_app = nullptr;
    std::optional<korvi::WebView> m_view;
    std::optional<korvi::Window> m_window;
    std::shared_ptr<DesktopState> m_desktop;
    std::shared_ptr<NativeBrowserBridgeState> m_bridge;
};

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

    auto chrome = off_main_thread([&] {
        return blocking_tasks::submit_chrome_setup_job(*m_app, native_browser::ChromeSetupJob{"inspect", 3});
    });
    ASSERT_FALSE(chrome);
    EXPECT_EQ(chrome.error().message, "Chrome setup is unavailable in this build.");

    // Desktop sharing: refused for a document the bridge does not serve,
    // handed to the node for the one it does.
    auto stale = off_main_thread([&] { return blocking_tasks::set_desktop_sharing_for_document(*m_app, 4, true); });
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "The desktop settings document changed.");
    {
        auto fields = m_bridge->fields.lock();
        fields->document = BridgedDocument{"https://gateway.test/", "https://gateway.test/", "t"};
        fields->ready = true;
        fields->document_generation = 4;
    }
    auto shared_desktop =
        off_main_thread([&] { return blocking_tasks::set_desktop_sharing_for_document(*m_app, 4, true); });
    ASSERT_FALSE(shared_desktop);
    EXPECT_EQ(shared_desktop.error().message, "Desktop sharing is unavailable.");

    EXPECT_TRUE(blocking_tasks::setup_may_continue(*m_app, std::nullopt));
    EXPECT_TRUE(blocking_tasks::setup_may_continue(*m_app, 4));
    EXPECT_FALSE(blocking_tasks::setup_may_continue(*m_app, 5));
    auto keep_going = blocking_tasks::setup_continuation(*m_app, 4);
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
