// Every argument is read before a command runs, with the strict record
// reader (a page's 5.0 is no id), and a refused command reads its arguments
// too, so a malformed call earns the argument error, not the refusal.
#include "notifications_plugin/commands.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "korvi/app.hpp"
#include "korvi/format.hpp"
#include "notifications_plugin/desktop.hpp"
#include "notifications_plugin/records.hpp"
#include "platform/json/read.hpp"
#include "platform/sync.hpp"

namespace korvi_plugin_notifications {
namespace {

namespace json = platform::json;
using desktop::Notifications;

// --- the listener registry ---------------------------------------------------------

using Listeners = std::map<std::string, std::map<std::uint32_t, korvi::Channel>, std::less<>>;
using Registry = platform::Guarded<Listeners>;

// Guards only the pointer below. The map inside has its own lock in Guarded, so a caller holds
// this mutex just long enough to copy the pointer and never while it works on listeners.
std::mutex g_registry_mutex;
std::shared_ptr<Registry> g_registry;

// Hands out a copy of the shared pointer, so a caller can go on using the registry after the mutex
// is let go. With create false the result is null until some earlier call has made the registry,
// and callers must test for that. Once made, it stays for the life of the program, as nothing here
// resets it.
std::shared_ptr<Registry> registry(bool create) {
    std::lock_guard lock(g_registry_mutex);
    if (!g_registry && create) g_registry = std::make_shared<Registry>("listener registry");
    return g_registry;
}

// The sentence handed to lock_or wherever the listener map is locked, so registering and removing
// reject with the same words when the lock is poisoned.
std::string write_lock_failure() { return "Failed to acquire write lock: " + std::string(desktop::k_poisoned_lock); }

// --- arguments ---------------------------------------------------------------------

platform::Result<const nlohmann::json*> present(const korvi::Invoke& call, std::string_view key) {
    // A key set to null counts as missing: {"id": null} and {} both earn the "missing required
    // key" error.
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null()) {
        return platform::fail(
            call.invalid_args(key, korvi::format("command {} missing required key {}", call.command, key)));
    }
    // The pointer leads into call.args, so it is good only while the call and its arguments live
    // unchanged. The readers below use it at once and return a value of their own.
    return &*it;
}

// Reads one plain value in two steps: present() finds it, then the strict reader checks it against
// the shape of T. Both failures go through invalid_args with the key, so the caller learns which
// argument was wrong. Nothing is answered here; the command rejects with the returned message.
template <class T>
platform::Result<T> strict_arg(const korvi::Invoke& call, std::string_view key) {
    auto value = present(call, key);
    if (!value) return std::unexpected(value.error());
    auto read = json::read_value(json::shape_of<T>(), **value);
    if (!read) return platform::fail(call.invalid_args(key, read.error().message));
    return read;
}

// The same two steps as strict_arg, for records that come with a reader function of their own. T
// is deduced from that function, so the call site names only the key and the reader.
template <class T>
platform::Result<T> record_arg(const korvi::Invoke& call, std::string_view key,
                               platform::Result<T> (*reader)(const nlohmann::json&)) {
    auto value = present(call, key);
    if (!value) return std::unexpected(value.error());
    auto read = reader(**value);
    if (!read) return platform::fail(call.invalid_args(key, read.error().message));
    return read;
}

// A program may run without the notification state, so its absence is an ordinary failure that
// names the command. On success the shared pointer keeps the service alive for the caller, and for
// a task it is passed on to.
platform::Result<std::shared_ptr<Notifications>> service_of(const korvi::Invoke& call) {
    auto service = call.app().try_state<Notifications>();
    if (!service) {
        return platform::fail(korvi::format("command `{}` needs the notification service, which is not set up",
                                            call.command));
    }
    return service;
}

// --- answers -----------------------------------------------------------------------

void answer(const korvi::Invoke& call, const platform::Result<void>& done) {
    // For commands that finish before dispatch returns: success resolves with null, failure
    // rejects with the message alone.
    if (done) {
        call.resolver.resolve(nullptr);
    } else {
        call.resolver.reject(done.error().message);
    }
}

// Starts the task on the application's run time; it answers when it ends.
// The tasks are plain functions that own their arguments: a coroutine
// lambda would read its captures from a closure gone by then.
void as_task(const korvi::Invoke& call, Notifications& service, boost::asio::awaitable<void> task) {
    // Without a run time the task is never started. An awaitable does not run until it is spawned,
    // so the rejection here is the only answer the call gets.
    auto runtime = service.runtime(call.app());
    if (!runtime) {
        call.resolver.reject(runtime.error().message);
        return;
    }
    (*runtime)->spawn(std::move(task));
}

// These sentences reach the page word for word as the rejection text of the commands they refuse.
constexpr std::string_view k_push_refused = "Push notifications are not supported on desktop platforms";
constexpr std::string_view k_pending_refused =
    "Pending notifications are not supported by the desktop notification back end.";
constexpr std::string_view k_action_types_refused =
    "Action types are not supported by the desktop notification back end.";
constexpr std::string_view k_channels_refused =
    "Notification channels are not supported by the desktop notification back end.";
constexpr std::string_view k_click_refused =
    "Click listeners are not supported by the desktop notification back end.";
constexpr std::string_view k_remove_all_refused =
    "Removing active notifications is not supported by the desktop notification back end.";

// --- the commands ------------------------------------------------------------------

boost::asio::awaitable<void> notify_task(desktop::NotificationBuilder shown, korvi::Resolver resolver) {
    // The builder is a parameter held by value, so it lives in the coroutine's frame for as long
    // as show() is awaited. The call is answered only once the show has succeeded or failed.
    auto done = co_await shown.show();
    if (done) {
        resolver.resolve(nullptr);
    } else {
        resolver.reject(done.error().message);
    }
}

// Copies what the page needs out of the active map under its lock, then writes and answers after
// the inner block has let the lock go. Shows and closes are so held up only for the copying. The
// shared pointer parameter keeps the service alive until the task ends.
boost::asio::awaitable<void> get_active_task(std::shared_ptr<Notifications> service, korvi::Resolver resolver) {
    std::vector<ActiveNotification> listed;
    {
        auto active =
            service->active.lock_or("active notifications mutex poisoned: " + std::string(desktop::k_poisoned_lock));
        if (!active) {
            resolver.reject(active.error().message);
            co_return;
        }
        // The map is keyed by show number, not by notification id, so two shows with id 5 that are
        // both still active are listed as two items with id 5.
        for (const auto& [seq, entry] : **active) {
            ActiveNotification item;
            item.id = entry.id;
            item.title = entry.title;
            item.body = entry.body;
            listed.push_back(std::move(item));
        }
    }
    auto text = write_active_notifications(listed);
    if (!text) {
        resolver.reject(text.error().message);
        co_return;
    }
    // The text is parsed into ordered_json because the plain json type sorts an object's members
    // by name; this one keeps them in the order the writer put them.
    resolver.resolve_ordered(nlohmann::ordered_json::parse(*text));
}

// Rejects from the run time and not from within dispatch, so a refusal sent this way still needs a
// run time to be had. Without one, as_task rejects with the run time's error and not with this
// sentence.
boost::asio::awaitable<void> refuse_task(std::string sentence, korvi::Resolver resolver) {
    resolver.reject(std::move(sentence));
    co_return;
}

boost::asio::awaitable<void> answer_task(nlohmann::json value, korvi::Resolver resolver) {
    resolver.resolve(std::move(value));
    co_return;
}

// Bad options are rejected at once and start no task. Good ones replace the builder's default
// options as a whole, so whatever the reader returns is what gets shown.
void notify(korvi::Invoke& call, const std::shared_ptr<Notifications>& service) {
    auto options = record_arg(call, "options", &read_notification_data);
    if (!options) return call.resolver.reject(options.error().message);
    desktop::NotificationBuilder shown = desktop::builder(service);
    shown.options = std::move(*options);
    as_task(call, *service, notify_task(std::move(shown), call.resolver));
}

// The view is copied into a string that the task owns, since the task may run after this call has
// returned.
void refuse_as_task(korvi::Invoke& call, const std::shared_ptr<Notifications>& service, std::string_view sentence) {
    as_task(call, *service, refuse_task(std::string(sentence), call.resolver));
}

// Sends a fixed value by the same road as refuse_as_task, so it too depends on the run time being
// found.
void answer_as_task(korvi::Invoke& call, const std::shared_ptr<Notifications>& service, nlohmann::json value) {
    as_task(call, *service, answer_task(std::move(value), call.resolver));
}

// Stores the page's channel under the event name. Both arguments are checked before the registry
// is touched, so a malformed call neither creates the registry nor leaves an empty entry for the
// event.
void register_listener(korvi::Invoke& call) {
    auto event = strict_arg<std::string>(call, "event");
    if (!event) return call.resolver.reject(event.error().message);
    // Checked ahead of call.channel() so that an absent or null handler gets the same missing-key
    // error as the other arguments.
    if (auto value = present(call, "handler"); !value) return call.resolver.reject(value.error().message);
    auto channel = call.channel("handler");
    if (!channel) return call.resolver.reject(channel.error().message);
    // The pointer from registry() is a temporary and is gone after this statement. The locked map
    // stays valid because g_registry still owns it.
    auto listeners = registry(true)->lock_or(write_lock_failure());
    if (!listeners) return call.resolver.reject(listeners.error().message);
    auto& channels = (**listeners)[*event];
    // The channel id is the key, so registering a channel again for the same event replaces its
    // entry: ids 7, 7 and 9 leave two listeners.
    channels.insert_or_assign(channel->id(), *channel);
    call.resolver.resolve(nullptr);
}

// Removing what is not there is no error: an unknown event or channel id still resolves with null.
// Only bad arguments, a registry that was never made or a failed lock reject.
void remove_listener(korvi::Invoke& call) {
    auto event = strict_arg<std::string>(call, "event");
    if (!event) return call.resolver.reject(event.error().message);
    auto id = strict_arg<std::uint32_t>(call, "channelId");
    if (!id) return call.resolver.reject(id.error().message);
    // Passes false so that a removal does not create the registry as a side effect.
    auto found = registry(false);
    if (!found) return call.resolver.reject("Listeners not initialized");
    auto listeners = found->lock_or(write_lock_failure());
    if (!listeners) return call.resolver.reject(listeners.error().message);
    // Looks the event up with find, as operator[] would add an empty entry for an unknown name. An
    // event that loses its last channel keeps its empty inner map, which counts as zero listeners.
    if (auto it = (**listeners).find(*event); it != (**listeners).end()) it->second.erase(*id);
    call.resolver.resolve(nullptr);
}

// A new command needs three things: a value here, its name in match() and a case in the dispatch
// switch.
enum class Command {
    notify, cancel, get_active, remove_all, cancel_all, get_pending, remove_active, list_channels, create_channel,
    delete_channel, remove_listener, register_listener, request_permission, is_permission_granted,
    register_action_types, set_click_listener_active, register_for_push_notifications,
    unregister_for_push_notifications,
};

// Names are compared only with the names of their own length.
std::optional<Command> match(std::string_view name) {
    // A name must stand under the case of its exact length, such as "get_active" under 10, or it
    // is never found. Comparison is case-sensitive, and whatever falls through gives nullopt,
    // which dispatch reports as not its own.
    switch (name.size()) {
        case 6:
            if (name == "notify") return Command::notify;
            if (name == "cancel") return Command::cancel;
            break;
        case 10:
            if (name == "get_active") return Command::get_active;
            if (name == "remove_all") return Command::remove_all;
            if (name == "cancel_all") return Command::cancel_all;
            break;
        case 11:
            if (name == "get_pending") return Command::get_pending;
            break;
        case 13:
            if (name == "remove_active") return Command::remove_active;
            if (name == "list_channels") return Command::list_channels;
            break;
        case 14:
            if (name == "create_channel") return Command::create_channel;
            if (name == "delete_channel") return Command::delete_channel;
            break;
        case 15:
            if (name == "remove_listener") return Command::remove_listener;
            break;
        case 17:
            if (name == "register_listener") return Command::register_listener;
            break;
        case 18:
            if (name == "request_permission") return Command::request_permission;
            break;
        case 21:
            if (name == "is_permission_granted") return Command::is_permission_granted;
            if (name == "register_action_types") return Command::register_action_types;
            break;
        case 25:
            if (name == "set_click_listener_active") return Command::set_click_listener_active;
            break;
        case 31:
            if (name == "register_for_push_notifications") return Command::register_for_push_notifications;
            break;
        case 33:
            if (name == "unregister_for_push_notifications") return Command::unregister_for_push_notifications;
            break;
        default: break;
    }
    return std::nullopt;
}

// The command's own name: the call names it "plugin:notifications|<name>"
// when it comes through the shell's bridge.
std::string_view command_name(const std::string& command) {
    // Cuts after the last bar: "plugin:notifications|notify" gives "notify", and a bare "notify"
    // passes whole. The view points into the command string, which must outlive it.
    const auto bar = command.rfind('|');
    return bar == std::string::npos ? std::string_view(command) : std::string_view(command).substr(bar + 1);
}

}  // namespace

