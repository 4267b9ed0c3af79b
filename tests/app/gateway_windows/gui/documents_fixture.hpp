// The Gateway windows in the real window shell: an app built from the real
// context whose only command is gateway_request (recorded, or answered by the
// real page messages), the registry, a store on memory, the dialog service's
// test back end, and two loopback servers that serve dashboards.
#pragma once
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "profiles/saved_gateways_secret_service.hpp"
#include "connection/gateway_ws.hpp"
#include "gateway_windows/document_loads.hpp"
#include "gateway_windows/gateway_documents.hpp"
#include "gateway_windows/gateway_notices.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gateway_windows/native_gateways.hpp"
#include "gateway_windows/page_messages.hpp"
#include "gui_pump.hpp"
#include "task_future.hpp"
#include "korvi/services/dialogs.hpp"
#include "platform/crypto.hpp"
#include "platform/process.hpp"
#include "profiles/saved_gateways.hpp"

namespace zentrova_desktop::gateway_windows {
namespace {

using nlohmann::json;
using platform::url::Url;
using test_support::eval;
using test_support::pump_until;
using test_support::wait_for_page;

// Every dashboard page records the notices it hears, in the top document
// and in a frame of the same origin.
fake_gateway::HttpAnswer dashboard_page(const std::string& target) {
    if (target.starts_with("/app/inner")) {
        return {200, "text/html; charset=utf-8",
                "<!doctype html><script>window.heard=[];addEventListener('zentrova:gateway-notice',"
                "e=>heard.push(e.detail.message));</script><p>inner</p>"};
    }
    std::string body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Dashboard</title>";
    if (target.find("dark=1") != std::string::npos) {
        body += "<style>:root{color-scheme:dark}body{background:#15171c;color:#e8e8ea;font-family:sans-serif}</style>";
    }
    body += "<script>window.heard=[];addEventListener('zentrova:gateway-notice',e=>heard.push(e.detail.message));"
            "window.readies=[];addEventListener('zentrova:gateway-ready',e=>readies.push(e.detail));"
            "</script></head><body><h1>Dashboard</h1>";
    if (target.find("frame=1") != std::string::npos) body += "<iframe src=\"/app/inner\"></iframe>";
    body += "</body></html>";
    return {200, "text/html; charset=utf-8", body};
}

inline boost::asio::awaitable<void> answer_page(korvi::Resolver resolver,
                                               boost::asio::awaitable<platform::Result<json>> request) {
    resolver.respond(co_await std::move(request));
}

// The Secret Service's record in memory; a write takes `save_delay` (as a
// busy keyring may), so that what waits for it can be seen to wait, and
// while `refuse_saves` is set the write fails as a keyring that refuses it
// (locked, or gone from the bus) does, keeping the record it had. Two stores
// may share one record; reads made on the thread that built the backend (the
// main thread) are counted.
class MemoryBackend final : public saved_gateways::SavedGatewayStoreBackend {
public:
    struct Record {
        std::mutex mutex;
        std::optional<std::string> secret;
    };
    explicit MemoryBackend(std::shared_ptr<std::atomic<int>> save_delay_ms = std::make_shared<std::atomic<int>>(0),
                           std::shared_ptr<Record> record = std::make_shared<Record>(),
                           std::shared_ptr<std::atomic<int>> main_thread_reads = nullptr,
                           std::shared_ptr<std::atomic<bool>> refuse_saves = std::make_shared<std::atomic<bool>>(false))
        : m_save_delay_ms(std::move(save_delay_ms)),
          m_record(std::move(record)),
          m_main_thread_reads(std::move(main_thread_reads)),
          m_refuse_saves(std::move(refuse_saves)) {}
    platform::Result<std::optional<std::string>> load_registry_secret() override {
        if (m_main_thread_reads && std::this_thread::get_id() == m_built_on) ++*m_main_thread_reads;
        std::lock_guard lock(m_record->mutex);
        return m_record->secret;
    }
    platform::Result<> save_registry_secret(std::string_view bytes) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_save_delay_ms->load()));
        if (m_refuse_saves->load()) {
            return platform::fail(saved_gateways::credential_store_error(saved_gateways::k_store_failure),
                                  std::string(saved_gateways::k_store_failure));
        }
        std::lock_guard lock(m_record->mutex);
        m_record->secret = std::string(bytes);
        return {};
    }

private:
    std::shared_ptr<std::atomic<int>> m_save_delay_ms;
    std::shared_ptr<Record> m_record;
    std::shared_ptr<std::atomic<int>> m_main_thread_reads;
    std::shared_ptr<std::atomic<bool>> m_refuse_saves;
    std::thread::id m_built_on = std::this_thread::get_id();
};

