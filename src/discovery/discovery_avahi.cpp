/*
 * Turns Avahi's notices, which come per interface and protocol, into one stream of events per
 * service name, and separately watches whether the Avahi daemon is on the system bus. A browse
 * notice opens a resolver, the resolver's answer is stored by interface, protocol and name, and
 * report() merges what is stored for that name into one event on a queue that another thread
 * reads. Once the poll thread runs, the callbacks run on it, so the maps have no lock of their
 * own, while calls from other threads must take the poll lock or stop the loop first.
 */
#include "discovery/discovery_avahi.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <tuple>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <gio/gio.h>
#include <net/if.h>

namespace zentrova_desktop::discovery_avahi {

namespace {

using namespace discovery_state;
using platform::fail;

// One interface and protocol on which a service instance was resolved.
using Where = std::tuple<AvahiIfIndex, AvahiProtocol, std::string>;

// What one resolver last answered for its interface and protocol. It holds a single address;
// report() joins the addresses of several of these.
struct Resolution {
    std::string host;
    std::uint16_t port = 0;
    std::string address;
    discovery::TxtProperties txt;
};

// Link-local IPv6 is fe80::/10: the first byte is 0xfe and the top two bits of the second are 10,
// which covers fe80 to febf. Such an address is ambiguous without its interface, so fe80::1 on
// eth0 becomes "fe80::1%eth0".
std::string address_text(AvahiIfIndex interface, const AvahiAddress* address) {
    char buffer[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(buffer, sizeof buffer, address);
    std::string text(buffer);
    const bool link_local = address->proto == AVAHI_PROTO_INET6 && address->data.ipv6.address[0] == 0xfe &&
                            (address->data.ipv6.address[1] & 0xc0) == 0x80;
    // A negative index names no particular interface, so nothing is appended. When the index has
    // no name, its number stands in, as in "%2".
    if (link_local && interface >= 0) {
        char name[IF_NAMESIZE] = {};
        text += "%";
        text += if_indextoname(static_cast<unsigned>(interface), name) ? std::string(name) : std::to_string(interface);
    }
    return text;
}

class AvahiBrowser : public ServiceBrowser {
public:
    ~AvahiBrowser() override { shutdown(); }

    // An early return leaves the parts made so far in the members; shutdown() frees them when the
    // browser is destroyed.
    Result<> start() {
        m_poll = avahi_threaded_poll_new();
        if (!m_poll) return fail("Could not create the mDNS event loop.");
        int error = 0;
        // The loop is not running yet, so no poll lock is needed. With no flags set, this fails
        // when the daemon is not running instead of waiting for it. on_client can run before
        // m_client is assigned, so it must not use that member.
        m_client = avahi_client_new(avahi_threaded_poll_get(m_poll), AvahiClientFlags(0), &AvahiBrowser::on_client,
                                    this, &error);
        if (!m_client) return fail(avahi_strerror(error));
        if (avahi_threaded_poll_start(m_poll) < 0) return fail("Could not start the mDNS event loop.");
        m_started = true;
        return {};
    }

    Result<std::unique_ptr<BrowseEvents>> browse(std::string_view service_type) override {
        std::string type(service_type);
        // Avahi takes the domain as a separate argument, so the 7 characters of ".local." are cut:
        // "_zentrova-gw._tcp.local." becomes "_zentrova-gw._tcp".
        if (type.ends_with(".local.")) type.resize(type.size() - 7);
        // While the poll thread runs, the client may be used from another thread only under this
        // lock. The error number is read before unlocking, so that a callback cannot change it in
        // between.
        if (m_started) avahi_threaded_poll_lock(m_poll);
        m_browser = avahi_service_browser_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), "local",
                                              AvahiLookupFlags(0), &AvahiBrowser::on_browse, this);
        const int error = avahi_client_errno(m_client);
        if (m_started) avahi_threaded_poll_unlock(m_poll);
        if (!m_browser) return fail(avahi_strerror(error));
        return std::make_unique<QueuedBrowseEvents>(m_channel);
    }

