// The notification service's desktop back end: the managed state that
// remembers what it has shown (so that it can be closed again by its id),
// the show path, and closing by id or all at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvi/app.hpp"
#include "notifications_plugin/desktop_client.hpp"
#include "notifications_plugin/records.hpp"
#include "platform/async/runtime.hpp"
#include "platform/error.hpp"
#include "platform/sync.hpp"

namespace korvi_plugin_notifications {

// The error kinds: a failure to show, close or list, or a refusal; and a
// failure of a call through the shell's plug-in interface.
inline constexpr std::string_view k_io = "io";
inline constexpr std::string_view k_plugin_invoke = "plugin_invoke";

// Where the service's tasks and blocking calls run: the application's run
// time, which the application owns.
using RuntimeLookup = std::function<platform::Result<platform::async::Runtime*>(const korvi::AppHandle&)>;

namespace desktop {

struct ShownNotification {
    ShownHandle handle;
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::int32_t id = 0;
};

using ActiveMap = std::unordered_map<std::uint64_t, ShownNotification>;

// The standard description of a poisoned lock in the service's sentences.
inline constexpr std::string_view k_poisoned_lock = "a thread failed while it held the lock";

class Notifications {
public:
    Notifications(const korvi::AppHandle& app, RuntimeLookup runtime, std::shared_ptr<DesktopClient> client);

    // A weak handle: the state lives in the application's registry, and a
    // strong one would keep the application alive from inside itself.
    korvi::WeakAppHandle app;
    RuntimeLookup runtime;
    std::shared_ptr<DesktopClient> client;
    platform::Guarded<ActiveMap> active;
    std::atomic<std::uint64_t> next_show_seq{0};
};

// One notification being prepared.
struct NotificationBuilder {
    std::shared_ptr<Notifications> service;
    // The body is plain text, kept as given; the client escapes it for a
    // server that shows body markup.
    NotificationData options;

    // Shows the notification; on success it is remembered under its id.
    boost::asio::awaitable<platform::Result<void>> show() const;
};

// A fresh builder: the service and the default options (a random id).
NotificationBuilder builder(const std::shared_ptr<Notifications>& service);

std::shared_ptr<Notifications> create_notifications_state(const korvi::AppHandle& app, RuntimeLookup runtime,
                                                          std::shared_ptr<DesktopClient> client);

// The client's notification for a title, body and icon, sent in the name of
// the application: its product name (or, without one, its identifier) as the
// application's name, and its identifier, which names its installed icon and
// its desktop entry, as the desktop entry and, without an icon (or with an
// empty one), as the icon.
DesktopNotification build_desktop_notification(const korvi::Context& application,
                                               const std::optional<std::string>& title,
                                               const std::optional<std::string>& body,
                                               const std::optional<std::string>& icon);

// Splits the map: the entries whose id is listed (in the map's order), and
// a new map of the others under their old show numbers.
std::pair<std::vector<ShownNotification>, ActiveMap> take_active_notifications(ActiveMap map,
                                                                               const std::vector<std::int32_t>& ids);

// Removes the entries and sends their closes in the background.
platform::Result<void> cancel_notifications(Notifications& service, const std::vector<std::int32_t>& ids);
platform::Result<void> close_all_notifications(Notifications& service);

// The show behind show_desktop_notification: failures become one line on
// standard error.
boost::asio::awaitable<void> show_notification_task(korvi::AppHandle app, std::string title, std::string body);

}  // namespace desktop

// Shows a notice without waiting for it: the show runs as a task, and its
// failure is one line on standard error. Any thread.
void show_desktop_notification(const korvi::AppHandle& app, std::string title, std::string body);

}  // namespace korvi_plugin_notifications