class Documents : public ::testing::Test {
protected:
    void SetUp() override {
        auto http = [this](const std::string&, const std::string& target) -> std::optional<fake_gateway::HttpAnswer> {
            if (target.find("slow") != std::string::npos) {
                ++slow_requests;
                std::this_thread::sleep_for(std::chrono::seconds(3));
            }
            return dashboard_page(target);
        };
        gateway = std::make_unique<fake_gateway::FakeGateway>(fake_gateway::Options{false, 0, {}, http});
        other = std::make_unique<fake_gateway::FakeGateway>(fake_gateway::Options{false, 0, {}, http});

        app_context::AppContext context = app_context::build_app_context(app_context::compiled_asset_table());
        for (auto& record : context.shell.windows) record.create = false;
        korvi::Builder builder;
        builder.command_handler([this](korvi::Invoke& call) {
            if (commands) return commands(call);
            if (call.command != "gateway_request") return false;
            if (real_messages) {
                // The command's body, a task of the run time as the
                // dispatcher runs it.
                auto request = handle_gateway_page_message(call.app(), call.webview(), call.args.at("message"),
                                                           call.args.value("token", std::string()));
                (*app_runtime::app_runtime(call.app()))->spawn(answer_page(call.resolver, std::move(request)));
                ++page_messages_started;
                return true;
            }
            std::optional<std::string> refusal;
            {
                std::lock_guard lock(mutex);
                requests.push_back(json{{"args", call.args}, {"url", call.url}});
                refusal = next_refusal;
            }
            if (refusal) {
                call.resolver.reject(*refusal);
            } else {
                call.resolver.resolve(json::object());
            }
            return true;
        });
        auto built = builder.build(std::move(context.shell));
        ASSERT_TRUE(built) << built.error().message;
        app.emplace(std::move(*built));
        handle.emplace(app->handle());
        state = std::make_shared<DesktopState>(*Url::parse("korvi://localhost/index.html"));
        handle->manage(state);
        store = std::make_shared<saved_gateways::SavedGatewayStore>(
            "org.zentrova.korvi.gateway-profiles.test",
            std::make_unique<MemoryBackend>(store_save_delay_ms, store_record, store_main_thread_reads,
                                            store_refuses_saves));
        windows = new_gateway_windows(store);
        handle->manage(windows);
        auto dialog_backend = std::make_unique<korvi::TestDialogBackend>();
        dialogs = dialog_backend->state();
        handle->manage(std::make_shared<korvi::Dialogs>(std::move(dialog_backend)));
        auto runtime = platform::async::Runtime::start();
        ASSERT_TRUE(runtime);
        handle->manage(std::make_shared<app_runtime::AppRuntime>(app_runtime::AppRuntime{std::move(*runtime)}));
        ASSERT_TRUE(app->start());
    }

    void TearDown() override {
        if (!app) return;
        if (auto runtime = app_runtime::app_runtime(*handle)) {
            std::atomic<bool> done{false};
            std::thread stopper([&] {
                (*runtime)->shutdown();
                done = true;
            });
            EXPECT_TRUE(pump_until([&] { return done.load(); }, 120));
            stopper.join();
        }
        handle->exit(0);
        app->run_loop();
        app.reset();
    }

    std::string dashboard(const std::string& path, const fake_gateway::FakeGateway* server = nullptr) const {
        return "http://127.0.0.1:" + std::to_string((server ? server : gateway.get())->port()) + path;
    }

