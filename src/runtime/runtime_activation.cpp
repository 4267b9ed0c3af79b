/*
 * Takes the local Gateway onto a bundled runtime in stages: check, install, verify, record, prune.
 * activate_bundled_runtime and adopt_bundled_runtime are the two ways in, and both pass through
 * apply_runtime_to_gateway, which compares two status readings before it lets
 * install_gateway_runtime change the service. verify_gateway_runtime then polls until
 * runtime_is_healthy accepts a reading. One status JSON, read before the change, runs through the
 * whole flow as the reference for the pin, the port, the rollback advice and the cleanup. The
 * still_current callback is asked again before steps that change something, because the CLI runs
 * between them can take long.
 */
#include "runtime/runtime_activation.hpp"

#include <optional>
#include <thread>

#include "runtime/cli_launcher.hpp"
#include "runtime/cli_run.hpp"
#include "runtime/runtime_cleanup.hpp"
#include "runtime/runtime_status.hpp"

namespace zentrova_desktop::runtime_activation {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::fail;
using platform::Result;
using runtime_selection::RuntimeFlavor;
using runtime_status::at_pointer;
using runtime_status::integer_at;
using runtime_status::text_at;

namespace {

// Paths compared component by component: "a//b/" and "a/./b" equal "a/b"
// ("..", which a link can change, is kept).
bool same_components(const fs::path& a, const fs::path& b) {
    // Iterating "a//b/" yields "a", "b" and an empty last part, which is dropped here. The root
    // "/" stays a part of its own, so "/a" and "a" differ.
    auto parts = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& part : p)
            if (const auto s = part.string(); !s.empty() && s != ".") out.push_back(s);
        return out;
    };
    return parts(a) == parts(b);
}

// Equal as written, or once `text` is resolved through the file system (a
// link to the runtime names it too).
bool names_path(const std::string& text, const fs::path& path) {
    // The comparison as written comes first, so a match needs no file access and holds even when
    // the file is gone.
    if (same_components(text, path)) return true;
    // With the error code a missing file gives false instead of an exception. Only `text` is
    // resolved; `path` is compared as the caller gave it.
    std::error_code ec;
    const fs::path resolved = fs::canonical(text, ec);
    return !ec && same_components(resolved, path);
}

Result<> ensure_current(const StillCurrent& still_current) {
    return cli_launcher::ensure_runtime_setup_current(still_current);
}

Result<json> read_status(const LocalCli& cli, bool probe) { return runtime_status::gateway_runtime_status(cli, probe); }

// A JSON document on standard output whose "ok" is true.
Result<> expect_ok(const cli_run::CliOutput& output, std::string_view invalid, std::string_view not_ok) {
    // Parsing with exceptions off turns bad output into a discarded value, which is tested before
    // the document is used.
    const json doc = json::parse(output.stdout_bytes, nullptr, false);
    if (doc.is_discarded()) return fail(std::string(invalid));
    const json* ok = at_pointer(doc, "/ok");
    // The type is tested before get<bool>, which throws on a value that is not a boolean. An "ok"
    // holding the string "true" therefore counts as a failure.
    if (!ok || !ok->is_boolean() || !ok->get<bool>()) return fail(std::string(not_ok));
    return {};
}

// The existing launcher, when the CLI in use is the managed one in the state
// directory and it is one of the recognised forms.
Result<std::optional<cli_launcher::LauncherFile>> existing_launcher(const LocalCli& cli) {
    // Three outcomes: an error, an empty optional, or the file. Having no managed launcher path is
    // a success with an empty optional, and the callers then skip recording.
    const auto path = cli_location::cli_launcher_path(cli);
    if (!path) return std::optional<cli_launcher::LauncherFile>();
    return cli_launcher::read_runtime_launcher(*path);
}

