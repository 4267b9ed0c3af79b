// The X11 global shortcut: passive key grabs on the root window of a
// connection of our own, read by a thread that wakes on the connection's
// socket or on a wake descriptor, or by a source on the application's D-Bus
// thread, which costs no thread of its own. Every Xlib call on that
// connection is made under one mutex. Grab failures arrive as asynchronous protocol errors, so a
// registration traps them with a temporary error handler and a round trip.
#include "korvi/services/global_shortcut.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "korvi/app.hpp"
#include "korvi/format.hpp"
#include "korvi/services/dbus_thread.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace korvi {
namespace {

constexpr unsigned int modifier_mask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned int x_modifiers(std::uint8_t modifiers) {
    unsigned int mask = 0;
    if (modifiers & modifier_ctrl) mask |= ControlMask;
    if (modifiers & modifier_alt) mask |= Mod1Mask;
    if (modifiers & modifier_shift) mask |= ShiftMask;
    if (modifiers & modifier_super) mask |= Mod4Mask;
    return mask;
}

// Xlib's error handler is process-wide: while a registration checks its
// grabs, errors of our connection are recorded and every other connection's
// errors go to the handler that was installed before.
std::mutex trap_mutex;
Display* trap_display = nullptr;
int trap_error = 0;
XErrorHandler trap_previous = nullptr;

int trap_handler(Display* display, XErrorEvent* event) {
    if (display == trap_display) {
        if (!trap_error) trap_error = event->error_code;
        return 0;
    }
    return trap_previous ? trap_previous(display, event) : 0;
}

// The modifier bit that a lock key sets, or 0 when no modifier carries it.
unsigned int lock_modifier(Display* display, KeySym lock_key) {
    const KeyCode code = XKeysymToKeycode(display, lock_key);
    if (!code) return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return 0;
    unsigned int mask = 0;
    for (int modifier = 0; modifier < 8 && !mask; ++modifier) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            if (map->modifiermap[modifier * map->max_keypermod + i] == code) {
                mask = 1u << modifier;
                break;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

}  // namespace

struct GlobalShortcut::Impl {
    struct Grab {
        Accelerator accelerator;
        KeyCode keycode = 0;
        unsigned int modifiers = 0;
    };

    Display* display = nullptr;
    ::Window root = 0;
    std::vector<unsigned int> lock_variants;
    ShortcutHandler handler;
    Dispatcher dispatch;
    mutable std::mutex mutex;
    std::vector<Grab> grabs;
    std::map<KeyCode, Accelerator> held;  // pressed and not yet released
    int wake_fd = -1;
    std::atomic<bool> stopping = false;
    platform::NamedThread<void> reader;
    // Instead of the reader thread: a source on this thread's context.
    std::shared_ptr<DbusThread> shared;
    GSource* source = nullptr;

    ~Impl() {
        if (reader.joinable()) {
            stopping = true;
            wake();
            if (auto joined = reader.join(); !joined) platform::log::line(joined.error().message);
        }
        if (source) {
            // Destroyed on its own thread, so no dispatch is running or to come.
            shared->run_and_wait([this] { g_source_destroy(source); });
            g_source_unref(source);
        }
        if (display) {
            {
                std::lock_guard lock(mutex);
                for (const auto& grab : grabs) ungrab(grab.keycode, grab.modifiers);
                grabs.clear();
                XSync(display, False);
            }
            XCloseDisplay(display);
        }
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // After another thread's round trip, which may have read events into
    // Xlib's queue without leaving the socket readable.
    void wake() const {
        if (shared) {
            g_main_context_wakeup(shared->context());
            return;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wake_fd, &one, sizeof one);
    }

    bool queued() const {
        std::lock_guard lock(mutex);
        return XPending(display) > 0;
    }

    // Events already in Xlib's queue, without reading or flushing the
    // connection: what the source asks on every turn of its context, where
    // the socket's readability is polled for it.
    bool already_queued() const {
        std::lock_guard lock(mutex);
        return XEventsQueued(display, QueuedAlready) > 0;
    }

    void ungrab(KeyCode keycode, unsigned int modifiers) {
        for (unsigned int variant : lock_variants) XUngrabKey(display, keycode, modifiers | variant, root);
    }

    std::vector<Grab>::iterator find(const Accelerator& accelerator) {
        for (auto it = grabs.begin(); it != grabs.end(); ++it) {
            if (it->accelerator == accelerator) return it;
        }
        return grabs.end();
    }

    void run() {
        while (!stopping) {
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
            // Events read into Xlib's queue by another thread's round trip do
            // not make the socket readable again: look at the queue first.
            if (!queued() && ::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto ignored = ::read(wake_fd, &count, sizeof count);
            }
            if (stopping) return;
            read_events();
        }
    }

    // Reads every queued event and hands the shortcuts they make to the
    // handler, outside the lock.
    void read_events() {
        std::vector<std::pair<Accelerator, ShortcutState>> fired;
        {
            std::lock_guard lock(mutex);
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == KeyPress) {
                    const unsigned int modifiers = event.xkey.state & modifier_mask;
                    for (const auto& grab : grabs) {
                        if (grab.keycode == event.xkey.keycode && grab.modifiers == modifiers) {
                            fired.emplace_back(grab.accelerator, ShortcutState::Pressed);
                            held[grab.keycode] = grab.accelerator;
                            break;
                        }
                    }
                } else if (event.type == KeyRelease) {
                    // The modifiers may be let go first: the release
                    // belongs to whichever combination its press matched.
                    auto it = held.find(static_cast<KeyCode>(event.xkey.keycode));
                    if (it != held.end()) {
                        fired.emplace_back(it->second, ShortcutState::Released);
                        held.erase(it);
                    }
                }
            }
        }
        for (auto& [accelerator, state] : fired) {
            if (!handler) continue;
            if (dispatch) {
                dispatch([handler = handler, accelerator, state] { handler(accelerator, state); });
            } else {
                handler(accelerator, state);
            }
        }
    }
};


namespace {

// The reader as a source: ready when Xlib has queued events or the socket
// is readable.
struct ReaderSource {
    GSource base;
    GlobalShortcut::Impl* impl;
    gpointer fd_tag;
};

gboolean reader_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<ReaderSource*>(source)->impl->already_queued();
}

gboolean reader_check(GSource* source) {
    auto* reader = reinterpret_cast<ReaderSource*>(source);
    return (g_source_query_unix_fd(source, reader->fd_tag) & G_IO_IN) != 0 || reader->impl->already_queued();
}

gboolean reader_dispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<ReaderSource*>(source)->impl->read_events();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs reader_funcs = {reader_prepare, reader_check, reader_dispatch, nullptr, nullptr, nullptr};

}  // namespace

