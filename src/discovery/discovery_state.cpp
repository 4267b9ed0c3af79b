/*
 * Keeps a map of resolved gateways, keyed by full service name, up to date from a browser's
 * events, and answers listings and dashboard URLs from it. ensure_browse() claims the slot,
 * start_browse() starts the browser and a detached thread, and that thread applies events until
 * the stream ends. The thread shares the snapshot, a running flag and a generation number with the
 * state object, so it can finish after that object is gone. Lookups by host, port and TLS flag
 * read the map under its lock and start no browse.
 */
#include "discovery/discovery_state.hpp"

#include <cctype>
#include <utility>

#include "platform/thread.hpp"
#include "platform/url/host.hpp"
#include "profiles/remote_gateway.hpp"

namespace zentrova_desktop::discovery_state {

using platform::fail;

namespace {

// The generation is compared while the snapshot lock is held. A successor raises the number before
// its thread can store anything, so once the map holds one of its entries the comparison fails: a
// thread of generation 3 leaves the map alone when the number is 4.
void clear_discovery_snapshot(Snapshot& snapshot, const std::atomic<std::uint64_t>& generation,
                              std::uint64_t own_generation) {
    auto entries = snapshot.lock_or("unavailable");
    if (!entries) return;
    // A browse that has been replaced never empties its successor's snapshot.
    if (generation.load() == own_generation) (*entries)->clear();
}

}  // namespace

bool apply_discovery_event(Snapshot& snapshot, const BrowseEvent& event) {
    auto entries = snapshot.lock_or("unavailable");
    // Without the lock this event is dropped, but the browse goes on.
    if (!entries) return true;
    if (const auto* resolved = std::get_if<ResolvedService>(&event)) {
        auto gateway = discovery::discovered_gateway(resolved->full_name, resolved->host, resolved->port,
                                                     resolved->addresses, resolved->txt);
        // A service that was listed and now resolves to something unusable is taken off the list,
        // not left with its old data.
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
    // A stopped search ends the browse thread; an event of another kind is ignored.
    return !std::holds_alternative<SearchStopped>(event);
}

// The snapshot and the generation are held by shared pointers because the detached browse thread
// keeps copies of both.
DiscoveryState::DiscoveryState(BrowserFactory create_browser, std::function<bool()> unreachable)
    : m_create_browser(std::move(create_browser)),
      m_unreachable(std::move(unreachable)),
      m_snapshot(std::make_shared<Snapshot>("discovery snapshot")),
      m_generation(std::make_shared<std::atomic<std::uint64_t>>(0)),
      m_browse("discovery browse") {}

// The browse thread is not joined. It ends by itself once the shutdown closes its event stream.
DiscoveryState::~DiscoveryState() {
    auto slot = m_browse.lock_or("unavailable");
    if (slot && (*slot)->browse) (*slot)->browse->browser->shutdown();
}

// False while a start is still under way, and also when the slot holds a browse whose thread has
// ended.
bool DiscoveryState::browse_running() {
    auto slot = m_browse.lock();
    return slot->browse && slot->browse->running->load(std::memory_order_acquire);
}

// Called without the browse lock; the caller's starting flag keeps a second start out. A failure
// after the browser exists shuts it down before returning.
Result<DiscoveryState::Browse> DiscoveryState::start_browse() {
    auto browser = m_create_browser();
    if (!browser) return fail("Could not start gateway discovery: " + browser.error().message);
    auto events = (*browser)->browse(discovery::k_service_type);
    if (!events) {
        (*browser)->shutdown();
        return fail("Could not browse for gateways: " + events.error().message);
    }
    // Set to true before the thread exists: a thread that ends at once stores false, and setting
    // the flag afterwards would hide that.
    auto running = std::make_shared<std::atomic<bool>>(true);
    const std::uint64_t own_generation = m_generation->fetch_add(1) + 1;
    auto thread = platform::spawn_thread(
        {.name = "zentrova-gateway-discovery"},
        [stream = std::move(*events), snapshot = m_snapshot, running, generation = m_generation,
         own_generation]() mutable {
            // Ends when the stream is closed or when an event says the search stopped.
            while (auto event = stream->next()) {
                if (!apply_discovery_event(*snapshot, *event)) break;
            }
            // From here another call may start a new browse, even before the next line has run;
            // the generation check there protects the newer entries.
            running->store(false, std::memory_order_release);
            clear_discovery_snapshot(*snapshot, *generation, own_generation);
        });
    if (!thread) {
        (*browser)->shutdown();
        return fail("Could not run gateway discovery: " + thread.error().message);
    }
    thread->detach();
    return Browse{std::move(*browser), std::move(running)};
}

// Works in three steps: claim the start under the lock, start without it, then take it again to
// store the outcome. The slow middle step therefore does not block callers that only look at the
// slot.
Result<> DiscoveryState::ensure_browse() {
    {
        auto slot = m_browse.lock_or("Gateway discovery lock is unavailable.");
        if (!slot) return std::unexpected(std::move(slot.error()));
        auto& current = **slot;
        // Another call is starting a browse, which counts as success here; the caller goes on to
        // list what the snapshot holds.
        if (current.starting) return {};
        if (current.browse && current.browse->running->load(std::memory_order_acquire)) return {};
        // The thread of this browse has ended, but its browser still holds resources and must be
        // shut down before it is replaced.
        if (current.browse) {
            current.browse->browser->shutdown();
            current.browse.reset();
        }
        // The ended thread may not have cleared its entries yet, and once the generation moves on
        // it no longer will.
        if (auto entries = m_snapshot->lock_or("unavailable")) (*entries)->clear();
        current.starting = true;
    }
    std::optional<Result<Browse>> attempt;
    try {
        attempt.emplace(start_browse());
    } catch (...) {
        // A later call must still be able to start a browse.
        if (auto slot = m_browse.lock_or("unavailable")) (*slot)->starting = false;
        throw;
    }
    auto& started = *attempt;
    auto slot = m_browse.lock_or("Gateway discovery lock is unavailable.");
    // The new browser cannot be stored, so it is shut down here, which ends the thread just
    // started.
    if (!slot) {
        if (started) started->browser->shutdown();
        return std::unexpected(std::move(slot.error()));
    }
    (*slot)->starting = false;
    if (!started) {
        (*slot)->failed = started.error();
        return std::unexpected(std::move(started.error()));
    }
    (*slot)->failed.reset();
    (*slot)->browse = std::move(*started);
    return {};
}

// Right after a start the list may be empty, since services arrive later on the browse thread.
Result<std::vector<DiscoveredGateway>> DiscoveryState::discover_gateways() {
    if (auto started = ensure_browse(); !started) return std::unexpected(std::move(started.error()));
    return listed_snapshot();
}

std::optional<Result<std::vector<DiscoveredGateway>>> DiscoveryState::discover_without_starting() {
    {
        auto slot = m_browse.lock_or("Gateway discovery lock is unavailable.");
        if (!slot) return std::unexpected(std::move(slot.error()));
        const auto& current = **slot;
        const bool browsing = current.browse && current.browse->running->load(std::memory_order_acquire);
        if (!current.starting && !browsing) {
            // The old failure is repeated only when there is one and the callback says the browser
            // is still unreachable. Otherwise the empty answer tells the caller that a start is
            // worth trying. The callback runs with the browse lock held.
            if (current.failed && m_unreachable && m_unreachable()) return std::unexpected(*current.failed);
            return std::nullopt;
        }
    }
    return listed_snapshot();
}

// Entries are copied under the lock and sorted after it is released, so the browse thread waits
// only for the copy. Entries that sort as equal stay in the map's order, by full service name.
Result<std::vector<DiscoveredGateway>> DiscoveryState::listed_snapshot() {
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

namespace {

constexpr std::string_view k_invalid_host = "The discovered gateway returned an invalid host.";
constexpr std::string_view k_snapshot_unavailable = "Gateway discovery snapshot is unavailable.";
constexpr std::string_view k_gone = "The discovered gateway is no longer available.";
// Covers three refusals: no readable address, a host that is not local or private, and an address
// that is not private.
constexpr std::string_view k_no_safe_address = "The discovered gateway does not have a safe resolved address.";

// Searches entry by entry because the map is keyed by service name. If two services share host,
// port and TLS flag, the first by service name wins. The pointer is valid only while the snapshot
// lock is held.
const DiscoveredGateway* find_entry(const std::map<std::string, DiscoveredGateway>& entries, std::string_view host,
                                    std::uint16_t port, bool tls) {
    for (const auto& [name, gateway] : entries)
        if (gateway.host == host && gateway.port == port && gateway.tls == tls) return &gateway;
    return nullptr;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct ResolvedAddress {
    std::string url_host;  // as a URL writes it: IPv6 in brackets
    bool is_private = false;
};

// An address text cut at its interface, or nothing when it is neither IPv4
// nor IPv6.
std::optional<ResolvedAddress> read_address(std::string_view text) {
    // "fe80::1%eth0" is read as "fe80::1" and written as "[fe80::1]"; the brackets keep its colons
    // apart from the port.
    if (const auto percent = text.find('%'); percent != std::string_view::npos) text = text.substr(0, percent);
    if (auto v4 = platform::url::Ipv4Address::parse(text))
        return ResolvedAddress{std::string(text), remote_gateway::is_private_ip_address(*v4)};
    if (auto v6 = platform::url::Ipv6Address::parse(text))
        return ResolvedAddress{"[" + std::string(text) + "]", remote_gateway::is_private_ip_address(*v6)};
    return std::nullopt;
}

// How the page may reach `entry` directly, if at all.
Result<platform::url::Url> dashboard_url_of(const DiscoveredGateway& found, bool tls) {
    const DiscoveredGateway* const entry = &found;
    if (!tls && !entry->directReachable && !lowered(entry->host).ends_with(remote_gateway::k_tailnet_dns_suffix))
        return fail("The discovered gateway does not advertise a direct connection.");

    std::vector<ResolvedAddress> addresses;
    // An address text that cannot be read is skipped and does not refuse the gateway by itself.
    for (const auto& text : entry->addresses)
        if (auto address = read_address(text)) addresses.push_back(std::move(*address));
    // This applies to TLS too, although that URL is built from the host name and not from an
    // address.
    if (addresses.empty()) return fail(std::string(k_no_safe_address));

    std::string url_host;
    if (tls) {
        url_host = entry->host;
    } else {
        if (!remote_gateway::is_local_or_private_host(entry->host)) return fail(std::string(k_no_safe_address));
        for (const auto& address : addresses)
            if (!address.is_private) return fail(std::string(k_no_safe_address));
        url_host = addresses.front().url_host;
    }
    // The URL parser leaves out a port equal to the scheme's default.
    const std::string text =
        std::string(tls ? "https" : "http") + "://" + url_host + ":" + std::to_string(entry->port) + "/";
    auto url = platform::url::Url::parse(text);
    if (!url || url->hostname().empty()) return fail(std::string(k_invalid_host));
    return std::move(*url);
}

// Runs `use` on the entry the page named, under the snapshot lock.
template <class F>
auto with_named_entry(Snapshot& snapshot, std::string_view host, std::uint16_t port, bool tls, F use)
    -> decltype(use(std::declval<const DiscoveredGateway&>())) {
    // Validation also drops one trailing dot, so "gw.local." is looked up as "gw.local".
    const auto valid_host = discovery::validate_discovered_host(host);
    if (!valid_host) return fail(std::string(k_invalid_host));
    auto entries = snapshot.lock_or(std::string(k_snapshot_unavailable));
    if (!entries) return std::unexpected(std::move(entries.error()));
    const DiscoveredGateway* entry = find_entry(**entries, *valid_host, port, tls);
    if (!entry) return fail(std::string(k_gone));
    // The result must not refer to the entry, because the lock ends with this function and the
    // browse thread may then change or erase it.
    return use(*entry);
}

}  // namespace

Result<std::string> find_discovered_gateway(Snapshot& snapshot, std::string_view host, std::uint16_t port, bool tls) {
    return with_named_entry(snapshot, host, port, tls,
                            [](const DiscoveredGateway& entry) -> Result<std::string> { return entry.name; });
}

Result<std::string> find_discovered_gateway(DiscoveryState& state, std::string_view host, std::uint16_t port,
                                            bool tls) {
    return find_discovered_gateway(state.snapshot(), host, port, tls);
}

// The TLS flag is part of the lookup as well as the choice of scheme, so an entry that advertises
// TLS is not matched by a request for plain http.
Result<platform::url::Url> discovered_dashboard_url(Snapshot& snapshot, std::string_view host, std::uint16_t port,
                                                    bool tls) {
    return with_named_entry(snapshot, host, port, tls,
                            [tls](const DiscoveredGateway& entry) { return dashboard_url_of(entry, tls); });
}

Result<platform::url::Url> discovered_dashboard_url(DiscoveryState& state, std::string_view host,
                                                    std::uint16_t port, bool tls) {
    return discovered_dashboard_url(state.snapshot(), host, port, tls);
}

}  // namespace zentrova_desktop::discovery_state