// "setup --terminal-path <launcher>" with the app's own PATH, since the
// command sets up the user's terminals, not a CLI child.
Result<> terminal_path_setup(const LocalCli& cli, const fs::path& launcher) {
    auto command = cli_location::cli_command(cli, {"setup", "--terminal-path", launcher.string()});
    if (!command) return fail(command.error().text());
    const auto own = platform::process::Environment::current();
    if (auto path = own.get("PATH")) {
        command->environment.set("PATH", *path);
    } else {
        // Without a PATH of its own the app removes the variable, so that none prepared by
        // cli_command reaches the child.
        command->environment.unset("PATH");
    }
    auto ran = cli_run::run_cli_step(std::move(*command), k_terminal_path_step);
    if (!ran) return std::unexpected(ran.error());
    return {};
}

Result<> baseline_setup(const LocalCli& runtime_cli) {
    auto command = cli_location::cli_command(runtime_cli, {"setup", "--baseline", "--json"});
    if (!command) return fail(command.error().text());
    auto ran = cli_run::run_cli_step(std::move(*command), k_baseline_step);
    if (!ran) return std::unexpected(ran.error());
    // A run that ended well is not enough: the answer must also confirm success in its JSON.
    return expect_ok(*ran, "Baseline setup returned invalid JSON.", "Baseline setup did not succeed.");
}

// Absent in both documents, or present in both with equal values.
bool same_member(const json& a, const json& b, std::string_view pointer) {
    const json* x = at_pointer(a, pointer);
    const json* y = at_pointer(b, pointer);
    if (!x || !y) return !x && !y;
    return *x == *y;
}

Result<> record_launcher(const cli_launcher::LauncherFile& existing, const BundledRuntime& runtime) {
    return cli_launcher::install_runtime_launcher(existing, runtime, cli_launcher::LauncherPurpose::gateway);
}

}  // namespace

// install_arguments sends this word to the CLI and runtime_is_healthy expects it back in the pin,
// so a changed word has to suit both. Any flavor other than aot gives "bun".
std::string_view runtime_kind_word(const BundledRuntime& runtime) noexcept {
    return runtime.flavor == RuntimeFlavor::aot ? "standalone" : "bun";
}

// The launcher is read before anything changes and that same reading is what record_launcher
// receives at the end. `cli` is used only for the launcher and the terminal PATH; the status,
// setup and install runs go through the CLI bound to the runtime.
Result<> activate_bundled_runtime(const LocalCli& cli, const BundledRuntime& runtime,
                                  const StillCurrent& still_current, const VerifyTiming& timing) {
    auto launcher = existing_launcher(cli);
    if (!launcher) return std::unexpected(launcher.error());
    auto runtime_cli = cli_launcher::select_bundled_runtime(cli, runtime);
    if (!runtime_cli) return std::unexpected(runtime_cli.error());
    if (auto checked = cli_launcher::check_runtime_paths(runtime); !checked) return checked;

    // Only a launcher that already carries a gateway marker gets this step. An absent launcher, or
    // a file without a parsed record, skips it.
    if (*launcher && (*launcher)->launcher && (*launcher)->launcher->purpose == cli_launcher::LauncherPurpose::gateway) {
        if (auto current = ensure_current(still_current); !current) return current;
        if (auto done = terminal_path_setup(cli, (*launcher)->path); !done) return done;
    }

    auto first = read_status(*runtime_cli, false);
    if (!first) return std::unexpected(first.error());
    if (!runtime_status::service_absent(*first)) return fail(std::string(runtime_status::k_changed_text));
    // A "known" intent is checked at once. "migrationPending" is let through to the baseline
    // setup, and the status read after it must then pass the intent check in
    // apply_runtime_to_gateway. Any other word, or none, ends with the old CLI text before the
    // setup runs.
    const auto intent = text_at(*first, "/service/runtimeIntent/status");
    if (intent == "known") {
        if (auto checked = runtime_status::check_runtime_intent(*first, true); !checked) return checked;
    } else if (intent != "migrationPending") {
        return fail(std::string(runtime_status::k_old_cli_text));
    }
    if (auto current = ensure_current(still_current); !current) return current;
    if (auto done = baseline_setup(*runtime_cli); !done) return done;

    // Read again because the setup may have changed what the first status said. This reading is
    // the reference for the comparison, the install arguments and the cleanup.
    auto baseline = read_status(*runtime_cli, false);
    if (!baseline) return std::unexpected(baseline.error());
    auto verified = apply_runtime_to_gateway(*runtime_cli, runtime, *baseline, true, still_current, timing);
    if (!verified) return std::unexpected(verified.error());

    // By now the service has passed verification, so a failure here says that the Gateway was
    // installed and only the marker is missing.
    if (*launcher) {
        if (auto current = ensure_current(still_current); !current) return current;
        if (auto recorded = record_launcher(**launcher, runtime); !recorded)
            return fail("The Gateway was installed, but recording its launcher marker failed: " +
                        recorded.error().message);
    }
    // The cleanup answers nothing and reports its own problems, so it cannot turn a finished
    // activation into a failure.
    runtime_cleanup::cleanup_old_runtimes(*runtime_cli, runtime, *baseline, *verified, still_current);
    return {};
}

