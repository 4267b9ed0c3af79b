/*
 * Answers gateway queries from a snapshot that a background browse keeps current. A query starts a
 * browse when none is running, then copies and sorts what the snapshot holds at that moment, so
 * the query that starts a browse may well answer an empty list. The thread feeds stream events
 * into the snapshot until the stream ends or an event stops it. It is detached, so it holds the
 * snapshot, the running flag and the generation counter by shared pointer and never points into
 * the object.
 */
#include "discovery_state.hpp"

#include <utility>

#include "platform/thread.hpp"

namespace zentrova_desktop::discovery_state {

using platform::fail;

namespace {

// The generation is compared while the snapshot is locked, so a newer browse cannot add an entry
// between the check and the clear. With own_generation 1 and the counter already at 2, the entries
// are left alone.
void clear_discovery_snapshot(Snapshot& snapshot, const std::atomic<std::uint64_t>& generation,
                              std::uint64_t own_generation) {
    auto entries = snapshot.lock_or("unavailable");
    if (!entries) return;
    // A browse that has been replaced never empties its successor's snapshot.
    if (generation.load() == own_generation) (*entries)->clear();
}

}  // namespace

// Answers whether the browse should go on. An unavailable lock loses this one event but not the
// browse.
bool apply_discovery_event(Snapshot& snapshot, const BrowseEvent& event) {
    auto entries = snapshot.lock_or("unavailable");
    if (!entries) return true;
    if (const auto* resolved = std::get_if<ResolvedService>(&event)) {
        auto gateway = discovery::discovered_gateway(resolved->full_name, resolved->host, resolved->port,
                                                     resolved->addresses, resolved->txt);
        // A service that no longer yields a gateway also loses the entry an earlier event gave it
        // under the same full name.
        if (!gateway) {
            (*entries)->erase(resolved->full_name);
        } else {
            (**entries)[resolved->full_name] = std::move(*gateway);
        }
        return true;
    }
    if (const auto* removed = std::get_if<RemovedService>(&event)) {
        (*entries)->erase(removed->full_name);
        return true;
    }
    return !std::holds_alternative<SearchStopped>(event);
}

DiscoveryState::DiscoveryState(BrowserFactory create_browser)
    : m_create_browser(std::move(create_browser)),
      m_snapshot(std::make_shared<Snapshot>("discovery snapshot")),
      m_generation(std::make_shared<std::atomic<std::uint64_t>>(0)),
      m_browse("discovery browse") {}

DiscoveryState::~DiscoveryState() {
    auto browse = m_browse.lock_or("unavailable");
    if (browse && **browse) (**browse)->browser->shutdown();
}

bool DiscoveryState::browse_running() {
    auto browse = m_browse.lock();
    return *browse && (*browse)->running->load(std::memory_order_acquire);
}

Result<std::vector<DiscoveredGateway>> DiscoveryState::discover_gateways() {
    {
        auto browse = m_browse.lock_or("Gateway discovery lock is unavailable.");
        if (!browse) return std::unexpected(std::move(browse.error()));
        auto& slot = **browse;
        if (!slot || !slot->running->load(std::memory_order_acquire)) {
            // The slot outlives its thread, so a filled slot with a false flag is a finished
            // browse. Once it is emptied, a failure below leaves it empty and the next query tries
            // again.
            if (slot) {
                slot->browser->shutdown();
                slot.reset();
            }
            if (auto entries = m_snapshot->lock_or("unavailable")) (*entries)->clear();
            auto browser = m_create_browser();
            if (!browser) return fail("Could not start gateway discovery: " + browser.error().message);
            auto events = (*browser)->browse(discovery::k_service_type);
            if (!events) {
                (*browser)->shutdown();
                return fail("Could not browse for gateways: " + events.error().message);
            }
            auto running = std::make_shared<std::atomic<bool>>(true);
            // Raised before the thread starts, so an older thread still finishing no longer
            // matches. fetch_add returns the old value: the first browse gets 0 + 1 = 1.
            const std::uint64_t own_generation = m_generation->fetch_add(1) + 1;
            auto thread = platform::spawn_thread(
                {.name = "zentrova-gateway-discovery"},
                [stream = std::move(*events), snapshot = m_snapshot, running, generation = m_generation,
                 own_generation]() mutable {
                    while (auto event = stream->next()) {
                        if (!apply_discovery_event(*snapshot, *event)) break;
                    }
                    running->store(false, std::memory_order_release);
                    clear_discovery_snapshot(*snapshot, *generation, own_generation);
                });
            if (!thread) {
                (*browser)->shutdown();
                return fail("Could not run gateway discovery: " + thread.error().message);
            }
            thread->detach();
            slot = Browse{std::move(*browser), std::move(running)};
        }
    }
    std::vector<DiscoveredGateway> gateways;
    {
        auto entries = m_snapshot->lock_or("Gateway discovery snapshot is unavailable.");
        if (!entries) return std::unexpected(std::move(entries.error()));
        gateways.reserve((*entries)->size());
        for (const auto& [name, gateway] : **entries) gateways.push_back(gateway);
    }
    discovery::sort_discovered(gateways);
    return gateways;
}

}  // namespace zentrova_desktop::discovery_state
