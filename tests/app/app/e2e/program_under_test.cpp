// The desktop program as the end-to-end tests drive it: the same start-up,
// plus the shell's script-evaluation hook and a control socket (the path in
// ZENTROVA_TEST_CONTROL) that answers one JSON request per line ("windows"
// lists every window with whether it is on screen). With
// ZENTROVA_TEST_CONTEXT "aot" the context carries the AOT test identifier;
// with "fail" building it fails. Quit steps are written to standard error as
// "quit-step: <step>"; ZENTROVA_TEST_QUIT_DEADLINE_MS shortens the quit's
// deadline, ZENTROVA_TEST_GATEWAY_WORK_LIMIT_MS sets how long it waits for
// Gateway work, and ZENTROVA_TEST_HOLD_MAIN_AT names a step after which the main
// thread is held for good (by work queued before anything the quit queues
// next). The request "stick-gateway-work" leaves the Gateway windows with
// work that never ends: a counted piece of work, a blocking pool whose every
// thread waits for good, and a window that holds a tunnel (a sleeping child)
// which therefore cannot be reaped on the pool.
#include <sys/socket.h>
#include <sys/un.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/app_events.hpp"
#include "app/desktop_main.hpp"
#include "core/app_runtime.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "platform/process.hpp"
#include "tunnel/ssh_tunnel.hpp"

namespace {

using nlohmann::json;
using zentrova_desktop::app_context::AppContext;

json window_info(const korvi::AppHandle& app, const std::string& label) {
    auto answer = app.main_thread().run_and_wait([app, label]() -> json {
        auto window = app.get_window(label);
        if (!window) return json{{"exists", false}};
        json info{{"exists", true}};
        auto visible = window->is_visible();
        info["visible"] = visible && *visible;
        if (auto size = window->inner_size()) {
            info["width"] = size->width;
            info["height"] = size->height;
        }
        if (GtkWindow* gtk = window->gtk_window()) {
            const char* title = gtk_window_get_title(gtk);
            info["title"] = title ? title : "";
        }
        return info;
    });
    return answer ? *answer : json{{"error", answer.error().message}};
}

// Every window the shell has, with whether it is on screen.
json window_list(const korvi::AppHandle& app) {
    auto answer = app.main_thread().run_and_wait([app]() -> json {
        json list = json::array();
        for (const auto& label : app.window_labels()) {
            auto window = app.get_window(label);
            if (!window) continue;
            auto visible = window->is_visible();
            list.push_back(json{{"label", label}, {"visible", visible && *visible}});
        }
        return list;
    });
    return answer ? json{{"ok", *answer}} : json{{"error", answer.error().message}};
}

json window_action(const korvi::AppHandle& app, const std::string& label, const std::string& action) {
    auto answer = app.main_thread().run_and_wait([app, label, action]() -> json {
        auto window = app.get_window(label);
        if (!window) return json{{"error", "no such window"}};
        platform::Result<void> done;
        if (action == "close") done = window->close();
        if (action == "hide") done = window->hide();
        if (!done) return json{{"error", done.error().message}};
        return json{{"ok", true}};
    });
    return answer ? *answer : json{{"error", answer.error().message}};
}

// How many of the stuck jobs are in the blocking pool's queue: the request
// answers only once every one is, so that a job the quit posts later (the
// tunnel's stop above all) queues behind them. The pool's own long-lived jobs
// may keep some of them waiting for good, so what counts is their being
// queued, not their running: each counts itself as it goes to the queue.
struct QueuedJobs {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t queued = 0;
};

boost::asio::awaitable<void> block_a_pool_thread(platform::async::Runtime* runtime, QueuedJobs* jobs) {
    auto forever = [] {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    };
    {
        std::lock_guard lock(jobs->mutex);
        ++jobs->queued;
    }
    jobs->changed.notify_all();
    // Nothing runs on this strand between the count and the job's posting,
    // which the wait below starts without suspending elsewhere first.
    co_await runtime->spawn_blocking(std::move(forever));
}

json stick_gateway_work(const korvi::AppHandle& app) {
    namespace gw = zentrova_desktop::gateway_windows;
    auto windows = app.try_state<gw::GatewayWindows>();
    auto runtime = zentrova_desktop::app_runtime::app_runtime(app);
    if (!windows || !runtime) return json{{"error", "no Gateway windows"}};
    auto guard = gw::begin_gateway_work(windows);
    if (!guard) return json{{"error", guard.error().message}};
    // Never dropped (nor freed, so kept where the program can still reach
    // it): the work never ends.
    static auto* const stuck = new std::vector<gw::GatewayWorkGuard>();
    stuck->push_back(std::move(*guard));
    // Never freed either: the jobs that count into it never end.
    auto* const jobs = new QueuedJobs();
    const std::size_t pool = (*runtime)->blocking_count();
    for (std::size_t i = 0; i < pool; ++i) (*runtime)->spawn(block_a_pool_thread(*runtime, jobs));
    {
        std::unique_lock lock(jobs->mutex);
        if (!jobs->changed.wait_for(lock, std::chrono::seconds(60), [&] { return jobs->queued == pool; }))
            return json{{"error", "the stuck jobs did not all reach the blocking pool"}};
    }

    platform::process::Command command;
    command.program = "/bin/sleep";
    command.args = {"600"};
    command.new_process_group = true;
    command.stderr_mode = platform::process::Stdio::pipe;
    auto child = platform::process::spawn(command);
    if (!child) return json{{"error", child.error().message}};
    const pid_t pid = child->pid();
    auto tunnel = zentrova_desktop::ssh_tunnel::SshTunnelProcess::adopt(std::move(*child));
    if (!tunnel) return json{{"error", tunnel.error().message}};
    constexpr std::string_view label = "gateway-stuck";
    gw::window_entry(*windows->registry.lock(), label);
    if (auto attached = gw::attach_tunnel_process(app, label, std::move(*tunnel)); !attached)
        return json{{"error", attached.error().message}};
    return json{{"ok", pid}};
}

json handle(const korvi::AppHandle& app, const json& request) {
    const std::string op = request.value("op", "");
    if (op == "eval") {
        auto value = app.test_eval(request.value("webview", "main"), request.value("script", "null"));
        if (!value) return json{{"error", value.error().message}};
        return json{{"ok", *value}};
    }
    if (op == "window") return window_info(app, request.value("label", "main"));
    if (op == "windows") return window_list(app);
    if (op == "close" || op == "hide") return window_action(app, request.value("label", "main"), op);
    if (op == "stick-gateway-work") return stick_gateway_work(app);
    if (op == "exit") {
        app.exit(request.value("code", 0));
        return json{{"ok", true}};
    }
    return json{{"error", "unknown op"}};
}

// The control threads are named "test-..." so that counts of the program's
// own threads can leave them out.
void serve_connection(korvi::AppHandle app, int fd) {
    ::pthread_setname_np(::pthread_self(), "test-connection");
    std::string buffer;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            json request = json::parse(line, nullptr, false);
            const std::string reply = handle(app, request).dump() + "\n";
            if (::write(fd, reply.data(), reply.size()) < 0) break;
        }
    }
    ::close(fd);
}