// Unlike activation, this takes the caller's earlier status as the reference, without a fresh one:
// whatever changed in the compared members since the user was asked must stop the switch.
Result<> adopt_bundled_runtime(const LocalCli& cli, const BundledRuntime& runtime, const json& status,
                               const StillCurrent& still_current, const VerifyTiming& timing) {
    auto launcher = existing_launcher(cli);
    if (!launcher) return std::unexpected(launcher.error());
    auto runtime_cli = cli_launcher::select_bundled_runtime(cli, runtime);
    if (!runtime_cli) return std::unexpected(runtime_cli.error());
    auto verified = apply_runtime_to_gateway(*runtime_cli, runtime, status, false, still_current, timing);
    if (!verified) return std::unexpected(verified.error());
    if (*launcher) {
        if (auto current = ensure_current(still_current); !current) return current;
        if (auto recorded = record_launcher(**launcher, runtime); !recorded) return recorded;
    }
    runtime_cleanup::cleanup_old_runtimes(*runtime_cli, runtime, status, *verified, still_current);
    return {};
}

// Errors up to the last checkpoint are returned plain, since the service is still untouched. From
// the installation on, each failure carries the rollback advice, because the service may already
// be altered.
Result<json> apply_runtime_to_gateway(const LocalCli& runtime_cli, const BundledRuntime& runtime, const json& status,
                                      bool fresh_install, const StillCurrent& still_current,
                                      const VerifyTiming& timing) {
    if (auto current = ensure_current(still_current); !current) return std::unexpected(current.error());
    if (auto checked = cli_launcher::check_runtime_paths(runtime); !checked) return std::unexpected(checked.error());
    if (auto checked = runtime_status::check_runtime_intent(status, fresh_install); !checked)
        return std::unexpected(checked.error());
    // The second reading guards against a change made while the request waited. Both readings must
    // pass the intent check before they are compared.
    auto second = read_status(runtime_cli, false);
    if (!second) return second;
    if (auto checked = runtime_status::check_runtime_intent(*second, fresh_install); !checked)
        return std::unexpected(checked.error());
    auto now_pin = runtime_status::read_expected_pin(*second);
    if (!now_pin) return std::unexpected(now_pin.error());
    auto then_pin = runtime_status::read_expected_pin(status);
    if (!then_pin) return std::unexpected(then_pin.error());
    // If the reference has port 4000 and the second reading 4100, same_member gives false and the
    // switch stops with the changed text before any install. A member that has appeared or
    // vanished stops it too.
    if (*now_pin != *then_pin || !same_member(*second, status, "/service/revision") ||
        !same_member(*second, status, "/config/daemon/path") || !same_member(*second, status, "/gateway/port"))
        return fail(std::string(runtime_status::k_changed_text));
    // Asked once more because the status run above blocks, and this is the last point where
    // stopping leaves the service as it was.
    if (auto current = ensure_current(still_current); !current) return std::unexpected(current.error());

    auto installed = install_gateway_runtime(runtime_cli, runtime, status);
    // The advice is built from `status`, read before the install, since a later reading could
    // already describe the new runtime.
    if (!installed) return fail(runtime_rollback_advice(fresh_install, status, installed.error().message));
    auto verified = verify_gateway_runtime(runtime_cli, runtime, fresh_install, still_current, timing);
    if (!verified) return fail(runtime_rollback_advice(fresh_install, status, verified.error().message));
    return verified;
}

