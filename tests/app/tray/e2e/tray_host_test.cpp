// The program's tray icon against the session bus as a desktop offers it.
// Without a tray host the AppIndicator library falls back to a GTK status
// icon after a short wait, which docks in the display's old-style system
// tray (one served from this process), and the program must run on through
// that. With a host (a fake org.kde.StatusNotifierWatcher on the private
// bus, served from this process) the icon registers itself and answers as
// "zentrova-main".
#include <gio/gio.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "status_notifier_watcher.hpp"
#include "platform/process.hpp"
#include "test_files.hpp"
// Last: the X11 headers define short macros.
#include "xembed_tray.hpp"

namespace {

using namespace std::chrono_literals;

using test_support::read_file;
using test_support::temp_dir;

// The program itself, its standard error in a file for the failure message
// (a sanitizer's report lands there).
class Program {
public:
    explicit Program(const std::string& name) : m_stderr(temp_dir() / (name + ".stderr")) {
        platform::process::Command command;
        command.program = "/bin/sh";
        command.args = {"-c", "exec \"$0\" 2>\"$PROGRAM_STDERR\"", PROGRAM_PATH};
        command.environment.set("PROGRAM_STDERR", m_stderr.string());
        command.new_process_group = true;
        auto child = platform::process::spawn(command);
        if (!child) throw std::runtime_error(child.error().message);
        m_child.emplace(std::move(*child));
    }

    // True while the program has not ended.
    bool running() {
        auto status = m_child->try_wait();
        return status && !*status;
    }
    std::string stderr_text() const { return read_file(m_stderr); }
    pid_t pid() const { return m_child->pid(); }

private:
    std::filesystem::path m_stderr;
    // Dropped last: the whole group is killed and reaped.
    std::optional<platform::process::Child> m_child;
};

using test_support::TrayHost;

TEST(TrayHost, WithoutATrayHostTheProgramRunsOnThroughTheFallbackIcon) {
    test_support::XEmbedTray tray;
    ASSERT_EQ(tray.error(), "");
    Program program("no-tray-host");
    // The fallback icon is the program's own window asking to be docked.
    const auto icon = tray.wait_for_dock(90s);
    ASSERT_TRUE(icon) << "no icon asked to be docked:\n" << program.stderr_text();
    EXPECT_EQ(icon->pid, program.pid());
    // The library gives up on the watcher within a fraction of a second; ten
    // seconds leave room for the fallback and the main page's start.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(program.running()) << "the program ended after " << i * 100 << " ms:\n" << program.stderr_text();
    }
}

TEST(TrayHost, WithATrayHostTheIconRegistersAsTheAppsItem) {
    TrayHost host;
    Program program("tray-host");
    auto item = host.wait_for_item(90s);
    ASSERT_TRUE(item) << "no item registered:\n" << program.stderr_text();
    EXPECT_FALSE(item->sender.empty());
    EXPECT_EQ(host.item_property(*item, "Id"), "zentrova-main");
    EXPECT_EQ(host.item_property(*item, "Status"), "Active");
    EXPECT_TRUE(program.running()) << program.stderr_text();
}

}  // namespace