    // The loop is stopped first, so no callback can touch the maps during the frees. Resolvers and
    // the browser go before the client, because freeing the client frees whatever still belongs to
    // it. Pointers are reset on the way, so the destructor may call this again. It must not be
    // called from an Avahi callback, since the poll thread cannot stop itself.
    void shutdown() override {
        if (m_poll && m_started) avahi_threaded_poll_stop(m_poll);
        m_started = false;
        for (auto& [where, resolver] : m_resolvers) avahi_service_resolver_free(resolver);
        m_resolvers.clear();
        if (m_browser) avahi_service_browser_free(std::exchange(m_browser, nullptr));
        if (m_client) avahi_client_free(std::exchange(m_client, nullptr));
        if (m_poll) avahi_threaded_poll_free(std::exchange(m_poll, nullptr));
        m_channel->close();
    }

private:
    static void on_client(AvahiClient*, AvahiClientState state, void* self) {
        if (state == AVAHI_CLIENT_FAILURE) static_cast<AvahiBrowser*>(self)->m_channel->close();
    }

    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                          AvahiLookupResultFlags, void* data) {
        auto* self = static_cast<AvahiBrowser*>(data);
        if (event == AVAHI_BROWSER_FAILURE) {
            self->m_channel->push(SearchStopped{});
            return;
        }
        // Other events carry no service name, so they must be left before full_name() reads it.
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
        const std::string full = full_name(name, type, domain);
        const Where where{interface, protocol, full};
        if (event == AVAHI_BROWSER_NEW) {
            // A repeated notice keeps the resolver it has; a second one would not fit in the map
            // and nothing would free it.
            if (self->m_resolvers.contains(where)) return;
            auto* resolver = avahi_service_resolver_new(self->m_client, interface, protocol, name, type, domain,
                                                        AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                                                        &AvahiBrowser::on_resolve, self);
            if (resolver) self->m_resolvers.emplace(where, resolver);
            return;
        }
        // The resolver stays open after its first answer to report later changes, so it has to be
        // freed here. With a service seen over IPv4 and IPv6, losing one makes report() send the
        // remaining address, and losing the other sends a removal.
        if (auto found = self->m_resolvers.find(where); found != self->m_resolvers.end()) {
            avahi_service_resolver_free(found->second);
            self->m_resolvers.erase(found);
        }
        self->m_resolutions.erase(where);
        self->report(full, type);
    }