GlobalShortcut::GlobalShortcut(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
GlobalShortcut::~GlobalShortcut() = default;

namespace {

// The display and what the grabs need of it, not yet read by anything.
platform::Result<std::unique_ptr<GlobalShortcut::Impl>> open_display(ShortcutHandler handler, Dispatcher dispatch,
                                                                     const std::string& display_name) {
    auto impl = std::make_unique<GlobalShortcut::Impl>();
    impl->handler = std::move(handler);
    impl->dispatch = std::move(dispatch);
    impl->display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!impl->display) {
        const char* shown = display_name.empty() ? std::getenv("DISPLAY") : display_name.c_str();
        return platform::fail(korvi::format("could not open the X display \"{}\"", shown ? shown : ""));
    }
    impl->root = DefaultRootWindow(impl->display);
    // Without this a held key repeats as release and press pairs.
    XkbSetDetectableAutoRepeat(impl->display, True, nullptr);
    std::vector<unsigned int> locks{LockMask};
    for (KeySym key : {static_cast<KeySym>(XK_Num_Lock), static_cast<KeySym>(XK_Scroll_Lock)}) {
        if (unsigned int mask = lock_modifier(impl->display, key); mask && (mask & modifier_mask) == 0) {
            locks.push_back(mask);
        }
    }
    impl->lock_variants.clear();
    for (unsigned int subset = 0; subset < (1u << locks.size()); ++subset) {
        unsigned int variant = 0;
        for (std::size_t i = 0; i < locks.size(); ++i) {
            if (subset & (1u << i)) variant |= locks[i];
        }
        impl->lock_variants.push_back(variant);
    }
    return impl;
}

}  // namespace

platform::Result<std::shared_ptr<GlobalShortcut>> GlobalShortcut::open(ShortcutHandler handler, Dispatcher dispatch,
                                                                       std::string display_name,
                                                                       std::string thread_name) {
    auto opened = open_display(std::move(handler), std::move(dispatch), display_name);
    if (!opened) return std::unexpected(opened.error());
    auto impl = std::move(*opened);
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0) return platform::fail(korvi::format("could not create the shortcut wake-up: {}", std::strerror(errno)));
    Impl* raw = impl.get();
    auto reader = platform::spawn_thread(platform::ThreadOptions{thread_name.empty() ? "korvi-shortcut" : thread_name},
                                         [raw] { raw->run(); });
    if (!reader) {
        return platform::fail(korvi::format("could not start the shortcut reader: {}", reader.error().message));
    }
    impl->reader = std::move(*reader);
    return std::shared_ptr<GlobalShortcut>(new GlobalShortcut(std::move(impl)));
}

