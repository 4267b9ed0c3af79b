// One instance per user session: the first start owns a well-known name on
// the session bus derived from the application identifier and exports an
// object there; a later start finds the name taken, hands its arguments and
// working directory to the owner and ends. The exported object lives on the
// shell's D-Bus thread (korvi/services/dbus_thread.hpp), never on the GTK
// loop, so a second start is answered even while the main thread is busy;
// the callback goes through the dispatcher (the main thread in the
// application). The interface's name and the thread's are the application's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvi/service.hpp"
#include "korvi/services/dbus_thread.hpp"
#include "korvi/services/global_shortcut.hpp"  // Dispatcher
#include "platform/error.hpp"

namespace korvi {

class AppHandle;

using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

// "<identifier>.SingleInstance" and its object path, "/" + the identifier's
// elements + "/SingleInstance" (characters an object path refuses become "_").
std::string single_instance_bus_name(const std::string& identifier);
std::string single_instance_object_path(const std::string& identifier);

struct SingleInstanceOptions {
    std::string identifier;
    std::string interface_name;  // the exported interface, e.g. "org.example.App.SingleInstance"; required
    std::shared_ptr<DbusThread> dbus_thread;  // empty: a thread of its own, named thread_name
    std::string thread_name;  // used only without dbus_thread; empty: DbusThread's own default
    SecondInstanceHandler on_second_instance;
    Dispatcher dispatch;  // empty: the callback runs on the D-Bus thread
    std::chrono::milliseconds call_timeout{25000};
    std::string bus_address;  // empty: the session bus
};

class SingleInstance {
public:
    enum class Role { Primary, Secondary };

    // Connects, exports the object and asks for the name. Fails when the bus
    // cannot be reached or the name cannot be asked for.
    static platform::Result<std::unique_ptr<SingleInstance>> acquire(SingleInstanceOptions options);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Role role() const noexcept;
    // Secondary only: hands the arguments and working directory to the owner
    // of the name and waits for its acknowledgement.
    platform::Result<void> forward(const std::vector<std::string>& args, const std::string& cwd) const;
    // Primary only: gives the name up, so that a new start (a restart) becomes
    // the first instance again.
    void release();

    struct Impl;

private:
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The builder's single-instance service. Its early hook acquires the name for
// the context's identifier in build, before GTK starts. A second start
// forwards the program's arguments and working directory and its build
// answers an app that ends with status 0 without making a window; the first
// gets the callback on the main thread. Without a session bus the program runs on alone, after
// one line on standard error. The first instance's SingleInstance is managed.
// The exported object lives on the application's shared D-Bus thread.
using AppSecondInstanceHandler = std::function<void(AppHandle, std::vector<std::string> args, std::string cwd)>;
struct SingleInstanceSettings {
    std::string interface_name;    // the exported D-Bus interface
    std::string dbus_thread_name;  // the shared D-Bus thread's name, when this service starts it
};
Service single_instance_service(AppSecondInstanceHandler handler, SingleInstanceSettings settings);

}  // namespace korvi
