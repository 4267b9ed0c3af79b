// The shell's D-Bus thread: one GLib main context run by one named thread,
// where the services' exported objects receive their method calls, so that
// the desktop is answered even while the GTK thread is busy. Services share
// the application's one thread through shared_dbus_thread; its name is the
// application's choice.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/error.hpp"

namespace korvi {

class AppHandle;

class DbusThread {
public:
    // Starts the thread under the name ("korvi-dbus" when empty). Fails when
    // the thread cannot be started.
    static platform::Result<std::shared_ptr<DbusThread>> start(std::string thread_name);
    // Stops the loop and joins the thread (detaches it when the last owner
    // lets go on the thread itself).
    ~DbusThread();
    DbusThread(const DbusThread&) = delete;
    DbusThread& operator=(const DbusThread&) = delete;

    const std::string& name() const noexcept;
    GMainContext* context() const noexcept;
    // True on the D-Bus thread while its loop runs.
    bool is_current() const noexcept;

    // Runs the task on the D-Bus thread and waits for it; inline there. The
    // context is the thread-default one there, which is what GDBus reads
    // when an object is registered or a signal subscribed to decide where
    // their callbacks run; and an object unregistered this way has no method
    // call running or to come.
    void run_and_wait(std::function<void()> task) const;

    struct Impl;

private:
    explicit DbusThread(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The application's D-Bus thread: started under the name and managed on
// first use; every later call answers the same thread, whatever name it asks
// for.
platform::Result<std::shared_ptr<DbusThread>> shared_dbus_thread(const AppHandle& app, const std::string& thread_name);

}  // namespace korvi
