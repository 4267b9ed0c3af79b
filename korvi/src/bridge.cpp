// The page bridge: the per-view script set, the message handler through which
// pages call commands, the permission gate, the answers, events and channels.
#include "korvi/format.hpp"

#include "page_script.hpp"
#include "platform/crypto.hpp"
#include "runtime.hpp"

namespace korvi {
namespace detail {

// 24 random bytes become a key of 48 hex characters.
std::string new_key() {
    std::array<std::uint8_t, 24> bytes{};
    platform::crypto::random_bytes(bytes);
    return platform::crypto::hex_lower(bytes);
}

// One page call's reply, owned by whoever answers it.
struct PendingReply : std::enable_shared_from_this<PendingReply> {
    // Weak, so that a call nobody answers does not keep the application alive.
    std::weak_ptr<Runtime> runtime;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
    // Atomic because a handler may answer from any thread.
    std::atomic<bool> answered = false;

    ~PendingReply() {
        // The release may run as a task after this object is gone, so it captures copies of the
        // pointers instead of the object. shared_from_this is no longer usable in a destructor.
        auto* reply_ = reply;
        auto* js_ = js;
        auto release = [reply_, js_] {
            if (reply_) webkit_script_message_reply_unref(reply_);
            if (js_) g_object_unref(js_);
        };
        auto owner = runtime.lock();
        if (!owner || on_main_thread(*owner)) {
            release();
        } else if (!post_task(*owner, release)) {
            // The loop is gone; WebKit objects must not be released elsewhere.
        }
    }

