/*
 * Answers CLI lookups from a shared cache and searches only when no available CLI is cached. The
 * cache is checked before and after the lookup lock is taken, so callers that queued behind a
 * search can reuse its result. Each install raises a counter, which a search compares at its end
 * to tell whether its own answer is outdated.
 */
#include "core/desktop_state.hpp"

#include <utility>

namespace zentrova_desktop {

DesktopState::DesktopState(platform::url::Url app_page_url) : app_page_url(std::move(app_page_url)) {}

}  // namespace zentrova_desktop

namespace zentrova_desktop::desktop_state {

namespace {

// The cached CLI when it still starts, and the installs counted so far.
std::pair<std::optional<cli_location::LocalCli>, std::uint64_t> launchable_cli(DesktopState& state) {
    // The CLI and the count are read under one lock, so that they belong to the same moment.
    auto cache = state.cli_cache.lock();
    if (cache->cli && cache->cli->is_available()) return {cache->cli, cache->installs};
    return {std::nullopt, cache->installs};
}

}  // namespace

CliLookup with_cli_lock(DesktopState& state) {
    if (auto [cached, installs] = launchable_cli(state); cached) return *cached;
    auto lookup = state.cli_lookup.lock();
    // A lookup that held the lock before us may have found it already.
    auto [cached, installs] = launchable_cli(state);
    if (cached) return *cached;
    auto found = cli_location::find_cli();
    if (!found) {
        if (found.error().kind == cli_location::CliError::Kind::NotFound)
            return platform::fail(found.error().text(), std::string(k_cli_not_found));
        return platform::fail(found.error().text());
    }
    auto cache = state.cli_cache.lock();
    // If an install raised the count from 3 to 4 during the search, its CLI wins as long as it is
    // available; otherwise the one just found is stored.
    if (cache->installs != installs && cache->cli && cache->cli->is_available()) return *cache->cli;
    cache->cli = *found;
    return *found;
}

std::optional<cli_location::LocalCli> cached_cli(DesktopState& state) { return state.cli_cache.lock()->cli; }

void install_cli(DesktopState& state, cli_location::LocalCli cli) {
    auto cache = state.cli_cache.lock();
    cache->cli = std::move(cli);
    ++cache->installs;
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
