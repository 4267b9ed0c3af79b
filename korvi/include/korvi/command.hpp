// A page's call of a command as it reaches native code: the name, the
// arguments, who called, and the one answer that goes back to the page.
#pragma once

#include <any>
#include <cstdint>
#include "korvi/format.hpp"
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace korvi {

namespace detail {
struct Runtime;
struct PendingReply;
}  // namespace detail

class AppHandle;
class WebView;
class Window;

// Exactly one answer reaches the page, from any thread; later answers are
// ignored. A resolver dropped without an answer leaves the page's call pending.
class Resolver {
public:
    Resolver() = default;
    explicit Resolver(std::shared_ptr<detail::PendingReply> pending) : m_pending(std::move(pending)) {}

    void resolve(nlohmann::json value) const;
    // For answers whose keys must reach the page in the order given.
    void resolve_ordered(const nlohmann::ordered_json& value) const;
    void reject(std::string sentence) const;
    void respond(platform::Result<nlohmann::json> answer) const;

private:
    std::shared_ptr<detail::PendingReply> m_pending;
};

// Ordered messages from native code to a page callback.
class Channel {
public:
    Channel(std::shared_ptr<detail::Runtime> runtime, std::string webview_label, std::uint32_t id);
    std::uint32_t id() const noexcept { return m_id; }
    // Never waits; messages arrive in the order they were sent.
    void send(const nlohmann::json& message) const;

private:
    std::shared_ptr<detail::Runtime> m_runtime;
    std::string m_webview;
    std::uint32_t m_id;
};

// Native objects a page refers to by unsigned 32-bit ids, one table per web view.
class ResourceTable {
public:
    template <class T>
    std::uint32_t add(std::shared_ptr<T> value) {
        std::lock_guard lock(m_mutex);
        const std::uint32_t id = m_next++;
        m_entries.emplace(id, Entry{std::type_index(typeid(T)), std::move(value)});
        return id;
    }

    template <class T>
    platform::Result<std::shared_ptr<T>> get(std::uint32_t id) const {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(id);
        if (it == m_entries.end() || it->second.type != std::type_index(typeid(T))) {
            return platform::fail(korvi::format("resource id {} is invalid", id));
        }
        return std::static_pointer_cast<T>(it->second.value);
    }

    bool close(std::uint32_t id) {
        std::lock_guard lock(m_mutex);
        return m_entries.erase(id) > 0;
    }

    void clear() {
        std::map<std::uint32_t, Entry> gone;
        {
            std::lock_guard lock(m_mutex);
            gone.swap(m_entries);
        }
    }

private:
    struct Entry {
        std::type_index type;
        std::shared_ptr<void> value;
    };
    mutable std::mutex m_mutex;
    std::uint32_t m_next = 1;
    std::map<std::uint32_t, Entry> m_entries;
};

struct Invoke {
    std::string command;
    nlohmann::json args;  // always an object
    std::string window_label;
    std::string webview_label;
    std::string url;  // the calling page's URL at the time of the call
    std::shared_ptr<detail::Runtime> runtime;
    Resolver resolver;
    std::shared_ptr<ResourceTable> resource_table;  // the calling web view's

    AppHandle app() const;
    WebView webview() const;
    std::optional<Window> window() const;
    std::shared_ptr<ResourceTable> resources() const;

    // The argument under the key, or the shell's invalid-argument sentence:
    // "invalid args `{key}` for command `{command}`: {reason}".
    template <class T>
    platform::Result<T> arg(std::string_view key) const {
        auto it = args.find(key);
        if (it == args.end() || it->is_null()) {
            return platform::fail(invalid_args(key, korvi::format("command {} missing required key {}", command, key)));
        }
        try {
            return it->template get<T>();
        } catch (const std::exception& e) {
            return platform::fail(invalid_args(key, e.what()));
        }
    }

    // Absent or null gives nullopt; a value of the wrong type is an error.
    template <class T>
    platform::Result<std::optional<T>> optional_arg(std::string_view key) const {
        auto it = args.find(key);
        if (it == args.end() || it->is_null()) return std::optional<T>{};
        try {
            return std::optional<T>(it->template get<T>());
        } catch (const std::exception& e) {
            return platform::fail(invalid_args(key, e.what()));
        }
    }

    // A page channel passed under the key ("__CHANNEL__:<id>").
    platform::Result<Channel> channel(std::string_view key) const;

    std::string invalid_args(std::string_view key, std::string_view reason) const {
        return korvi::format("invalid args `{}` for command `{}`: {}", key, command, reason);
    }
};

}  // namespace korvi
