// The saved-Gateway requests in the real window shell: the registry's app
// (real context, store on memory, loopback dashboards) with the app's own
// dispatcher answering the Gateway windows' commands, so that pages call
// gateway_profile_request and the window chrome as they do in the program.
#pragma once

#include <future>
#include <set>

#include "app/app_commands.hpp"
#include "documents_fixture.hpp"
#include "gateway_windows/document_loading.hpp"
#include "gateway_windows/gateway_profile_request.hpp"
#include "gateway_windows/gateways_manager.hpp"
#include "gateway_windows/main_window_preparation.hpp"
#include "gateway_windows/primary_target.hpp"
#include "gateway_windows/window_opening.hpp"

namespace zentrova_desktop::gateway_windows {
namespace {

// The store's sentence for an SSH target it refuses.
constexpr std::string_view k_invalid_ssh_target =
    "Enter a valid SSH target such as user@gateway.example.com or user@gateway:2222.";

// Builds its own app: the Documents fixture's, with the commands of the
// Gateway windows going to the app's dispatcher.
class Manager : public Documents {
protected:
    void SetUp() override {
        auto http = [](const std::string&, const std::string& target) -> std::optional<fake_gateway::HttpAnswer> {
            return dashboard_page(target);
        };
        gateway = std::make_unique<fake_gateway::FakeGateway>(fake_gateway::Options{false, 0, {}, http});
        other = std::make_unique<fake_gateway::FakeGateway>(fake_gateway::Options{false, 0, {}, http});

        app_context::AppContext context = app_context::build_app_context(app_context::compiled_asset_table());
        for (auto& record : context.shell.windows) record.create = false;
        korvi::Builder builder;
        builder.command_handler([](korvi::Invoke& call) {
            static const std::set<std::string, std::less<>> served{"gateway_profile_request", "gateway_request",
                                                                   "window_chrome_request", "window_chrome_drag"};
            if (!served.contains(call.command)) return false;
            return app_commands::dispatch_app_command(call);
        });
        auto built = builder.build(std::move(context.shell));
        ASSERT_TRUE(built) << built.error().message;
        app.emplace(std::move(*built));
        handle.emplace(app->handle());
        state = std::make_shared<DesktopState>(*Url::parse("korvi://localhost/index.html"));
        handle->manage(state);
        store = std::make_shared<saved_gateways::SavedGatewayStore>("org.zentrova.korvi.gateway-profiles.test",
                                                                    std::make_unique<MemoryBackend>());
        windows = new_gateway_windows(store);
        handle->manage(windows);
        auto dialog_backend = std::make_unique<korvi::TestDialogBackend>();
        dialogs = dialog_backend->state();
        handle->manage(std::make_shared<korvi::Dialogs>(std::move(dialog_backend)));
        auto runtime = platform::async::Runtime::start();
        ASSERT_TRUE(runtime);
        handle->manage(std::make_shared<app_runtime::AppRuntime>(app_runtime::AppRuntime{std::move(*runtime)}));
        // Window "main" takes a Gateway document through the native browser
        // bridge, as in the program.
        auto services = std::make_shared<GatewayWindowServices>();
        services->enable_native_browser = [](const korvi::AppHandle&, const Url&) {
            return platform::Result<std::optional<std::string>>(std::string("window.bridged = true;"));
        };
        handle->manage(services);
        ASSERT_TRUE(app->start());
    }

    // Window "main" on the app's page, as the setup routine builds it.
    void open_main_window() {
        korvi::WindowRecord record;
        record.label = "main";
        record.width = 640;
        record.height = 420;
        korvi::WebViewSettings settings;
        settings.url = "korvi://localhost/index.html";
        ASSERT_TRUE(handle->create_window(record, std::move(settings)));
        ASSERT_TRUE(pump_until([&] { return handle->get_webview("main").has_value(); }));
        ASSERT_TRUE(wait_for_page(view("main"), "document.readyState === 'complete'"));
    }

    // "main" on the dashboard of the saved Gateway `id`, which the store
    // selects, as the windows sync shows it at start-up.
    void show_in_main(const std::string& id, const std::string& page) {
        ASSERT_TRUE(store->select_saved_gateway(id));
        request_gateway_windows_sync(*handle);
        ASSERT_TRUE(wait_for_page(view("main"), "location.href === " + json(page).dump() +
                                                    " && window.readies && window.readies.length >= 1"));
        ASSERT_TRUE(pump_until(
            [&] { return windows->registry.lock()->main_status.kind == MainDocumentStatus::Kind::Settled; }));
    }

