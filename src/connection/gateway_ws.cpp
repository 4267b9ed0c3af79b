/*
 * Keeps the shared state of the Gateway connection: its target, generation, published state,
 * agents cache, device identity and what a session has granted. Almost every change goes through
 * the config lock and a comparison of generations, so results from a connection to a former target
 * are dropped. A target change moves the generation and resets the session's data,
 * publish_gateway_state records each later state and tells the windows, and the snapshot functions
 * read matching values back. Where locks are nested, config is taken before the notice and the
 * agents cache, and route publication before config; other code has to keep that order.
 */
#include "connection/gateway_ws.hpp"

#include <boost/asio/ip/address.hpp>

#include "platform/url/url.hpp"

namespace zentrova_desktop::gateway_ws {
namespace {

using connection_state::state_name;
using platform::fail;

// Two absent texts are equal, while an absent one differs from an empty one.
bool same_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

void emit_snapshot(const connection_hooks::ConnectionApp& app, const GatewayStateSnapshot& snapshot) {
    if (!app.shell) return;
    // Only a shell that can no longer queue events refuses; its pages are gone.
    (void)app.shell->emit(connection_hooks::k_quickchat_window, "quickchat:gateway-state", snapshot.to_json());
}

}  // namespace

// Ordered JSON writes the keys in the order set here. Absent values leave their key out, so a
// reader tests for the key and not for null.
std::string GatewayStateSnapshot::to_json() const {
    nlohmann::ordered_json object;
    object["state"] = state_name(state);
    object["gatewayGeneration"] = generation;
    if (notice) object["notice"] = *notice;
    if (canvas_surface_url) object["canvasSurfaceUrl"] = *canvas_surface_url;
    if (accent) object["accent"] = *accent;
    return object.dump();
}

std::shared_ptr<GatewayClient> new_gateway_client(ConnectionSettings settings) {
    return std::make_shared<GatewayClient>(settings);
}

// Never waits for room: a full channel comes back as the error of try_send. The channel pointer is
// copied, so the commands lock is already released when the command is sent.
platform::Result<void> post_command(GatewayClient& client, GatewayCommand command) {
    std::shared_ptr<CommandChannel> channel = *client.commands.lock();
    if (!channel) return fail("no command channel");
    auto sent = channel->try_send(std::move(command));
    if (sent) client.commands_posted.notify_all();
    return sent;
}

void wake_gateway_connection(GatewayClient& client, std::optional<std::uint64_t> for_generation) {
    // A full channel wakes the loop as well, and without a channel there is
    // no loop to wake.
    (void)post_command(client, GatewayCommand{GatewayCommand::Wake{for_generation}});
}

// Closing overrules all reasons to connect. After that one reason is enough: the quick chat
// window, a demand from the desktop, a remote target or a held sleep lease. A local target alone
// is no reason.
bool gateway_connection_wanted(GatewayClient& client, const connection_hooks::ConnectionApp& app) {
    if (client.closing.load()) return false;
    if (app.shell && app.shell->window_exists(connection_hooks::k_quickchat_window)) return true;
    if (client.desktop_demand.load()) return true;
    auto config = client.config.lock();
    if (config->target && config->target->remote) return true;
    return client.sleep_hold.load() > 0;
}

// Swaps the target in two stages: first the shared state under both locks, then the news to the
// desktop node, the windows and the loop with those locks released. Passing nullopt removes the
// target and still moves the generation.
void set_gateway_target(const std::shared_ptr<GatewayClient>& client, const connection_hooks::ConnectionApp& app,
                        std::optional<GatewayTarget> target) {
    std::uint64_t next = 0;
    {
        auto route = client->route_publication.lock();
        auto config = client->config.lock();
        config->target = target;
        config->native_control_grant.reset();
        client->state_changed.notify_all();
        // fetch_add returns the old value, so the one added again gives the new generation: from 4
        // stored, next is 5.
        next = client->generation.fetch_add(1) + 1;
        // Whatever the former Gateway supplied goes in the same locked step as the generation, so
        // no reader finds the new number beside old agents or an old canvas URL.
        client->agents_cache.lock()->reset();
        config->canvas_surface_url.reset();
        client->state.store(static_cast<std::uint64_t>(GatewayConnectionState::Down));
    }
    if (app.desktop_node) {
        auto config = client->config.lock_or(k_config_unavailable);
        // Calls for two target changes may overlap. If this one made 5 and another has made 6
        // since, telling the node about 5 would undo the newer target, so it is skipped. The
        // config lock keeps the number still during the call.
        if (config && client->generation.load() == next) app.desktop_node->set_gateway(next, target);
    }
    // A pause belonged to the old target; left set, it would make wait_for_gateway_ready fail at
    // once for the new one.
    client->paused.store(false);
    publish_gateway_state(client, app, GatewayConnectionState::Down, std::nullopt, client->generation.load());
    // The state was already stored as down above, so the publication sees no change of state and
    // stays silent if the notice is the same too. The window still has to learn the new
    // generation.
    emit_snapshot(app, gateway_state_snapshot(*client));
    // The loop may have seen the new generation on its own meanwhile and
    // connected to the new target; this wake is for the old connection only.
    wake_gateway_connection(*client, next);
}

// Records a state for one generation and announces it if something changed. The decision and the
// snapshot are made under the config lock; the sending follows after its release.
void publish_gateway_state(const std::shared_ptr<GatewayClient>& client, const connection_hooks::ConnectionApp& app,
                           GatewayConnectionState state, std::optional<std::string> notice, std::uint64_t generation) {
    std::optional<GatewayStateSnapshot> snapshot;
    bool refused = false;
    {
        auto config = client->config.lock_or(k_config_unavailable);
        // A late report from a connection to the former target must not overwrite the state of the
        // new one.
        if (!config || client->generation.load() != generation) {
            refused = true;
        } else {
            auto& c = **config;
            // These values are valid only as long as the session that supplied them. When the
            // state is up they stay, so a canvas URL or accent stored just before goes out with
            // this snapshot.
            if (state != GatewayConnectionState::Up) {
                c.native_control_grant.reset();
                client->agents_cache.lock()->reset();
                c.canvas_surface_url.reset();
                c.accent.reset();
            }
            bool changed = false;
            {
                auto stored = client->notice.lock();
                changed = !same_text(*stored, notice);
                *stored = notice;
            }
            // The exchange stores the new state and returns the previous one in a single step, so
            // the comparison is with the value really replaced.
            const auto old = connection_state::state_from_index(client->state.exchange(static_cast<std::uint64_t>(state)));
            if (old != state || changed)
                snapshot = GatewayStateSnapshot{state, generation, notice, c.canvas_surface_url, c.accent};
        }
    }
    // Done even for a refused or unchanged publication: waiters look at the generation as well as
    // the state, and a needless wake only costs them another look.
    client->state_changed.notify_all();
    if (refused || !snapshot) return;
    emit_snapshot(app, *snapshot);
    // Only a publication that changed something reaches the Gateway windows:
    // the idle loop publishes "down" every second, and rebuilding their page
    // scripts each time would be wasted work.
    if (app.shell && app.windows) {
        // Refused only once the main loop is gone, and its windows with it.
        (void)app.shell->post_to_main([windows = app.windows, weak = std::weak_ptr<GatewayClient>(client), generation] {
            // Runs later on the main loop. The weak pointer lets a client that is gone by then
            // turn this into nothing, and the generation tells the windows which connection is
            // meant.
            if (auto owner = weak.lock()) windows->refresh_for_connection(owner, generation);
        });
    }
}

// Holds the config lock throughout, so that state, generation and session values belong together;
// reading them one by one could pair a new generation with an old URL.
GatewayStateSnapshot gateway_state_snapshot(GatewayClient& client) {
    auto config = client.config.lock();
    GatewayStateSnapshot snapshot;
    {
        auto notice = client.notice.lock();
        snapshot.notice = *notice;
    }
    snapshot.canvas_surface_url = config->canvas_surface_url;
    snapshot.accent = config->accent;
    snapshot.state = client.current_state();
    snapshot.generation = client.generation.load();
    return snapshot;
}

std::pair<std::uint64_t, bool> gateway_route_snapshot(GatewayClient& client) {
    auto config = client.config.lock();
    return {client.generation.load(), client.current_state() == GatewayConnectionState::Up};
}

// The remote flag is tested besides the URL, since a tunnel to another machine may also end at a
// loopback address. The generation comes from under the same lock, so it belongs to the URL
// returned.
std::optional<std::pair<std::string, std::uint64_t>> local_gateway_route(GatewayClient& client) {
    auto config = client.config.lock();
    if (!config->target || config->target->remote || !is_local_gateway_url(config->target->url)) return std::nullopt;
    return std::pair{config->target->url, client.generation.load()};
}

std::pair<std::optional<std::string>, std::uint64_t> canvas_surface_snapshot(GatewayClient& client) {
    auto config = client.config.lock();
    return {config->canvas_surface_url, client.generation.load()};
}

// Stores the list only if the target has not changed since the caller read its generation. A list
// asked for under 4 and arriving under 5 is refused with an error, and the cache stays as it was.
platform::Result<void> cache_gateway_agents(GatewayClient& client, std::uint64_t generation,
                                            gateway::AgentsListResult agents) {
    auto config = client.config.lock_or(k_config_unavailable);
    if (!config) return std::unexpected(config.error());
    if (client.generation.load() != generation) return fail(std::string(k_generation_moved));
    auto cache = client.agents_cache.lock_or(k_agents_unavailable);
    if (!cache) return std::unexpected(cache.error());
    **cache = AgentsCache{std::move(agents), Clock::now(), generation};
    return {};
}

// A URL that comes too late is dropped without a word; the caller gets no sign of it.
void set_canvas_surface_url(GatewayClient& client, std::uint64_t generation, std::optional<std::string> url) {
    auto config = client.config.lock_or(k_config_unavailable);
    if (config && client.generation.load() == generation) (*config)->canvas_surface_url = std::move(url);
}

// Returns true only if the stored value became different. It sends nothing to the windows itself,
// so a caller has to act on the result. False also covers a moved generation.
bool set_gateway_accent(GatewayClient& client, std::uint64_t generation, std::optional<std::string> accent) {
    auto config = client.config.lock_or(k_config_unavailable);
    if (!config || client.generation.load() != generation) return false;
    const bool changed = !same_text((*config)->accent, accent);
    (*config)->accent = std::move(accent);
    return changed;
}

// Has to run after the last publication of a state other than up, because each of those clears the
// grant again.
platform::Result<void> store_native_control_grant(GatewayClient& client, std::uint64_t generation,
                                                  const device_proof::ConnectAuth& auth,
                                                  const std::optional<std::string>& method,
                                                  const std::optional<std::vector<std::string>>& scopes,
                                                  const std::optional<std::string>& issued_device_token) {
    auto config = client.config.lock_or(k_config_unavailable);
    if (!config) return std::unexpected(config.error());
    if (client.generation.load() != generation) return fail(std::string(k_generation_moved));
    (*config)->native_control_grant = device_proof::grant_from_hello_auth(auth, method, scopes, issued_device_token);
    return {};
}

// Checks the route and dispatches under one hold of the config lock. set_gateway_target needs that
// lock, so the target cannot change between the check and the queuing. The dispatch should stay
// short, as it blocks readers of the config meanwhile.
platform::Result<void> guard_sleep_route_dispatch(GatewayClient& client, const SleepRoute& route,
                                                  const std::function<void()>& dispatch) {
    auto config = client.config.lock_or("Gateway route is unavailable.");
    if (!config) return std::unexpected(config.error());
    const auto& target = (*config)->target;
    if (!target) return fail("Gateway route changed before dispatch; refresh before trying again.");
    const bool generation_holds =
        client.generation.load() == route.request_generation && route.request_generation == route.attempt_generation;
    // Stricter rules for suspend requests: the target must be local and have the very same URL
    // text. They come first so that a changed route gives the sleep message and not the general
    // one below.
    if (route.url) {
        const bool holds = !target->remote && target->url == *route.url && generation_holds &&
                           is_local_gateway_url(*route.url);
        if (!holds) return fail("Gateway sleep route changed; lease will self-expire.");
    }
    // The deadline itself already counts as expired.
    if (!generation_holds || Clock::now() >= route.deadline)
        return fail("Gateway request owner changed or recovery deadline expired.");
    dispatch();
    return {};
}

// Loads the identity on first use and keeps it in the client. The identity lock is held during the
// file access, so two callers at once cannot both create one. A failed load leaves the slot empty,
// and the next call tries again.
GatewayOutcome<LoadedIdentity> load_device_identity(GatewayClient& client, const connection_hooks::ConnectionApp& app,
                                                    const GatewayTarget& target) {
    auto failure = [](std::string text) {
        return std::unexpected(GatewayFailure{std::move(text), {}, true, std::nullopt});
    };
    auto slot = client.identity.lock_or(k_identity_unavailable);
    if (!slot) return failure(slot.error().message);
    auto& state = **slot;
    if (!state) {
        if (!app.shell) return failure("Could not resolve Gateway device identity path: no shell");
        auto dir = app.shell->app_config_dir();
        if (!dir) return failure("Could not resolve Gateway device identity path: " + dir.error().message);
        auto loaded =
            gateway_identity::load_or_create_device_identity(*dir / std::string(gateway_identity::k_identity_file_name));
        if (!loaded) return failure(loaded.error().message);
        state = std::move(*loaded);
    }
    // The caller gets its own clone, usable once the lock is released. Stored tokens are looked up
    // by the target's key and not by its URL, since different tunnels can share a URL.
    return LoadedIdentity{gateway_identity::clone_device_identity(state->identity),
                          device_proof::select_connect_auth(*state, target.key, target.token, target.password)};
}

// Works on the identity already in memory and does not load it, so load_device_identity has to
// have succeeded before. The same holds for store_issued_device_token.
platform::Result<void> clear_stored_device_token(GatewayClient& client, std::string_view gateway_key) {
    auto slot = client.identity.lock_or(k_identity_unavailable);
    if (!slot || !**slot) return fail(std::string(k_identity_unavailable));
    return gateway_identity::clear_device_token(***slot, gateway_key);
}

platform::Result<void> store_issued_device_token(GatewayClient& client, std::string_view gateway_key,
                                                 std::string_view token) {
    auto slot = client.identity.lock_or(k_identity_unavailable);
    if (!slot || !**slot) return fail(std::string(k_identity_unavailable));
    return gateway_identity::store_device_token(***slot, gateway_key, token);
}

// Answers a waiting caller at once, where it would otherwise sit out its reply time-out. Commands
// without a reply, such as a wake, are simply dropped.
void reject_queued_command(GatewayCommand command) {
    // No connection is up, so the failure the reply hands back has none to end.
    if (auto* request = std::get_if<GatewayCommand::Request>(&command.item); request && request->reply)
        (void)request->reply->complete(std::unexpected(GatewayFailure{std::string(k_unreachable), {}, true, std::nullopt}));
}

// True for ws and wss URLs whose host is localhost in any case, an IPv4 address with first byte
// 127, or the IPv6 loopback. Names are not resolved: any other host name fails to parse as an
// address and counts as not local.
bool is_local_gateway_url(std::string_view url) {
    auto parsed = platform::url::Url::parse(url);
    if (!parsed) return false;
    if (parsed->scheme() != "ws" && parsed->scheme() != "wss") return false;
    if (!parsed->has_host()) return false;
    std::string host(parsed->hostname());
    std::string lower = host;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "localhost") return true;
    // A URL writes an IPv6 host in brackets, which the address parser does not accept.
    if (host.starts_with('[')) host.erase(0, 1);
    if (host.ends_with(']')) host.pop_back();
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (ec) return false;
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

// Tries the preference first and then the seam color. A value that is missing, no string or
// malformed does not end the search but passes on to the next place.
std::optional<std::string> accent_from_config(const nlohmann::json& config) {
    for (const char* pointer : {"/config/ui/prefs/accent", "/config/ui/seamColor"}) {
        const nlohmann::json::json_pointer where(pointer);
        if (!config.contains(where)) continue;
        const auto& value = config.at(where);
        if (!value.is_string()) continue;
        const auto& text = value.get_ref<const std::string&>();
        // Exactly a hash and six hex digits: "#12aB9f" passes, the short form "#fff" fails on its
        // size of 4. The size is tested first, so the loop below cannot read past the end.
        bool ok = text.size() == 7 && text[0] == '#';
        for (std::size_t i = 1; ok && i < 7; ++i) ok = std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
        if (ok) return text;
    }
    return std::nullopt;
}

}  // namespace zentrova_desktop::gateway_ws
