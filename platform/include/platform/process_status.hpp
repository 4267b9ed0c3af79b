// How a child process ended, and the text that messages quote for it:
// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
#pragma once

#include <optional>
#include <string>

namespace platform::process {

class ExitStatus {
public:
    // From the status word that waitpid() reports for an ended child.
    static ExitStatus from_wait_status(int status) noexcept { return ExitStatus(status); }

    // Exited normally with code 0.
    bool success() const noexcept;
    // The exit code of a normal exit.
    std::optional<int> code() const noexcept;
    // The signal that ended the child.
    std::optional<int> signal() const noexcept;
    bool core_dumped() const noexcept;
    int wait_status() const noexcept { return m_status; }

    // "exit status: {code}", or "signal: {number}" followed, for a known
    // signal, by " ({name})", and by " (core dumped)" when a core was dumped.
    std::string text() const;

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

private:
    explicit ExitStatus(int status) noexcept : m_status(status) {}
    int m_status;
};

// "SIGTERM" for 15 and so on for the standard Linux signals; nothing for a
// number without a name (real-time signals, out of range).
std::optional<std::string> signal_name(int signal);

}  // namespace platform::process