    // The Primary Gateway that "main" falls back to.
    void publish_primary() {
        ASSERT_TRUE(publish_primary_target(*windows, *handle, *Url::parse(dashboard("/app/")), std::nullopt, false));
    }

    std::string save(const std::string& name, const fake_gateway::FakeGateway& server, const char* token = nullptr) {
        remote_gateway::RemoteGatewayRequest request;
        request.transport = "direct";
        request.url = "ws://127.0.0.1:" + std::to_string(server.port());
        if (token) request.token = platform::SecretString(token);
        auto saved = store->save_saved_gateway(name, std::nullopt, request);
        EXPECT_TRUE(saved) << saved.error().message;
        return saved ? saved->id : std::string();
    }

    // A saved Gateway that nothing answers.
    std::string save_unreachable(const std::string& name) {
        remote_gateway::RemoteGatewayRequest request;
        request.transport = "direct";
        {
            fake_gateway::FakeGateway gone(fake_gateway::Options{false, 0, {}, {}});
            request.url = "ws://127.0.0.1:" + std::to_string(gone.port());
        }
        auto saved = store->save_saved_gateway(name, std::nullopt, request);
        EXPECT_TRUE(saved) << saved.error().message;
        return saved ? saved->id : std::string();
    }

    // The task on the run time, with the main loop turning until it ends.
    platform::Result<void> run(boost::asio::awaitable<platform::Result<void>> task) {
        auto promise = std::make_shared<std::promise<platform::Result<void>>>();
        auto future = promise->get_future();
        (*app_runtime::app_runtime(*handle))->spawn(detail::deliver<void>(std::move(task), promise));
        EXPECT_TRUE(pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return future.get();
    }

    // The window of a new Gateway window for `id`, once its page is ready.
    std::string open_in_new_window(const std::string& id) {
        const auto before = gateway_labels();
        GatewayWindowTarget target;
        target.kind = GatewayWindowTarget::Kind::NewWindow;
        EXPECT_TRUE(run(open_gateway_window(*handle, id, std::nullopt, target)));
        for (const auto& label : gateway_labels()) {
            if (std::find(before.begin(), before.end(), label) == before.end()) return label;
        }
        ADD_FAILURE() << "no new window for " << id;
        return {};
    }

    // A recovery page: the window of a saved Gateway that nothing answers.
    std::string open_recovery_page(const std::string& id) {
        const std::string label = open_in_new_window(id);
        EXPECT_TRUE(wait_for_page(view(label), "location.href === 'korvi://localhost/gateways.html' && "
                                               "document.readyState === 'complete'"));
        return label;
    }

    // The manager window, its page loaded and its first list shown.
    korvi::WebView open_manager() {
        EXPECT_TRUE(gateway_settings_window(*handle));
        EXPECT_TRUE(pump_until([&] { return handle->get_webview("gateway-settings").has_value(); }));
        auto page = view("gateway-settings");
        EXPECT_TRUE(wait_for_page(page, "document.readyState === 'complete' && "
                                        "document.getElementById('status').textContent !== 'Loading saved Gateways…'"));
        return page;
    }

    std::vector<std::string> gateway_labels() const {
        std::vector<std::string> labels;
        for (auto& label : handle->window_labels()) {
            if (label.starts_with("gateway-") && label != k_settings_label) labels.push_back(label);
        }
        std::sort(labels.begin(), labels.end());
        return labels;
    }

    // gateway_profile_request as the page calls it: {"ok": answer} or {"err": sentence}.
    json profile_request(const korvi::WebView& page, const json& message) {
        const auto slot = eval(page, "(window.__calls = window.__calls || []).push(null) - 1");
        const std::string index = std::to_string(slot.get<int>());
        const json args{{"message", message}};
        eval(page, "__KORVI_INTERNALS__.invoke('gateway_profile_request', " + args.dump() +
                       ").then(ok => { window.__calls[" + index + "] = {ok: ok === undefined ? null : ok}; }, "
                       "err => { window.__calls[" + index + "] = {err: String(err)}; }), 0");
        EXPECT_TRUE(wait_for_page(page, "window.__calls[" + index + "] !== null"));
        return eval(page, "window.__calls[" + index + "]");
    }

    // The page records every change notice it hears from now on.
    void hear_changes(const korvi::WebView& page) {
        eval(page, "window.changes = []; addEventListener('zentrova:gateway-profiles-changed', "
                   "e => changes.push(e.detail)), 0");
    }
};

}  // namespace
}  // namespace zentrova_desktop::gateway_windows
