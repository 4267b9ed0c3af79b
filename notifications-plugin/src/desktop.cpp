// The show path and the closes. The active map's lock is held only for the
// map operations, never across a call to the client: shows and closes run
// on the blocking pool, and a close starts only after the lock is let go.
#include "notifications_plugin/desktop.hpp"

#include <algorithm>
#include <exception>

#include "platform/log.hpp"

namespace korvi_plugin_notifications::desktop {
namespace {

// What the notice said, for the line written when it cannot be shown: the
// user still learns what it was about.
std::string notice_text(const std::string& summary, const std::string& body) {
    if (summary.empty() && body.empty()) return {};
    if (summary.empty()) return " \xE2\x80\x94 " + body;
    if (body.empty()) return " \xE2\x80\x94 " + summary;
    return " \xE2\x80\x94 " + summary + ": " + body;
}

std::string poisoned_sentence() {
    return "active notifications mutex poisoned: " + std::string(k_poisoned_lock);
}

boost::asio::awaitable<void> close_in_background(platform::async::Runtime* runtime, ShownHandle handle,
                                                 std::chrono::milliseconds timeout) {
    auto job = [handle = std::move(handle), timeout] { DesktopClient::close(handle, timeout); };
    try {
        co_await runtime->spawn_blocking(std::move(job));
    } catch (const std::exception&) {
        // The server may already have let it go; a close that fails changes nothing.
    }
}

void send_closes(Notifications& service, std::vector<ShownNotification> removed) {
    if (removed.empty()) return;
    auto app = service.app.lock();
    if (!app) return;
    auto runtime = service.runtime(*app);
    // Without a run time the program is ending, and its notifications with it.
    if (!runtime) return;
    const auto timeout = service.client->call_timeout();
    for (auto& entry : removed) (*runtime)->spawn(close_in_background(*runtime, std::move(entry.handle), timeout));
}

boost::asio::awaitable<platform::Result<void>> show_options(NotificationBuilder builder) {
    Notifications& service = *builder.service;
    const NotificationData& options = builder.options;
    const std::int32_t id = options.id;
    auto app = service.app.lock();
    if (!app) co_return platform::fail("Failed to show notification: the application has ended", std::string(k_io));
    std::optional<std::string> title = options.title;
    if (!title && !app->context().product_name.empty()) title = app->context().product_name;
    const std::optional<std::string>& body = options.body;
    DesktopNotification notification = build_desktop_notification(app->context(), title, body, options.icon);

    auto runtime = service.runtime(*app);
    if (!runtime) {
        co_return platform::fail("Failed to show notification: " + runtime.error().message +
                                     notice_text(notification.summary, notification.body),
                                 std::string(k_io));
    }
    // Named, not a temporary of the co_await expression: g++ 12 can destroy
    // such a temporary twice.
    auto job = [client = service.client, notification] { return client->show(notification); };
    platform::Result<ShownHandle> shown = platform::fail("");
    try {
        shown = co_await (*runtime)->spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return platform::fail(std::string("Could not join the blocking show job: ") + e.what(), std::string(k_io));
    }
    if (!shown) {
        co_return platform::fail("Failed to show notification: " + shown.error().message +
                                     notice_text(notification.summary, notification.body),
                                 std::string(k_io));
    }
    const std::uint64_t seq = service.next_show_seq.fetch_add(1, std::memory_order_seq_cst);
    {
        // A poisoned map is taken as it was left: the poison handler lets
        // the lock go on (and the program keeps no warning log).
        auto active = service.active.lock();
        active->insert_or_assign(seq, ShownNotification{std::move(*shown), title, body, id});
    }
    co_return platform::Result<void>{};
}

}  // namespace

Notifications::Notifications(const korvi::AppHandle& app_, RuntimeLookup runtime_,
                             std::shared_ptr<DesktopClient> client_)
    : app(app_), runtime(std::move(runtime_)), client(std::move(client_)), active("active notifications mutex") {
    active.set_poison_handler([](std::string_view) {});
}

boost::asio::awaitable<platform::Result<void>> NotificationBuilder::show() const { return show_options(*this); }

NotificationBuilder builder(const std::shared_ptr<Notifications>& service) {
    return NotificationBuilder{service, new_notification_data()};
}

std::shared_ptr<Notifications> create_notifications_state(const korvi::AppHandle& app, RuntimeLookup runtime,
                                                          std::shared_ptr<DesktopClient> client) {
    return std::make_shared<Notifications>(app, std::move(runtime), std::move(client));
}

// The identifier is the name the program installs its icons and its desktop
// entry under; the executable's file name names neither, so a server would
// find no icon and no entry by it. An empty icon asks for none of its own.
DesktopNotification build_desktop_notification(const korvi::Context& application,
                                               const std::optional<std::string>& title,
                                               const std::optional<std::string>& body,
                                               const std::optional<std::string>& icon) {
    DesktopNotification notification = new_desktop_notification();
    notification.app_name = application.product_name.empty() ? application.identifier : application.product_name;
    notification.desktop_entry = application.identifier;
    if (body) notification.body = *body;
    if (title) notification.summary = *title;
    notification.icon = icon && !icon->empty() ? *icon : application.identifier;
    return notification;
}

std::pair<std::vector<ShownNotification>, ActiveMap> take_active_notifications(ActiveMap map,
                                                                               const std::vector<std::int32_t>& ids) {
    std::vector<ShownNotification> removed;
    ActiveMap kept;
    for (auto& [seq, entry] : map) {
        if (std::find(ids.begin(), ids.end(), entry.id) != ids.end()) {
            removed.push_back(std::move(entry));
        } else {
            kept.emplace(seq, std::move(entry));
        }
    }
    return {std::move(removed), std::move(kept)};
}

platform::Result<void> cancel_notifications(Notifications& service, const std::vector<std::int32_t>& ids) {
    std::vector<ShownNotification> removed;
    {
        auto active = service.active.lock_or(poisoned_sentence());
        if (!active) return platform::fail(active.error().message, std::string(k_io));
        auto split = take_active_notifications(std::move(**active), ids);
        removed = std::move(split.first);
        **active = std::move(split.second);
    }
    send_closes(service, std::move(removed));
    return {};
}

platform::Result<void> close_all_notifications(Notifications& service) {
    std::vector<ShownNotification> removed;
    {
        auto active = service.active.lock_or(poisoned_sentence());
        if (!active) return platform::fail(active.error().message, std::string(k_io));
        ActiveMap all = std::exchange(**active, ActiveMap{});
        for (auto& [seq, entry] : all) removed.push_back(std::move(entry));
    }
    send_closes(service, std::move(removed));
    return {};
}

boost::asio::awaitable<void> show_notification_task(korvi::AppHandle app, std::string title, std::string body) {
    auto service = app.state<Notifications>();
    NotificationBuilder shown = builder(service);
    shown.options.title = std::move(title);
    shown.options.body = std::move(body);
    auto result = co_await shown.show();
    if (!result) platform::log::line({"Could not show notification: ", result.error().message});
}

}  // namespace korvi_plugin_notifications::desktop

namespace korvi_plugin_notifications {

void show_desktop_notification(const korvi::AppHandle& app, std::string title, std::string body) {
    using namespace desktop;
    auto service = app.try_state<Notifications>();
    // Without any session bus nothing could show it, and knowing that asks
    // nothing of a bus: say so now.
    const auto address = service ? service->client->bus_address() : session_bus_address({});
    if (!address) {
        platform::log::line({"Could not show notification: Failed to show notification: there is no session bus",
                             notice_text(title, body)});
        return;
    }
    if (!service) service = app.state<Notifications>();
    auto runtime = service->runtime(app);
    if (!runtime) {
        platform::log::line({"Could not show notification: Failed to show notification: ", runtime.error().message,
                             notice_text(title, body)});
        return;
    }
    (*runtime)->spawn(show_notification_task(app, std::move(title), std::move(body)));
}

}  // namespace korvi_plugin_notifications
