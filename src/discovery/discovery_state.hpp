// The managed state of Gateway discovery: one browse of the Gateway service
// type at a time on a thread of its own, and the snapshot of the Gateways it
// has resolved. discover_gateways() never waits for the network, but the
// call that starts a browse waits for the browser to start, which for Avahi
// means blocking round trips on the system bus: call it off the main thread.
// Calls made while a start is under way answer the snapshot at once.
//
// Lock order: the browse lock before the snapshot lock. No lock is held
// while a browser starts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "discovery/discovery.hpp"
#include "platform/error.hpp"
#include "platform/sync.hpp"

namespace zentrova_desktop::discovery_state {

using discovery::DiscoveredGateway;
using platform::Result;

struct ResolvedService {
    std::string full_name;
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;
    discovery::TxtProperties txt;
};
struct RemovedService {
    std::string type;
    std::string full_name;
};
struct SearchStopped {};
struct OtherBrowseEvent {};
using BrowseEvent = std::variant<ResolvedService, RemovedService, SearchStopped, OtherBrowseEvent>;

// The events of one browse; next() blocks and answers nothing once the
// stream is closed.
class BrowseEvents {
public:
    virtual ~BrowseEvents() = default;
    virtual std::optional<BrowseEvent> next() = 0;
};

// A queue between a browser's callbacks and the browse thread: pushes after
// close are dropped, and a reader drains what is left before it sees the end.
class BrowseEventQueue {
public:
    void push(BrowseEvent event) {
        std::lock_guard lock(m_mutex);
        if (m_closed) return;
        m_events.push_back(std::move(event));
        m_changed.notify_all();
    }
    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }
    std::optional<BrowseEvent> next() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_closed || !m_events.empty(); });
        if (m_events.empty()) return std::nullopt;
        auto event = std::move(m_events.front());
        m_events.pop_front();
        return event;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<BrowseEvent> m_events;
    bool m_closed = false;
};

// The events of one browse, read from a shared queue.
class QueuedBrowseEvents : public BrowseEvents {
public:
    explicit QueuedBrowseEvents(std::shared_ptr<BrowseEventQueue> queue) : m_queue(std::move(queue)) {}
    std::optional<BrowseEvent> next() override { return m_queue->next(); }

private:
    std::shared_ptr<BrowseEventQueue> m_queue;
};

// An mDNS service browser. Its resolutions already gather every interface
// and protocol of a service: a service stays resolved while any of them still
// has it, with all their addresses.
class ServiceBrowser {
public:
    virtual ~ServiceBrowser() = default;
    virtual Result<std::unique_ptr<BrowseEvents>> browse(std::string_view service_type) = 0;
    virtual void shutdown() = 0;
};

using BrowserFactory = std::function<Result<std::unique_ptr<ServiceBrowser>>()>;
using Snapshot = platform::Guarded<std::map<std::string, DiscoveredGateway>>;

class DiscoveryState {
public:
    // `unreachable`, when given, answers true while the browser is known to
    // be unable to start (its daemon is not on the bus): a call then answers
    // the last start's failure again without trying, and holds no thread.
    explicit DiscoveryState(BrowserFactory create_browser, std::function<bool()> unreachable = {});
    // Shuts the browser down, which ends a running browse thread.
    ~DiscoveryState();
    DiscoveryState(const DiscoveryState&) = delete;
    DiscoveryState& operator=(const DiscoveryState&) = delete;

    // The resolved Gateways, sorted; starts a browse when none is running.
    Result<std::vector<DiscoveredGateway>> discover_gateways();
    // The same answer when it needs no browse started (one runs, or another
    // call is starting one; or the last start's failure while the browser is
    // known unreachable), so it never waits for the browser; nothing when
    // discover_gateways() would start a browse.
    std::optional<Result<std::vector<DiscoveredGateway>>> discover_without_starting();
    bool browse_running();
    Snapshot& snapshot() noexcept { return *m_snapshot; }

private:
    struct Browse {
        std::unique_ptr<ServiceBrowser> browser;
        std::shared_ptr<std::atomic<bool>> running;
    };
    struct BrowseSlot {
        std::optional<Browse> browse;
        bool starting = false;
        std::optional<platform::Error> failed;  // the last start's, until one succeeds
    };

    // Starts a browse when none runs and no other call is starting one.
    Result<> ensure_browse();
    Result<Browse> start_browse();
    Result<std::vector<DiscoveredGateway>> listed_snapshot();

    BrowserFactory m_create_browser;
    std::function<bool()> m_unreachable;
    std::shared_ptr<Snapshot> m_snapshot;
    std::shared_ptr<std::atomic<std::uint64_t>> m_generation;
    platform::Guarded<BrowseSlot> m_browse;
};

// Opening a discovered Gateway: the page names it by the host, port and TLS
// flag of a listed entry; the entry is looked up again in the snapshot.

// The entry's name, or the sentence the page shows.
Result<std::string> find_discovered_gateway(Snapshot& snapshot, std::string_view host, std::uint16_t port, bool tls);
Result<std::string> find_discovered_gateway(DiscoveryState& state, std::string_view host, std::uint16_t port,
                                            bool tls);

// The dashboard URL to reach the entry directly: https by its host name when
// it advertises TLS; otherwise http by the first private address it resolved
// to, and only when it says it is directly reachable or lies under the
// tailnet suffix, its host is local or private and every address is private.
// The advertised TLS fingerprint plays no part.
Result<platform::url::Url> discovered_dashboard_url(Snapshot& snapshot, std::string_view host, std::uint16_t port,
                                                    bool tls);
Result<platform::url::Url> discovered_dashboard_url(DiscoveryState& state, std::string_view host,
                                                    std::uint16_t port, bool tls);

// One event applied to the snapshot: true to go on receiving.
bool apply_discovery_event(Snapshot& snapshot, const BrowseEvent& event);

}  // namespace zentrova_desktop::discovery_state
