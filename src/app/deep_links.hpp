// Links of the "zentrova" scheme and the second start of the program. A link
// opens a package review in the main window's Gateway dashboard, opens the
// dashboard, or just brings the main window forward; anything that is not
// one of the accepted forms does the last, so a malformed link never does
// more than show the window.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gateway_windows/hub_links.hpp"
#include "korvi/app.hpp"

namespace zentrova_desktop::deep_links {

inline constexpr std::string_view k_scheme = "zentrova";

struct ShowMainWindow {
    friend bool operator==(const ShowMainWindow&, const ShowMainWindow&) = default;
};
struct OpenDashboard {
    friend bool operator==(const OpenDashboard&, const OpenDashboard&) = default;
};

// What one link asks for.
using DeepLinkRoute = std::variant<ShowMainWindow, OpenDashboard, gateway_windows::HubLink>;

// 1 to 214 bytes: a plain name, or "@scope/name"; the plain name, the scope
// and the scoped name each start with a lower-case ASCII letter or a digit
// and go on with those, ".", "_" or "-".
bool is_valid_package_name(std::string_view name);

// The route of one link. Accepted: "zentrova://dashboard" with anything
// after it, and "zentrova://{plugins|skills|templates}/install?name=<package>"
// with nothing else (no credentials, port, fragment or further pairs).
DeepLinkRoute read_deep_link(std::string_view url);

// The deep-link handler: each link in order. Hub links are always posted to
// the main thread, even from it, so that start links run after the setup
// routine has answered. Safe from any thread.
void open_review(const korvi::AppHandle& app, const std::vector<std::string>& urls);

// The main-thread step of a hub link: nothing once quitting; otherwise the
// main window comes forward and the review page opens in its Gateway
// document, or the reason it cannot is shown there as a Gateway notice.
void open_review_on_main_thread(const korvi::AppHandle& app, const gateway_windows::HubLink& link);

// The single-instance callback: the new start's links go to the deep-link
// service (and from there to open_review), and the main window comes
// forward. The working directory is not used.
void on_second_instance(korvi::AppHandle app, std::vector<std::string> args, std::string cwd);

}  // namespace zentrova_desktop::deep_links
