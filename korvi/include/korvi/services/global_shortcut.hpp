// System-wide key combinations in X11 sessions: each registered combination
// is grabbed on the root window (in every variant of the lock keys, so that
// Caps Lock or Num Lock do not hide it), and its presses and releases reach
// one handler. The service keeps its own X connection, read by its own
// thread or on the application's D-Bus thread; handler calls go through the
// given dispatcher (the main thread in the application).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "korvi/main_thread.hpp"
#include "korvi/service.hpp"
#include "korvi/services/accelerator.hpp"
#include "platform/error.hpp"

namespace korvi {

class AppHandle;
class DbusThread;

enum class ShortcutState { Pressed, Released };

using ShortcutHandler = std::function<void(const Accelerator&, ShortcutState)>;
// Runs a task somewhere; an empty dispatcher runs it on the service's thread.
using Dispatcher = std::function<void(MainTask)>;

class GlobalShortcut {
public:
    // Opens the X display (the DISPLAY variable when `display` is empty)
    // and starts the reader thread under `thread_name` ("korvi-shortcut"
    // when empty).
    static platform::Result<std::shared_ptr<GlobalShortcut>> open(ShortcutHandler handler, Dispatcher dispatch = {},
                                                                  std::string display = {},
                                                                  std::string thread_name = {});
    // The same, read by a source on `thread`'s context: no thread of its own.
    static platform::Result<std::shared_ptr<GlobalShortcut>> open_on(std::shared_ptr<DbusThread> thread,
                                                                     ShortcutHandler handler, Dispatcher dispatch = {},
                                                                     std::string display = {});
    ~GlobalShortcut();
    GlobalShortcut(const GlobalShortcut&) = delete;
    GlobalShortcut& operator=(const GlobalShortcut&) = delete;

    // Grabs the combination. Fails when it is registered already, when the
    // key has no key code on this keyboard, or when another client holds it.
    platform::Result<void> register_shortcut(const Accelerator& accelerator);
    platform::Result<void> register_shortcut(std::string_view accelerator);
    platform::Result<void> unregister(const Accelerator& accelerator);
    platform::Result<void> unregister(std::string_view accelerator);
    bool is_registered(const Accelerator& accelerator) const;
    void unregister_all();

    struct Impl;

private:
    explicit GlobalShortcut(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The builder's global-shortcut service: its setup hook opens the display and
// manages the GlobalShortcut; presses and releases reach the handler on the
// main thread. Only for X11 sessions.
using AppShortcutHandler = std::function<void(AppHandle, const Accelerator&, ShortcutState)>;
struct GlobalShortcutSettings {
    std::string thread_name;  // the reader thread's name, chosen by the application
    // When set, no reader thread: the connection is read on the application's
    // shared D-Bus thread (shared_dbus_thread), started under this name when
    // it does not run yet.
    std::string dbus_thread_name = {};
};
Service global_shortcut_service(AppShortcutHandler handler, GlobalShortcutSettings settings);

}  // namespace korvi
