// The desktop program from its start to its main page painted, and what it
// and its web processes hold three seconds later, beside a bare GTK +
// WebKitGTK window showing the program's own page files (bench_bare_window,
// bench/bare_window/), in the same run. Both are the built programs
// themselves, started anew for every iteration, so that how the program is
// linked (what it exports, which libraries it maps) counts as it does for a
// user. `--baseline=PATH` adds another build of the program (a copy of the
// one before a change, say) to the same run, named after the folder it is in;
// it may be given more than once.
//
// A page counts as painted when the X server shows its background: a quarter
// of the pixels sampled on three rows of the window have one of the page's
// background colours (theme.css's --bg), which neither the blank web view
// nor the window behind it has. Then, after the settling time:
//   pss_tree   PSS of the process and all its descendants (the web processes),
//              and uss_tree their private memory
//   pss_main   PSS of the process alone, and uss_main its private memory
//   anon_main  the process's anonymous memory (heap, arenas, stacks, the
//              pages of libraries it wrote to), which no other process
//              shares: it holds still where the PSS and private memory of
//              library code move with what else maps the same files
//   threads    threads of the process
//   libraries  shared objects the process maps
// in KiB (what is swapped out counted in) and counts, averaged over the
// iterations. PSS shares each page among all the processes that map it, those
// of other programs on the machine too, so it moves with what else runs; the
// private memory does not. Run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true to interleave the sides.
// ZENTROVA_BENCH_LIST_LIBRARIES=1 also prints, per
// program, each library its last launch mapped that no launch of the bare
// window did, with its PSS.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/process_tree.hpp"
#include "support/smoke_pass.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto k_settle = 3s;
constexpr auto k_paint_bound = 120s;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "app_launch_bench: %s\n", why.c_str());
    std::exit(1);
}

// The page's background colours as 0xRRGGBB, from the page files' theme.
std::vector<unsigned long> page_backgrounds() {
    const fs::path theme = fs::path(ZENTROVA_SOURCE_DIR) / "ui/pages/theme.css";
    std::ifstream in(theme);
    std::stringstream text;
    text << in.rdbuf();
    const std::string css = text.str();
    std::vector<unsigned long> colours;
    const std::regex bg(R"(--bg:\s*#([0-9a-fA-F]{6})\s*;)");
    for (auto it = std::sregex_iterator(css.begin(), css.end(), bg); it != std::sregex_iterator(); ++it) {
        colours.push_back(std::stoul((*it)[1].str(), nullptr, 16));
    }
    if (colours.empty()) die("no --bg colour in " + theme.string());
    return colours;
}

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The X server as the launches see it: which window a process shows, and
// whether the page is painted in it.
class Screen {
public:
    Screen() : m_display(XOpenDisplay(nullptr)), m_backgrounds(page_backgrounds()) {
        if (!m_display) die("no X display (DISPLAY)");
        // A window may go away between a look-up and a read.
        XSetErrorHandler(ignore_x_error);
        m_pid_atom = XInternAtom(m_display, "_NET_WM_PID", False);
    }
    ~Screen() { XCloseDisplay(m_display); }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    struct Shown {
        Window window = 0;
        int width = 0;
        int height = 0;
    };

    // The largest viewable window of the process, a top-level one or one a
    // window manager framed; none when it shows nothing yet.
    Shown window_of(pid_t pid) {
        Shown best;
        look(DefaultRootWindow(m_display), pid, 2, best);
        return best;
    }

