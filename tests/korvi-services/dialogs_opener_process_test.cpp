// Dialog answers through the test seam, the opener's scheme rule and a real
// launch through GIO's default handler, and the restart command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <iterator>
#include <thread>

#include "korvi/services/deep_links.hpp"
#include "korvi/services/dialogs.hpp"
#include "korvi/services/opener.hpp"
#include "korvi/services/process_control.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;

// Checks the services that reach out of the program: dialogs, opening of URLs and paths, and
// restarting. Dialogs run on a TestDialogBackend whose state object the test keeps, so it can see
// what was shown and give the answers itself. Most dialog tests also collect the posted tasks,
// which puts a gap between asking and showing where a dialog can be withdrawn. The opener and
// restart tests use recording callbacks for the rules, and small shell scripts in a fresh temp_dir
// for real launches, which wait_for_file then waits for.
fs::path temp_dir(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    auto dir = fs::path(tmp ? tmp : "/tmp") / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

using test_support::read_file;

// Polls up to 2000 times at 10 ms, about 20 seconds in all. The size must be above zero because a
// shell redirection creates the file before the command writes to it, so existence alone could
// lead to reading an empty file.
bool wait_for_file(const fs::path& path) {
    for (int i = 0; i < 2000; ++i) {
        if (fs::exists(path) && fs::file_size(path) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Dialogs, SeamAnswersReachTheirCallbacks) {
    auto backend = std::make_unique<korvi::TestDialogBackend>();
    // Must be taken before the backend is moved into Dialogs, as the pointer is empty after that.
    auto state = backend->state();
    std::vector<korvi::MainTask> posted;
    // This dispatcher stores the tasks and does not run them, so the test decides when the main
    // thread's work happens.
    korvi::Dialogs dialogs(std::move(backend), [&](korvi::MainTask task) { posted.push_back(std::move(task)); });

    std::vector<std::string> answers;
    ASSERT_TRUE(dialogs.message({"Use bundled runtime", "It failed.", korvi::MessageKind::Error, false, {}, {}},
                                [&](bool ok) { answers.push_back(ok ? "first ok" : "first cancel"); }));
    ASSERT_TRUE(dialogs.message({"Install", "Go?", korvi::MessageKind::Warning, true, "Install", "Not now"},
                                [&](bool ok) { answers.push_back(ok ? "second ok" : "second cancel"); }));
    std::optional<fs::path> saved;
    // An empty path is also what cancelling delivers, so a separate flag tells "answered" from
    // "not yet answered".
    bool save_answered = false;
    ASSERT_TRUE(dialogs.save_file({"Save", fs::path("/tmp"), "report.txt", {{"Text", {"*.txt"}}}, std::nullopt},
                                  [&](std::optional<fs::path> path) {
                                      save_answered = true;
                                      saved = std::move(path);
                                  }));
    // Nothing is shown until the dispatcher runs the steps, and the caller
    // was never blocked.
    EXPECT_TRUE(state->messages.empty());
    // One task for each dialog, two messages and a save dialog. Asking has returned success
    // although none of them is on screen yet.
    ASSERT_EQ(posted.size(), 3u);
    for (auto& task : posted) task();
    ASSERT_EQ(state->messages.size(), 2u);
    EXPECT_EQ(state->messages[1].ok_label, "Install");
    EXPECT_EQ(state->messages[1].cancel_label, "Not now");
    EXPECT_EQ(state->saves.at(0).file_name, "report.txt");
    EXPECT_TRUE(answers.empty());

    // Answers go to the oldest waiting message first: true reaches "Use bundled runtime" and false
    // reaches "Install". The labels in the expected list would show a mix-up.
    EXPECT_TRUE(korvi::TestDialogBackend::answer_message(*state, true));
    EXPECT_TRUE(korvi::TestDialogBackend::answer_message(*state, false));
    EXPECT_FALSE(korvi::TestDialogBackend::answer_message(*state, true)) << "nothing left to answer";
    EXPECT_EQ(answers, (std::vector<std::string>{"first ok", "second cancel"}));
    EXPECT_TRUE(korvi::TestDialogBackend::answer_save_file(*state, fs::path("/tmp/report.txt")));
    EXPECT_TRUE(save_answered);
    EXPECT_EQ(saved, fs::path("/tmp/report.txt"));
}

// A save dialog closed by its caller leaves the screen without an answer:
// closed while it waits, or before it was even shown.
TEST(Dialogs, AClosedSaveDialogNeverAnswers) {
    auto backend = std::make_unique<korvi::TestDialogBackend>();
    auto state = backend->state();
    std::vector<korvi::MainTask> posted;
    korvi::Dialogs dialogs(std::move(backend), [&](korvi::MainTask task) { posted.push_back(std::move(task)); });
    int answers = 0;
    korvi::SaveFileDialog shown_first;
    shown_first.title = "Save";
    shown_first.parent = "main";
    auto waiting = dialogs.save_file(shown_first, [&](std::optional<fs::path>) { ++answers; });
    ASSERT_TRUE(waiting);
    korvi::SaveFileDialog closed_first;
    closed_first.title = "Early";
    auto early = dialogs.save_file(closed_first, [&](std::optional<fs::path>) { ++answers; });
    ASSERT_TRUE(early);
    // Closed while its task is still queued. The task is run below all the same and must find out
    // that there is nothing left to show.
    early->close();
    for (auto& task : posted) task();
    ASSERT_EQ(state->saves.size(), 1u) << "a dialog closed before it showed never shows";
    EXPECT_EQ(state->saves[0].parent, "main");

    waiting->close();
    // Counts dialogs taken off the screen. The early one was not on it, so the count is 1 and not
    // 2.
    EXPECT_EQ(state->closed_saves, 1u);
    // An answer that comes after closing finds no dialog waiting, so the callback stays uncalled.
    EXPECT_FALSE(korvi::TestDialogBackend::answer_save_file(*state, fs::path("/tmp/late.txt")));
    // Closing twice is allowed, and the second time must not reach the backend again.
    waiting->close();
    EXPECT_EQ(state->closed_saves, 1u);
    EXPECT_EQ(answers, 0);
}

// A withdrawn message dialog leaves the screen unanswered, and its answer
// callback is let go of uncalled, so that whoever waits on it hears that
// nobody will answer: withdrawn while it waits, or before it showed.
TEST(Dialogs, AClosedMessageDialogNeverAnswers) {
    auto backend = std::make_unique<korvi::TestDialogBackend>();
    auto state = backend->state();
    std::vector<korvi::MainTask> posted;
    korvi::Dialogs dialogs(std::move(backend), [&](korvi::MainTask task) { posted.push_back(std::move(task)); });
    int answers = 0;
    // A marker for the callback's lifetime: the lambda captures a copy, and once held is reset
    // below, copies of the callback are all that keeps it alive. When the weak pointer expires,
    // every copy of the callback has been destroyed.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> answer_kept = held;
    auto waiting = dialogs.ask({"Change", "Go?", korvi::MessageKind::Info, true, "Go", "Stay"},
                               [&answers, held](bool) { ++answers; });
    held.reset();
    ASSERT_TRUE(waiting);
    auto early = dialogs.ask({"Early", "Go?", korvi::MessageKind::Info, true, {}, {}}, [&](bool) { ++answers; });
    ASSERT_TRUE(early);
    auto answered = dialogs.ask({"Answered", "Go?", korvi::MessageKind::Info, true, {}, {}}, [&](bool) { ++answers; });
    ASSERT_TRUE(answered);
    early->withdraw();
    for (auto& task : posted) task();
    // Three were asked for and one was withdrawn while still queued, so "Change" and "Answered"
    // are the ones shown.
    ASSERT_EQ(state->messages.size(), 2u) << "a dialog withdrawn before it showed never shows";
    EXPECT_EQ(state->messages[0].title, "Change");

    waiting->withdraw();
    EXPECT_EQ(state->closed_messages, 1u);
    // The vector of posted tasks still exists at this point, so a task that has run must not hold
    // on to the callback either.
    EXPECT_TRUE(answer_kept.expired()) << "the answer callback is let go of";
    waiting->withdraw();
    EXPECT_EQ(state->closed_messages, 1u);
    EXPECT_EQ(answers, 0);
    // The one left is answered as ever; withdrawing it afterwards does nothing.
    EXPECT_TRUE(korvi::TestDialogBackend::answer_message(*state, true));
    // The withdrawn dialog is no longer in the queue: one answer went to "Answered", and a second
    // finds nothing.
    EXPECT_FALSE(korvi::TestDialogBackend::answer_message(*state, true));
    answered->withdraw();
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(state->closed_messages, 1u);
    // Refused because a cancel label is given while the flag before it is false.
    EXPECT_FALSE(dialogs.ask({"t", "m", korvi::MessageKind::Info, false, {}, "Cancel"}, {})) << "checked as message()";
}

TEST(Dialogs, RulesAnswerAtOnceAndBadButtonsAreRefused) {
    auto backend = std::make_unique<korvi::TestDialogBackend>();
    auto state = backend->state();
    // With a rule set, the backend answers by itself when a dialog is shown, so no answer_message
    // call is needed.
    state->message_rule = [](const korvi::MessageDialog& d) { return d.title == "Yes"; };
    state->save_rule = [](const korvi::SaveFileDialog&) { return std::nullopt; };
    // Without a dispatcher the steps run within the call itself, which is why the answers can be
    // compared right after asking.
    korvi::Dialogs dialogs(std::move(backend));
    std::vector<bool> answers;
    ASSERT_TRUE(dialogs.message({"Yes", "", korvi::MessageKind::Info, false, {}, {}}, [&](bool ok) { answers.push_back(ok); }));
    ASSERT_TRUE(dialogs.message({"No", "", korvi::MessageKind::Info, true, {}, {}}, [&](bool ok) { answers.push_back(ok); }));
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
    // Starts as false, so the check below fails both when a path arrives and when the callback is
    // not called at all.
    bool cancelled = false;
    ASSERT_TRUE(dialogs.save_file({}, [&](std::optional<fs::path> p) { cancelled = !p; }));
    EXPECT_TRUE(cancelled);
    ASSERT_TRUE(dialogs.message({"Fire and forget", "", korvi::MessageKind::Error, false, {}, {}}));

    EXPECT_FALSE(dialogs.message({"t", "m", korvi::MessageKind::Info, false, {}, "Cancel"}, {}));
    // An empty label is refused, whereas a label left out as {} is accepted, as in the dialogs
    // above.
    EXPECT_FALSE(dialogs.message({"t", "m", korvi::MessageKind::Info, true, "", {}}, {}));
    // The three are "Yes", "No" and "Fire and forget"; save dialogs are kept in a list of their
    // own.
    EXPECT_EQ(state->messages.size(), 3u) << "refused dialogs are never shown";
}

TEST(Opener, OnlyAllowedSchemesReachTheLauncher) {
    std::vector<std::string> launched;
    // Replaces the system launcher by one that records and succeeds, so the list shows exactly
    // which URIs got past the rules.
    korvi::Opener opener([&](const std::string& uri) -> platform::Result<void> {
        launched.push_back(uri);
        return {};
    });
    const std::vector<std::string> web{"https", "http"};
    EXPECT_TRUE(opener.open_url("https://example.com/a?b", web));
    // The scheme is compared without regard to case, but the URL is handed on as written, as the
    // list below shows.
    EXPECT_TRUE(opener.open_url("HTTP://example.com", web));
    EXPECT_EQ(opener.open_url("file:///etc/passwd", web).error().message, "opening file URLs is not allowed");
    EXPECT_EQ(opener.open_url("javascript:alert(1)", web).error().message, "opening javascript URLs is not allowed");
    // A scheme has to begin with a letter, so the leading hyphen makes this no URL at all and not
    // merely one with a forbidden scheme.
    EXPECT_EQ(opener.open_url("-https://x", web).error().message, "\"-https://x\" is not a URL");
    EXPECT_EQ(opener.open_url("example.com", web).error().message, "\"example.com\" is not a URL");
    // Refused although https is allowed: a line break may not appear in a URL.
    EXPECT_FALSE(opener.open_url("https://example.com/\nX", web));
    EXPECT_EQ(launched, (std::vector<std::string>{"https://example.com/a?b", "HTTP://example.com"}));

    const auto dir = temp_dir("opener-path");
    std::ofstream(dir / "a file.txt") << "x";
    ASSERT_TRUE(opener.open_path(dir / "a file.txt"));
    // The path becomes a file URI with the space written as %20. Only the file name is encoded in
    // the expected text, so the temporary directory's own path must need no encoding.
    EXPECT_EQ(launched.back(), "file://" + (dir / "a%20file.txt").string());
    EXPECT_FALSE(opener.open_path(dir / "missing.txt"));

    // The launcher's own message is kept and put behind the URL that failed.
    korvi::Opener failing([](const std::string&) -> platform::Result<void> { return platform::fail("no handler"); });
    EXPECT_EQ(failing.open_url("https://x", web).error().message, "could not open https://x: no handler");
}

TEST(Opener, SystemDefaultHandlerIsStarted) {
    // A handler registered as the desktop's default for a scheme of our own
    // (by the deep-link code), then opened through GIO.
    const auto dir = temp_dir("opener-handler");
    const auto script = dir / "handler.sh";
    // The script writes its first argument, without a line break, to a file beside itself, so the
    // content can be compared with the URL exactly.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/opened\"\n";
    ::chmod(script.c_str(), 0755);
    // No XDG variable is set here, so the environment of the test run decides where the entry is
    // written.
    korvi::DeepLinks handler({"org.zentrova.opener-test", "Opener test", {"zentrova-open-test"}, script, {}});
    ASSERT_TRUE(handler.register_all());

    korvi::Opener opener;
    ASSERT_TRUE(opener.open_url("zentrova-open-test://hello/world", {"zentrova-open-test"}));
    // The handler is a separate process, and open_url may return before it has written anything.
    ASSERT_TRUE(wait_for_file(dir / "opened"));
    EXPECT_EQ(read_file(dir / "opened"), "zentrova-open-test://hello/world");
    // The scheme is on the allowed list, so this failure comes from the launch and not from the
    // scheme rule.
    EXPECT_FALSE(opener.open_url("zentrova-none://x", {"zentrova-none"})) << "no handler is an error";
}

TEST(ProcessControl, RestartStartsTheAppImageAfterReleasingThenExits) {
    const auto dir = temp_dir("restart");
    const auto script = dir / "app.AppImage";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/started\"\n";
    ::chmod(script.c_str(), 0755);
    // While this variable is set, the restart command starts the file it names and not the running
    // executable.
    setenv("APPIMAGE", script.c_str(), 1);

    auto command = korvi::restart_command();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->program, script);
    EXPECT_EQ(command->args, korvi::program_arguments());

    std::vector<std::string> steps;
    // Both callbacks only record their call. The exit callback does not end the process, so the
    // test can go on and look at the order.
    korvi::ProcessControl control({[&](int code) { steps.push_back("exit " + std::to_string(code)); },
                                   [&] { steps.push_back("release"); }});
    ASSERT_TRUE(control.restart());
    // Releasing has to come before the new process starts, or that one could still find this one
    // holding what it needs.
    EXPECT_EQ(steps, (std::vector<std::string>{"release", "exit 0"}));
    ASSERT_TRUE(wait_for_file(dir / "started"));
    std::string expected;
    for (const auto& arg : korvi::program_arguments()) expected += arg + "|";
    // The shell's printf repeats its format for each argument: "a" and "b" give "a|b|". With no
    // arguments it still runs once with an empty value and prints a single bar.
    if (expected.empty()) expected = "|";
    EXPECT_EQ(read_file(dir / "started"), expected);

    control.exit(7);
    EXPECT_EQ(steps.back(), "exit 7");

    // A program that does not exist makes the start fail. By then the release has already been
    // made, so a caller that carries on after a failed restart does so without what was released.
    setenv("APPIMAGE", (dir / "missing").c_str(), 1);
    steps.clear();
    EXPECT_FALSE(control.restart());
    EXPECT_EQ(steps, (std::vector<std::string>{"release"})) << "a failed start does not exit";
    unsetenv("APPIMAGE");
    // With the variable gone, the command falls back to the running executable, which Linux
    // exposes as the link /proc/self/exe.
    EXPECT_EQ(korvi::restart_command()->program, fs::read_symlink("/proc/self/exe"));
}

}  // namespace
