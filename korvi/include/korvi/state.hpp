// The state registry: one shared object per type, registered once by the
// application and looked up from any thread.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace korvi {

class StateRegistry {
public:
    // Registers the object; answers false (and keeps the first) when one of
    // that type is already managed.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(m_mutex);
        return m_states.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }

    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(m_mutex);
        auto it = m_states.find(std::type_index(typeid(T)));
        if (it == m_states.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // Fatal "state() called before manage() for {type}" when not managed.
    template <class T>
    std::shared_ptr<T> state() const {
        auto found = try_state<T>();
        if (!found) missing(typeid(T).name());
        return found;
    }

private:
    [[noreturn]] static void missing(const char* mangled_name);

    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

}  // namespace korvi
