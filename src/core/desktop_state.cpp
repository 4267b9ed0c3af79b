#include "core/desktop_state.hpp"

namespace zentrova_desktop {

DesktopState::DesktopState(platform::url::Url app_page_url) : app_page_url(std::move(app_page_url)) {}

}  // namespace zentrova_desktop

namespace zentrova_desktop::desktop_state {

CliLookup with_cli_lock(DesktopState& state) {
    auto cache = state.cli_cache.lock();
    if (*cache && (*cache)->is_available()) return **cache;
    auto found = cli_location::find_cli();
    if (!found) {
        if (found.error().kind == cli_location::CliError::Kind::NotFound)
            return platform::fail(found.error().text(), std::string(k_cli_not_found));
        return platform::fail(found.error().text());
    }
    *cache = *found;
    return *found;
}

std::optional<std::string> cli_lookup_reason(const platform::Error& error) {
    if (error.is(k_cli_not_found)) return std::nullopt;
    return error.message;
}

void supersede_navigation(DesktopState& state) {
    auto navigation = state.navigation.lock_or("navigation");
    if (!navigation) return;
    ++(*navigation)->navigation_generation;
    (*navigation)->pending_view.reset();
}

}  // namespace zentrova_desktop::desktop_state
