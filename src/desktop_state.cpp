/*
 * Finds and caches the local CLI, and keeps navigation and the gateway monitor in step with the
 * desktop state. A lookup fills the cache that the monitor start later reads, so without an
 * earlier successful lookup no monitor starts.
 */
#include "desktop_state.hpp"

#include <mutex>

#include "local_gateway_monitor.hpp"

namespace zentrova_desktop {

namespace {

std::mutex g_finder_mutex;
std::function<cli_location::CliResult<cli_location::LocalCli>()> g_finder;

cli_location::CliResult<cli_location::LocalCli> find_cli_now() {
    std::function<cli_location::CliResult<cli_location::LocalCli>()> finder;
    {
        std::lock_guard lock(g_finder_mutex);
        // Copied so that the finder runs without the mutex held and may itself replace the finder.
        finder = g_finder;
    }
    return finder ? finder() : cli_location::find_cli();
}

}  // namespace

DesktopState::DesktopState(platform::url::Url app_page_url) : app_page_url(std::move(app_page_url)) {}

void set_cli_finder_for_tests(std::function<cli_location::CliResult<cli_location::LocalCli>()> finder) {
    std::lock_guard lock(g_finder_mutex);
    g_finder = std::move(finder);
}

// The cache stays locked during the search, so callers arriving together wait for one result. A
// failed search leaves the cache unchanged. An empty error means "not found", which
// describe_cli_error turns into its standard text.
CliLookup with_cli_lock(DesktopState& state) {
    auto cache = state.cli_cache.lock();
    if (*cache && (*cache)->is_available()) return **cache;
    auto found = find_cli_now();
    if (!found) {
        if (found.error().kind == cli_location::CliError::Kind::NotFound) return std::unexpected(std::nullopt);
        return std::unexpected(std::optional<std::string>(found.error().text()));
    }
    *cache = *found;
    return *found;
}

void supersede_navigation(DesktopState& state) {
    auto navigation = state.navigation.lock_or("navigation");
    if (!navigation) return;
    // Both changes happen under one lock, so no holder sees the new generation with the old
    // pending view.
    ++(*navigation)->navigation_generation;
    (*navigation)->pending_view.reset();
}

void restart_local_gateway_monitor(DesktopState& state, const korvi::AppHandle& app, bool wanted,
                                   std::uint64_t generation) {
    if (!wanted) return;
    auto cache = state.cli_cache.lock();
    if (!*cache) return;
    start_local_gateway_monitor(state, app, **cache, generation);
}

std::string describe_cli_error(const std::optional<std::string>& error) {
    return error ? *error : std::string(cli_location::k_not_found_text);
}

}  // namespace zentrova_desktop
