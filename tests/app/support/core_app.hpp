// What the application core's GUI tests share: the app built from the real
// context with window "main" on the app page, the core's managed states, a
// worker-thread hop while the main loop turns, a queue host that records what
// reaches it, and the fake CLI's scenario files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_commands.hpp"
#include "context/app_context.hpp"
#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gui_pump.hpp"
#include "main_window/main_window_status.hpp"
#include "native_browser/native_browser.hpp"
#include "notify/notify.hpp"
#include "operations/gateway_operation_queue.hpp"
#include "scoped_env.hpp"
#include "task_future.hpp"

namespace zentrova_desktop::core_test {

// Stops the app's run time while the main loop turns: a command still
// running (the page's start-up bootstrap, say) may wait for the main thread,
// and what it holds must not be released on one of the run time's threads.
inline void stop_run_time(const korvi::AppHandle& handle) {
    auto runtime = app_runtime::app_runtime(handle);
    if (!runtime) return;
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        (*runtime)->shutdown();
        done = true;
    });
    EXPECT_TRUE(test_support::pump_until([&] { return done.load(); }, 120));
    stopper.join();
}

// The permissions that the run-time capabilities of the Gateway windows,
// the window chrome and the native browser name, each allowing its one
// command, as the app's own permission file defines them; a grant of
// anything else stays the test's to make.
inline std::map<std::string, korvi::Manifest> runtime_permissions() {
    korvi::Manifest app;
    app.key = std::string(korvi::app_manifest_key);
    for (std::string command : {"gateway_request", "gateway_profile_request", "window_chrome_request",
                                "window_chrome_drag", "native_browser_request", "native_device_settings_request"}) {
        std::string name = "allow-" + command;
        std::replace(name.begin(), name.end(), '_', '-');
        app.permissions[name] = korvi::Permission{name, {command}, {}, {}, {}, {}, {}, {}};
    }
    return {{app.key, app}};
}

// The app with the real context and the app's dispatcher; window "main"
// (320×240) may call exactly `granted`. The shell opens window "main" from
// its record, or, for a test that gives it handlers of its own, start()
// creates it with the settings that `adjust` completes.
class CoreApp {
public:
    enum class MainWindow { FromRecord, FromTest };

    void build(const std::vector<std::string>& granted, MainWindow main = MainWindow::FromRecord) {
        app_context::AppContext context = app_context::build_app_context(app_context::compiled_asset_table());
        korvi::ResolvedCommands commands;
        for (const auto& name : granted) {
            commands.allowed[name] = {korvi::CommandGrant{{"main"}, {}, true, std::nullopt, "test", false}};
        }
        context.shell.authority = korvi::Authority(runtime_permissions(), std::move(commands));
        for (auto& window : context.shell.windows) window.create = false;
        korvi::WindowRecord& record = context.shell.windows.front();
        record.create = main == MainWindow::FromRecord;
        record.width = 320;
        record.height = 240;
        if (main == MainWindow::FromTest) m_main_record = record;
        korvi::Builder builder;
        builder.command_handler(&app_commands::dispatch_app_command);
        builder.service(notify::notification_service());
        auto built = builder.build(std::move(context.shell));
        ASSERT_TRUE(built) << built.error().message;
        app.emplace(std::move(*built));
        handle.emplace(app->handle());
        auto runtime = platform::async::Runtime::start();
        ASSERT_TRUE(runtime);
        handle->manage(std::make_shared<app_runtime::AppRuntime>(app_runtime::AppRuntime{std::move(*runtime)}));
        auto page = platform::url::Url::parse("korvi://localhost/");
        ASSERT_TRUE(page);
        state = std::make_shared<DesktopState>(*page);
        handle->manage(state);
        handle->manage(gateway_windows::new_gateway_windows(nullptr));
        handle->manage(std::make_shared<native_browser_bridge::NativeBrowserBridgeState>());
    }

    // Starts the loop and waits until window "main" shows the app page.
    void start(const std::function<void(korvi::WebViewSettings&)>& adjust = {}) {
        ASSERT_TRUE(app->start());
        if (m_main_record) {
            korvi::WebViewSettings settings;
            settings.url = m_main_record->url;
            if (adjust) adjust(settings);
            ASSERT_TRUE(handle->create_window(*m_main_record, std::move(settings)));
        }
        ASSERT_TRUE(test_support::pump_until([&] {
            view = handle->get_webview("main");
            return view.has_value();
        }));
        ASSERT_TRUE(test_support::pump_until([&] {
            return test_support::eval(*view, "location.origin + '|' + document.readyState") ==
                   nlohmann::json("korvi://localhost|complete");
        }));
    }

    void stop() {
        if (!app) return;
        stop_run_time(*handle);
        handle->exit(0);
        app->run_loop();
        app.reset();
    }

    std::string main_url() const {
        auto url = view->url();
        return url ? *url : std::string();
    }
    bool main_url_becomes(const std::string& wanted) const {
        return test_support::pump_until([&] { return main_url() == wanted; });
    }

    std::optional<korvi::App> app;
    std::optional<korvi::AppHandle> handle;
    std::optional<korvi::WebView> view;
    std::shared_ptr<DesktopState> state;

private:
    std::optional<korvi::WindowRecord> m_main_record;
};