// A standalone runtime at /r/bun with port 4000 gives "gateway install --force --json --runtime
// standalone --runtime-path /r/bun --expected-runtime-pin", the pin as JSON, then "--port 4000".
// An unreadable pin gives an error and no arguments.
Result<std::vector<std::string>> install_arguments(const BundledRuntime& runtime, const json& status) {
    auto pin = runtime_status::read_expected_pin(status);
    if (!pin) return std::unexpected(pin.error());
    std::vector<std::string> args{"gateway",
                                  "install",
                                  "--force",
                                  "--json",
                                  "--runtime",
                                  std::string(runtime_kind_word(runtime)),
                                  "--runtime-path",
                                  runtime.bun.string(),
                                  "--expected-runtime-pin",
                                  runtime_status::expected_pin_json(*pin)};
    // Without an integer port in the status the option is left out, not filled with a default.
    if (auto port = integer_at(status, "/gateway/port")) {
        args.emplace_back("--port");
        args.push_back(std::to_string(*port));
    }
    if (const json* program = at_pointer(status, "/service/command/programArguments"); program && program->is_array()) {
        for (const auto& arg : *program) {
            // The flag is carried over from the service's present command line so that a reinstall
            // does not drop it. Only the exact spelling counts, and the loop stops at the first
            // match so it is added once.
            if (arg.is_string() && arg.get<std::string>() == "--allow-unconfigured") {
                args.emplace_back("--allow-unconfigured");
                break;
            }
        }
    }
    return args;
}

Result<> install_gateway_runtime(const LocalCli& runtime_cli, const BundledRuntime& runtime, const json& status) {
    auto args = install_arguments(runtime, status);
    if (!args) return std::unexpected(args.error());
    auto command = cli_location::cli_command(runtime_cli, *args);
    if (!command) return fail(command.error().text());
    // Both library variables are cleared before the runtime's own is set, so a runtime without a
    // SQLite library does not pick up one from the prepared environment.
    command->environment.unset("ZENTROVA_SQLITE_LIBRARY");
    command->environment.unset("LD_LIBRARY_PATH");
    if (runtime.sqlite) command->environment.set("ZENTROVA_SQLITE_LIBRARY", runtime.sqlite->string());
    auto ran = cli_run::run_cli_step(std::move(*command), k_install_step);
    if (!ran) return std::unexpected(ran.error());
    return expect_ok(*ran, "Gateway install returned invalid JSON.", "Gateway runtime installation did not succeed.");
}

