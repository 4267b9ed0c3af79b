// The desktop program from its start to the main page loaded, and what it
// and its web processes hold in memory (PSS) two seconds later, beside a bare
// GTK + WebKitGTK window loading the same page from the same compiled-in
// assets, in the same run. Each side runs as a child process of its own (the
// program never returns from its loop), started anew for every iteration;
// it prints "loaded" on standard output when its page has loaded.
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
#include "context/app_context.hpp"
#include "platform/process.hpp"
#include "support/smoke_pass.hpp"

namespace {

using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "app_launch_bench: %s\n", why.c_str());
    std::exit(1);
}

void announce_loaded() {
    std::fputs("loaded\n", stdout);
    std::fflush(stdout);
}

[[noreturn]] void run_program_child() {
    zentrova_desktop::desktop_main::DesktopMainOptions options;
    options.enable_test_control = true;
    options.on_built = [](korvi::AppHandle app) {
        std::thread([app] {
            for (;;) {
                auto state = app.test_eval("main", "location.href + '|' + document.readyState");
                if (state && *state == "korvi://localhost/|complete") break;
                std::this_thread::sleep_for(5ms);
            }
            announce_loaded();
        }).detach();
    };
    zentrova_desktop::desktop_main::desktop_main(std::move(options));
}

korvi::AssetTable* g_assets = nullptr;

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = korvi::serve_asset(*g_assets, path ? path : "/", std::nullopt);
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* bytes = new std::vector<std::uint8_t>(std::move(served->bytes));
    const auto size = bytes->size();
    GBytes* data = g_bytes_new_with_free_func(
        bytes->data(), size, [](gpointer owner) { delete static_cast<std::vector<std::uint8_t>*>(owner); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), served->mime_type.c_str());
    g_object_unref(stream);
}

[[noreturn]] void run_bare_child() {
    static korvi::AssetTable assets = zentrova_desktop::app_context::compiled_asset_table();
    g_assets = &assets;
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", serve_asset, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(reinterpret_cast<GtkWindow*>(window), 1080, 720);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(reinterpret_cast<GtkContainer*>(window), view);
    g_signal_connect(view, "load-changed",
                     reinterpret_cast<GCallback>(reinterpret_cast<void (*)()>(
                         +[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                             if (event == WEBKIT_LOAD_FINISHED) announce_loaded();
                         })),
                     nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(reinterpret_cast<WebKitWebView*>(view), "bare://localhost/index.html");
    gtk_main();
    std::exit(0);
}

// The PSS in KiB of the process and all its descendants.
long descendants_pss_kib(pid_t root) {
    std::vector<pid_t> pids{root};
    for (std::size_t i = 0; i < pids.size(); ++i) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == pids[i]) pids.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    long total = 0;
    for (pid_t pid : pids) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);) {
            if (line.starts_with("Pss:")) total += std::stol(line.substr(4));
        }
    }
    return total;
}

struct Launch {
    double seconds = 0;
    long pss_kib = 0;
};

Launch launch(const char* mode) {
    platform::process::Command command;
    command.program = "/proc/self/exe";
    command.environment.set("ZENTROVA_BENCH_CHILD", mode);
    command.stdout_mode = platform::process::Stdio::pipe;
    command.new_process_group = true;
    const auto start = std::chrono::steady_clock::now();
    auto child = platform::process::spawn(command);
    if (!child) die(child.error().message);
    platform::process::UniqueFd out = child->take_stdout();
    std::string seen;
    while (seen.find("loaded") == std::string::npos) {
        pollfd pfd{out.get(), POLLIN, 0};
        if (::poll(&pfd, 1, 120'000) <= 0) die(std::string(mode) + " did not load its page");
        char buffer[64];
        const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
        if (n <= 0) die(std::string(mode) + " ended before its page loaded");
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    Launch result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(bench_support::scaled(2s));
    result.pss_kib = descendants_pss_kib(child->pid());
    (void)child->signal_group(SIGKILL);
    (void)child->wait();
    return result;
}

void run_launches(benchmark::State& state, const char* mode) {
    long pss = 0;
    for (auto _ : state) {
        const Launch one = launch(mode);
        state.SetIterationTime(one.seconds);
        pss = one.pss_kib;
    }
    state.counters["pss_kib"] = static_cast<double>(pss);
}

void BM_BareWindowLaunch(benchmark::State& state) { run_launches(state, "bare"); }
void BM_ProgramLaunch(benchmark::State& state) { run_launches(state, "program"); }

BENCHMARK(BM_BareWindowLaunch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(bench_support::iterations(3));
BENCHMARK(BM_ProgramLaunch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(bench_support::iterations(3));

}  // namespace

int main(int argc, char** argv) {
    if (const char* child = std::getenv("ZENTROVA_BENCH_CHILD")) {
        if (std::string_view(child) == "program") run_program_child();
        run_bare_child();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
