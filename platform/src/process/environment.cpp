// Building a child's environment. Entries are kept as "NAME=value" strings in
// their original order, so a copy of our environment reaches the child as it
// was, duplicates and all, unless a variable is changed.
#include <platform/process_environment.hpp>

#include <algorithm>

#include <unistd.h>

namespace platform::process {

namespace {

// The name part of an entry; an entry without "=" is all name.
std::string_view entry_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

}  // namespace

Environment Environment::current() {
    Environment env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        env.m_entries.emplace_back(*entry);
    }
    return env;
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
    if (name.find('=') != std::string_view::npos) {
        return std::nullopt;
    }
    for (const std::string& entry : m_entries) {
        const std::string_view view = entry;
        if (view.size() > name.size() && view[name.size()] == '=' && view.starts_with(name)) {
            return view.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

void Environment::set(std::string_view name, std::string_view value) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos ||
        value.find('\0') != std::string_view::npos) {
        m_invalid = true;
        return;
    }
    unset(name);
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    m_entries.push_back(std::move(entry));
}

void Environment::unset(std::string_view name) {
    std::erase_if(m_entries, [&](const std::string& entry) { return entry_name(entry) == name; });
}

}  // namespace platform::process