    // A window whose page is a new document of `base`, built by the recipe,
    // still on about:blank.
    DocumentPlan open_window(const std::string& label, const std::string& base) {
        auto plan = open_gateway_document(*windows, *handle, label, "primary", *Url::parse(base));
        EXPECT_TRUE(plan) << plan.error().message;
        korvi::WindowRecord record;
        record.label = label;
        record.width = 640;
        record.height = 420;
        record.url = "about:blank";
        auto created = handle->create_window(record, document_webview_settings(*plan, "", true));
        EXPECT_TRUE(created) << created.error().message;
        EXPECT_TRUE(pump_until([&] { return handle->get_webview(label).has_value(); }));
        return *plan;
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

    // The window's web view; while a page is replaced the window has none for
    // a moment, so this waits for it.
    korvi::WebView view(const std::string& label) {
        EXPECT_TRUE(pump_until([&] { return handle->get_webview(label).has_value(); })) << label;
        return *handle->get_webview(label);
    }

    // What the document load task does before it leaves about:blank.
    void attach(const std::string& label) {
        auto locked = windows->registry.lock();
        locked->windows.at(label).active->phase = DocumentPhase::Attached;
    }

    void go(const std::string& label, const std::string& url) {
        ASSERT_TRUE(view(label).navigate(url));
        ASSERT_TRUE(wait_for_page(view(label), "location.href === " + json(url).dump() +
                                                   " && document.readyState === 'complete'"))
            << url;
    }

    // What the ready delivery does: a granted token, then the ready event.
    std::string make_ready(const std::string& label) {
        const std::string token = platform::crypto::uuid_v4();
        windows->registry.lock()->windows.at(label).active->granted_token = token;
        const json detail{{"token", token}, {"snapshot", native_gateways_snapshot(*windows, label)}};
        eval(view(label), "window.dispatchEvent(new CustomEvent('zentrova:gateway-ready',{detail:" + detail.dump() +
                              "})), 0");
        return token;
    }

    // The application's report of a failed Primary document, as a test hears it.
    template <class F>
    void report_primary_failures(F report) {
        auto services = std::make_shared<GatewayWindowServices>();
        services->open_primary_gateway = std::move(report);
        handle->manage(services);
    }

    std::vector<json> taken_requests() {
        std::lock_guard lock(mutex);
        return requests;
    }

    std::unique_ptr<fake_gateway::FakeGateway> gateway;
    std::unique_ptr<fake_gateway::FakeGateway> other;
    std::optional<korvi::App> app;
    std::optional<korvi::AppHandle> handle;
    std::shared_ptr<DesktopState> state;
    std::shared_ptr<saved_gateways::SavedGatewayStore> store;
    std::shared_ptr<GatewayWindows> windows;
    std::shared_ptr<korvi::TestDialogBackend::State> dialogs;
    // Documents whose load task runs, as the loaders start it.
    korvi::WebView open_loaded_window(const std::string& label, const std::string& base,
                                      const std::string& gateway_id = "primary") {
        auto plan = open_gateway_document(*windows, *handle, label, gateway_id, *Url::parse(base));
        EXPECT_TRUE(plan) << plan.error().message;
        auto settings = document_webview_settings(*plan, "", true);
        auto context = load_context_for(*plan, [this](korvi::WebView&) { ++after_ready; });
        install_load_handlers(settings, context);
        korvi::WindowRecord record;
        record.label = label;
        record.width = 640;
        record.height = 420;
        auto created = handle->create_window(record, std::move(settings));
        EXPECT_TRUE(created) << created.error().message;
        EXPECT_TRUE(pump_until([&] { return handle->get_webview(label).has_value(); }));
        start_document_load(context);
        return view(label);
    }

    // gateway_request as the page calls it: {"ok": answer} or {"err": sentence}.
    json request(const korvi::WebView& page, const json& message, const std::string& token) {
        return answer_of(page, start_request(page, message, token));
    }
    // The same in two halves, for requests that are still under way together.
    std::string start_request(const korvi::WebView& page, const json& message, const std::string& token) {
        const auto slot = eval(page, "(window.__calls = window.__calls || []).push(null) - 1");
        const std::string index = std::to_string(slot.get<int>());
        const json args{{"message", message}, {"token", token}};
        eval(page, "__KORVI_INTERNALS__.invoke('gateway_request', " + args.dump() + ").then(ok => { window.__calls[" +
                       index + "] = {ok}; }, err => { window.__calls[" + index + "] = {err: String(err)}; }), 0");
        return index;
    }
    json answer_of(const korvi::WebView& page, const std::string& index) {
        EXPECT_TRUE(wait_for_page(page, "window.__calls[" + index + "] !== null"));
        return eval(page, "window.__calls[" + index + "]");
    }

    // The Gateway windows the shell has, the manager left out.
    std::vector<std::string> gateway_labels() const {
        std::vector<std::string> labels;
        for (auto& label : handle->window_labels()) {
            if (label.starts_with("gateway-") && label != k_settings_label) labels.push_back(label);
        }
        std::sort(labels.begin(), labels.end());
        return labels;
    }

    // A test's own command handling, in place of the recorded gateway_request.
    std::function<bool(korvi::Invoke&)> commands;
    std::mutex mutex;
    std::vector<json> requests;
    std::optional<std::string> next_refusal;
    std::atomic<bool> real_messages{false};
    // Requests for a slow page the servers have begun to answer.
    std::atomic<int> slow_requests{0};
    // Real page messages handed to the run time so far.
    std::atomic<int> page_messages_started{0};
    std::shared_ptr<std::atomic<int>> store_save_delay_ms = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> store_refuses_saves = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<MemoryBackend::Record> store_record = std::make_shared<MemoryBackend::Record>();
    std::shared_ptr<std::atomic<int>> store_main_thread_reads = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> after_ready{0};
};
}  // namespace
}  // namespace zentrova_desktop::gateway_windows