platform::Result<std::shared_ptr<GlobalShortcut>> GlobalShortcut::open_on(std::shared_ptr<DbusThread> thread,
                                                                          ShortcutHandler handler, Dispatcher dispatch,
                                                                          std::string display_name) {
    auto opened = open_display(std::move(handler), std::move(dispatch), display_name);
    if (!opened) return std::unexpected(opened.error());
    auto impl = std::move(*opened);
    auto* reader = reinterpret_cast<ReaderSource*>(g_source_new(&reader_funcs, sizeof(ReaderSource)));
    reader->impl = impl.get();
    reader->fd_tag = g_source_add_unix_fd(&reader->base, ConnectionNumber(impl->display), G_IO_IN);
    g_source_set_static_name(&reader->base, "korvi-shortcut");
    impl->source = &reader->base;
    impl->shared = std::move(thread);
    g_source_attach(impl->source, impl->shared->context());
    return std::shared_ptr<GlobalShortcut>(new GlobalShortcut(std::move(impl)));
}

platform::Result<void> GlobalShortcut::register_shortcut(const Accelerator& accelerator) {
    Impl& impl = *m_impl;
    const KeySym keysym = accelerator.keysym();
    std::lock_guard lock(impl.mutex);
    if (impl.find(accelerator) != impl.grabs.end()) {
        return platform::fail(korvi::format("{} is already registered", accelerator.to_string()));
    }
    const KeyCode keycode = keysym ? XKeysymToKeycode(impl.display, keysym) : 0;
    if (!keycode) {
        return platform::fail(korvi::format("the key of {} is not on this keyboard", accelerator.to_string()));
    }
    const unsigned int modifiers = x_modifiers(accelerator.modifiers);
    int error = 0;
    {
        std::lock_guard trap(trap_mutex);
        XSync(impl.display, False);
        trap_display = impl.display;
        trap_error = 0;
        trap_previous = XSetErrorHandler(trap_handler);
        for (unsigned int variant : impl.lock_variants) {
            XGrabKey(impl.display, keycode, modifiers | variant, impl.root, False, GrabModeAsync, GrabModeAsync);
        }
        XSync(impl.display, False);
        error = trap_error;
        if (error) {
            impl.ungrab(keycode, modifiers);
            XSync(impl.display, False);
        }
        XSetErrorHandler(trap_previous);
        trap_display = nullptr;
        trap_previous = nullptr;
    }
    impl.wake();
    if (error == BadAccess) {
        return platform::fail(korvi::format("{} is already taken by another application", accelerator.to_string()));
    }
    if (error) {
        char text[128] = {};
        XGetErrorText(impl.display, error, text, sizeof text);
        return platform::fail(korvi::format("could not grab {}: {}", accelerator.to_string(), text));
    }
    impl.grabs.push_back({accelerator, keycode, modifiers});
    return {};
}

platform::Result<void> GlobalShortcut::register_shortcut(std::string_view accelerator) {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return std::unexpected(parsed.error());
    return register_shortcut(*parsed);
}

platform::Result<void> GlobalShortcut::unregister(const Accelerator& accelerator) {
    Impl& impl = *m_impl;
    std::lock_guard lock(impl.mutex);
    auto it = impl.find(accelerator);
    if (it == impl.grabs.end()) return platform::fail(korvi::format("{} is not registered", accelerator.to_string()));
    impl.ungrab(it->keycode, it->modifiers);
    XSync(impl.display, False);
    impl.grabs.erase(it);
    impl.wake();
    return {};
}

platform::Result<void> GlobalShortcut::unregister(std::string_view accelerator) {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return std::unexpected(parsed.error());
    return unregister(*parsed);
}

bool GlobalShortcut::is_registered(const Accelerator& accelerator) const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->find(accelerator) != m_impl->grabs.end();
}

void GlobalShortcut::unregister_all() {
    Impl& impl = *m_impl;
    std::lock_guard lock(impl.mutex);
    for (const auto& grab : impl.grabs) impl.ungrab(grab.keycode, grab.modifiers);
    impl.grabs.clear();
    XSync(impl.display, False);
    impl.wake();
}

Service global_shortcut_service(AppShortcutHandler handler, GlobalShortcutSettings settings) {
    Service service;
    service.name = "global-shortcut";
    service.setup = [handler = std::move(handler), settings = std::move(settings)](AppHandle app)
        -> platform::Result<void> {
        // The managed service must not keep the application alive.
        const WeakAppHandle weak = app.weak();
        ShortcutHandler on_shortcut = [weak, handler](const Accelerator& accelerator, ShortcutState state) {
            auto live = weak.lock();
            if (live && handler) handler(*live, accelerator, state);
        };
        Dispatcher to_main = [weak](MainTask task) { weak.post(std::move(task)); };
        platform::Result<std::shared_ptr<GlobalShortcut>> opened;
        if (settings.dbus_thread_name.empty()) {
            opened = GlobalShortcut::open(std::move(on_shortcut), std::move(to_main), {}, settings.thread_name);
        } else {
            auto thread = shared_dbus_thread(app, settings.dbus_thread_name);
            if (!thread) return std::unexpected(thread.error());
            opened = GlobalShortcut::open_on(*thread, std::move(on_shortcut), std::move(to_main));
        }
        if (!opened) return std::unexpected(opened.error());
        app.manage(*opened);
        return {};
    };
    return service;
}

}  // namespace korvi