// Making the registry ahead of time lets remove_listener resolve even if nothing was ever
// registered; otherwise it would reject with "Listeners not initialized".
void init_listener_registry() { (void)registry(true); }

// Zero stands for three cases the caller cannot tell apart: no registry yet, a lock that failed,
// or an event with no channels.
std::size_t registered_listeners(std::string_view event) {
    auto found = registry(false);
    if (!found) return 0;
    auto listeners = found->lock_or(write_lock_failure());
    if (!listeners) return 0;
    auto it = (**listeners).find(event);
    return it == (**listeners).end() ? 0 : it->second.size();
}

// False means the name is unknown and the call is still unanswered, so the caller must deal with
// it. True means the call is taken: it has been answered, with a rejection perhaps, or a spawned
// task will answer it.
bool dispatch_notifications_command(korvi::Invoke& call) {
    const auto command = match(command_name(call.command));
    if (!command) return false;
    // The listener commands come before the service lookup because they use only the registry, and
    // so work when the notification service is not set up.
    if (*command == Command::register_listener) {
        register_listener(call);
        return true;
    }
    if (*command == Command::remove_listener) {
        remove_listener(call);
        return true;
    }
    auto service = service_of(call);
    if (!service) {
        call.resolver.reject(service.error().message);
        return true;
    }
    switch (*command) {
        case Command::notify: notify(call, *service); break;
        // Resolving means the matching entries have left the active map. The closes themselves are
        // sent in the background, and their failures do not reach the page. Ids that match nothing
        // are ignored.
        case Command::cancel: {
            auto ids = strict_arg<std::vector<std::int32_t>>(call, "notifications");
            if (!ids) {
                call.resolver.reject(ids.error().message);
                break;
            }
            answer(call, desktop::cancel_notifications(**service, *ids));
            break;
        }
        // Does the same as cancel but takes records in place of bare numbers, and only the id of
        // each is used: one record with id 4 closes what cancel closes for [4].
        case Command::remove_active: {
            auto identifiers = record_arg(call, "notifications", &read_notification_identifiers);
            if (!identifiers) {
                call.resolver.reject(identifiers.error().message);
                break;
            }
            std::vector<std::int32_t> ids;
            for (const auto& identifier : *identifiers) ids.push_back(identifier.id);
            answer(call, desktop::cancel_notifications(**service, ids));
            break;
        }
        case Command::cancel_all: answer(call, desktop::close_all_notifications(**service)); break;
        case Command::get_active: as_task(call, **service, get_active_task(*service, call.resolver)); break;
        case Command::get_pending: refuse_as_task(call, *service, k_pending_refused); break;
        // The parsed types are thrown away; reading them serves only to report a malformed list
        // before the refusal.
        case Command::register_action_types: {
            auto types = record_arg(call, "types", &read_action_types);
            if (!types) {
                call.resolver.reject(types.error().message);
                break;
            }
            refuse_as_task(call, *service, k_action_types_refused);
            break;
        }
        // Permission is a fixed answer on this back end: nobody is asked, and both commands agree
        // that it is granted.
        case Command::is_permission_granted: answer_as_task(call, *service, true); break;
        case Command::request_permission: answer_as_task(call, *service, "granted"); break;
        case Command::register_for_push_notifications:
        case Command::unregister_for_push_notifications: refuse_as_task(call, *service, k_push_refused); break;
        // This refusal and the ones below reject directly, without a task, so they need no run
        // time. A bad argument takes precedence over the refusal.
        case Command::create_channel: {
            auto channel = record_arg(call, "channel", &read_channel);
            call.resolver.reject(channel ? std::string(k_channels_refused) : channel.error().message);
            break;
        }
        case Command::delete_channel: {
            auto id = strict_arg<std::string>(call, "id");
            call.resolver.reject(id ? std::string(k_channels_refused) : id.error().message);
            break;
        }
        case Command::list_channels: call.resolver.reject(std::string(k_channels_refused)); break;
        case Command::set_click_listener_active: {
            auto active = strict_arg<bool>(call, "active");
            call.resolver.reject(active ? std::string(k_click_refused) : active.error().message);
            break;
        }
        case Command::remove_all: call.resolver.reject(std::string(k_remove_all_refused)); break;
        // Both were handled before the service lookup. They are listed so that the switch names
        // every command and, having no default, lets a compiler warn when a new one is left out.
        case Command::register_listener:
        case Command::remove_listener: break;
    }
    return true;
}

}  // namespace korvi_plugin_notifications