// Runs `work` on a plain thread, as the operation worker would, while the
// main loop turns.
template <class F>
auto off_main(F work) {
    std::optional<std::invoke_result_t<F&>> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result.emplace(work());
        done = true;
    });
    EXPECT_TRUE(test_support::pump_until([&] { return done.load(); }, 120));
    worker.join();
    return std::move(*result);
}

// A command body's answer as the dispatcher finishes it: a wait the body
// handed back runs on the run time, and the calling plain thread (never the
// main thread) waits for its end.
template <class T>
platform::Result<T> settle(const korvi::AppHandle& app, app_runtime::CommandAnswer<T> answer) {
    if (auto* now = std::get_if<0>(&answer)) return std::move(*now);
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) return std::unexpected(runtime.error());
    return test_support::spawn_for_future(**runtime, std::move(std::get<1>(answer))).get();
}

// Records each operation that reaches the worker and answers `answer`.
class RecordingHost final : public gateway_operation_queue::GatewayOperationHost {
public:
    gateway_operation_queue::OperationResult run(gateway_operation::GatewayOperation operation,
                                                 std::optional<std::uint64_t>) override {
        std::lock_guard lock(mutex);
        operations.push_back(operation);
        return answer;
    }
    void request_gateway_windows_sync() override {}
    void show_operation_error() override {}
    void show_bundled_runtime_dialog(std::string) override {}

    std::vector<gateway_operation::GatewayOperation> taken() {
        std::lock_guard lock(mutex);
        return operations;
    }
    void forget() {
        std::lock_guard lock(mutex);
        operations.clear();
    }

    std::mutex mutex;
    std::vector<gateway_operation::GatewayOperation> operations;
    gateway_operation_queue::OperationResult answer =
        main_window_status::make_state_notice("connected", "Connected", std::nullopt);
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The fake CLI's answers: a rule answers its arguments with each document
// in turn (the last one repeated).
inline nlohmann::json cli_rule(const std::vector<std::string>& args, const std::vector<nlohmann::json>& stdout_docs) {
    nlohmann::json answers = nlohmann::json::array();
    for (const auto& doc : stdout_docs) answers.push_back({{"stdout", doc.dump() + "\n"}});
    return {{"args", args}, {"answers", answers}};
}

inline nlohmann::json cli_status_doc(bool loaded, const std::string& runtime, bool rpc_ok) {
    nlohmann::json doc = {{"service", {{"loaded", loaded}, {"runtime", {{"status", runtime}}}}}};
    if (rpc_ok) doc["rpc"] = {{"ok", true}};
    return doc;
}

inline void write_cli_answers(const std::filesystem::path& scenario, const std::vector<nlohmann::json>& rules,
                              const std::optional<nlohmann::json>& fallback = std::nullopt) {
    nlohmann::json doc = {{"rules", rules}};
    if (fallback) doc["default"] = {{"stdout", fallback->dump() + "\n"}};
    write_text(scenario, doc.dump());
    std::filesystem::remove(scenario.string() + ".count");
}

// A private home, search path and configuration file under `root`, with the
// fake CLI's scenario and its record of calls beside them. No CLI is found
// until use_fake_cli(); the scenario starts with no rules.
struct CliSandbox {
    void prepare(const std::filesystem::path& dir) {
        root = dir;
        config_path = root / "zentrova.json";
        scenario_path = root / "scenario.json";
        record_path = root / "record.jsonl";
        std::filesystem::create_directories(root / "home");
        std::filesystem::create_directories(root / "bin");
        env.set("HOME", (root / "home").string())
            .set("PATH", (root / "bin").string() + ":/usr/bin:/bin")
            .set("ZENTROVA_CONFIG_PATH", config_path.string())
            .set("ZENTROVA_STATE_DIR", std::nullopt)
            .set("APPDIR", std::nullopt)
            .set("ZENTROVA_DESKTOP_CLI", std::nullopt)
            .set("FAKE_CLI_OLD", std::nullopt)
            .set("FAKE_CLI_RECORD", record_path.string())
            .set("FAKE_CLI_SCENARIO", scenario_path.string());
        write_text(scenario_path, R"({"rules": []})");
    }

#ifdef FAKE_CLI_PATH
    void use_fake_cli() { env.set("ZENTROVA_DESKTOP_CLI", FAKE_CLI_PATH); }
#endif
    void cli_answers(const std::vector<nlohmann::json>& rules,
                     const std::optional<nlohmann::json>& fallback = std::nullopt) {
        write_cli_answers(scenario_path, rules, fallback);
    }
    void configure(const nlohmann::json& document) { write_text(config_path, document.dump()); }

    // The argument lists of every CLI run so far.
    std::vector<std::vector<std::string>> cli_runs() const {
        std::ifstream in(record_path);
        std::vector<std::vector<std::string>> runs;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) runs.push_back(nlohmann::json::parse(line)["args"].get<std::vector<std::string>>());
        }
        return runs;
    }

    std::filesystem::path root, config_path, scenario_path, record_path;
    test_support::ScopedEnv env;
};

}  // namespace zentrova_desktop::core_test
