/*
 * Routes a page's named call to the code that answers it. A table sorted by name pairs each
 * command with rules for its arguments and with either a body or a coroutine task. The dispatcher
 * looks the name up and takes one of three paths: a sync body runs on the calling thread, a task
 * is spawned on the run time, and any other body runs on the blocking pool inside a coroutine that
 * awaits a deferred answer. On each path the arguments are checked first, so bodies and tasks can
 * read the required ones directly. The answer goes to the page through the call's resolver.
 */
#include "app/app_commands.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "app/tray_actions.hpp"
#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "desktop_node/desktop_node.hpp"
#include "discovery/discovery_state.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "main_window/main_page_commands.hpp"
#include "platform/fatal.hpp"
#include "native_browser/native_browser_command.hpp"
#include "quickchat/quickchat.hpp"
#include "runtime/packaged_runtime.hpp"
#include "updater/updater.hpp"
#include "window_chrome/window_chrome.hpp"

namespace zentrova_desktop::app_commands {

namespace {

// Ordered, so that records with a fixed key order reach the page in it.
using Answer = platform::Result<nlohmann::ordered_json>;
// A body answers at once, or hands back the wait for work of the run time.
using BodyAnswer = app_runtime::CommandAnswer<nlohmann::ordered_json>;
using Body = std::function<BodyAnswer(korvi::Invoke&)>;

// The Gateway windows' answer to whether a document owns its window, for the
// window chrome's commands.
window_chrome::WindowDocumentCheck gateway_documents(const korvi::AppHandle& app) {
    // The app handle is captured by value, so the check does not depend on the call that made it.
    // The state is looked up at each check, and while it is missing no document counts as owning a
    // window.
    return [app](std::string_view label, std::string_view url) {
        auto windows = app.try_state<gateway_windows::GatewayWindows>();
        return windows && gateway_windows::is_window_document_url(*windows, label, url);
    };
}

// What the shell would refuse before a body runs: a required page argument
// that is missing or null, or an optional one of the wrong kind.
enum class ArgKind { any, text, boolean, port, optional_text, optional_boolean, optional_port, optional_any };

// One rule for one key of the page's arguments. Rules are checked in the order they are listed, so
// the first one that fails decides which error the page sees.
struct ArgRule {
    std::string_view key;
    ArgKind kind;
};

// A body that waits without holding a thread: it runs on the run time and
// answers the call itself.
using Task = boost::asio::awaitable<void> (*)(korvi::Invoke call);

// On failure the page gets the message alone; nothing else of the error is passed on.
void respond(const korvi::Resolver& resolver, Answer answer) {
    if (answer) {
        resolver.resolve_ordered(*answer);
    } else {
        resolver.reject(std::move(answer.error().message));
    }
}

// An entry has either a body or a task. A sync entry must have a body, because the dispatcher
// tests sync before it looks at the task, and calling an empty std::function throws.
struct CommandEntry {
    std::string_view name;
    bool sync;
    std::vector<ArgRule> args;
    Body body;
    Task task = nullptr;
};

// Drops the value and keeps the error, so that reads of different types fit the one result
// variable in read_args.
template <class T>
platform::Result<void> readable(const platform::Result<T>& read) {
    if (!read) return std::unexpected(read.error());
    return {};
}

// A port number, refused rather than wrapped when it is outside 0-65535.
platform::Result<void> readable_port(const korvi::Invoke& call, std::string_view key, bool required) {
    // Read as a 64-bit integer first, so that a value too large for a port is still seen whole by
    // the range check below.
    auto read = call.optional_arg<std::int64_t>(key);
    if (!read) return std::unexpected(read.error());
    // An empty optional means the argument was not given. For a required port the second read,
    // through arg, supplies the error for a missing value.
    if (!*read) return required ? readable(call.arg<std::int64_t>(key)) : platform::Result<void>();
    // The JSON type is checked as well, because a fraction such as 80.5 could otherwise be
    // converted to an integer without an error. The key is known to be present here, so at() finds
    // it.
    if (!call.args.at(key).is_number_integer()) return platform::fail(call.invalid_args(key, "expected an integer"));
    // Cast to 16 bits, 65536 would become 0 and -1 would become 65535, each a valid but wrong
    // port.
    if (**read < 0 || **read > 65535) {
        return platform::fail(call.invalid_args(key, "number out of range for a 16-bit port"));
    }
    return {};
}

// Stops at the first argument that fails. Keys the page sends without a rule are not looked at.
platform::Result<void> read_args(const korvi::Invoke& call, const std::vector<ArgRule>& rules) {
    for (const auto& rule : rules) {
        platform::Result<void> read;
        switch (rule.kind) {
            case ArgKind::any: read = readable(call.arg<nlohmann::json>(rule.key)); break;
            case ArgKind::text: read = readable(call.arg<std::string>(rule.key)); break;
            case ArgKind::boolean: read = readable(call.arg<bool>(rule.key)); break;
            case ArgKind::port: read = readable_port(call, rule.key, true); break;
            case ArgKind::optional_text: read = readable(call.optional_arg<std::string>(rule.key)); break;
            case ArgKind::optional_boolean: read = readable(call.optional_arg<bool>(rule.key)); break;
            case ArgKind::optional_port: read = readable_port(call, rule.key, false); break;
            // Nothing is checked, so read keeps its default, which is success. The rule only
            // records that the command knows the key.
            case ArgKind::optional_any: break;
        }
        if (!read) return read;
    }
    return {};
}

// Turns a state that has not been set up into an error naming the command. The shared pointer
// keeps the state alive for as long as the caller holds it, also across a co_await.
template <class T>
platform::Result<std::shared_ptr<T>> managed(const korvi::Invoke& call, std::string_view what) {
    auto state = call.app().try_state<T>();
    if (!state) {
        return platform::fail(korvi::format("Command {} needs the {} state, which is not set up yet.", call.command, what));
    }
    return state;
}

// The native browser's requests wait for the main thread, for pages and for
// the user's choice of a file; none of that may hold a thread.
boost::asio::awaitable<void> native_browser_task(korvi::Invoke call) {
    const korvi::Resolver resolver = call.resolver;
    // Both at() calls rely on the table's rules for "message" and "token", which the dispatcher
    // checks before it spawns this task. The request is a named local, so its argument temporaries
    // are gone before the co_await.
    auto request = native_browser_command::native_browser_request(
        call.app(), call.webview(), call.args.at("message"), call.args.at("token").get<std::string>());
    resolver.respond(co_await std::move(request));
}

// A dashboard's Gateway actions wait for window loads, the connection, a
// dialog and the operation queue: all of it awaited on the run time.
boost::asio::awaitable<void> gateway_request_task(korvi::Invoke call) {
    const korvi::Resolver resolver = call.resolver;
    // Rejects early when the windows are not set up. The handler below is given the app rather
    // than this pointer, which just holds the state until the task ends.
    auto windows = managed<gateway_windows::GatewayWindows>(call, "Gateway windows");
    if (!windows) {
        resolver.reject(windows.error().message);
        co_return;
    }
    auto request = gateway_windows::handle_gateway_page_message(
        call.app(), call.webview(), call.args.at("message"), call.args.at("token").get<std::string>());
    resolver.respond(co_await std::move(request));
}

// Unlike the two tasks above it reads no token, and its table entry asks for none.
boost::asio::awaitable<void> gateway_profile_task(korvi::Invoke call) {
    const korvi::Resolver resolver = call.resolver;
    auto request = gateway_windows::gateway_profile_request(call.app(), call.webview(), call.args.at("message"));
    resolver.respond(co_await std::move(request));
}

// For commands that have nothing to report: the page's call still resolves, with null.
Answer null_answer() { return nlohmann::ordered_json(nullptr); }

// The page asks every two seconds for the life of the main page: while a
// browse runs, the snapshot is answered on the run time and holds no
// blocking thread. Only the call that starts a browse goes to the blocking
// pool, since the first start of the Avahi client makes blocking round trips
// on the system bus.
boost::asio::awaitable<void> discover_gateways_task(korvi::Invoke call) {
    const korvi::Resolver resolver = call.resolver;
    auto discovery = managed<discovery_state::DiscoveryState>(call, "discovery");
    if (!discovery) {
        resolver.reject(discovery.error().message);
        co_return;
    }
    // An empty optional means no browse is running yet; otherwise it already holds the snapshot or
    // an error.
    auto found = (*discovery)->discover_without_starting();
    if (!found) {
        auto runtime = app_runtime::app_runtime(call.app());
        if (!runtime) {
            resolver.reject(runtime.error().message);
            co_return;
        }
        // A named job: g++ 12 destroys temporaries inside a co_await twice.
        auto job = [state = *discovery] { return state->discover_gateways(); };
        // The job holds its own shared pointer, so the state outlives the blocking call. Storing
        // the result in found lets both ways share the code below.
        found.emplace(co_await (*runtime)->spawn_blocking(job));
    }
    // The outer optional is filled by now; this tests the result inside it.
    if (!*found) {
        respond(resolver, std::unexpected(std::move(found->error())));
        co_return;
    }
    // Starting from array() makes an empty list reach the page as [] rather than null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& gateway : **found) list.push_back(discovery::to_json(gateway));
    respond(resolver, std::move(list));
}

// One body serves many table entries: the command name is passed along, and the Quick Chat module
// tells the commands apart by it.
BodyAnswer quickchat_body(korvi::Invoke& call) {
    return quickchat::quickchat_command(call.app(), call.webview(), call.command, call.args);
}

// Works like quickchat_body, with the main page's module choosing by name.
BodyAnswer main_page_body(korvi::Invoke& call) {
    return main_page_commands::main_page_command(call.app(), call.webview(), call.command, call.args);
}

const std::vector<CommandEntry>& command_table() {
    using enum ArgKind;
    // Built once, on first use, and const from then on. The language makes this initialization
    // thread-safe, and pointers to entries stay valid until the program ends.
    static const std::vector<CommandEntry> table = [] {
        std::vector<CommandEntry> t;
        // The fields are positional: name, sync, argument rules, body, then an optional task.
        t.push_back({"relaunch", true, {}, [](korvi::Invoke& call) {
                         updater::perform_update_action(call.app(), true);
                         return null_answer();
                     }});
        // All three flags may be left out; one that is given must be a boolean, or the call is
        // refused before the body runs.
        t.push_back({"bootstrap",
                     false,
                     {{"explicitLocal", optional_boolean},
                      {"connectionSettings", optional_boolean},
                      {"remoteRetry", optional_boolean}},
                     main_page_body});
        t.push_back({"build_info", true, {}, [](korvi::Invoke& call) -> Answer {
                         return build_info(call.app());
                     }});
        t.push_back({"install_cli", false, {{"channel", text}}, main_page_body});
        t.push_back({"updater_ready", true, {}, [](korvi::Invoke& call) {
                         updater::updater_ready(call.app());
                         return null_answer();
                     }});
        t.push_back({"gateway_action", false, {{"action", text}}, main_page_body});
        // With any, only the presence of these values is checked here; what kind they must be is
        // left to the Quick Chat module.
        t.push_back({"quickchat_hide", false, {{"sessionId", any}, {"rendererEpoch", any}, {"generation", any}},
                     quickchat_body});
        t.push_back({"quickchat_send",
                     false,
                     {{"message", any}, {"displayedAgentId", optional_any}, {"expectedReply", optional_any}},
                     quickchat_body});
        // The empty braces stand for the body, since this command is answered by its task. The
        // same goes for the other entries that end in a task pointer.
        t.push_back({"gateway_request", false, {{"message", any}, {"token", text}}, {}, &gateway_request_task});
        t.push_back({"quickchat_ready", false, {{"sessionId", any}, {"rendererEpoch", any}}, quickchat_body});
        t.push_back({"quickchat_agents", false, {}, quickchat_body});
        // Not sync, so the check runs on the blocking pool and the calling thread is free
        // meanwhile.
        t.push_back({"check_for_updates", false, {}, [](korvi::Invoke& call) {
                         return updater::check_for_updates(call.app());
                     }});
        t.push_back({"discover_gateways", false, {}, {}, &discover_gateways_task});
        // The return type has to be spelled out, because the two returns have different types and
        // a lambda cannot deduce one from them.
        t.push_back({"open_release_page", true, {}, [](korvi::Invoke& call) -> Answer {
                         if (auto opened = updater::open_release_page(call.app()); !opened) {
                             return std::unexpected(opened.error());
                         }
                         return null_answer();
                     }});
        t.push_back({"quickchat_activate", false, {{"sessionId", any}, {"rendererEpoch", any}, {"generation", any}},
                     quickchat_body});
        t.push_back({"quickchat_identity", false, {}, quickchat_body});
        t.push_back({"quickchat_shortcut", true, {}, [](korvi::Invoke& call) -> Answer {
                         auto status = quickchat_shortcut(call.app(), call.webview());
                         if (!status) return std::unexpected(status.error());
                         return std::move(*status);
                     }});
        // A fresh document check is made for each call and handed to the window chrome, which
        // needs no knowledge of the Gateway windows for it.
        t.push_back({"window_chrome_drag", false, {}, [](korvi::Invoke& call) {
                         return window_chrome::window_chrome_drag(call.app(), call.webview(),
                                                                  gateway_documents(call.app()));
                     }});
        t.push_back({"window_chrome_request", false, {{"action", any}}, [](korvi::Invoke& call) {
                         return window_chrome::window_chrome_request(call.app(), call.webview(),
                                                                     call.args.at("action"),
                                                                     gateway_documents(call.app()));
                     }});
        // Only the transport is required at this stage. A remotePort of 70000 is refused by its
        // rule and never reaches the main page's code.
        t.push_back({"connect_remote_gateway",
                     false,
                     {{"transport", text},
                      {"url", optional_text},
                      {"sshTarget", optional_text},
                      {"token", optional_text},
                      {"password", optional_text},
                      {"remotePort", optional_port}},
                     main_page_body});
        t.push_back({"native_browser_request", false, {{"message", any}, {"token", text}}, {}, &native_browser_task});
        t.push_back({"quickchat_select_agent", false, {{"agentId", any}}, quickchat_body});
        // get<bool>() cannot fail here, as the rule has already refused a missing value or one of
        // another kind.
        t.push_back({"quickchat_set_expanded", true, {{"expanded", boolean}}, [](korvi::Invoke& call) -> Answer {
                         auto resized =
                             quickchat::quickchat_set_expanded(call.webview(), call.args.at("expanded").get<bool>());
                         if (!resized) return std::unexpected(resized.error());
                         return null_answer();
                     }});
        // The rule list is empty on purpose: a rule for "accelerator" would be checked before the
        // body, and its error would then come ahead of the ones for missing states.
        t.push_back({"quickchat_set_shortcut", true, {}, [](korvi::Invoke& call) -> Answer {
                         // The calling web view and the app come first, then
                         // the managed states, then the page's argument.
                         auto caller = call.webview();
                         auto desktop = managed<DesktopState>(call, "desktop");
                         if (!desktop) return std::unexpected(desktop.error());
                         auto state = managed<quickchat::QuickChatState>(call, "Quick Chat");
                         if (!state) return std::unexpected(state.error());
                         auto accelerator = call.optional_arg<std::string>("accelerator");
                         if (!accelerator) return std::unexpected(accelerator.error());
                         // A missing accelerator and an explicit null both become JSON null, so
                         // the callee handles a single form of "none".
                         const nlohmann::json value =
                             *accelerator ? nlohmann::json(**accelerator) : nlohmann::json(nullptr);
                         // The callback captures the shared pointer by value, which keeps the
                         // desktop state alive for as long as the callback exists.
                         auto mark = [desktop = *desktop](bool checked) {
                             tray_actions::set_quickchat_shortcut_menu_state(*desktop, checked);
                         };
                         return quickchat::quickchat_set_shortcut(caller, call.app(), **state, value, mark);
                     }});
        // Everything but surfaceUrl must be present. A value of false or an empty list counts as
        // present; only the kind is left unchecked.
        t.push_back({"quickchat_sync_widgets",
                     false,
                     {{"widgets", any},
                      {"hasWidgets", any},
                      {"expanded", any},
                      {"sessionId", any},
                      {"rendererEpoch", any},
                      {"generation", any},
                      {"gatewayGeneration", any},
                      {"surfaceUrl", optional_any}},
                     quickchat_body});
        t.push_back({"gateway_profile_request", false, {{"message", any}}, {}, &gateway_profile_task});
        t.push_back({"quickchat_show_dashboard", false, {}, quickchat_body});
        t.push_back({"close_connection_settings", false, {}, main_page_body});
        // The port rule also limits the range, so the main page's code receives an integer from 0
        // to 65535.
        t.push_back({"connect_discovered_gateway", false, {{"host", text}, {"port", port}, {"tls", boolean}},
                     main_page_body});
        t.push_back({"native_device_settings_request", false, {{"message", any}, {"token", text}},
                     [](korvi::Invoke& call) {
                         return desktop_node::native_device_settings_request(
                             call.app(), call.webview(), call.args.at("message"),
                             call.args.at("token").get<std::string>());
                     }});
        t.push_back({"quickchat_confirm_silent_reply", false, {{"runId", any}, {"gatewayGeneration", any}},
                     quickchat_body});
        t.push_back({"quickchat_refresh_widget_surface", false, {{"gatewayGeneration", any}, {"observedUrl", any}},
                     quickchat_body});
        // find_command does a binary search, so the table must be sorted with the same comparison;
        // thanks to this step, entries may be added above in any order. Names must be unique,
        // since only one of two equal entries would ever be found.
        std::sort(t.begin(), t.end(), [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
        return t;
    }();
    return table;
}

const CommandEntry* find_command(std::string_view name) {
    const auto& table = command_table();
    auto it = std::lower_bound(table.begin(), table.end(), name,
                               [](const CommandEntry& entry, std::string_view key) { return entry.name < key; });
    // lower_bound gives the first name that is not less than the key, which need not be equal:
    // "boot" lands on "bootstrap" and has to be turned down here.
    if (it == table.end() || it->name != name) return nullptr;
    return &*it;
}

using Later = app_runtime::Deferred<nlohmann::ordered_json>;

// Answers the call, or hands back the wait that answers it later.
std::optional<Later> run_command(const CommandEntry& entry, korvi::Invoke& call) {
    // An argument error is answered here and the body never runs. The empty return tells the
    // caller that nothing is left to wait for.
    if (auto read = read_args(call, entry.args); !read) {
        call.resolver.reject(read.error().message);
        return std::nullopt;
    }
    auto answer = entry.body(call);
    // The variant holds either a wait, which is passed up unanswered, or a finished answer, which
    // is sent at once on the current thread.
    if (auto* later = std::get_if<Later>(&answer)) return std::move(*later);
    respond(call.resolver, std::move(std::get<Answer>(answer)));
    return std::nullopt;
}

// The body may block (on the CLI, the store or the main thread), so it runs
// on the blocking pool; what it waits for of the run time is awaited here,
// where it holds no thread.
boost::asio::awaitable<void> run_async_command(platform::async::Runtime* runtime, const CommandEntry* entry,
                                               korvi::Invoke call) {
    // The job gets a pointer to the call in this coroutine's frame. That is valid because the
    // coroutine stays suspended until the job is done, and entry points into the static table.
    korvi::Invoke* pending = &call;
    // A named job: g++ 12 destroys temporaries inside a co_await twice.
    auto job = [entry, pending] { return run_command(*entry, *pending); };
    auto later = co_await runtime->spawn_blocking(job);
    // Empty means run_command has already answered, be it with a result, an error or a refused
    // argument; answering again would break the one-answer rule.
    if (!later) co_return;
    const korvi::Resolver resolver = call.resolver;
    respond(resolver, co_await std::move(*later));
}

}  // namespace

// Looks the name up and runs nothing, so a true result does not say whether the command's
// arguments or states are in order.
bool is_app_command(std::string_view name) noexcept { return find_command(name) != nullptr; }

bool dispatch_app_command(korvi::Invoke& call) {
    const CommandEntry* entry = find_command(call.command);
    // The call is left untouched, so the caller can still answer it.
    if (!entry) return false;
    // Handled before the run time is looked up, so sync commands work even when there is none. The
    // body runs on the calling thread and should therefore be short.
    if (entry->sync) {
        // A sync body answers at once; none hands back a wait.
        if (run_command(*entry, call)) platform::fatal("a sync command body must not defer its answer");
        return true;
    }
    auto runtime = app_runtime::app_runtime(call.app());
    if (!runtime) {
        // The call has been answered with an error, so the result is still true; false would make
        // the shell answer a second time.
        call.resolver.reject(runtime.error().message);
        return true;
    }
    if (entry->task) {
        // Tasks do not pass through run_command, so their arguments are checked here. It must
        // happen before the spawn, which moves the call into the coroutine and leaves nothing
        // usable behind.
        if (auto read = read_args(call, entry->args); !read) {
            call.resolver.reject(read.error().message);
            return true;
        }
        (*runtime)->spawn(entry->task(std::move(call)));
        return true;
    }
    (*runtime)->spawn(run_async_command(*runtime, entry, std::move(call)));
    // True means only that the call was taken on; the coroutine answers it later.
    return true;
}

nlohmann::ordered_json build_info(const korvi::AppHandle& app) {
    const std::string version = app.context().version;
    nlohmann::ordered_json info;
    info["version"] = version;
    // Any version other than the exact text "0.1.0" counts as a release build, so "0.1.0-beta"
    // does too.
    info["releaseBuild"] = version != "0.1.0";
    info["platform"] = "linux";
    if (auto flavor = packaged_runtime::embedded_runtime_flavor()) {
        info["runtimeFlavor"] = std::string(packaged_runtime::flavor_name(*flavor));
    } else {
        // The key is kept with a null value when no runtime is embedded, so the record has the
        // same five keys in either case.
        info["runtimeFlavor"] = nullptr;
    }
    info["testProfile"] = nullptr;
    return info;
}

platform::Result<nlohmann::ordered_json> quickchat_shortcut(const korvi::AppHandle& app,
                                                            const korvi::WebView& caller) {
    auto state = app.try_state<quickchat::QuickChatState>();
    if (!state) return platform::fail("Quick Chat shortcut state is unavailable.");
    // The caller is checked before the snapshot is taken, so a refused web view learns nothing
    // about the shortcut.
    if (auto allowed = quickchat::require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
    auto snapshot = quickchat_shortcut::quickchat_shortcut_snapshot(*state);
    if (!snapshot) return std::unexpected(snapshot.error());
    nlohmann::ordered_json status;
    // Support is read from the state itself, while the other two values come from one snapshot and
    // so belong together.
    status["supported"] = state->shortcut_supported;
    status["enabled"] = snapshot->enabled;
    status["accelerator"] = snapshot->accelerator;
    return status;
}

}  // namespace zentrova_desktop::app_commands
