// Helpers of the activation tests: a private HOME, a packaged runtime whose
// executable runs a CLI (ours or the fake) whichever way it is called, and
// the development Gateway's port.
#pragma once

#include <csignal>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/cli_launcher.hpp"
#include "runtime/runtime_status.hpp"
#include "runtime_test_support.hpp"

namespace activation_test {

namespace fs = std::filesystem;
using nlohmann::json;
using zentrova_desktop::cli_location::LocalCli;
using zentrova_desktop::runtime_selection::BundledRuntime;
using zentrova_desktop::runtime_selection::RuntimeFlavor;
using runtime_test::free_port;
using runtime_test::process_alive;

// Base fixture: a test picks a CLI, wraps it with make_runtime(), then runs an activation and
// reads the result back through deep_status() or the files under dev_dir().
class ActivationTest : public runtime_test::FakeCliTest {
protected:
    void SetUp() override {
        FakeCliTest::SetUp();
        // Tests compare paths as strings, so symlinks in the temporary directory are resolved
        // before any path is built on root.
        root = fs::canonical(root);
        port = free_port();
        runtime_test::write_file(home / ".zentrova" / "zentrova.json",
                                 "{gateway: {port: " + std::to_string(port) + "}}\n");
    }
    void TearDown() override {
        // The negative pid signals the whole process group led by the Gateway, so its children do
        // not outlive the test either.
        if (auto pid = gateway_pid()) ::kill(-*pid, SIGKILL);
    }

    // A jit runtime whose executable hands every call to `cli`.
    BundledRuntime make_runtime(const fs::path& cli, const std::string& name = "runtime") {
        const fs::path dir = root / name;
        // With --no-install the script drops that flag and the argument after it: "--no-install
        // entry.mjs gateway status" reaches the CLI as "gateway status", and so does a plain
        // "gateway status".
        runtime_test::write_file(dir / "bun",
                                 "#!/bin/sh\n# A packaged runtime for tests: it runs the CLI.\n"
                                 "if [ \"$1\" = \"--no-install\" ]; then shift 2; fi\nexec '" +
                                     cli.string() + "' \"$@\"\n");
        ::chmod((dir / "bun").c_str(), 0755);
        runtime_test::write_file(dir / "entry.mjs", "// entry\n");
        BundledRuntime runtime;
        runtime.bun = dir / "bun";
        runtime.entry = dir / "entry.mjs";
        runtime.flavor = RuntimeFlavor::jit;
        return runtime;
    }

    fs::path state_dir() const { return home / ".zentrova"; }
    fs::path dev_dir() const { return state_dir() / "dev-gateway"; }
    void write_service(const json& doc) { runtime_test::write_file(dev_dir() / "service.json", doc.dump()); }

    // Makes the CLI in use the managed launcher in the state directory.
    void install_managed_launcher(const BundledRuntime& runtime) {
        // The runtime must have an entry, because it is dereferenced below; one from
        // make_runtime() does.
        zentrova_desktop::cli_launcher::Launcher launcher;
        launcher.runtime = runtime;
        launcher.entry = *runtime.entry;
        const auto path = state_dir() / "bin" / "zentrova";
        runtime_test::write_file(path, zentrova_desktop::cli_launcher::render_runtime_launcher(launcher).value());
        ::chmod(path.c_str(), 0755);
        // A CLI named by this variable would otherwise stay in use instead of the launcher just
        // written.
        env.set("ZENTROVA_DESKTOP_CLI", std::nullopt);
    }

    LocalCli cli() const { return zentrova_desktop::cli_location::resolve_cli_path().value(); }
    LocalCli runtime_cli(const BundledRuntime& runtime) const {
        return zentrova_desktop::cli_launcher::select_bundled_runtime(cli(), runtime).value();
    }
    // A failed read records a test failure and returns null instead of stopping the test. Pass
    // probe = true where health is judged, since that needs the rpc answer.
    json deep_status(const BundledRuntime& runtime, bool probe = false) const {
        auto status = zentrova_desktop::runtime_status::gateway_runtime_status(runtime_cli(runtime), probe);
        EXPECT_TRUE(status) << (status ? "" : status.error().message);
        return status ? *status : json();
    }

    // Empty text means no Gateway to kill. A trailing newline does no harm, as std::stol stops
    // after the digits, but text without a number throws.
    std::optional<pid_t> gateway_pid() const {
        const std::string text = runtime_test::read_file(dev_dir() / "gateway.pid");
        if (text.empty()) return std::nullopt;
        return static_cast<pid_t>(std::stol(text));
    }

    int port = 0;
};

}  // namespace activation_test