// Each test must pass, and a missing member counts as unhealthy. The order does not affect the
// answer.
bool runtime_is_healthy(const json& status, const BundledRuntime& runtime) {
    const auto pid = integer_at(status, "/service/runtime/pid");
    if (!pid || *pid == 0) return false;
    const auto port = integer_at(status, "/port/port");
    if (!port || *port == 0) return false;
    const json* program = at_pointer(status, "/service/command/programArguments");
    if (!program || !program->is_array() || program->empty() || !(*program)[0].is_string() ||
        !names_path((*program)[0].get<std::string>(), runtime.bun))
        return false;
    // text_at gives an optional, and an empty one never equals a word, so an absent member fails
    // here without a test of its own. The comparisons below rely on the same rule.
    if (text_at(status, "/service/runtimeIntent/pin/runtime") != runtime_kind_word(runtime)) return false;
    const auto pin_path = text_at(status, "/service/runtimeIntent/pin/path");
    // The pin must name the runtime as written; unlike the program argument above, a link to it is
    // not accepted.
    if (!pin_path || !same_components(*pin_path, runtime.bun)) return false;
    if (!runtime_status::is_true_at(status, "/service/loaded")) return false;
    if (text_at(status, "/service/targetRole") != "target") return false;
    if (text_at(status, "/service/runtime/status") != "running") return false;
    if (text_at(status, "/port/status") != "busy") return false;
    // The port that was examined must be the one the Gateway is configured for; otherwise the
    // listeners below would say nothing about this service.
    if (integer_at(status, "/gateway/port") != port) return false;
    const json* listeners = at_pointer(status, "/port/listeners");
    if (!listeners || !listeners->is_array()) return false;
    for (const auto& listener : *listeners) {
        if (!listener.is_object()) return false;
        // With service pid 500, a listener with pid 510 and ppid 500 passes as a direct child,
        // while one with pid 600 and ppid 1 means another process holds the port. An empty list
        // passes, leaving the decision to the RPC result.
        if (integer_at(listener, "/pid") != pid && integer_at(listener, "/ppid") != pid) return false;
    }
    return runtime_status::is_true_at(status, "/rpc/ok");
}

Result<json> verify_gateway_runtime(const LocalCli& runtime_cli, const BundledRuntime& runtime, bool fresh_install,
                                    const StillCurrent& still_current, const VerifyTiming& timing) {
    // A steady clock keeps the limit true when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + timing.limit;
    if (auto current = ensure_current(still_current); !current) return std::unexpected(current.error());
    for (;;) {
        // The probe is requested because the health test needs the RPC result. A status that
        // cannot be read ends the wait at once and is not retried.
        auto status = read_status(runtime_cli, true);
        if (!status) return status;
        if (runtime_is_healthy(*status, runtime)) return status;
        // The limit is tested after a reading, so at least one is made even with a limit of zero.
        // With the default times, an unhealthy reading at 599 s is followed by a pause and one
        // more near 601 s, which is the last. When switching, a paused service ends the wait
        // early; a fresh install keeps polling.
        if ((!fresh_install && runtime_status::service_paused(*status)) || std::chrono::steady_clock::now() >= deadline)
            return fail(std::string(k_unhealthy_text));
        std::this_thread::sleep_for(timing.pause);
        if (auto current = ensure_current(still_current); !current) return std::unexpected(current.error());
    }
}

// Without a pin, a first program argument of /opt/x/bun supplies both parts: the path is that file
// and the word becomes "bun" from its file name. With neither, the command is plain "--runtime
// node".
std::string runtime_rollback_advice(bool fresh_install, const json& status, std::string_view error) {
    std::optional<std::string> path = text_at(status, "/service/runtimeIntent/pin/path");
    if (!path) path = text_at(status, "/service/command/programArguments/0");
    std::string word;
    if (auto pinned = text_at(status, "/service/runtimeIntent/pin/runtime")) {
        // The word comes from the CLI's answer and lands in a command the
        // user pastes into a shell: anything but a plain word is quoted.
        word = *pinned;
        // The empty word needs its own test, since the search finds no bad character in it and
        // would let it through.
        if (word.empty() || word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
                                std::string::npos) {
            auto quoted = cli_launcher::shell_single_quote(word);
            word = quoted ? *quoted : "node";
        }
    } else if (path && fs::path(*path).filename() == "bun") {
        word = "bun";
    } else {
        word = "node";
    }
    std::string command = "zentrova gateway install --force --runtime " + word;
    if (path) {
        // A path that cannot be quoted is left out, because the command is meant for pasting into
        // a shell.
        if (auto quoted = cli_launcher::shell_single_quote(*path)) command += " --runtime-path " + *quoted;
    }
    const std::string label = fresh_install ? "To install with Node manually" : "To select the previous runtime manually";
    return "Bundled runtime activation failed: " + std::string(error) + "\nNo automatic rollback was performed. " +
           label + ", run:\n" + command;
}

}  // namespace zentrova_desktop::runtime_activation
