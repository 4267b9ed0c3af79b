// Until the main page's flows land, its commands say so, the watchdog only
// waits for the quit, and no page may open a window of its own.
#include "main_commands.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "desktop_state.hpp"
#include "discovered_gateway.hpp"
#include "local_gateway_monitor.hpp"

namespace zentrova_desktop {

platform::Result<nlohmann::json> main_page_command(const korvi::AppHandle& app, const korvi::WebView&,
                                                   std::string_view command, const nlohmann::json& args) {
    if (command == "connect_discovered_gateway") {
        std::string host;
        std::uint16_t port = 0;
        bool tls = false;
        try {
            host = args.at("host").get<std::string>();
            const auto wide = args.at("port").get<std::int64_t>();
            if (wide < 0 || wide > 65535) throw std::out_of_range("port out of range");
            port = static_cast<std::uint16_t>(wide);
            tls = args.at("tls").get<bool>();
        } catch (const std::exception& e) {
            return platform::fail(std::string("invalid args for command `connect_discovered_gateway`: ") + e.what());
        }
        return discovered_gateway::connect_discovered_gateway(app, host, port, tls);
    }
    return platform::fail("The " + std::string(command) + " action is unavailable in this build.");
}

void watch_ssh_tunnel(std::shared_ptr<DesktopState> state, korvi::AppHandle) {
    while (!state->quitting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

std::optional<korvi::NewWindowTarget> open_external_sign_in(const korvi::AppHandle&, korvi::WebView&,
                                                            const korvi::NavigationRequest&) {
    return std::nullopt;
}

void start_local_gateway_monitor(DesktopState&, const korvi::AppHandle&, const cli_location::LocalCli&,
                                 std::uint64_t) {}

}  // namespace zentrova_desktop
