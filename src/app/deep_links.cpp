/*
 * Turns the text of a link into one of three routes and carries that route out. Reading is
 * separate from acting: read_deep_link looks only at the text, and open_review then picks the
 * action from the route's type. A package link passes a chain of tests in which the first failure
 * ends the reading, and its action is queued for the main thread, where the quitting flag is
 * looked at before a window is touched. The second-start callback hands its arguments to the link
 * service and then shows the main window.
 */
#include "app/deep_links.hpp"

#include <optional>

#include "core/desktop_state.hpp"
#include "korvi/services/deep_links.hpp"
#include "main_window/main_window.hpp"
#include "notify/notify.hpp"
#include "platform/log.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::deep_links {

namespace {

using gateway_windows::HubLink;
using gateway_windows::HubLinkKind;

constexpr std::size_t k_max_package_name_bytes = 214;

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_name_part(std::string_view part) {
    if (part.empty() || !is_name_start(part.front())) return false;
    for (const char c : part.substr(1)) {
        if (!is_name_start(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

// Folds only A to Z, so the result does not depend on the locale and bytes outside ASCII must
// match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<HubLinkKind> hub_link_kind(std::string_view host) {
    if (equals_ignoring_ascii_case(host, "plugins")) return HubLinkKind::Plugin;
    if (equals_ignoring_ascii_case(host, "skills")) return HubLinkKind::Skill;
    if (equals_ignoring_ascii_case(host, "templates")) return HubLinkKind::Template;
    return std::nullopt;
}

// The hub link a link names, or none when any test fails.
std::optional<HubLink> read_hub_link(const platform::url::Url& url) {
    if (!url.has_host()) return std::nullopt;
    const auto kind = hub_link_kind(url.hostname());
    if (!kind) return std::nullopt;
    if (url.pathname() != "/install") return std::nullopt;
    if (!url.username().empty() || !url.password().empty() || url.port() || url.fragment()) return std::nullopt;
    const auto query = url.query();
    // Tested on the raw query, before decoding: "name=a&" fails here although a form parser skips
    // the empty pair after the "&". An encoded "%26" gets past this line, but decodes to "&" and
    // then fails the name check.
    if (!query || query->find('&') != std::string_view::npos) return std::nullopt;
    const auto pairs = platform::url::parse_form_urlencoded(*query);
    if (pairs.size() != 1 || pairs.front().name != "name") return std::nullopt;
    // The decoded value is what gets checked and kept, so "name=%40acme%2Ftool" yields
    // "@acme/tool".
    if (!is_valid_package_name(pairs.front().value)) return std::nullopt;
    return HubLink{pairs.front().value, *kind};
}

}  // namespace

bool is_valid_package_name(std::string_view name) {
    if (name.empty() || name.size() > k_max_package_name_bytes) return false;
    if (name.front() != '@') return is_name_part(name);
    const auto slash = name.find('/');
    if (slash == std::string_view::npos) return false;
    // For "@acme/tool" the slash is at 5: the scope is the 4 bytes from 1, "acme", and the name
    // starts at 6. A second slash would land in the name and fail there; "@/tool" fails on its
    // empty scope.
    return is_name_part(name.substr(1, slash - 1)) && is_name_part(name.substr(slash + 1));
}

DeepLinkRoute read_deep_link(std::string_view text) {
    auto url = platform::url::Url::parse(text);
    if (!url || url->scheme() != k_scheme) return ShowMainWindow{};
    // Any dashboard link will do: nothing else of it is read.
    if (url->hostname() == "dashboard") return OpenDashboard{};
    if (auto link = read_hub_link(*url)) return std::move(*link);
    return ShowMainWindow{};
}

void open_review(const korvi::AppHandle& app, const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        auto route = read_deep_link(url);
        if (std::holds_alternative<ShowMainWindow>(route)) {
            windows::show_main_window(app);
        } else if (std::holds_alternative<OpenDashboard>(route)) {
            main_window::open_dashboard(app);
        } else {
            auto link = std::get<HubLink>(std::move(route));
            // The task owns its copies of the handle and the link, because it can run after this
            // loop has ended. A refused post is only logged, and the remaining links still get
            // their turn.
            const bool posted =
                app.main_thread().post([app, link = std::move(link)] { open_review_on_main_thread(app, link); });
            if (!posted) platform::log::line({"Could not open Tessoria review: ", korvi::event_loop_unavailable});
        }
    }
}

void open_review_on_main_thread(const korvi::AppHandle& app, const HubLink& link) {
    const auto desktop = app.state<DesktopState>();
    // Checked when the task runs, since quitting may have begun while it was queued.
    if (desktop->quitting.load()) return;
    windows::show_main_window(app);
    const auto windows = app.state<gateway_windows::GatewayWindows>();
    auto opened = gateway_windows::open_hub_link(*windows, app, link);
    if (opened) return;
    // A page that shows no Gateway notices (the local dashboard as a plain
    // page) would swallow it: the desktop tells the user instead.
    if (gateway_windows::main_window_shows_notices(*windows, app)) {
        gateway_windows::publish_window_script(app, windows::k_main_label, opened.error().message);
    } else {
        notify::show_desktop_notification(app, app.context().product_name, opened.error().message);
    }
}

void on_second_instance(korvi::AppHandle app, std::vector<std::string> args, std::string /*cwd*/) {
    // Without the link service the arguments are dropped, but the window still comes forward.
    if (auto links = app.try_state<korvi::DeepLinks>()) links->handle_arguments(args);
    windows::show_main_window(app);
}

}  // namespace zentrova_desktop::deep_links