    bool painted(const Shown& shown) {
        int samples = 0;
        int background = 0;
        for (const int row : {shown.height / 4, shown.height / 2, shown.height * 3 / 4}) {
            XImage* image = XGetImage(m_display, shown.window, 0, row, static_cast<unsigned>(shown.width), 1,
                                      AllPlanes, ZPixmap);
            if (!image) return false;
            for (int x = 0; x < shown.width; x += 4) {
                const unsigned long pixel = XGetPixel(image, x, 0) & 0xffffff;
                ++samples;
                if (std::find(m_backgrounds.begin(), m_backgrounds.end(), pixel) != m_backgrounds.end()) ++background;
            }
            XDestroyImage(image);
        }
        return samples > 0 && background * 4 >= samples;
    }

private:
    void look(Window window, pid_t pid, int depth, Shown& best) {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, window, &root, &parent, &children, &count)) return;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(m_display, children[i], &attributes) || attributes.map_state != IsViewable) {
                continue;
            }
            if (owner(children[i]) == pid) {
                if (attributes.width * attributes.height > best.width * best.height) {
                    best = Shown{children[i], attributes.width, attributes.height};
                }
            } else if (depth > 1) {
                look(children[i], pid, depth - 1, best);
            }
        }
        if (children) XFree(children);
    }

    pid_t owner(Window window) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        pid_t pid = 0;
        if (XGetWindowProperty(m_display, window, m_pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) == Success &&
            data) {
            if (format == 32 && items == 1) pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
        return pid;
    }

    Display* m_display;
    std::vector<unsigned long> m_backgrounds;
    Atom m_pid_atom = 0;
};

Screen& screen() {
    static Screen instance;
    return instance;
}

// A field of /proc/PID/smaps_rollup or /proc/PID/status, in its own unit.
long proc_field(pid_t pid, const char* file, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return 0;
}

// PSS in KiB per shared object the process maps (the path's file name).
std::map<std::string, long> library_pss(pid_t pid) {
    std::map<std::string, long> found;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string current;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
            const auto slash = line.find('/');
            current.clear();
            if (slash != std::string::npos) {
                const std::string path = line.substr(slash);
                const std::string name = fs::path(path).filename();
                static const std::regex shared_object(R"(.*\.so(\.[0-9]+)*)");
                if (std::regex_match(name, shared_object)) current = name;
            }
            if (!current.empty()) found.emplace(current, 0);
        } else if (!current.empty() && line.starts_with("Pss:")) {
            found[current] += std::stol(line.substr(4));
        }
    }
    return found;
}

struct Launch {
    double seconds = 0;
    long pss_tree_kib = 0;
    long uss_tree_kib = 0;
    long pss_main_kib = 0;
    long uss_main_kib = 0;
    long anon_main_kib = 0;
    long threads = 0;
    std::map<std::string, long> libraries;
};

