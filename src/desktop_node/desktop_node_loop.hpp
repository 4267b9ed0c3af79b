// The "desktop-node" thread's body: passes that handle a new request (stop
// what runs, decide whether sharing is wanted, check the CLI, start the node
// child) or else watch the running child, each followed by a short wait for
// a wake. Everything the user sees leaves it as status updates.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_node/desktop_node.hpp"
#include "desktop_node/desktop_node_process.hpp"
#include "platform/secret_string.hpp"

namespace zentrova_desktop::desktop_node_loop {

inline constexpr std::size_t k_recent_lines = 6;
inline constexpr std::size_t k_line_chars = 1000;
inline constexpr std::string_view k_running =
    "Desktop sharing is running for the Primary Gateway. Approve this computer's desktop capability there if "
    "requested.";
inline constexpr std::string_view k_select_primary = "Select a Primary Gateway to share this desktop.";
inline constexpr std::string_view k_exited =
    "Desktop sharing exited. Check the local CLI and Primary Gateway, then turn sharing off and on to retry.";

void run_desktop_node(desktop_node::DesktopNodeHost host, std::shared_ptr<saved_gateways::SavedGatewayStore> store,
                      std::shared_ptr<desktop_node::SharedNodeState> state,
                      std::shared_ptr<desktop_node::WakeChannel> wake);

// Without characters of category Cc, at most `limit` characters.
std::string sanitize_output_line(std::string_view text, std::size_t limit);
// The line as the exit message may show it: secrets replaced (also a
// secret's beginning at the end of a line that lost its end), cleaned;
// nothing for a blank line.
std::optional<std::string> clean_output_line(const desktop_node_process::OutputLine& line,
                                             const std::vector<platform::SecretString>& redactions);
void collect_desktop_node_output(desktop_node_process::DesktopNodeProcess& process,
                                 const std::vector<platform::SecretString>& redactions,
                                 std::deque<std::string>& recent_output);

}  // namespace zentrova_desktop::desktop_node_loop
