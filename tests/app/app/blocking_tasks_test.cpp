// Setup commands run for the dashboard's device-settings document: real
// children that leave marks in a private directory, the document-authority
// check before and after the run, and the bridge lock staying free while a
// child runs, so the main window's page hooks never wait for one. The same
// for the desktop-sharing change while the keyring holds its write.
#include "app/blocking_tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <thread>

#include "core/desktop_state.hpp"
#include "desktop_node/desktop_node.hpp"
#include "held_keyring.hpp"
#include "platform/crypto.hpp"
#include "profiles/saved_gateways.hpp"

namespace zentrova_desktop::blocking_tasks {
namespace {

namespace fs = std::filesystem;
using native_browser_bridge::BridgedDocument;
using native_browser_bridge::BridgeFields;
using native_browser_bridge::NativeBrowserBridgeState;
using platform::process::Command;

constexpr std::uint64_t k_generation = 7;

// Polls until `done`, for at most a minute; a bound only for a hung case.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Command shell(std::string script, std::vector<std::string> args = {}) {
    Command command;
    command.program = "/bin/sh";
    command.args = {"-c", std::move(script), "sh"};
    for (auto& arg : args) command.args.push_back(std::move(arg));
    return command;
}

class SetupCommands : public testing::Test {
protected:
    SetupCommands()
        : m_desktop(*platform::url::Url::parse("korvi://localhost/index.html")),
          m_dir(fs::temp_directory_path() / ("setup-commands-" + platform::crypto::uuid_v4())) {
        fs::create_directories(m_dir);
        serve_document();
    }
    ~SetupCommands() override {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    void serve_document() {
        auto fields = m_bridge.fields.lock();
        fields->document = BridgedDocument{"https://gateway.test/ui/", "https://gateway.test/ui/", "token-1"};
        fields->ready = true;
        fields->document_generation = k_generation;
    }

    void poison_bridge() {
        try {
            auto fields = m_bridge.fields.lock();
            throw std::runtime_error("a hook failed half-way");
        } catch (const std::runtime_error&) {
        }
    }

    // A child that leaves `mark` behind when it runs at all.
    Command marking(const std::string& mark) { return shell("touch \"$1\"; echo ran", {path(mark)}); }

    std::string path(const std::string& name) const { return (m_dir / name).string(); }
    bool exists(const std::string& name) const { return fs::exists(m_dir / name); }

    DesktopState m_desktop;
    NativeBrowserBridgeState m_bridge;
    fs::path m_dir;
};

TEST_F(SetupCommands, WithoutAScopeTheCommandRunsAndBothStreamsComeBack) {
    // No bridged document at all: a command of no document does not ask.
    { *m_bridge.fields.lock() = BridgeFields{}; }
    auto output = run_setup_command_for_document(m_desktop, m_bridge, std::nullopt,
                                                 shell("printf 'out\\n'; printf 'err' >&2; exit 3"));
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->status.code(), 3);
    EXPECT_EQ(output->stdout_bytes, "out\n");
    EXPECT_EQ(output->stderr_bytes, "err");
}

TEST_F(SetupCommands, StandardInputIsClosedWhateverTheCommandAsked) {
    Command command = shell("if read line; then echo \"got $line\"; else echo eof; fi");
    command.stdin_mode = platform::process::Stdio::pipe;
    auto output = run_setup_command(m_desktop, command);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_bytes, "eof\n");
}

TEST_F(SetupCommands, AProgramThatCannotStartAnswersTheSystemsText) {
    Command command;
    command.program = path("missing-program");
    auto output = run_setup_command_for_document(m_desktop, m_bridge, k_generation, command);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message, "No such file or directory");
}

TEST_F(SetupCommands, QuittingStartsNothing) {
    m_desktop.quitting = true;
    for (const DocumentScope scope : {DocumentScope{}, DocumentScope{k_generation}}) {
        auto output = run_setup_command_for_document(m_desktop, m_bridge, scope, marking("ran"));
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().message, "Zentrova is quitting.");
    }
    EXPECT_FALSE(exists("ran"));
}