    // Sends the answer on the main thread, at once when already there and otherwise through the
    // queue.
    void send(std::string envelope) {
        // Only the first answer goes out and later ones are dropped in silence. The exchange tests
        // and sets in one step, so two threads cannot both pass.
        if (answered.exchange(true)) return;
        auto owner = runtime.lock();
        if (!owner) return;
        // The task holds this reply alive, so its WebKit objects are
        // released only after the answer went out.
        auto deliver = [self = shared_from_this(), envelope = std::move(envelope)] {
            JSCValue* value = jsc_value_new_string(self->js, envelope.c_str());
            webkit_script_message_reply_return_value(self->reply, value);
            g_object_unref(value);
        };
        if (on_main_thread(*owner)) {
            deliver();
        } else {
            post_task(*owner, std::move(deliver));
        }
    }
};

namespace {

// Wraps a result as {"ok": value}. The replace handler turns ill-formed UTF-8 into U+FFFD where
// dump would otherwise throw, so a handler returning raw bytes still gets its answer out.
std::string ok_envelope(const nlohmann::json& value) {
    return nlohmann::json{{"ok", value}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string err_envelope(std::string_view sentence) {
    return nlohmann::json{{"err", sentence}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Injected into the top frame only, before the page's own scripts run. Embedded frames therefore
// do not receive the bridge script or its key.
WebKitUserScript* top_frame_script(const std::string& source) {
    return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
}

// The built-in event service of every page.
bool handle_event_command(Runtime& runtime, WebViewData& data, const std::string& command, const nlohmann::json& args,
                          PendingReply& reply) {
    // True means that the call was answered here, even if with an error, and that dispatch must
    // stop.
    if (command != "plugin:event|listen" && command != "plugin:event|unlisten") return false;
    const bool listen = command == "plugin:event|listen";
    auto event = args.find("event");
    // Listening sends the callback id as "handler", and unlistening sends it back as "eventId".
    auto id = args.find(listen ? "handler" : "eventId");
    if (event == args.end() || !event->is_string()) {
        reply.send(err_envelope(korvi::format("invalid args `event` for command `{}`: expected a string", command)));
        return true;
    }
    if (id == args.end() || !id->is_number_unsigned()) {
        reply.send(err_envelope(korvi::format("invalid args `{}` for command `{}`: expected an unsigned integer",
                                            listen ? "handler" : "eventId", command)));
        return true;
    }
    const auto value = id->get<std::uint32_t>();
    if (listen) {
        // Ids are kept for each event name in this view's data, where emit_where looks to decide
        // whether the view needs the event.
        data.listeners[event->get<std::string>()].insert(value);
    } else if (auto it = data.listeners.find(event->get<std::string>()); it != data.listeners.end()) {
        // An emptied set stays in the map, which is why emit_where also tests for empty.
        // Unlistening from an unknown event is no error and is answered like a successful one.
        it->second.erase(value);
    }
    (void)runtime;
    // Listening with id 7 answers {"ok":7}, and unlistening answers {"ok":null}.
    reply.send(ok_envelope(listen ? nlohmann::json(value) : nlohmann::json()));
    return true;
}

// Offers the call to the event service first, then to a named service or to the application's
// handler. "plugin:store|get" goes to the command "get" of the service "store". A plugin command
// never falls through to the application's handler, and whatever finds no taker is answered as not
// found.
void dispatch(Runtime& runtime, WebViewData& data, Invoke& call, const std::shared_ptr<PendingReply>& reply) {
    if (handle_event_command(runtime, data, call.command, call.args, *reply)) return;
    if (call.command.starts_with("plugin:")) {
        // Seven is the length of "plugin:".
        const std::string_view rest = std::string_view(call.command).substr(7);
        const auto bar = rest.find('|');
        if (bar != std::string_view::npos) {
            const std::string_view service_name = rest.substr(0, bar);
            const std::string command(rest.substr(bar + 1));
            for (auto& service : runtime.services) {
                if (service.name != service_name) continue;
                auto it = service.commands.find(command);
                // The first service with the name decides. If it lacks the command, later services
                // are not searched.
                if (it == service.commands.end()) break;
                // Runs a copy, so the callable stays alive through the call even if the registered
                // one is replaced meanwhile.
                auto handler = it->second;
                handler(call);
                return;
            }
        }
    } else if (runtime.command_handler) {
        auto handler = runtime.command_handler;
        // A handler returns false for a command it does not know, and the not-found answer below
        // follows. Having taken the call, it may answer later through the resolver.
        if (handler(call)) return;
    }
    reply->send(err_envelope(korvi::format("Command {} not found", call.command)));
}

}  // namespace

// Rebuilds the view's whole script set: the bridge first, then the services' page scripts, then
// the init scripts, so that later ones can build on earlier ones. It has to run again after a new
// key is added, since the key is written into the bridge script.
void install_scripts(WebViewData& data) {
    WebKitUserContentManager* content = data.content;
    // Without this, scripts from an earlier run would stay installed beside the new ones, still
    // carrying the old key.
    webkit_user_content_manager_remove_all_scripts(content);
    Runtime& runtime = *data.runtime;
    const bool global = runtime.context.global_page_object;
    std::vector<std::string> sources;
    // Uses the newest key, so keys must not be empty when the page bridge is on.
    if (data.settings.page_bridge) sources.push_back(core_page_script(data.keys.back().key, global));
    if (global && data.settings.page_bridge) {
        for (const auto& service : runtime.services) {
            if (!service.page_script.empty()) {
                // The guard skips the script where the global object is absent. The line break
                // before the closing brace keeps a script that ends in a line comment from
                // swallowing the brace.
                sources.push_back("if (window.__KORVI__) {\n" + service.page_script + "\n}\n");
            }
        }
    }
    for (const auto& script : data.init_scripts) sources.push_back(script);
    for (const auto& source : sources) {
        WebKitUserScript* script = top_frame_script(source);
        webkit_user_content_manager_add_script(content, script);
        // The manager holds its own reference, so the one from creation is dropped.
        webkit_user_script_unref(script);
    }
}

void connect_bridge(WebViewData& data) {
    webkit_user_content_manager_register_script_message_handler_with_reply(data.content, "korvi", nullptr);
    // The signal carries the handler's name as its detail, so it must match the name registered
    // above. The callback receives a bare pointer to data, which must therefore outlive the
    // connection.
    connect_signal(data.content, "script-message-with-reply-received::korvi", on_script_message, &data);
}

// Takes a page's call through four gates in order: a known key, a command name, permission from
// the authority, and a handler that takes it. Each refusal is sent as an answer, so the page does
// not wait in vain. Returning TRUE tells WebKit that the reply is taken care of, now or later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer user) {
    auto* data = static_cast<WebViewData*>(user);
    Runtime& runtime = *data->runtime;
    auto pending = std::make_shared<PendingReply>();
    pending->runtime = runtime.self;
    // The signal lends its arguments only while it runs. An answer may come much later, so the
    // pending reply takes its own references.
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->js = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)));

