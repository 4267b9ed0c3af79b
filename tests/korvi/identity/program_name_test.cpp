// The program name the shell gives GTK before it starts: the app id, which
// the windows then carry as their X11 class and as their Wayland app id, so
// that a desktop ties them to the launcher entry of that name. One process
// per case: the X11 case on the test's Xvfb display, the Wayland case in a
// headless weston that it starts itself. The windows hold no web view.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "gui_pump.hpp"
#include "korvi/app.hpp"
#include "platform/process.hpp"
#include "scoped_env.hpp"
#include "stderr_capture.hpp"

// Last: the X11 headers define short macros.
#include <gdk/gdkx.h>

namespace {

using test_support::pump_until;
using namespace std::chrono_literals;

constexpr const char* k_app_id = "org.zentrova.korvi.program-name-test";

// The shell's app with one window of its own, shown and mapped.
struct ShownApp {
    std::optional<korvi::App> app;
    std::optional<korvi::Window> window;

    void start() {
        korvi::Context context;
        context.identifier = k_app_id;
        auto built = korvi::Builder().build(std::move(context));
        ASSERT_TRUE(built) << built.error().message;
        app.emplace(std::move(*built));
        ASSERT_TRUE(app->start());
        korvi::WindowRecord record;
        record.label = "main";
        record.width = 320;
        record.height = 200;
        auto made = app->handle().create_window_without_webview(record);
        ASSERT_TRUE(made) << made.error().message;
        window.emplace(std::move(*made));
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->gtk_window())) != FALSE; }));
    }
    ~ShownApp() {
        if (!app) return;
        app->handle().exit(0);
        EXPECT_EQ(app->run_loop(), 0);
    }
};

TEST(ProgramName, TheX11ClassIsTheAppId) {
    ShownApp shown;
    ASSERT_NO_FATAL_FAILURE(shown.start());
    EXPECT_STREQ(g_get_prgname(), k_app_id);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shown.window->gtk_window()));
    ASSERT_TRUE(GDK_IS_X11_WINDOW(gdk));
    XClassHint hint{};
    ASSERT_NE(XGetClassHint(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &hint), 0);
    const std::string instance = hint.res_name ? hint.res_name : "";
    const std::string klass = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    // The instance is the program name as it is; GTK writes the class with
    // its first letter in capitals, which desktops compare without case.
    EXPECT_EQ(instance, k_app_id);
    EXPECT_EQ(g_ascii_strcasecmp(klass.c_str(), k_app_id), 0) << klass;
}

// Whether something listens on the Unix socket: weston creates the socket
// file before it listens on it.
bool listening(const std::filesystem::path& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// A headless weston on a socket in the test's runtime directory, with the
// kiosk shell (which starts no helper clients of its own).
class HeadlessWeston {
public:
    HeadlessWeston() {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime) {
            m_error = "no XDG_RUNTIME_DIR";
            return;
        }
        platform::process::Command command;
        command.program = "weston";
        command.args = {"--backend=headless-backend.so", "--shell=kiosk-shell.so", "--socket=" + m_socket,
                        "--idle-time=0", "--no-config"};
        const std::filesystem::path log = std::filesystem::path(runtime) / "weston.log";
        command.args.push_back("--log=" + log.string());
        command.stdout_mode = platform::process::Stdio::null_device;
        command.stderr_mode = platform::process::Stdio::null_device;
        auto child = platform::process::spawn(command);
        if (!child) {
            m_error = "weston could not start (scripts/setup-deps installs it): " + child.error().message;
            return;
        }
        m_child.emplace(std::move(*child));
        const auto socket_path = std::filesystem::path(runtime) / m_socket;
        // Bounded only so that a weston that never listens ends the case.
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!listening(socket_path)) {
            auto ended = m_child->try_wait();
            if (!ended || *ended || std::chrono::steady_clock::now() > end) {
                m_error = "weston did not listen on " + socket_path.string();
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    ~HeadlessWeston() {
        if (!m_child) return;
        (void)m_child->kill(SIGTERM);
        (void)m_child->wait();
    }
    const std::string& socket() const { return m_socket; }
    const std::string& error() const { return m_error; }

private:
    std::string m_socket = "wayland-program-name-test";
    std::optional<platform::process::Child> m_child;
    std::string m_error;
};

TEST(ProgramName, TheWaylandAppIdIsTheAppId) {
    HeadlessWeston weston;
    ASSERT_TRUE(weston.error().empty()) << weston.error();
    test_support::ScopedEnv env;
    env.set("WAYLAND_DISPLAY", weston.socket())
        .set("GDK_BACKEND", "wayland")
        .set("XDG_SESSION_TYPE", "wayland")
        .set("DISPLAY", std::nullopt)
        // libwayland writes every request it sends to standard error: the
        // app id is what the toplevel's set_app_id carries.
        .set("WAYLAND_DEBUG", "client");
    std::string sent;
    {
        test_support::StderrCapture capture;
        ShownApp shown;
        shown.start();
        sent = capture.finish();
        if (::testing::Test::HasFatalFailure()) return;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shown.window->gtk_window()));
        EXPECT_FALSE(GDK_IS_X11_WINDOW(gdk)) << "GTK did not take the Wayland display";
    }
    std::vector<std::string> app_ids;
    const std::string request = "set_app_id(\"";
    for (auto at = sent.find(request); at != std::string::npos; at = sent.find(request, at + 1)) {
        const auto begin = at + request.size();
        app_ids.push_back(sent.substr(begin, sent.find('"', begin) - begin));
    }
    EXPECT_EQ(app_ids, std::vector<std::string>{k_app_id}) << sent.substr(0, 4000);
}

}  // namespace
