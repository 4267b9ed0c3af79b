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

// The Documents fixture's app, with the commands of the Gateway windows
// going to the app's dispatcher.
class Manager : public Documents {
protected:
    void SetUp() override {
        Documents::SetUp();
        commands = [](korvi::Invoke& call) {
            static const std::set<std::string, std::less<>> served{"gateway_profile_request", "gateway_request",
                                                                   "window_chrome_request", "window_chrome_drag"};
            if (!served.contains(call.command)) return false;
            return app_commands::dispatch_app_command(call);
        };
        // Window "main" takes a Gateway document through the native browser
        // bridge, as in the program.
        auto services = std::make_shared<GatewayWindowServices>();
        services->enable_native_browser = [](const korvi::AppHandle&, const Url&, bool) {
            return platform::Result<std::optional<std::string>>(std::string("window.bridged = true;"));
        };
        handle->manage(services);
    }

    // Until window `label` shows a ready document of `gateway_id` at `page`:
    // first in the registry and the shell, so that no script is sent to a
    // page on its way out, then in the page itself (the shell reports a
    // load's target before the document is there).
    bool shows_ready(const std::string& label, const std::string& gateway_id, const std::string& page) {
        const bool ready = pump_until([&] {
            {
                auto locked = windows->registry.lock();
                auto it = locked->windows.find(label);
                if (it == locked->windows.end() || it->second.gateway_id != gateway_id || it->second.pending ||
                    !it->second.active || !it->second.active->granted_token) {
                    return false;
                }
            }
            auto shown = handle->get_webview(label);
            return shown && shown->url().value_or("") == page;
        });
        EXPECT_TRUE(ready) << label << " shows " << (handle->get_webview(label) ? view(label).url().value_or("") : "");
        return ready && wait_for_page(view(label), "location.href === " + json(page).dump() +
                                                       " && window.readies && window.readies.length >= 1");
    }

    // "main" on the dashboard of the saved Gateway `id`, which the store
    // selects, as the windows sync shows it at start-up.
    void show_in_main(const std::string& id, const std::string& page) {
        ASSERT_TRUE(store->select_saved_gateway(id));
        request_gateway_windows_sync(*handle);
        ASSERT_TRUE(shows_ready("main", id, page));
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
        auto future = test_support::spawn_for_future(**app_runtime::app_runtime(*handle), std::move(task));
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
        // The recovery page's web view is in place once the entry shows its
        // recovery; its document may still be the blank one it starts with.
        EXPECT_TRUE(pump_until([&] {
            auto locked = windows->registry.lock();
            auto it = locked->windows.find(label);
            return it != locked->windows.end() && it->second.recovery.has_value();
        }));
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
