// What an idle window costs: the CPU time (and context switches) that the
// desktop program and its web processes use over a few seconds while the
// main window shows the app page and nobody touches it, shown and hidden
// (the tray's "close"), beside a bare GTK + WebKitGTK window on a blank page
// in the same run. Each side is a child process of its own, started anew; it
// prints "ready" on standard output once its scene is set, and the figures
// come from /proc for the child and all its descendants.
//
// The app page is shown in its "reconnecting" mode, which has every one of
// the page's animations on screen: the brand image, the pulsing status dot
// and the spinner.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_main.hpp"
#include "platform/process.hpp"
#include "support/process_tree.hpp"
#include "support/smoke_pass.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long each scene settles before and is measured after.
constexpr auto k_settle = 2s;
constexpr auto k_window = 3s;
constexpr const char* k_page = "korvi://localhost/?mode=reconnecting";

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "app_idle_cpu_bench: %s\n", why.c_str());
    std::exit(1);
}

void announce_ready() {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

bool wait_for_page(const korvi::AppHandle& app, const std::string& wanted, std::chrono::seconds bound = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        auto state = app.test_eval("main", "location.href + '|' + document.readyState");
        if (state && *state == wanted + "|complete") return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The program with nothing configured but a local Gateway and no CLI to
// reach it: it shows its page and has nothing to poll. The scene is the
// reconnecting page, then, for "hidden", the main window hidden.
[[noreturn]] void run_program_child(bool hidden) {
    zentrova_desktop::desktop_main::DesktopMainOptions options;
    options.enable_test_control = true;
    options.on_built = [hidden](korvi::AppHandle app) {
        std::thread([app, hidden] {
            // The page the program chose first, when it chooses in time;
            // the scene replaces it either way.
            if (!wait_for_page(app, "korvi://localhost/?mode=missingCli", 10s) &&
                !wait_for_page(app, "korvi://localhost/")) {
                die("the program did not show its page");
            }
            (void)app.test_eval("main", std::string("location.replace('") + k_page + "'); true");
            if (!wait_for_page(app, k_page)) die("the program did not show the reconnecting page");
            if (hidden) {
                auto done = app.main_thread().run_and_wait([app] {
                    if (auto window = app.get_window("main")) (void)window->hide();
                });
                (void)done;
                const auto deadline = std::chrono::steady_clock::now() + 30s;
                while (std::chrono::steady_clock::now() < deadline) {
                    auto state = app.test_eval("main", "document.visibilityState");
                    if (state && *state == "hidden") break;
                    std::this_thread::sleep_for(20ms);
                }
            }
            announce_ready();
        }).detach();
    };
    zentrova_desktop::desktop_main::desktop_main(std::move(options));
}

[[noreturn]] void run_blank_child() {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(reinterpret_cast<GtkWindow*>(window), 1080, 720);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(reinterpret_cast<GtkContainer*>(window), view);
    g_signal_connect(view, "load-changed",
                     reinterpret_cast<GCallback>(reinterpret_cast<void (*)()>(
                         +[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                             if (event == WEBKIT_LOAD_FINISHED) announce_ready();
                         })),
                     nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(reinterpret_cast<WebKitWebView*>(view), "about:blank");
    gtk_main();
    std::exit(0);
}

struct Usage {
    double cpu_seconds = 0;
    long switches = 0;
};

// CPU time (user + system) and context switches of the process tree.
Usage usage_of(pid_t root) {
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    Usage usage;
    for (pid_t pid : bench_support::process_tree(root)) {
        const fs::path dir = "/proc/" + std::to_string(pid);
        const std::string stat = bench_support::read_text(dir / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        // Fields 3.. follow the name; utime and stime are fields 14 and 15.
        std::vector<std::string> fields;
        while (rest >> field) fields.push_back(field);
        if (fields.size() > 12) usage.cpu_seconds += static_cast<double>(std::stol(fields[11]) + std::stol(fields[12])) / ticks;
        std::error_code error;
        for (const auto& task : fs::directory_iterator(dir / "task", error)) {
            std::istringstream status(bench_support::read_text(task.path() / "status"));
            for (std::string line; std::getline(status, line);) {
                if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
                    usage.switches += std::stol(line.substr(line.find(':') + 1));
                }
            }
        }
    }
    return usage;
}

struct Sample {
    double cpu_percent = 0;
    double switches_per_second = 0;
};

Sample measure(const char* mode) {
    const fs::path home = fs::temp_directory_path() / ("idle-cpu-" + std::to_string(::getpid()) + "-" + mode);
    fs::create_directories(home);
    std::ofstream(home / "zentrova.json") << R"({"gateway":{"mode":"local"}})";

    platform::process::Command command;
    command.program = "/proc/self/exe";
    command.environment.set("ZENTROVA_BENCH_CHILD", mode);
    command.environment.set("HOME", home.string());
    command.environment.set("ZENTROVA_CONFIG_PATH", (home / "zentrova.json").string());
    command.environment.set("ZENTROVA_DESKTOP_CLI", (home / "no-cli").string());
    command.environment.set("PATH", "/usr/bin:/bin");
    command.stdout_mode = platform::process::Stdio::pipe;
    command.new_process_group = true;
    auto child = platform::process::spawn(command);
    if (!child) die(child.error().message);
    platform::process::UniqueFd out = child->take_stdout();
    std::string seen;
    while (seen.find("ready") == std::string::npos) {
        pollfd pfd{out.get(), POLLIN, 0};
        if (::poll(&pfd, 1, 120'000) <= 0) die(std::string(mode) + " did not set its scene");
        char buffer[64];
        const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
        if (n <= 0) die(std::string(mode) + " ended before its scene was set");
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(bench_support::scaled(k_settle));
    const Usage before = usage_of(child->pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(bench_support::scaled(k_window));
    const Usage after = usage_of(child->pid());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)child->signal_group(SIGKILL);
    (void)child->wait();
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return Sample{100.0 * (after.cpu_seconds - before.cpu_seconds) / elapsed,
                  static_cast<double>(after.switches - before.switches) / elapsed};
}

void run_scene(benchmark::State& state, const char* mode) {
    Sample sample;
    for (auto _ : state) {
        sample = measure(mode);
        state.SetIterationTime(sample.cpu_percent / 100.0);
    }
    state.counters["cpu_percent"] = sample.cpu_percent;
    state.counters["switches_per_s"] = sample.switches_per_second;
}

void BM_BlankWebKitWindow(benchmark::State& state) { run_scene(state, "blank"); }
void BM_AppPageShown(benchmark::State& state) { run_scene(state, "shown"); }
void BM_AppPageHidden(benchmark::State& state) { run_scene(state, "hidden"); }

// The iteration "time" is the CPU seconds used per second of idle window.
BENCHMARK(BM_BlankWebKitWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AppPageShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AppPageHidden)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (const char* child = std::getenv("ZENTROVA_BENCH_CHILD")) {
        const std::string_view mode = child;
        if (mode == "blank") run_blank_child();
        run_program_child(mode == "hidden");
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