void serve_control(korvi::AppHandle app, std::string path) {
    ::pthread_setname_np(::pthread_self(), "test-control");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
        std::perror("control socket");
        return;
    }
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread(serve_connection, app, fd).detach();
    }
}

}  // namespace

int main() {
    zentrova_desktop::desktop_main::DesktopMainOptions options;
    const char* context = std::getenv("ZENTROVA_TEST_CONTEXT");
    const std::string context_mode = context ? context : "";
    options.build_context = [context_mode]() -> AppContext {
        if (context_mode == "fail") throw std::runtime_error("the test asked the context to fail");
        namespace app_context = zentrova_desktop::app_context;
        AppContext built = app_context::build_app_context(app_context::compiled_asset_table());
        if (context_mode == "aot") built.shell.identifier = std::string(app_context::aot_test_identifier);
        return built;
    };
    options.enable_test_control = true;
    options.on_built = [](korvi::AppHandle app) {
        namespace app_events = zentrova_desktop::app_events;
        auto quit = std::make_shared<app_events::QuitSettings>();
        const char* hold = std::getenv("ZENTROVA_TEST_HOLD_MAIN_AT");
        quit->observer = [weak = app.weak(), hold = std::string(hold ? hold : "")](std::string_view step) {
            std::fprintf(stderr, "quit-step: %.*s\n", static_cast<int>(step.size()), step.data());
            std::fflush(stderr);
            if (!hold.empty() && step == hold) {
                (void)weak.post([] {
                    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
                });
            }
        };
        if (const char* deadline = std::getenv("ZENTROVA_TEST_QUIT_DEADLINE_MS"))
            quit->deadline = std::chrono::milliseconds(std::atoll(deadline));
        if (const char* limit = std::getenv("ZENTROVA_TEST_GATEWAY_WORK_LIMIT_MS"))
            quit->gateway_work_limit = std::chrono::milliseconds(std::atoll(limit));
        app.manage(quit);
        if (const char* path = std::getenv("ZENTROVA_TEST_CONTROL")) {
            std::thread(serve_control, app, std::string(path)).detach();
        }
    };
    zentrova_desktop::desktop_main::desktop_main(std::move(options));
}
