// An old-style system tray on the test display, as a panel without
// status-notifier support offers it: it owns the screen's tray selection,
// announces itself, and records the windows that ask to be docked. A GTK
// status icon docks here, so a test can see that a program took that road.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace test_support {

class XEmbedTray {
public:
    XEmbedTray() {
        // An icon window may be gone by the time it is looked at; that is
        // no reason to end the test process, as Xlib's own handler would.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        m_display = XOpenDisplay(nullptr);
        if (!m_display) {
            m_error = "cannot open the display";
            return;
        }
        const int screen = DefaultScreen(m_display);
        const Window root = RootWindow(m_display, screen);
        m_window = XCreateSimpleWindow(m_display, root, 0, 0, 1, 1, 0, 0, 0);
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
        const Atom selection = XInternAtom(m_display, name.c_str(), False);
        m_opcode = XInternAtom(m_display, "_NET_SYSTEM_TRAY_OPCODE", False);
        XSetSelectionOwner(m_display, selection, m_window, CurrentTime);
        if (XGetSelectionOwner(m_display, selection) != m_window) {
            m_error = "another tray owns " + name;
            return;
        }
        XEvent manager{};
        manager.xclient.type = ClientMessage;
        manager.xclient.window = root;
        manager.xclient.message_type = XInternAtom(m_display, "MANAGER", False);
        manager.xclient.format = 32;
        manager.xclient.data.l[0] = CurrentTime;
        manager.xclient.data.l[1] = static_cast<long>(selection);
        manager.xclient.data.l[2] = static_cast<long>(m_window);
        XSendEvent(m_display, root, False, StructureNotifyMask, &manager);
        XFlush(m_display);
    }
    ~XEmbedTray() {
        if (!m_display) return;
        if (m_window) XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    XEmbedTray(const XEmbedTray&) = delete;
    XEmbedTray& operator=(const XEmbedTray&) = delete;

    // Empty when the tray is in place.
    const std::string& error() const { return m_error; }

    struct Dock {
        Window window = 0;
        // The process that owns it, as its _NET_WM_PID said when it asked.
        pid_t pid = 0;
    };

    // The first window that asked to be docked and still stood when it was
    // looked at, once one has within `limit`.
    std::optional<Dock> wait_for_dock(std::chrono::milliseconds limit) {
        if (m_docked) return m_docked;
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (!m_docked) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                // Opcode 0 asks to be docked; the window is the third datum.
                if (event.type == ClientMessage && event.xclient.message_type == m_opcode &&
                    event.xclient.data.l[1] == 0) {
                    const auto window = static_cast<Window>(event.xclient.data.l[2]);
                    if (auto pid = window_pid(window)) m_docked = Dock{window, *pid};
                }
            }
            if (m_docked) break;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        }
        return m_docked;
    }

private:
    std::optional<pid_t> window_pid(Window window) const {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom property = XInternAtom(m_display, "_NET_WM_PID", False);
        if (XGetWindowProperty(m_display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) != Success ||
            !data) {
            return std::nullopt;
        }
        std::optional<pid_t> pid;
        if (type == XA_CARDINAL && format == 32 && count == 1) pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
        XFree(data);
        return pid;
    }

    Display* m_display = nullptr;
    Window m_window = 0;
    Atom m_opcode = None;
    std::string m_error;
    std::optional<Dock> m_docked;
};

}  // namespace test_support