    char* text = jsc_value_to_json(value, 0);
    // Parsing without exceptions yields a discarded value for bad text. That is not an object, so
    // it finds no key holder and is refused below.
    nlohmann::json message = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
    // A call without this document's key comes from a frame or from a script
    // that posted to the handler directly: nothing runs for it. The page URL
    // that the gate checks is the URL of the document holding the key, not
    // the view's URL, which moves ahead while a navigation is pending.
    const auto key = message.is_object() ? message.find("key") : message.end();
    const BridgeKey* holder = nullptr;
    if (message.is_object() && key != message.end() && key->is_string()) {
        // Every key is compared in full, so that the time taken tells nothing
        // of how much of a guess was right.
        for (const auto& candidate : data->keys) {
            if (platform::crypto::constant_time_equal(candidate.key, key->get_ref<const std::string&>())) {
                holder = &candidate;
            }
        }
    }
    // A key with no document URL recorded is refused too, because the permission check would have
    // nothing to judge the caller by.
    if (!holder || !holder->url) {
        pending->send(err_envelope("The page bridge refused the call."));
        return TRUE;
    }
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
        pending->send(err_envelope("The page bridge refused the call."));
        return TRUE;
    }
    nlohmann::json args = message.value("args", nlohmann::json::object());
    // Missing, null or non-object arguments become an empty object, so the code behind this point
    // can look up members without checking the type.
    if (!args.is_object()) args = nlohmann::json::object();

    Invoke call;
    call.command = cmd->get<std::string>();
    call.args = std::move(args);
    // The labels come from the view's own data and the URL from the key's record, never from the
    // message, so a page cannot claim to be another one.
    call.webview_label = data->label;
    call.window_label = data->window_label;
    call.url = *holder->url;
    call.resource_table = data->resources;
    call.runtime = runtime.shared();
    call.resolver = Resolver(pending);

    // Checked before dispatch, so the built-in event commands need permission as well.
    if (auto allowed = runtime.context.authority.check(call.command, Caller{call.window_label, call.webview_label, call.url});
        !allowed) {
        pending->send(err_envelope(allowed.error().message));
        return TRUE;
    }
    // An exception must not travel up through WebKit's C code, so it becomes an error answer. If
    // the handler had answered before throwing, that first answer stands.
    try {
        dispatch(runtime, *data, call, pending);
    } catch (const std::exception& e) {
        pending->send(err_envelope(e.what()));
    }
    return TRUE;
}

// Runs a script in the view and hands its value to done, at once if the view is missing and
// otherwise when WebKit reports back. It touches WebKit and so belongs on the main thread.
void evaluate(Runtime& runtime, const std::string& label, const std::string& script,
              std::move_only_function<void(platform::Result<nlohmann::json>)> done) {
    WebViewData* data = find_webview(runtime, label);
    if (!data) {
        done(platform::fail("webview not found"));
        return;
    }
    using Done = std::move_only_function<void(platform::Result<nlohmann::json>)>;
    // A C callback carries only a plain pointer, so the function moves to the heap. The unique_ptr
    // in the callback takes it back and frees it on either return.
    auto* holder = new Done(std::move(done));
    webkit_web_view_evaluate_javascript(
        data->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer user) {
            std::unique_ptr<Done> finish(static_cast<Done*>(user));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(as<WebKitWebView>(source), result, &error);
            if (!value) {
                (*finish)(std::unexpected(take_gerror(error, "script evaluation failed")));
                return;
            }
            nlohmann::json out;
            // Undefined and null leave out as JSON null. A value that cannot be turned into
            // readable JSON ends up the same way and is not reported as an error.
            if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
                char* text = jsc_value_to_json(value, 0);
                out = nlohmann::json::parse(text ? text : "null", nullptr, false);
                g_free(text);
                if (out.is_discarded()) out = nullptr;
            }
            g_object_unref(value);
            (*finish)(std::move(out));
        },
        holder);
}

}  // namespace detail

// A Resolver without a pending reply ignores its answer. This holds for the other answering
// methods too.
void Resolver::resolve(nlohmann::json value) const {
    if (m_pending) m_pending->send(detail::ok_envelope(value));
}

void Resolver::resolve_ordered(const nlohmann::ordered_json& value) const {
    if (m_pending) {
        // The envelope is put together as text because going through nlohmann::json would sort the
        // keys: {"b":1,"a":2} has to reach the page in that order.
        m_pending->send("{\"ok\":" + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}");
    }
}

void Resolver::reject(std::string sentence) const {
    if (m_pending) m_pending->send(detail::err_envelope(sentence));
}

void Resolver::respond(platform::Result<nlohmann::json> answer) const {
    if (answer) resolve(std::move(*answer));
    else reject(std::move(answer.error().message));
}

AppHandle Invoke::app() const { return AppHandle(runtime); }
WebView Invoke::webview() const { return WebView(runtime, webview_label); }
std::optional<Window> Invoke::window() const { return AppHandle(runtime).get_window(window_label); }

