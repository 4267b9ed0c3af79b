// The D-Bus thread: a GMainLoop on its own context, on a platform thread.
#include "korvi/services/dbus_thread.hpp"

#include <future>
#include <utility>

#include "korvi/app.hpp"
#include "korvi/format.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace korvi {

// Holds one reference to the context and one to the loop, both dropped in the destructor or when
// the thread fails to start.
struct DbusThread::Impl {
    std::string name;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    platform::NamedThread<void> thread;
};

namespace {

// Lives on the stack of run_and_wait, which stays blocked until done is set.
struct Invocation {
    std::function<void()> task;
    std::promise<void> done;
};

gboolean run_invocation(gpointer data) {
    auto* invocation = static_cast<Invocation*>(data);
    // The task must finish before done is set, and nothing may touch the invocation afterwards:
    // the waiting thread may already have returned and destroyed it.
    invocation->task();
    invocation->done.set_value();
    return G_SOURCE_REMOVE;
}

gboolean quit_loop(gpointer data) {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
}

}  // namespace

DbusThread::DbusThread(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

platform::Result<std::shared_ptr<DbusThread>> DbusThread::start(std::string thread_name) {
    auto impl = std::make_unique<Impl>();
    impl->name = thread_name.empty() ? "korvi-dbus" : std::move(thread_name);
    impl->context = g_main_context_new();
    impl->loop = g_main_loop_new(impl->context, FALSE);
    // The body holds references of its own: a thread detached by its last
    // owner still ends its loop with live objects.
    GMainContext* context = g_main_context_ref(impl->context);
    GMainLoop* loop = g_main_loop_ref(impl->loop);
    auto started = platform::spawn_thread(platform::ThreadOptions{impl->name}, [context, loop] {
        // With this context as the thread's default, asynchronous GIO calls made on this thread
        // deliver their callbacks to this loop.
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    });
    if (!started) {
        // The body never ran, so the two references taken for it are dropped here along with the
        // two that Impl holds.
        g_main_loop_unref(loop);
        g_main_context_unref(context);
        g_main_loop_unref(impl->loop);
        g_main_context_unref(impl->context);
        return platform::fail(korvi::format("could not start the D-Bus thread: {}", started.error().message));
    }
    impl->thread = std::move(*started);
    return std::shared_ptr<DbusThread>(new DbusThread(std::move(impl)));
}

// The last owner may let go inside a callback on this very thread, where a join would wait for
// itself; the loop is then told to quit and the thread is detached. From any other thread the quit
// is queued on the context, so it takes effect even if the loop has not begun to run, where a
// direct quit would be lost. The join then waits for the body to end.
DbusThread::~DbusThread() {
    if (is_current()) {
        g_main_loop_quit(m_impl->loop);
        m_impl->thread.detach();
    } else {
        g_main_context_invoke(m_impl->context, quit_loop, m_impl->loop);
        if (auto joined = m_impl->thread.join(); !joined) platform::log::line(joined.error().message);
    }
    g_main_loop_unref(m_impl->loop);
    g_main_context_unref(m_impl->context);
}

const std::string& DbusThread::name() const noexcept { return m_impl->name; }

GMainContext* DbusThread::context() const noexcept { return m_impl->context; }

// The thread owns the context while its loop runs, so this is true inside callbacks dispatched
// there.
bool DbusThread::is_current() const noexcept { return g_main_context_is_owner(m_impl->context) != FALSE; }

void DbusThread::run_and_wait(std::function<void()> task) const {
    // Queueing from the thread itself would block the loop that has to run the task, so the task
    // is called directly.
    if (is_current()) {
        task();
        return;
    }
    Invocation invocation{std::move(task), {}};
    auto done = invocation.done.get_future();
    g_main_context_invoke(m_impl->context, run_invocation, &invocation);
    done.wait();
}

// The name is used only when no thread is registered yet; otherwise the running one is answered
// under the name it already has.
platform::Result<std::shared_ptr<DbusThread>> shared_dbus_thread(const AppHandle& app, const std::string& thread_name) {
    if (auto running = app.try_state<DbusThread>()) return running;
    auto started = DbusThread::start(thread_name);
    if (!started) return started;
    // A caller that lost a race to start the thread uses the winner's.
    app.manage(*started);
    return app.try_state<DbusThread>();
}

}  // namespace korvi