    static void on_resolve(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                           AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                           const char* host, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                           AvahiLookupResultFlags, void* data) {
        // A failed resolution leaves an earlier answer for the same place untouched.
        if (event != AVAHI_RESOLVER_FOUND || !address || !host) return;
        auto* self = static_cast<AvahiBrowser*>(data);
        Resolution resolution{host, port, address_text(interface, address), {}};
        for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
            char* key = nullptr;
            char* value = nullptr;
            size_t size = 0;
            if (avahi_string_list_get_pair(item, &key, &value, &size) != 0) continue;
            std::optional<std::string> text;
            // A key without "=" has a null value and stays without one, while "key=" gives an
            // empty text. The size is passed because a value may contain zero bytes.
            if (value) text = std::string(value, size);
            resolution.txt.emplace_back(key, std::move(text));
            avahi_free(key);
            avahi_free(value);
        }
        // The record order counts for duplicate keys; avahi keeps it reversed.
        std::reverse(resolution.txt.begin(), resolution.txt.end());
        const std::string full = full_name(name, type, domain);
        self->m_resolutions[Where{interface, protocol, full}] = std::move(resolution);
        self->m_latest[full] = Where{interface, protocol, full};
        self->report(full, type);
    }

    static std::string full_name(const char* name, const char* type, const char* domain) {
        char buffer[AVAHI_DOMAIN_NAME_MAX] = {};
        // If the parts cannot be joined, the bare instance name serves as the key. Otherwise the
        // name ends in a dot, so one service has one spelling in all maps.
        if (avahi_service_name_join(buffer, sizeof buffer, name, type, domain) < 0) return name;
        std::string text(buffer);
        if (!text.ends_with(".")) text += ".";
        return text;
    }

    // One event per change of a service: resolved with every address any
    // interface and protocol still has, or removed once none has it.
    void report(const std::string& full, const char* type) {
        std::set<std::string> addresses;
        const Resolution* latest = nullptr;
        for (const auto& [where, resolution] : m_resolutions) {
            if (std::get<2>(where) != full) continue;
            addresses.insert(resolution.address);
            // Host, port and TXT come from the place that answered last. If that place is gone,
            // the first remaining one in map order is used.
            if (auto it = m_latest.find(full); it != m_latest.end() && it->second == where) latest = &resolution;
            if (!latest) latest = &resolution;
        }
        if (!latest) {
            m_latest.erase(full);
            m_channel->push(RemovedService{type, full});
            return;
        }
        m_channel->push(ResolvedService{full, latest->host, latest->port, {addresses.begin(), addresses.end()},
                                        latest->txt});
    }

    AvahiThreadedPoll* m_poll = nullptr;
    AvahiClient* m_client = nullptr;
    AvahiServiceBrowser* m_browser = nullptr;
    bool m_started = false;
    std::map<Where, AvahiServiceResolver*> m_resolvers;
    std::map<Where, Resolution> m_resolutions;
    std::map<std::string, Where> m_latest;
    // Shared with the event stream, so a reader can still drain it after this browser is
    // destroyed.
    std::shared_ptr<BrowseEventQueue> m_channel = std::make_shared<BrowseEventQueue>();
};

}  // namespace

Result<std::unique_ptr<ServiceBrowser>> create_avahi_browser() {
    auto browser = std::make_unique<AvahiBrowser>();
    if (auto started = browser->start(); !started) return std::unexpected(std::move(started.error()));
    return browser;
}

// Written by the bus notices and read by known_absent(), possibly on different threads, hence the
// atomic. It stays unknown until the first notice.
struct AvahiPresence::Seen {
    enum State { unknown, present, absent };
    std::atomic<int> state = unknown;
};

namespace {

constexpr const char* k_avahi_name = "org.freedesktop.Avahi";

void on_avahi_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    (*static_cast<std::shared_ptr<AvahiPresence::Seen>*>(data))->state = AvahiPresence::Seen::present;
}

void on_avahi_vanished(GDBusConnection*, const gchar*, gpointer data) {
    (*static_cast<std::shared_ptr<AvahiPresence::Seen>*>(data))->state = AvahiPresence::Seen::absent;
}

// GLib calls this when it is done with the watch. The watch owns a shared pointer of its own, so a
// late notice still finds its Seen after the AvahiPresence is gone.
void free_seen(gpointer data) { delete static_cast<std::shared_ptr<AvahiPresence::Seen>*>(data); }

}  // namespace

std::shared_ptr<AvahiPresence> AvahiPresence::watch(const std::function<void(std::function<void()>)>& run_there) {
    std::shared_ptr<AvahiPresence> presence(new AvahiPresence());
    presence->m_seen = std::make_shared<Seen>();
    // Capturing by reference relies on run_there waiting for the task; it also means m_watch is
    // set before the object is handed out.
    run_there([&] {
        presence->m_watch = g_bus_watch_name(G_BUS_TYPE_SYSTEM, k_avahi_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             &on_avahi_appeared, &on_avahi_vanished,
                                             new std::shared_ptr<Seen>(presence->m_seen), &free_seen);
    });
    return presence;
}

AvahiPresence::~AvahiPresence() {
    if (m_watch) g_bus_unwatch_name(m_watch);
}

bool AvahiPresence::known_absent() const noexcept { return m_seen->state.load() == Seen::absent; }

}  // namespace zentrova_desktop::discovery_avahi