// A call without a table gets a new, empty one on each request. Callers need no null check, but
// what they put into it is not found by the next request.
std::shared_ptr<ResourceTable> Invoke::resources() const {
    return resource_table ? resource_table : std::make_shared<ResourceTable>();
}

// Reads an argument such as "__CHANNEL__:7" as channel 7 of the calling view. Anything else gives
// an invalid-argument error.
platform::Result<Channel> Invoke::channel(std::string_view key) const {
    auto text = arg<std::string>(key);
    if (!text) return std::unexpected(text.error());
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (!text->starts_with(prefix)) return platform::fail(invalid_args(key, "expected a channel"));
    std::uint32_t id = 0;
    const std::string digits = text->substr(prefix.size());
    // The largest 32-bit id, 4294967295, has ten digits, so the length limit keeps stoull from
    // overflowing. Testing each character matters too, since stoull would accept a sign or leading
    // spaces.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return platform::fail(invalid_args(key, "expected a channel"));
    }
    const unsigned long long parsed = std::stoull(digits);
    // Ten digits can still be too many: 4294967296 passes the length test and is refused here.
    if (parsed > 0xFFFFFFFFull) return platform::fail(invalid_args(key, "expected a channel"));
    id = static_cast<std::uint32_t>(parsed);
    return Channel(runtime, webview_label, id);
}

Channel::Channel(std::shared_ptr<detail::Runtime> runtime, std::string webview_label, std::uint32_t id)
    : m_runtime(std::move(runtime)), m_webview(std::move(webview_label)), m_id(id) {}

void Channel::send(const nlohmann::json& message) const {
    // The message is pasted in as a JavaScript literal. The guard in front makes the script do
    // nothing on a page without the bridge.
    const std::string script = korvi::format("window.__KORVI_INTERNALS__ && window.__KORVI_INTERNALS__.runCallback({}, {});",
                                           m_id, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    WebView(m_runtime, m_webview).eval(script);
}

namespace {

// Builds one script and posts a task that runs it in each view listening for the event, limited to
// one window if a label is given.
void emit_where(const std::shared_ptr<detail::Runtime>& runtime, std::optional<std::string> window_label,
                std::string event, std::string_view payload_json) {
    // Written into a block of its own size: grown by appending, a large
    // payload's script would hold up to twice its text while it waits.
    constexpr std::string_view head = "window.__KORVI_INTERNALS__ && window.__KORVI_INTERNALS__.emit(";
    // Dumping the name as JSON adds the quotes and escapes, so a name containing a quote cannot
    // break the script.
    const std::string name = nlohmann::json(event).dump();
    std::string script;
    // The two twos count ", " and ");". An event "tick" with payload 1 needs 62 + 6 + 2 + 1 + 2 =
    // 73 characters.
    script.reserve(head.size() + name.size() + 2 + payload_json.size() + 2);
    script.append(head).append(name).append(", ").append(payload_json).append(");");
    // What the waiting task holds: the script, which carries the payload,
    // and the names it is sent by.
    const std::size_t held = script.capacity() + event.capacity() + (window_label ? window_label->capacity() : 0);
    // The strings move into the task only after their capacities were added up, since moved-from
    // strings would no longer report them.
    auto deliver = [runtime, window_label = std::move(window_label), event = std::move(event),
                    script = std::move(script)] {
        // Views and listeners are examined when the task runs, not when the event was emitted. A
        // view that starts listening in between gets the event, and one that has closed is simply
        // not found.
        for (auto& [label, data] : runtime->webviews) {
            if (window_label && data->window_label != *window_label) continue;
            auto it = data->listeners.find(event);
            // Views that do not listen are spared the cost of running a script.
            if (it == data->listeners.end() || it->second.empty()) continue;
            webkit_web_view_evaluate_javascript(data->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        }
    };
    detail::post_page_event(*runtime, std::move(deliver), held);
}

}  // namespace

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
    emit_where(m_runtime, std::nullopt, std::string(event),
               payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void AppHandle::emit_to(std::string_view window_label, std::string_view event, const nlohmann::json& payload) const {
    emit_where(m_runtime, std::string(window_label), std::string(event),
               payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The text goes into the script unchanged, so it must already be valid JSON. The two methods above
// produce theirs with dump.
void AppHandle::emit_json_to(std::string_view window_label, std::string_view event, std::string payload_json) const {
    emit_where(m_runtime, std::string(window_label), std::string(event), payload_json);
}

}  // namespace korvi
