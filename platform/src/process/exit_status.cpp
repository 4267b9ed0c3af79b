// Exit statuses and their message texts. Signal names come from a table of
// their own rather than from the C library, whose abbreviations lack the
// "SIG" prefix and whose coverage differs between versions.
#include <platform/process_status.hpp>

#include <array>
#include <csignal>
#include <string_view>
#include <utility>

#include <sys/wait.h>

namespace platform::process {

namespace {

constexpr std::array<std::pair<int, std::string_view>, 31> k_signal_names{{
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
    {SIGILL, "SIGILL"},       {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},
    {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},       {SIGKILL, "SIGKILL"},
    {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
    {SIGSTKFLT, "SIGSTKFLT"}, {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"},
    {SIGSTOP, "SIGSTOP"},     {SIGTSTP, "SIGTSTP"},     {SIGTTIN, "SIGTTIN"},
    {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},       {SIGXCPU, "SIGXCPU"},
    {SIGXFSZ, "SIGXFSZ"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
    {SIGWINCH, "SIGWINCH"},   {SIGIO, "SIGIO"},         {SIGPWR, "SIGPWR"},
    {SIGSYS, "SIGSYS"},
}};

}  // namespace

std::optional<std::string> signal_name(int signal) {
    for (const auto& [number, name] : k_signal_names) {
        if (number == signal) return std::string(name);
    }
    return std::nullopt;
}

bool ExitStatus::success() const noexcept {
    return WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0;
}

std::optional<int> ExitStatus::code() const noexcept {
    if (WIFEXITED(m_status)) return WEXITSTATUS(m_status);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const noexcept {
    if (WIFSIGNALED(m_status)) return WTERMSIG(m_status);
    return std::nullopt;
}

bool ExitStatus::core_dumped() const noexcept {
    return WIFSIGNALED(m_status) && WCOREDUMP(m_status);
}

std::string ExitStatus::text() const {
    if (const auto exit_code = code()) {
        return "exit status: " + std::to_string(*exit_code);
    }
    if (const auto number = signal()) {
        std::string out = "signal: " + std::to_string(*number);
        if (const auto name = signal_name(*number)) {
            out += " (" + *name + ")";
        }
        if (core_dumped()) {
            out += " (core dumped)";
        }
        return out;
    }
    // Stopped or continued children are never reported: waits here do not
    // ask for WUNTRACED or WCONTINUED. Keep the raw word rather than guess.
    return "wait status: " + std::to_string(m_status);
}

}  // namespace platform::process