TEST_F(SetupCommands, APoisonedBridgeStartsNothing) {
    poison_bridge();
    auto output = run_setup_command_for_document(m_desktop, m_bridge, k_generation, marking("ran"));
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message, "Desktop document authority is unavailable.");
    EXPECT_FALSE(exists("ran"));
}

// What the bridge looks like when the request's document is no longer the
// one it serves.
struct BridgeChange {
    const char* name;
    std::function<void(BridgeFields&)> apply;
};

void PrintTo(const BridgeChange& c, std::ostream* os) { *os << c.name; }

const BridgeChange k_changes[] = {
    {"next_generation", [](BridgeFields& f) { ++f.document_generation; }},
    {"document_forgotten", [](BridgeFields& f) { f.document.reset(); }},
    {"not_ready", [](BridgeFields& f) { f.ready = false; }},
    {"new_document_same_generation", [](BridgeFields& f) { f.document->token = "token-2"; }},
};

class ChangedDocument : public SetupCommands, public testing::WithParamInterface<BridgeChange> {};

TEST_F(SetupCommands, ADocumentChangedBeforeTheRunStartsNothing) {
    // The last change, a new document under the same generation, is only
    // told apart from the document the run started with.
    for (const BridgeChange& change : std::span(k_changes).first(3)) {
        SCOPED_TRACE(change.name);
        serve_document();
        change.apply(*m_bridge.fields.lock());
        auto output = run_setup_command_for_document(m_desktop, m_bridge, k_generation, marking("ran"));
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().message, "The desktop settings document changed.");
        EXPECT_FALSE(exists("ran"));

        auto guarded = with_document_authority(m_bridge, k_generation, [&]() -> platform::Result<void> {
            ADD_FAILURE() << "the operation ran for a changed document";
            return {};
        });
        ASSERT_FALSE(guarded);
        EXPECT_EQ(guarded.error().message, "The desktop settings document changed.");
    }
}

// The child starts, waits for the test to change the bridge, and only then
// ends. The bridge lock must be free meanwhile: a page hook of the main
// window takes it, and one that waits for a setup command freezes the window.
TEST_P(ChangedDocument, DuringTheRunTheAnswerIsThatTheDocumentChanged) {
    Command command = shell(
        "touch \"$1\"; i=0; while [ ! -e \"$2\" ] && [ $i -lt 6000 ]; do sleep 0.02; i=$((i+1)); done; echo finished",
        {path("started"), path("go")});
    auto run = std::async(std::launch::async,
                          [&] { return run_setup_command_for_document(m_desktop, m_bridge, k_generation, command); });
    ASSERT_TRUE(eventually([&] { return exists("started"); }));

    // The page hook: takes the bridge lock and changes the document.
    const bool lock_free = eventually([&] {
        auto hook = m_bridge.fields.try_lock();
        if (!hook) return false;
        GetParam().apply(**hook);
        return true;
    });
    { std::ofstream(path("go")).put('\n'); }
    auto output = run.get();
    ASSERT_TRUE(lock_free) << "the bridge lock was held while the setup command ran";
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message, "The desktop settings document changed.");
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedDocument, testing::ValuesIn(k_changes),
                         [](const testing::TestParamInfo<BridgeChange>& info) { return std::string(info.param.name); });

TEST_F(SetupCommands, AnUnchangedDocumentGetsTheOutputWhileHooksTakeTheLock) {
    Command command = shell(
        "touch \"$1\"; i=0; while [ ! -e \"$2\" ] && [ $i -lt 6000 ]; do sleep 0.02; i=$((i+1)); done; echo finished",
        {path("started"), path("go")});
    auto run = std::async(std::launch::async,
                          [&] { return run_setup_command_for_document(m_desktop, m_bridge, k_generation, command); });
    ASSERT_TRUE(eventually([&] { return exists("started"); }));
    // A hook that looks at the bridge and changes nothing.
    const bool lock_free = eventually([&] { return m_bridge.fields.try_lock().has_value(); });
    { std::ofstream(path("go")).put('\n'); }
    auto output = run.get();
    EXPECT_TRUE(lock_free);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_TRUE(output->status.success());
    EXPECT_EQ(output->stdout_bytes, "finished\n");
}