Launch launch(const std::string& program) {
    platform::process::Command command;
    command.program = program;
    command.stdout_mode = platform::process::Stdio::null_device;
    command.stderr_mode = platform::process::Stdio::null_device;
    command.new_process_group = true;
    const auto start = std::chrono::steady_clock::now();
    auto child = platform::process::spawn(command);
    if (!child) die(child.error().message);
    Launch result;
    for (;;) {
        if (auto ended = child->try_wait(); ended && *ended) die(program + " ended before it painted its page");
        if (std::chrono::steady_clock::now() - start > k_paint_bound) die(program + " did not paint its page");
        const Screen::Shown shown = screen().window_of(child->pid());
        if (shown.window && screen().painted(shown)) break;
        std::this_thread::sleep_for(2ms);
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(bench_support::scaled(k_settle));
    const pid_t main = child->pid();
    // What a busy machine pushed out to swap still counts.
    const auto pss_kib = [](pid_t pid) {
        return proc_field(pid, "smaps_rollup", "Pss") + proc_field(pid, "smaps_rollup", "SwapPss");
    };
    const auto private_kib = [](pid_t pid) {
        return proc_field(pid, "smaps_rollup", "Private_Clean") + proc_field(pid, "smaps_rollup", "Private_Dirty") +
               proc_field(pid, "smaps_rollup", "Swap");
    };
    for (const pid_t pid : bench_support::process_tree(main)) {
        result.pss_tree_kib += pss_kib(pid);
        result.uss_tree_kib += private_kib(pid);
    }
    result.pss_main_kib = pss_kib(main);
    result.uss_main_kib = private_kib(main);
    result.anon_main_kib =
        proc_field(main, "smaps_rollup", "Anonymous") + proc_field(main, "smaps_rollup", "Swap");
    result.threads = proc_field(main, "status", "Threads");
    result.libraries = library_pss(main);
    (void)child->signal_group(SIGKILL);
    (void)child->wait();
    return result;
}

// The libraries per side, for the listing at the end.
std::map<std::string, std::map<std::string, long>>& libraries_seen() {
    static std::map<std::string, std::map<std::string, long>> seen;
    return seen;
}

void run_launches(benchmark::State& state, const std::string& side, const std::string& program) {
    Launch sum;
    std::size_t libraries = 0;
    for (auto _ : state) {
        Launch one = launch(program);
        state.SetIterationTime(one.seconds);
        sum.pss_tree_kib += one.pss_tree_kib;
        sum.uss_tree_kib += one.uss_tree_kib;
        sum.pss_main_kib += one.pss_main_kib;
        sum.uss_main_kib += one.uss_main_kib;
        sum.anon_main_kib += one.anon_main_kib;
        sum.threads += one.threads;
        libraries += one.libraries.size();
        auto& seen = libraries_seen()[side];
        // The bare window's are every library any of its launches mapped.
        if (side != "BareWindow") seen.clear();
        seen.merge(one.libraries);
    }
    using benchmark::Counter;
    state.counters["pss_tree"] = Counter(static_cast<double>(sum.pss_tree_kib), Counter::kAvgIterations);
    state.counters["uss_tree"] = Counter(static_cast<double>(sum.uss_tree_kib), Counter::kAvgIterations);
    state.counters["pss_main"] = Counter(static_cast<double>(sum.pss_main_kib), Counter::kAvgIterations);
    state.counters["uss_main"] = Counter(static_cast<double>(sum.uss_main_kib), Counter::kAvgIterations);
    state.counters["anon_main"] = Counter(static_cast<double>(sum.anon_main_kib), Counter::kAvgIterations);
    state.counters["threads"] = Counter(static_cast<double>(sum.threads), Counter::kAvgIterations);
    state.counters["libraries"] = Counter(static_cast<double>(libraries), Counter::kAvgIterations);
}

void list_libraries() {
    const auto& seen = libraries_seen();
    const auto bare = seen.find("BareWindow");
    if (bare == seen.end()) return;
    for (const auto& [side, libraries] : seen) {
        if (side == "BareWindow") continue;
        long total = 0;
        std::string lines;
        for (const auto& [name, pss] : libraries) {
            if (bare->second.contains(name)) continue;
            total += pss;
            lines += "  " + name + " " + std::to_string(pss) + " KiB\n";
        }
        std::printf("%s maps %zu libraries the bare window does not (%ld KiB PSS):\n%s", side.c_str(),
                    libraries.size() - std::count_if(libraries.begin(), libraries.end(),
                                                     [&](const auto& l) { return bare->second.contains(l.first); }),
                    total, lines.c_str());
    }
}

// Takes every --<name>=VALUE out of the arguments.
std::vector<std::string> take_flag(int& argc, char** argv, std::string_view name) {
    std::vector<std::string> values;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
            values.emplace_back(arg.substr(name.size() + 1));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    const auto programs = take_flag(argc, argv, "--program");
    const std::string program = programs.empty() ? ZENTROVA_BENCH_PROGRAM : programs.back();
    const auto baselines = take_flag(argc, argv, "--baseline");
    const std::string bare = ZENTROVA_BENCH_BARE_WINDOW;

    const int iterations = bench_support::iterations(5);
    auto add = [&](const std::string& side, const std::string& path) {
        if (!fs::exists(path)) die("no program at " + path);
        benchmark::RegisterBenchmark(("BM_Launch/" + side).c_str(),
                                     [side, path](benchmark::State& state) { run_launches(state, side, path); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(iterations);
    };
    add("BareWindow", bare);
    add("Program", program);
    for (const auto& baseline : baselines) {
        add("Baseline/" + fs::path(baseline).parent_path().filename().string(), baseline);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (const char* list = std::getenv("ZENTROVA_BENCH_LIST_LIBRARIES"); list && std::string_view(list) == "1") {
        list_libraries();
    }
    return 0;
}
