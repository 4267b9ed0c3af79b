// The signals that ask a desktop program to end: SIGTERM (kill, a service
// manager), SIGINT (Ctrl+C in a terminal) and SIGHUP (the session ending).
// Their default action would end the process at once and leave behind what
// it started, the SSH tunnel's ssh still serving the forwarded port among
// them; here they take the program's own quit path instead, which stops all
// of it within the quit deadline.
#pragma once

#include <vector>

#include "korvi/app.hpp"

namespace zentrova_desktop::quit_signals {

// While it lives, each of the three signals asks the app to exit with status
// 128 + the signal's number, as a shell reports a process ended by it.
// Signals arriving while the quit sequence runs change nothing: that sequence
// already ends everything within its deadline. Made and destroyed on the main
// thread, around the loop's run.
class QuitSignals {
public:
    explicit QuitSignals(const korvi::AppHandle& app);
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

private:
    std::vector<unsigned> m_sources;
};

}  // namespace zentrova_desktop::quit_signals
