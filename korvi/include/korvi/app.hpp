// The application: a builder that takes services and handlers, the context
// it is built from, the cloneable handle that every thread uses, and the run
// loop with its exit protocol (an exit request that the run-event handler may
// refuse, then one final exit event).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvi/assets.hpp"
#include "korvi/command.hpp"
#include "korvi/main_thread.hpp"
#include "korvi/paths.hpp"
#include "korvi/permissions.hpp"
#include "korvi/service.hpp"
#include "korvi/state.hpp"
#include "korvi/webview.hpp"
#include "korvi/window.hpp"
#include "platform/error.hpp"

namespace korvi {

class WeakAppHandle;

// Everything the application carries compiled in.
struct Context {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::vector<WindowRecord> windows;
    std::optional<std::string> csp;      // applied to every served HTML page
    bool global_page_object = true;      // define __KORVI__ in pages
    AssetTable assets;
    Authority authority;
    nlohmann::json service_settings = nlohmann::json::object();
    std::span<const std::uint8_t> default_icon;  // 32x32 RGBA, or empty
    std::optional<std::filesystem::path> resource_dir;
};

struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit };
    RunEvent(Kind kind_, std::optional<int> code_ = std::nullopt) : kind(kind_), code(code_) {}
    Kind kind;
    std::optional<int> code;  // ExitRequested and Exit

    void prevent_exit() const noexcept { m_prevented = true; }
    bool exit_prevented() const noexcept { return m_prevented; }

private:
    mutable bool m_prevented = false;
};

using CommandHandler = std::function<bool(Invoke&)>;
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;
using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<detail::Runtime> runtime);

    MainThread main_thread() const { return MainThread(m_runtime); }
    bool is_main_thread() const noexcept { return detail::on_main_thread(*m_runtime); }

    template <class T>
    bool manage(std::shared_ptr<T> value) const { return registry().manage<T>(std::move(value)); }
    template <class T>
    std::shared_ptr<T> state() const { return registry().state<T>(); }
    template <class T>
    std::shared_ptr<T> try_state() const { return registry().try_state<T>(); }

    const Context& context() const;
    Paths paths() const;
    Authority& authority() const;
    platform::Result<void> add_capability(const Capability& capability) const;

    // Asks the loop to exit: the run-event handler sees an exit request it
    // may refuse. Safe from any thread; when the loop can no longer be
    // reached the process ends with the code at once.
    void exit(int code) const;

    platform::Result<Window> create_window(WindowRecord record, WebViewSettings webview) const;
    // A window whose content box holds no web view yet.
    platform::Result<Window> create_window_without_webview(WindowRecord record) const;
    std::optional<Window> get_window(std::string_view label) const;
    std::optional<WebView> get_webview(std::string_view label) const;
    std::vector<std::string> window_labels() const;

    // Events to page listeners; never waits for the main thread.
    void emit(std::string_view event, const nlohmann::json& payload) const;
    void emit_to(std::string_view window_label, std::string_view event, const nlohmann::json& payload) const;
    // emit_to for a payload that a JSON writer of ours has already written,
    // so that it is not read and written again on its way to the page. The
    // text goes into the page's script as it is: never pass outside text.
    void emit_json_to(std::string_view window_label, std::string_view event, std::string payload_json) const;

    // The test-build control hook (only when the builder enabled it): the
    // script's JSON value in the labelled web view. Blocks, so it must not
    // run on the main thread.
    platform::Result<nlohmann::json> test_eval(std::string_view webview_label, std::string script) const;

    std::shared_ptr<detail::Runtime> runtime() const noexcept { return m_runtime; }
    WeakAppHandle weak() const;

private:
    StateRegistry& registry() const;
    std::shared_ptr<detail::Runtime> m_runtime;
};

// An application handle that does not keep the application alive: for
// callbacks that the desktop may call after the app has ended (tray menus,
// D-Bus objects, shortcut readers).
class WeakAppHandle {
public:
    WeakAppHandle() = default;
    explicit WeakAppHandle(const AppHandle& app) : m_runtime(app.runtime()) {}

    // The handle while the application lives.
    std::optional<AppHandle> lock() const;
    bool expired() const noexcept { return m_runtime.expired(); }
    // Queues the task on the main thread; false when the app is gone or its
    // loop no longer takes tasks.
    bool post(MainTask task) const;

private:
    std::weak_ptr<detail::Runtime> m_runtime;
};

class App {
public:
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    ~App();

    AppHandle handle() const;

    // Creates the windows whose records say so, runs the services' setup
    // hooks and then the app's; answers the first failure.
    platform::Result<void> start();
    // Runs the loop until an exit goes ahead, runs the services' exit hooks
    // while the windows still exist, sends the exit event once and answers
    // the exit code.
    int run_loop(RunEventHandler handler = {});
    // start, run_loop and then ends the process; a failed setup is fatal with
    // "Failed to setup app: {}".
    [[noreturn]] void run(RunEventHandler handler = {});

private:
    friend class Builder;
    explicit App(std::shared_ptr<detail::Runtime> runtime);
    std::shared_ptr<detail::Runtime> m_runtime;
};

class Builder {
public:
    Builder();
    Builder(Builder&&) noexcept;
    ~Builder();

    Builder& service(Service service);
    Builder& setup(std::function<platform::Result<void>(AppHandle)> hook);
    Builder& command_handler(CommandHandler handler);  // replaces the default (recognises nothing)
    Builder& on_window_event(WindowEventHandler handler);  // appended
    Builder& on_run_event(RunEventHandler handler);
    Builder& enable_test_control(bool on = true);

    // On the process main thread: runs the services' early hooks, then
    // initialises GTK and takes the context. When an early hook ends the
    // program the app answered makes no window and runs no setup, and its
    // run_loop answers the hook's code at once.
    platform::Result<App> build(Context context);

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

}  // namespace korvi
