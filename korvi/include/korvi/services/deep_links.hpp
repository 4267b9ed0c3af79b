// Links of the application's own URL schemes: which launch arguments are
// such links, the announcement of links opened later (a second start hands
// its arguments here), and the registration with the desktop: a desktop
// entry in the user's data directory that handles x-scheme-handler/<scheme>,
// made the default handler in the user's mimeapps.list.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "korvi/service.hpp"
#include "platform/error.hpp"

namespace korvi {

struct DeepLinkOptions {
    std::string identifier;    // names the entry file "<identifier>-handler.desktop"
    std::string product_name;  // the entry's Name
    std::vector<std::string> schemes;
    std::filesystem::path program;
    std::vector<std::string> launch_args;  // the program's arguments, without argv[0]
};

using OpenUrlsListener = std::function<void(const std::vector<std::string>& urls)>;

class DeepLinks {
public:
    explicit DeepLinks(DeepLinkOptions options);

    const std::vector<std::string>& schemes() const noexcept { return m_options.schemes; }
    // "<scheme>:" with a configured scheme, compared without regard to ASCII case.
    bool is_link(std::string_view argument) const;
    // The launch arguments that are links, in order.
    std::vector<std::string> start_urls() const;

    // Picks the links out of the arguments and, when there are any, hands
    // them to every listener on the calling thread.
    void handle_arguments(const std::vector<std::string>& args) const;
    void listen(OpenUrlsListener listener);

    platform::Result<std::filesystem::path> entry_path() const;
    std::string entry_contents() const;
    // Writes the entry and makes it the default handler of every scheme.
    platform::Result<void> register_all() const;
    // Removes the entry and the defaults that name it.
    platform::Result<void> unregister_all() const;

private:
    DeepLinkOptions m_options;
    mutable std::mutex m_mutex;
    std::vector<OpenUrlsListener> m_listeners;
};

// The builder's deep-link service: its setup hook manages a DeepLinks for the
// context's identifier, the given schemes and the program's own arguments.
Service deep_link_service(std::vector<std::string> schemes);

// The program's arguments without argv[0], read from /proc/self/cmdline.
std::vector<std::string> program_arguments();

}  // namespace korvi
