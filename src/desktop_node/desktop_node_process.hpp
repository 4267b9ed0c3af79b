// The CLI children of desktop sharing: the long-running node and the short
// setup commands. Each runs in a process group of its own with three pipes;
// two reader threads turn its output into lines without ever blocking on the
// loop, and a stop ends the child together with everything it started.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_node/desktop_node.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/sync.hpp"
#include "platform/thread.hpp"
#include "runtime/cli_location.hpp"

namespace zentrova_desktop::desktop_node_process {

inline constexpr std::size_t k_read_size = 4096;
inline constexpr std::size_t k_line_limit = 16384;
inline constexpr std::size_t k_channel_capacity = 64;
inline constexpr std::size_t k_drain_limit = 64;
inline constexpr std::size_t k_setup_output_limit = 1048576;

inline constexpr std::string_view k_superseded = "Desktop sharing setup was superseded.";
inline constexpr std::string_view k_too_much_output =
    "Desktop sharing setup returned too much output; no node was started.";
inline constexpr std::string_view k_setup_timed_out =
    "The local CLI did not finish preparing desktop sharing. Update the CLI and try again.";
inline constexpr std::string_view k_gave_up =
    "Desktop sharing could not finish stopping its process tree. No replacement was started.";

struct OutputLine {
    bool from_stdout = true;
    // Without its line feed, lossy UTF-8.
    std::string text;
    // The line was longer than the limit and lost its end.
    bool cut = false;
};

// Bounded, never blocking: a line that does not fit is refused.
class LineChannel {
public:
    explicit LineChannel(std::size_t senders) : m_slot("desktop sharing output", Slot{{}, senders, false}) {}
    // False when full or when the receiver is gone.
    bool try_send(OutputLine line);
    void sender_done();
    void receiver_done();
    // Up to `limit` lines, oldest first.
    std::vector<OutputLine> drain(std::size_t limit);

private:
    struct Slot {
        std::deque<OutputLine> lines;
        std::size_t senders = 0;
        bool receiver_gone = false;
    };
    platform::Guarded<Slot> m_slot;
};

struct OutputReader {
    platform::NamedThread<void> thread;
    // Set as the body's last step: a finished reader joins at once.
    std::shared_ptr<std::atomic<bool>> finished;
};

struct DesktopNodeProcess {
    DesktopNodeProcess(platform::process::Child child, std::shared_ptr<LineChannel> lines,
                       std::shared_ptr<std::atomic<bool>> overflow);
    DesktopNodeProcess(DesktopNodeProcess&&) noexcept = default;
    DesktopNodeProcess& operator=(DesktopNodeProcess&&) noexcept = default;
    // Readers still running (a pipe held open by a process outside the
    // group) are detached, never waited for; the child's group is killed
    // unless it was reaped.
    ~DesktopNodeProcess();

    std::shared_ptr<LineChannel> lines;
    std::vector<OutputReader> readers;
    std::shared_ptr<std::atomic<bool>> output_overflow;
    // Reaped only by the stop, once its group was found empty, or ended
    // with SIGKILL where its members cannot be seen: until then the exited
    // leader holds the group's id, and from then on nothing signals that id,
    // which may name another group.
    platform::process::Child child;
};

struct SetupCommandOutput {
    std::string stdout_text;
    std::string stderr_text;
    platform::process::ExitStatus status;
};

// Pipes for all three streams, a group of its own, one reader per output.
platform::Result<DesktopNodeProcess> spawn_desktop_node_process(platform::process::Command command);
// A reader's body: lines of at most k_line_limit bytes, sent without waiting.
void read_desktop_node_output(platform::process::UniqueFd pipe, LineChannel& lines, std::atomic<bool>& overflow,
                              bool from_stdout);
// Whether the child has exited. The child is not reaped here: its id, and
// its group's, stay its own until the stop reaps it.
platform::Result<bool> inspect_desktop_node_process(DesktopNodeProcess& process);
// Whether the group exists after the signal; 0 probes.
platform::Result<bool> signal_desktop_node_group(std::int32_t pid, int signal);
// Stdin closed, SIGTERM to the group, SIGKILL after `kill_after`, given up
// after `give_up_after`. Success means the child and its group are gone and
// both readers joined. Queued lines stay.
platform::Result<void> stop_desktop_node_process(DesktopNodeProcess& process,
                                                 const desktop_node::DesktopNodeTiming& timing);
// At quit, after a stop gave up: SIGKILL to the group, readers left to end
// by themselves.
void abandon_desktop_node_process(DesktopNodeProcess& process);
std::vector<OutputLine> drain_output(DesktopNodeProcess& process);

struct SetupContext {
    const cli_location::LocalCli& cli;
    desktop_node::SharedNodeState& state;
    std::uint64_t counter;
    std::optional<DesktopNodeProcess>& command_process;
    const desktop_node::DesktopNodeTiming& timing;
};

// One setup command to its end under the time, output and supersede limits.
// The output is returned for any exit status.
platform::Result<SetupCommandOutput> run_desktop_setup_command(const SetupContext& context,
                                                               const std::vector<std::string>& args);

}  // namespace zentrova_desktop::desktop_node_process
