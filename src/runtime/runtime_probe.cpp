// Running a freshly staged runtime once before it is published: it must
// report exactly the build its manifest names. The child gets an empty
// environment (an aot build only a private probe directory as its home and
// state), so nothing of the user's setup can make a wrong build look right.
#include "runtime/runtime_probe.hpp"

#include <cerrno>

#include <sys/stat.h>

#include "platform/crypto.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "runtime/cli_location.hpp"
#include "runtime/packaged_runtime.hpp"
#include "runtime/runtime_store.hpp"

namespace zentrova_desktop::runtime_probe {

namespace fs = std::filesystem;
namespace process = platform::process;
using packaged_runtime::Manifest;
using packaged_runtime::RuntimeFlavor;
using platform::fail;
using platform::Result;

namespace {

// A runtime that never answers must not hold up staging for ever, nor one
// that floods its output fill the memory.
constexpr auto k_probe_time_limit = std::chrono::minutes(2);
// The limit is 1,048,576 bytes for one stream, so standard output and standard error are held to
// it separately.
constexpr std::size_t k_probe_output_limit = 1 << 20;

constexpr std::string_view k_jit_refused = "Embedded Bun did not report the admitted fork revision.";
constexpr std::string_view k_aot_refused = "Embedded AOT executable did not report its admitted version.";

// Standard input is the null device, so a child that tries to read gets end of file instead of
// waiting for a terminal. Both output streams are pipes, which lets the capture hold them to the
// size limit.
process::Command probe_command(const fs::path& executable, std::vector<std::string> args,
                               process::Environment environment) {
    process::Command command;
    command.program = executable.string();
    command.args = std::move(args);
    command.environment = std::move(environment);
    command.stdin_mode = process::Stdio::null_device;
    command.stdout_mode = process::Stdio::pipe;
    command.stderr_mode = process::Stdio::pipe;
    command.new_process_group = true;
    return command;
}

Result<process::CapturedOutput> run_probe(const process::Command& command) {
    process::CaptureLimits limits;
    limits.max_bytes_per_stream = k_probe_output_limit;
    limits.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(k_probe_time_limit);
    return process::run_captured(command, limits);
}

// Standard output alone is judged. Bytes that are not valid UTF-8 are decoded lossily, so they end
// up as a failed comparison later, not as an error here.
std::string trimmed_output(const process::CapturedOutput& output) {
    return std::string(platform::text::trim(platform::text::decode_utf8_lossy(output.stdout_bytes)));
}

// "Zentrova 1.2.3 (abc)" and "1.2.3" both give "1.2.3".
std::string version_word(const process::CapturedOutput& output) {
    std::string text = trimmed_output(output);
    std::string_view rest = text;
    if (rest.size() > 8 && rest.starts_with("Zentrova ")) rest.remove_prefix(9);
    auto words = platform::text::split_white_space(rest);
    return words.empty() ? std::string() : std::string(words.front());
}

// Asks two questions in two separate runs, the revision and then the commit, and both answers must
// equal the manifest's text exactly after trimming. The first failure ends the probe, so after a
// wrong revision the commit is not asked for.
Result<> probe_jit(const fs::path& executable, const Manifest& manifest) {
    const std::pair<std::vector<std::string>, const std::string*> steps[] = {
        {{"--revision"}, &manifest.revision},
        {{"-p", "Bun.revision"}, &manifest.commit},
    };
    for (const auto& [args, expected] : steps) {
        auto output = run_probe(probe_command(executable, args, process::Environment()));
        if (!output) {
            // A timeout is answered like a wrong revision. Other errors keep the system's reason,
            // because they tell why the executable could not be run.
            if (output.error().is(process::k_timeout_kind)) return fail(std::string(k_jit_refused));
            return fail("Embedded Bun cannot run: " + cli_location::system_error_text(output.error()));
        }
        if (!output->status.success() || trimmed_output(*output) != *expected) return fail(std::string(k_jit_refused));
    }
    return {};
}

Result<> probe_aot(const fs::path& executable, const Manifest& manifest) {
    const nlohmann::json::json_pointer version_ptr("/zentrova/version");
    const auto& standalone = manifest.runtime.standalone;
    if (!standalone || !standalone->contains(version_ptr) || !standalone->at(version_ptr).is_string())
        return fail("Standalone manifest has no Zentrova version.");
    const std::string expected = standalone->at(version_ptr).get<std::string>();
    const fs::path parent = executable.parent_path();
    if (parent.empty()) return fail("Embedded executable has no parent.");

    // The directory lies beside the executable, inside the staging directory, which has already
    // passed its file set check. It has to be gone before the rename, or it would be published too
    // and later checks of the store would refuse the extra entry.
    const fs::path probe_dir = parent / (".probe-" + platform::crypto::uuid_v4());
    if (::mkdir(probe_dir.c_str(), 0700) != 0) return std::unexpected(runtime_store::os_error(errno));
    process::Environment environment;
    for (auto name : {"HOME", "ZENTROVA_STATE_DIR", "TMPDIR", "TMP", "TEMP"}) environment.set(name, probe_dir.string());
    environment.set("ZENTROVA_CONFIG_PATH", (probe_dir / "zentrova.json").string());
    auto output = run_probe(probe_command(executable, {"--version"}, std::move(environment)));
    // Removal comes before any look at the output, so that the directory goes after a failed run
    // or a timeout as well as after a good answer.
    auto removed = runtime_store::remove_tree(probe_dir);

    // Failures are ranked: a run that could not happen is told first, then a directory that would
    // not go, and last a timeout or a wrong answer.
    if (!output && !output.error().is(process::k_timeout_kind))
        return fail("Embedded AOT executable cannot run: " + cli_location::system_error_text(output.error()));
    if (!removed) return fail("Embedded runtime probe cleanup failed: " + removed.error().message);
    // An absent output can only be a timeout by now, and testing it first keeps the two later
    // tests from reading a missing value.
    if (!output || !output->status.success() || version_word(*output) != expected)
        return fail(std::string(k_aot_refused));
    return {};
}

}  // namespace

Result<> probe_embedded_runtime(const fs::path& executable, const Manifest& manifest) {
    if (manifest.runtime.flavor == RuntimeFlavor::aot) return probe_aot(executable, manifest);
    return probe_jit(executable, manifest);
}

}  // namespace zentrova_desktop::runtime_probe