// The desktop-sharing change writes its preference to a keyring that keeps
// the write waiting. The bridge lock is free meanwhile; the answer is the
// node's when the document stayed, and that the document changed when the
// bridge took on another one (the preference stays written either way).
class SharingChange : public SetupCommands {
protected:
    SharingChange() {
        m_node.store = std::make_shared<zentrova_desktop::saved_gateways::SavedGatewayStore>(
            "org.zentrova.korvi.gateway-profiles.test", std::make_unique<app_test::HeldKeyring>(m_keyring));
        m_node.wake = std::make_shared<desktop_node::WakeChannel>();
    }

    // Turns sharing `on`: once its write is held, `hook` takes the bridge
    // lock as a page hook would, then the write is let go.
    platform::Result<void> change_while_held(bool on, const std::function<void(BridgeFields&)>& hook) {
        m_keyring->rearm();
        auto run = std::async(std::launch::async,
                              [&] { return set_desktop_sharing_for_document(m_bridge, m_node, k_generation, on); });
        EXPECT_TRUE(m_keyring->wait_for_write()) << "the change never wrote its preference";
        {
            auto fields = m_bridge.fields.try_lock();
            EXPECT_TRUE(fields) << "the bridge lock was held while the keyring held the write";
            if (fields) hook(**fields);
        }
        m_keyring->release();
        return run.get();
    }

    bool enabled() { return m_node.state->lock()->enabled.value_or(false); }

    std::shared_ptr<app_test::HeldKeyring::Record> m_keyring = std::make_shared<app_test::HeldKeyring::Record>();
    desktop_node::DesktopNode m_node;
};

TEST_F(SharingChange, TheBridgeLockIsFreeWhileTheKeyringHoldsTheWrite) {
    auto kept = change_while_held(true, [](BridgeFields&) {});
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_TRUE(enabled());

    for (const BridgeChange& change : k_changes) {
        SCOPED_TRACE(change.name);
        serve_document();
        // Each change writes: the preference turns back and forth.
        const bool on = !enabled();
        auto answer = change_while_held(on, change.apply);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, "The desktop settings document changed.");
        EXPECT_EQ(enabled(), on) << "what was written stays";
    }
    EXPECT_FALSE(m_keyring->gave_up);

    // A document already replaced writes nothing.
    serve_document();
    ++m_bridge.fields.lock()->document_generation;
    m_keyring->rearm();
    auto refused = set_desktop_sharing_for_document(m_bridge, m_node, k_generation, !enabled());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The desktop settings document changed.");
    EXPECT_FALSE(m_keyring->holding());
}

TEST_F(SetupCommands, AShortOperationRunsUnderTheCheckAndItsAnswerComesBack) {
    int runs = 0;
    auto ok = with_document_authority(m_bridge, k_generation, [&]() -> platform::Result<void> {
        ++runs;
        // Still under the bridge lock: the document cannot change meanwhile.
        EXPECT_FALSE(m_bridge.fields.try_lock().has_value());
        return {};
    });
    EXPECT_TRUE(ok);
    auto refused = with_document_authority(m_bridge, k_generation, [&]() -> platform::Result<void> {
        ++runs;
        return platform::fail("Desktop sharing is unavailable.");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Desktop sharing is unavailable.");
    EXPECT_EQ(runs, 2);

    poison_bridge();
    auto poisoned = with_document_authority(m_bridge, k_generation, [&]() -> platform::Result<void> {
        ++runs;
        return {};
    });
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error().message, "Desktop document authority is unavailable.");
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace zentrova_desktop::blocking_tasks
