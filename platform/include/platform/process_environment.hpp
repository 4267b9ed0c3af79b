// The environment a child process receives, built explicitly: usually a copy
// of our own with some variables set or removed. Children never see our
// environment implicitly, and a program given by bare name is looked up on
// the PATH of this environment, not on ours.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::process {

class Environment {
public:
    // An empty environment.
    Environment() = default;
    // A copy of this process's environment as it is now.
    static Environment current();

    // The value of the first entry named `name`.
    std::optional<std::string_view> get(std::string_view name) const;
    // Replaces every entry named `name` by one entry at the end. A name that
    // is empty or holds "=" or a NUL byte, or a value with a NUL byte, makes
    // a later spawn fail rather than hand the child a misread entry.
    void set(std::string_view name, std::string_view value);
    // Removes every entry named `name`.
    void unset(std::string_view name);

    // "NAME=value" entries in order.
    const std::vector<std::string>& entries() const noexcept { return m_entries; }
    // False once set() was given a name or value that cannot be an entry.
    bool valid() const noexcept { return !m_invalid; }

private:
    std::vector<std::string> m_entries;
    bool m_invalid = false;
};

}  // namespace platform::process
