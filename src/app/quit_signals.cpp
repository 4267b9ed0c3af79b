#include "app/quit_signals.hpp"

#include <csignal>

#include <glib-unix.h>

#include "platform/log.hpp"

namespace zentrova_desktop::quit_signals {

namespace {

struct SignalTarget {
    korvi::AppHandle app;
    int signal_number;
};

// GLib runs this from the main loop, not from the signal handler itself, so
// starting the quit here is as safe as a click on the tray's quit item. The
// exit request goes through the run-event handler, which starts the quit
// sequence once and refuses the exit until that sequence allows it.
gboolean on_quit_signal(gpointer data) {
    const auto* target = static_cast<const SignalTarget*>(data);
    target->app.exit(128 + target->signal_number);
    return G_SOURCE_CONTINUE;
}

void free_target(gpointer data) { delete static_cast<SignalTarget*>(data); }

}  // namespace

QuitSignals::QuitSignals(const korvi::AppHandle& app) {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        auto* target = new SignalTarget{app, signal_number};
        const unsigned source =
            g_unix_signal_add_full(G_PRIORITY_HIGH, signal_number, &on_quit_signal, target, &free_target);
        if (source == 0) {
            delete target;
            platform::log::line({"Could not watch signal ", g_strsignal(signal_number)});
            continue;
        }
        m_sources.push_back(source);
    }
}

// The sources hold the app; once the loop has ended nothing is left to quit.
QuitSignals::~QuitSignals() {
    for (const unsigned source : m_sources) g_source_remove(source);
}

}  // namespace zentrova_desktop::quit_signals
