// The application builder, the app and its handle, the run loop and the exit
// protocol.
#include <cstdlib>
#include "korvi/format.hpp"
#include <future>
#include <iostream>

#include "platform/fatal.hpp"
#include "runtime.hpp"

namespace korvi {

using detail::Runtime;

// What the setters below collect until build moves it into the Runtime. After build the moved
// members no longer hold their settings, so a builder serves one build.
struct Builder::Parts {
    std::vector<Service> services;
    std::function<platform::Result<void>(AppHandle)> setup;
    CommandHandler command_handler;
    std::vector<WindowEventHandler> window_handlers;
    RunEventHandler run_handler;
    bool test_control = false;
};

// The constructor, move and destructor are defined here because the unique_ptr needs the complete
// Parts type to delete it. A moved-from Builder holds a null pointer, so its setters must not be
// called.
Builder::Builder() : m_parts(std::make_unique<Parts>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder::~Builder() = default;

// Services stay in the order they were added, and that order later decides which before_build,
// setup and on_exit hook runs first.
Builder& Builder::service(Service service) {
    m_parts->services.push_back(std::move(service));
    return *this;
}
// There is one setup hook, so a second call replaces the first, as with command_handler and
// on_run_event. Services and window handlers add up instead.
Builder& Builder::setup(std::function<platform::Result<void>(AppHandle)> hook) {
    m_parts->setup = std::move(hook);
    return *this;
}
Builder& Builder::command_handler(CommandHandler handler) {
    m_parts->command_handler = std::move(handler);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
    m_parts->window_handlers.push_back(std::move(handler));
    return *this;
}
Builder& Builder::on_run_event(RunEventHandler handler) {
    m_parts->run_handler = std::move(handler);
    return *this;
}
Builder& Builder::enable_test_control(bool on) {
    m_parts->test_control = on;
    return *this;
}

// Moves the collected parts into a fresh Runtime, runs the early hooks and then starts GTK. The
// calling thread is recorded as the main thread, so build, start and run_loop belong on the same
// thread.
platform::Result<App> Builder::build(Context context) {
    auto runtime = std::make_shared<Runtime>();
    runtime->self = runtime;
    runtime->main_thread = std::this_thread::get_id();
    runtime->context = std::move(context);
    runtime->services = std::move(m_parts->services);
    runtime->setup = std::move(m_parts->setup);
    runtime->command_handler = std::move(m_parts->command_handler);
    runtime->window_handlers = std::move(m_parts->window_handlers);
    runtime->run_handler = std::move(m_parts->run_handler);
    runtime->test_control = m_parts->test_control;
    // Early hooks run before there is a display connection or a window, so
    // that a start that ends here (a second instance) leaves no trace.
    for (auto& service : runtime->services) {
        if (!service.before_build) continue;
        // A hook has three outcomes: an error fails the build, an empty optional lets the start go
        // on, and a number ends the start with that exit code. A hook giving 0 skips the remaining
        // services and GTK, and run then exits with 0.
        auto early = service.before_build(AppHandle(runtime));
        if (!early) return std::unexpected(early.error());
        if (*early) {
            runtime->exit_code = **early;
            // With exit_sent set, a late exit request does nothing, and ended_early makes start
            // and run_loop skip everything except handing back the code.
            runtime->exit_sent = true;
            runtime->ended_early = true;
            return App(std::move(runtime));
        }
    }
    // GTK hands the program name to the desktop as the windows' X11 class and
    // Wayland app id, which is how a desktop ties a window to the launcher
    // entry, icon and metadata named by the app id; it reads the name when it
    // starts, and left alone it would be the executable's file name.
    if (!runtime->context.identifier.empty()) g_set_prgname(runtime->context.identifier.c_str());
    // gtk_init would end the process when there is no display. The check variant reports it, so
    // the caller gets an ordinary error.
    if (!gtk_init_check(nullptr, nullptr)) return platform::fail("failed to initialize GTK: no display");
    return App(std::move(runtime));
}

App::App(std::shared_ptr<Runtime> runtime) : m_runtime(std::move(runtime)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const { return AppHandle(m_runtime); }

// Creates the configured windows, then runs the services' setup hooks, then the application's own,
// and reports Ready last. The first failure returns at once and leaves what was already created in
// place.
platform::Result<void> App::start() {
    Runtime& runtime = *m_runtime;
    // The flag is raised before any work and is not lowered on failure, so a failed start cannot
    // be tried again on the same app.
    if (runtime.started.exchange(true)) return platform::fail("the application has already started");
    if (runtime.ended_early) return {};
    for (const auto& record : runtime.context.windows) {
        if (!record.create) continue;
        WebViewSettings webview;
        webview.url = record.url;
        webview.incognito = record.incognito;
        webview.javascript_disabled = record.javascript_disabled;
        webview.data_directory = record.data_directory;
        webview.transparent = record.transparent;
        // The loop is not running yet, so the window is created directly here, where
        // AppHandle::create_window hands the work to the main thread and waits.
        if (auto r = detail::create_window_now(runtime, record, std::move(webview)); !r) return r;
    }
    for (auto& service : runtime.services) {
        if (!service.setup) continue;
        if (auto r = service.setup(handle()); !r) return r;
    }
    if (runtime.setup) {
        if (auto r = runtime.setup(handle()); !r) return r;
    }
    // Only a handler given to the builder sees Ready, because one passed to run is installed
    // later, in run_loop.
    if (runtime.run_handler) {
        AppHandle app = handle();
        runtime.run_handler(app, RunEvent{RunEvent::Kind::Ready, std::nullopt});
    }
    return {};
}

int App::run_loop(RunEventHandler handler) {
    Runtime& runtime = *m_runtime;
    if (handler) runtime.run_handler = std::move(handler);
    // The code may be set before the loop exists, after an early end for example. Entering the
    // loop then would wait for a quit that was already decided.
    if (!runtime.exit_code) {
        runtime.loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(runtime.loop);
        g_main_loop_unref(runtime.loop);
        // Cleared so that an exit task that runs later does not quit a freed loop.
        runtime.loop = nullptr;
    }
    // No service was set up after an early end, so no on_exit hook is owed and there are no
    // windows to destroy.
    if (runtime.ended_early) return *runtime.exit_code;
    // While the windows and the main-thread queue still work.
    for (auto& service : runtime.services) {
        if (service.on_exit) service.on_exit(handle());
    }
    detail::shutdown_queue(runtime);
    // Destroying a window can change runtime.windows, so the labels are copied first and each is
    // looked up again before use.
    std::vector<std::string> labels;
    for (const auto& [label, window] : runtime.windows) labels.push_back(label);
    for (const auto& label : labels) {
        if (auto* window = detail::find_window(runtime, label)) gtk_widget_destroy(detail::as<GtkWidget>(window->window));
    }
    // A loop that ended without an accepted exit request counts as success, code 0.
    const int code = runtime.exit_code.value_or(0);
    if (!runtime.exit_sent) {
        runtime.exit_sent = true;
        if (runtime.run_handler) {
            AppHandle app = handle();
            runtime.run_handler(app, RunEvent{RunEvent::Kind::Exit, code});
        }
    }
    // The contexts are released only after the windows that may use them are destroyed.
    if (runtime.default_context) {
        g_object_unref(runtime.default_context);
        runtime.default_context = nullptr;
    }
    for (auto& [path, context] : runtime.directory_contexts) g_object_unref(context);
    runtime.directory_contexts.clear();
    return code;
}

void App::run(RunEventHandler handler) {
    if (auto r = start(); !r) platform::fatal(korvi::format("Failed to setup app: {}", r.error().message));
    const int code = run_loop(std::move(handler));
    // std::exit does not unwind the stack, so destructors of the caller's locals do not run.
    // Cleanup belongs in on_exit hooks or the Exit event.
    std::exit(code);
}

AppHandle::AppHandle(std::shared_ptr<Runtime> runtime) : m_runtime(std::move(runtime)) {}

StateRegistry& AppHandle::registry() const { return m_runtime->registry; }
WeakAppHandle AppHandle::weak() const { return WeakAppHandle(*this); }

std::optional<AppHandle> WeakAppHandle::lock() const {
    if (auto runtime = m_runtime.lock()) return AppHandle(std::move(runtime));
    return std::nullopt;
}

// False means that the application is gone or its queue refused the task. The locked pointer keeps
// the runtime alive only while posting, not until the task runs.
bool WeakAppHandle::post(MainTask task) const {
    auto runtime = m_runtime.lock();
    return runtime && detail::post_task(*runtime, std::move(task));
}
const Context& AppHandle::context() const { return m_runtime->context; }
Paths AppHandle::paths() const { return Paths(m_runtime->context.identifier, m_runtime->context.resource_dir); }
Authority& AppHandle::authority() const { return m_runtime->context.authority; }

platform::Result<void> AppHandle::add_capability(const Capability& capability) const {
    return m_runtime->context.authority.add_capability(capability);
}

// Returns before anything is decided: the request is judged in a main-thread task, where the run
// handler may prevent it.
void AppHandle::exit(int code) const {
    auto runtime = m_runtime;
    const bool posted = detail::post_task(*runtime, [runtime, code] {
        // The first accepted request wins. After exit(1) went through, exit(2) changes nothing,
        // while a prevented request leaves the way open for the next one.
        if (runtime->exit_code || runtime->exit_sent) return;
        RunEvent event{RunEvent::Kind::ExitRequested, code};
        if (runtime->run_handler) {
            AppHandle app(runtime);
            runtime->run_handler(app, event);
        }
        if (event.exit_prevented()) return;
        // The code is stored before the loop is told to quit, because run_loop reads it as soon as
        // the loop returns.
        runtime->exit_code = code;
        if (runtime->loop) g_main_loop_quit(runtime->loop);
    });
    // With no queue left to ask, the process ends on the calling thread, without an ExitRequested
    // or Exit event.
    if (!posted) std::exit(code);
}

// Looks only at the set of names under the mutex and touches no GTK object. The result carries a
// label, so the window may close between this check and its use.
std::optional<Window> AppHandle::get_window(std::string_view label) const {
    std::lock_guard lock(m_runtime->info_mutex);
    if (!m_runtime->window_names.contains(label)) return std::nullopt;
    return Window(m_runtime, std::string(label));
}

std::optional<WebView> AppHandle::get_webview(std::string_view label) const {
    std::lock_guard lock(m_runtime->info_mutex);
    if (!m_runtime->webview_info.contains(label)) return std::nullopt;
    return WebView(m_runtime, std::string(label));
}

std::vector<std::string> AppHandle::window_labels() const {
    std::lock_guard lock(m_runtime->info_mutex);
    return {m_runtime->window_names.begin(), m_runtime->window_names.end()};
}

// The record is copied into the task because its label is needed again below. Two errors can come
// back: the outer one says the task did not run, the inner one that creating the window failed.
platform::Result<Window> AppHandle::create_window(WindowRecord record, WebViewSettings webview) const {
    auto runtime = m_runtime;
    auto created = main_thread().run_and_wait([runtime, record, webview = std::move(webview)]() mutable {
        return detail::create_window_now(*runtime, record, std::move(webview));
    });
    if (!created) return std::unexpected(created.error());
    if (!*created) return std::unexpected(created->error());
    return Window(m_runtime, record.label);
}

platform::Result<Window> AppHandle::create_window_without_webview(WindowRecord record) const {
    auto runtime = m_runtime;
    auto created = main_thread().run_and_wait(
        [runtime, record]() { return detail::create_window_now(*runtime, record, std::nullopt); });
    if (!created) return std::unexpected(created.error());
    if (!*created) return std::unexpected(created->error());
    return Window(m_runtime, record.label);
}

platform::Result<nlohmann::json> AppHandle::test_eval(std::string_view webview_label, std::string script) const {
    if (!m_runtime->test_control) return platform::fail("test control is not enabled in this build");
    // The evaluation finishes through the main loop, so waiting for it on the main thread would
    // block the very loop that has to deliver the answer.
    if (is_main_thread()) return platform::fail("test control must not be called on the main thread");
    // Shared because the evaluation callback fulfils it after the posted task has already
    // returned.
    auto promise = std::make_shared<std::promise<platform::Result<nlohmann::json>>>();
    auto future = promise->get_future();
    auto runtime = m_runtime;
    const bool posted = main_thread().post_with_reply(
        [runtime, label = std::string(webview_label), script = std::move(script), promise]() mutable {
            detail::evaluate(*runtime, label, script,
                             [promise](platform::Result<nlohmann::json> value) { promise->set_value(std::move(value)); });
        },
        [](platform::Result<void>) {});
    if (!posted) return platform::fail(event_loop_unavailable);
    try {
        return future.get();
    } catch (const std::future_error&) {
        return platform::fail(operation_interrupted);
    }
}

}  // namespace korvi
