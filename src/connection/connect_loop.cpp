// g++ 12 at -O2 reports a false mismatched-new-delete inside Asio's coroutine
// frames where race() is instantiated.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "connection/connect_loop.hpp"

#include <algorithm>
#include <mutex>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection/gateway_requests.hpp"
#include "connection/relay_backlog.hpp"
#include "gateway_client/connect.hpp"
#include "gateway_client/hello.hpp"
#include "gateway_client/url_policy.hpp"
#include "platform/async/farewell.hpp"
#include "platform/async/race.hpp"
#include "platform/log.hpp"

namespace zentrova_desktop::connect_loop {
namespace {

namespace asio = boost::asio;
using connection_hooks::ConnectionApp;
using connection_state::GatewayConnectionState;
using gateway_ws::Clock;
using gateway_ws::CommandChannel;
using gateway_ws::GatewayCommand;
using gateway_ws::GatewayTarget;

// The WebSocket's limits for the Primary Gateway: a whole message, and one
// frame of it.
constexpr std::size_t k_max_message_bytes = 64u * 1024 * 1024;
// A message may span several frames: one of 64 MiB needs at least four of this size, while a
// single larger frame breaks this limit even if the message would fit.
constexpr std::size_t k_max_frame_bytes = 16u * 1024 * 1024;

// Events taken from the session per wake-up of the pump.
constexpr std::size_t k_pump_batch = 64;

// The details are left empty, which run_gateway_connection reads as retryable and not pausing, so
// such a failure leads to a back-off and another attempt.
GatewayFailure plain_failure(std::string message) { return GatewayFailure{std::move(message), {}, true, std::nullopt}; }

// Suspends the coroutine, not the thread, so other work on the executor goes on meanwhile.
asio::awaitable<void> sleep_for(Duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(asio::use_awaitable);
}

// The timer is set to the last moment the clock can express, so this ends by cancellation, as when
// a race it takes part in is decided elsewhere.
asio::awaitable<void> forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

// The engine is per thread because coroutines on different threads may call this at once. There
// must be at least one branch: with zero, branches - 1 would wrap round to a huge bound.
std::size_t random_start(std::size_t branches) {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, branches - 1)(engine);
}

// What the session's readers left for the attempt. They run beside it on the
// same strand and poke the client's notification after every change, so the
// attempt waits on one notification that carries no value and loses none.
struct Inbox {
    // The events' byte cap is the session's: together they keep at most
    // twice what the session alone may keep.
    explicit Inbox(std::size_t max_event_bytes) : events(max_event_bytes) {}

    // Guards the events, the stream error and the activity fields. The accent flag is atomic
    // instead because the event hook receives it by reference and runs without this lock.
    std::mutex mutex;
    relay_backlog::RelayBacklog events;
    std::optional<gateway::GatewayClientError> stream_error;
    bool activity_ended = false;
    // Starts at construction, so silence is counted from the opening of the connection even if no
    // message has come.
    Clock::time_point last_message = Clock::now();
    std::atomic<bool> accent_refresh{false};
};

// Moves session events into the inbox, up to 64 per wake-up, until the stream reports an error.
// The error is left in the inbox for the attempt to find; it is not returned from here.
asio::awaitable<void> event_pump(std::shared_ptr<gateway::GatewaySession> session, std::shared_ptr<Inbox> inbox,
                                 std::shared_ptr<GatewayClient> client) {
    bool ended = false;
    while (!ended) {
        auto batch = co_await gateway::next_session_events(*session, k_pump_batch);
        {
            std::lock_guard lock(inbox->mutex);
            for (auto& event : batch) {
                if (!event) {
                    inbox->stream_error = std::move(event.error());
                    ended = true;
                    // Events ahead of the error in this batch are already in the backlog, so the
                    // attempt can relay them before it acts on the error.
                    break;
                }
                inbox->events.push(std::move(*event));
            }
        }
        // Sent after the lock is released, so a woken reader does not run straight into a held
        // mutex.
        client->commands_posted.notify_all();
    }
    // Returning would decide the race this runs in, and connect_gateway_once would then end
    // without the failure that was just stored.
    co_await forever();
}

// Turns the session's activity signal into a time stamp or an end mark. A true value means traffic
// was seen, and a false one ends the loop.
asio::awaitable<void> activity_pump(std::shared_ptr<gateway::GatewaySession> session, std::shared_ptr<Inbox> inbox,
                                    std::shared_ptr<GatewayClient> client) {
    const auto activity = session->activity();
    auto seen = activity->get();
    while (seen.value) {
        // Waiting from the version last seen means that a change made while the previous one was
        // handled is still noticed.
        seen = co_await activity->changed(seen.version);
        {
            std::lock_guard lock(inbox->mutex);
            if (seen.value) inbox->last_message = Clock::now();
            else inbox->activity_ended = true;
        }
        client->commands_posted.notify_all();
    }
    co_await forever();
}

asio::awaitable<void> pumps(std::shared_ptr<gateway::GatewaySession> session, std::shared_ptr<Inbox> inbox,
                            std::shared_ptr<GatewayClient> client) {
    // Neither side finishes by itself. The race serves to run both together and to cancel both
    // together when the attempt ends.
    co_await platform::async::race(event_pump(session, inbox, client), activity_pump(session, inbox, client));
}

// What one connection attempt shares between its coroutines. connect_gateway_once holds it across
// the whole race, which is why serve_connection and serve_request can work through a plain
// pointer.
struct Attempt {
    std::shared_ptr<GatewayClient> client;
    ConnectionApp app;
    std::shared_ptr<const GatewayTarget> target;
    std::uint64_t generation = 0;
    std::shared_ptr<CommandChannel> commands;
    std::shared_ptr<gateway::GatewaySession> session;
    std::shared_ptr<Inbox> inbox;
    device_proof::ConnectAuth auth;
    gateway::ValidatedHello hello;
    Duration tick_timeout{};
    // Events dropped in the burst under way, told once when it is over.
    std::uint64_t burst_dropped = 0;

    // A burst still open when the attempt ends is reported here; otherwise its count would be
    // lost.
    ~Attempt() { report_dropped(); }

    void report_dropped() {
        if (burst_dropped == 0) return;
        platform::log::line({"Gateway events dropped: the desktop fell behind by ",
                             std::to_string(std::exchange(burst_dropped, 0)), " events"});
    }

    // Relays what is queued; true when there was anything.
    bool relay_pending() {
        relay_backlog::RelayBacklog::Taken taken;
        {
            // Held just while the backlog is emptied. The hooks below run without the lock, so the
            // pumps can go on adding events.
            std::lock_guard lock(inbox->mutex);
            taken = inbox->events.take();
        }
        burst_dropped += taken.dropped;
        // A take without drops closes the burst. Takes that dropped 5, 3 and 0 events give a
        // single log line with 8.
        if (taken.dropped == 0) report_dropped();
        for (const auto& event : taken.events)
            connection_hooks::emit_quickchat_chat_event(app, event, generation, inbox->accent_refresh);
        return !taken.events.empty();
    }

    std::optional<gateway::GatewayClientError> stream_error() {
        std::lock_guard lock(inbox->mutex);
        // Returned as a copy and left in place, so a later caller finds the same error again.
        return inbox->stream_error;
    }

    asio::awaitable<GatewayFailure> relay_until_stream_fails() {
        while (true) {
            // Taken before the inbox is looked at: a post that comes between the look and the wait
            // then makes the wait return at once.
            const auto ticket = client->commands_posted.ticket();
            relay_pending();
            // Looked at after relaying, so events that arrived ahead of the failure still reach
            // Quick Chat.
            if (auto error = stream_error()) co_return connection_state::to_connection_failure(*error);
            co_await client->commands_posted.wait(ticket);
        }
    }

    // The operation's answer, or the failure of the event stream met first.
    template <class T>
    asio::awaitable<gateway_ws::GatewayOutcome<T>> await_relaying_events(
        asio::awaitable<gateway_ws::GatewayOutcome<T>> op) {
        // Keeps events flowing while a request is under way. If the stream fails first, the race
        // drops the operation and the stream's failure becomes its answer, so the caller does not
        // sit out the deadline on a dead connection.
        auto outcome = co_await platform::async::race(std::move(op), relay_until_stream_fails());
        if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
        co_return std::unexpected(std::move(std::get<1>(outcome)));
    }

    // Counted from the moment of the call, so requests made one after another do not share one
    // allowance.
    Clock::time_point request_deadline() const { return Clock::now() + client->settings.session_request_timeout; }
};

// Serves one request; answers the failure that ends the attempt, if any.
asio::awaitable<std::optional<GatewayFailure>> serve_request(Attempt* attempt, GatewayCommand::Request request) {
    // Set before the preparation step, so the time that step takes counts against the request. A
    // request without its own time-out gets the client's default.
    const auto deadline = Clock::now() + request.timeout.value_or(attempt->client->settings.request_timeout);
    gateway_ws::GatewayOutcome<nlohmann::json> outcome;
    bool send = true;
    if (const auto* chat = std::get_if<gateway_method_request::ChatSend>(&request.request)) {
        // A chat message is announced to Quick Chat before it goes out. If that is refused, the
        // message is not sent and the refusal itself becomes the reply.
        auto prepared = connection_hooks::emit_quickchat_send_prepared(*attempt->client, chat->gatewayGeneration,
                                                                       attempt->app, chat->params, attempt->generation);
        if (!prepared) {
            outcome = std::unexpected(GatewayFailure{prepared.error().message, {}, false, std::nullopt});
            send = false;
        }
    }
    if (send) {
        auto run = gateway_requests::run_gateway_method(attempt->client, *attempt->session, std::move(request.request),
                                                        deadline, attempt->generation);
        outcome = co_await attempt->await_relaying_events(std::move(run));
    }
    // Nobody waits for the outcome, so even a failed one does not end the attempt from here. A
    // broken stream is met again in the serving loop.
    if (!request.reply) co_return std::nullopt;
    // Completing the reply also decides the attempt's fate: a failure returned here ends the
    // connection, and an empty result lets it go on.
    co_return request.reply->complete(std::move(outcome));
}

// Prepares a fresh connection, publishes it as up, then serves commands, events and activity until
// something ends it. An empty result is an ending without a failure, such as a changed target, a
// closed channel or a connection no longer wanted; a value is the failure to report.
asio::awaitable<std::optional<GatewayFailure>> serve_connection(Attempt* attempt) {
    auto& client = attempt->client;
    const auto gen = attempt->generation;
    // Agents, then the accent, with events relayed meanwhile.
    attempt->inbox->accent_refresh.store(false);
    auto agents = co_await attempt->await_relaying_events(
        gateway_requests::refresh_gateway_agents(*attempt->session, attempt->request_deadline()));
    if (!agents) co_return std::move(agents.error());
    auto accent = co_await attempt->await_relaying_events(
        gateway_requests::fetch_gateway_accent(*attempt->session, attempt->request_deadline()));
    if (!accent) co_return std::move(accent.error());
    // The target may have changed during the two requests. What was fetched belongs to the old one
    // and must not be stored for the new.
    if (client->generation.load() != gen) co_return std::nullopt;
    if (auto cached = gateway_ws::cache_gateway_agents(*client, gen, std::move(*agents)); !cached)
        co_return connection_state::failure_from_details(cached.error().message, std::nullopt);
    (void)gateway_ws::set_gateway_accent(*client, gen, std::move(*accent));
    if (auto granted = gateway_ws::store_native_control_grant(*client, gen, attempt->auth, attempt->hello.auth_method,
                                                              attempt->hello.operator_scopes,
                                                              attempt->hello.device_token);
        !granted)
        co_return plain_failure(granted.error().message);
    // Comes after the agents, the accent and the grant are handled, so whoever sees the Up state
    // finds them in place. A failure in the agents or the grant step returns before this.
    gateway_ws::publish_gateway_state(client, attempt->app, GatewayConnectionState::Up, std::nullopt, gen);

    auto last_activity = Clock::now();
    while (true) {
        if (client->generation.load() != gen) co_return std::nullopt;
        if (!gateway_ws::gateway_connection_wanted(*client, attempt->app)) co_return std::nullopt;
        // Cleared before the fetch, not after it: an event relayed during the fetch can raise the
        // flag again, and the next round then fetches once more.
        if (attempt->inbox->accent_refresh.exchange(false)) {
            auto fresh = co_await attempt->await_relaying_events(
                gateway_requests::fetch_gateway_accent(*attempt->session, attempt->request_deadline()));
            if (!fresh) co_return std::move(fresh.error());
            if (client->generation.load() != gen) co_return std::nullopt;
            // Quick Chat is told when the new accent was accepted and there is a shell to tell.
            if (gateway_ws::set_gateway_accent(*client, gen, std::move(*fresh)) && attempt->app.shell)
                (void)attempt->app.shell->emit(connection_hooks::k_quickchat_window, "quickchat:gateway-state",
                                               gateway_ws::gateway_state_snapshot(*client).to_json());
            last_activity = Clock::now();
        }
        // Taken before the three sources are examined, so a post made during the checks ends the
        // wait at the bottom at once.
        const auto ticket = client->commands_posted.ticket();
        // The ready branches are looked at from a random one on, so none has
        // a fixed priority.
        enum class Turn { none, again, wake, serve, fail };
        std::optional<GatewayCommand::Request> to_serve;
        std::optional<GatewayFailure> failure;
        Turn turn = Turn::none;
        // The order wraps round: a start of 2 looks at activity, then commands, then events. The
        // search stops at the first branch that has something, so a steady stream in one cannot
        // starve the others.
        const std::size_t start = random_start(3);
        for (std::size_t i = 0; i < 3 && turn == Turn::none; ++i) {
            switch ((start + i) % 3) {
                case 0: {
                    auto command = attempt->commands->try_receive();
                    if (command) {
                        if (auto* request = std::get_if<GatewayCommand::Request>(&command->item)) {
                            to_serve = std::move(*request);
                            // Just picked here and served after the switch, once the search is
                            // over.
                            turn = Turn::serve;
                        } else if (std::get<GatewayCommand::Wake>(command->item).for_generation ==
                                   attempt->generation) {
                            // A target change's wake that came after this
                            // connection to the new target began.
                            turn = Turn::again;
                        } else {
                            turn = Turn::wake;
                        }
                    } else if (command.error().is(platform::async::closed_kind)) {
                        // A closed channel ends the attempt without a failure. An empty one leaves
                        // the turn undecided, and the next branch is looked at.
                        turn = Turn::wake;
                    }
                    break;
                }
                case 1:
                    // The error is looked at when no events are left, so a failing stream is
                    // drained before it ends the attempt.
                    if (attempt->relay_pending()) {
                        last_activity = Clock::now();
                        turn = Turn::again;
                    } else if (auto error = attempt->stream_error()) {
                        failure = connection_state::to_connection_failure(*error);
                        turn = Turn::fail;
                    }
                    break;
                case 2: {
                    std::lock_guard lock(attempt->inbox->mutex);
                    if (attempt->inbox->activity_ended) {
                        failure = plain_failure("Gateway transport activity ended.");
                        turn = Turn::fail;
                    } else if (attempt->inbox->last_message > last_activity) {
                        last_activity = attempt->inbox->last_message;
                        turn = Turn::again;
                    }
                    break;
                }
            }
        }
        if (turn == Turn::wake) co_return std::nullopt;
        if (turn == Turn::fail) co_return failure;
        if (turn == Turn::serve) {
            auto ending = co_await serve_request(attempt, std::move(*to_serve));
            if (ending) co_return ending;
            // A long request must not count as silence, so the clock restarts when it is done.
            last_activity = Clock::now();
            continue;
        }
        if (turn == Turn::again) continue;
        // Reached when no branch had anything. With a limit of 60 s and a check interval of 5 s,
        // silence is noticed at the first check after 60 s, about 5 s late at most.
        if (Clock::now() - last_activity > attempt->tick_timeout)
            co_return connection_state::failure_from_text("Gateway tick timeout.", std::nullopt);
        (void)co_await platform::async::with_timeout(client->commands_posted.wait(ticket), client->settings.tick_check);
    }
}

// A time-out in the settings wins over the one the Gateway announced in its hello.
Duration tick_timeout_of(const gateway::ValidatedHello& hello, const gateway_ws::ConnectionSettings& settings) {
    if (settings.tick_timeout) return *settings.tick_timeout;
    const long double ms = hello.tick_timeout.count();
    constexpr long double k_century_ms = 100.0L * 365 * 24 * 3600 * 1000;
    // The test is written as "not less than", so a value that is not a number also lands here. The
    // cap of 876,000 hours keeps the conversion below from overflowing the integer duration.
    if (!(ms < k_century_ms)) return std::chrono::duration_cast<Duration>(std::chrono::hours(24 * 365 * 100));
    return std::chrono::duration_cast<Duration>(std::chrono::duration<long double, std::milli>(ms));
}


}  // namespace

// Doubles the delay with each failure up to the cap; zero failures count as one. With a unit of 1
// s and a cap of 30 s, failures 1 to 5 give 1, 2, 4, 8 and 16 s, and the sixth gives 30 s.
Duration backoff_delay(std::uint32_t failures, const gateway_ws::ConnectionSettings& settings) {
    const std::uint32_t exponent = failures == 0 ? 0 : failures - 1;
    // A shift by 63 or more would not fit the signed 64-bit count, and such a delay has long
    // passed any sensible cap.
    if (exponent >= 63) return settings.backoff_cap;
    const auto unit = settings.backoff_unit.count();
    const auto factor = static_cast<Duration::rep>(1) << std::min<std::uint32_t>(exponent, 62);
    // Compares by division because unit * factor could overflow. In the 30 s example a factor of
    // 32 exceeds 30 / 1, so the cap is returned before anything is multiplied.
    if (unit != 0 && factor > settings.backoff_cap.count() / unit) return settings.backoff_cap;
    return std::min(Duration(unit * factor), settings.backoff_cap);
}

// Makes one connection from identity to ending. It loads the identity, checks the TLS pin, opens
// the session, stores an issued token and then serves until something stops it. An empty result
// means it ended without a failure.
asio::awaitable<std::optional<GatewayFailure>> connect_gateway_once(std::shared_ptr<GatewayClient> client,
                                                                    ConnectionApp app,
                                                                    std::shared_ptr<const GatewayTarget> shared_target,
                                                                    std::uint64_t generation,
                                                                    std::shared_ptr<CommandChannel> commands,
                                                                    platform::async::Runtime* runtime) {
    // File work runs on the blocking pool. The jobs are named locals: g++ 12
    // destroys temporaries inside a co_await expression twice.
    const GatewayTarget& target = *shared_target;
    // The job holds shared ownership of the client and the target because it runs on another
    // thread.
    auto load_job = [client, app, shared_target] {
        return gateway_ws::load_device_identity(*client, app, *shared_target);
    };
    auto loaded = co_await runtime->spawn_blocking(load_job);
    if (!loaded) co_return std::move(loaded.error());
    std::optional<std::string_view> fingerprint;
    if (target.tls_fingerprint) fingerprint = *target.tls_fingerprint;
    auto pin = gateway::parse_tls_fingerprint(fingerprint);
    if (!pin)
        co_return connection_state::failure_from_text(pin.error().message, GatewayConnectionState::TlsFailure);
    // A fingerprint can be checked against a TLS certificate alone, so a pin on an unencrypted URL
    // is refused before any connection is opened.
    if (*pin && !target.url.starts_with("wss://"))
        co_return connection_state::failure_from_text("Gateway TLS fingerprint requires a wss:// URL.",
                                                      GatewayConnectionState::TlsFailure);
    auto options = gateway::new_gateway_client_options(target.url);
    if (!options) co_return connection_state::to_connection_failure(options.error());
    const auto& s = client->settings;
    options->connect_timeout = s.connect_timeout;
    options->challenge_timeout = s.challenge_timeout;
    options->request_timeout = s.session_request_timeout;
    options->write_timeout = s.write_timeout;
    options->max_message_size = k_max_message_bytes;
    options->max_frame_size = k_max_frame_bytes;
    options->max_concurrent_requests = 16;
    options->tls_fingerprint = *pin;
    const bool no_pin = !target.tls_fingerprint.has_value();
    // Copied now because the options are moved into the connect call; the inbox needs the figure
    // later.
    const std::size_t event_byte_cap = options->max_buffered_event_bytes;

    auto identity = std::make_shared<gateway_identity::GatewayDeviceIdentity>(std::move(loaded->identity));
    auto auth = std::make_shared<device_proof::ConnectAuth>(std::move(loaded->auth));
    // Runs when the server's challenge arrives, since the parameters depend on its nonce and time.
    // Shared ownership keeps the identity and auth alive inside the callback and leaves auth
    // readable here afterwards.
    gateway::ConnectParamsCallback params = [identity, auth, no_pin](const gateway::ConnectChallenge& challenge) {
        return device_proof::build_connect_params(*identity, *auth, challenge.nonce, challenge.ts, no_pin);
    };
    auto connected = co_await gateway::connect_gateway_session(std::move(*options), std::move(params));
    if (!connected) {
        auto failure = connection_state::classify_connect_rejection(
            connection_state::to_connection_failure(connected.error()), auth->kind);
        // The Gateway rejected the stored device token, so it is removed from the store. Both
        // conditions matter: the same code after another kind of auth leaves the store alone.
        if (auth->kind == device_proof::ConnectAuth::Kind::DeviceToken && failure.details.code &&
            *failure.details.code == "AUTH_DEVICE_TOKEN_MISMATCH") {
            auto clear_job = [client, shared_target] {
                return gateway_ws::clear_stored_device_token(*client, shared_target->key);
            };
            auto cleared = co_await runtime->spawn_blocking(clear_job);
            // A token that cannot be cleared is reported in place of the rejection.
            if (!cleared) co_return plain_failure(cleared.error().message);
        }
        co_return failure;
    }
    // Opened as the quit began, after its goodbyes went out: dropped at once,
    // which sends its close frame too.
    if (client->closing.load()) co_return std::nullopt;
    auto hello = gateway::validate_hello(connected->payload);
    if (!hello) co_return plain_failure(hello.error());
    if (hello->device_token) {
        auto token = std::make_shared<platform::SecretString>(*hello->device_token);
        auto store_job = [client, shared_target, token] {
            return gateway_ws::store_issued_device_token(*client, shared_target->key, token->expose());
        };
        auto stored = co_await runtime->spawn_blocking(store_job);
        platform::wipe(*hello->device_token);
        // Ends the attempt before the connection is published as up.
        if (!stored) co_return plain_failure(stored.error().message);
    }
    // With a pinned certificate no canvas address is kept, even if the hello carried one; an empty
    // value replaces what was there.
    gateway_ws::set_canvas_surface_url(*client, generation,
                                       no_pin ? hello->canvas_surface_url : std::optional<std::string>());

    auto attempt = std::make_shared<Attempt>();
    attempt->client = client;
    attempt->app = app;
    attempt->target = shared_target;
    attempt->generation = generation;
    attempt->commands = commands;
    attempt->session = std::make_shared<gateway::GatewaySession>(std::move(connected->session));
    attempt->inbox = std::make_shared<Inbox>(event_byte_cap);
    attempt->auth = *auth;
    // Read from the hello before the next statement moves it away.
    attempt->tick_timeout = tick_timeout_of(*hello, client->settings);
    attempt->hello = std::move(*hello);
    // The pumps do not finish by themselves, so serve_connection decides the outcome, and the
    // pumps are cancelled with it.
    auto outcome = co_await platform::async::race(pumps(attempt->session, attempt->inbox, client),
                                                  serve_connection(attempt.get()));
    if (outcome.index() == 1) co_return std::move(std::get<1>(outcome));
    co_return std::nullopt;
}

// The loop behind the Primary Gateway's connection: wait until one is wanted, take the current
// target, make an attempt, publish how it ended, then pause or back off. It ends when the client
// is closing or the channel is closed.
asio::awaitable<void> run_gateway_connection(ConnectionApp app, std::shared_ptr<GatewayClient> client,
                                             std::shared_ptr<CommandChannel> receiver,
                                             platform::async::Runtime* runtime) {
    std::uint32_t failures = 0;
    const auto& settings = client->settings;
    while (true) {
        if (client->closing.load()) co_return;
        if (!gateway_ws::gateway_connection_wanted(*client, app)) {
            client->paused.store(false);
            gateway_ws::publish_gateway_state(client, app, GatewayConnectionState::Down, std::nullopt,
                                              client->generation.load());
            co_await sleep_for(settings.idle_interval);
            // Time spent without wanting a connection wipes the failure count, so the next series
            // of attempts starts with the shortest delay.
            failures = 0;
            continue;
        }
        std::optional<GatewayTarget> target;
        std::uint64_t generation = 0;
        {
            // Target and generation are read under one lock so that they form a pair; the attempt
            // later compares this generation to learn whether its target is still the current one.
            auto config = client->config.lock();
            target = config->target;
            generation = client->generation.load();
        }
        if (!target) {
            client->paused.store(false);
            gateway_ws::publish_gateway_state(client, app, GatewayConnectionState::Down, std::nullopt,
                                              client->generation.load());
            co_await sleep_for(settings.idle_interval);
            continue;
        }
        // Commands left from before this attempt are turned away, so a request meant for an
        // earlier connection is not served by the new one. An old wake is cleared out too.
        while (true) {
            auto queued = receiver->try_receive();
            if (!queued) break;
            gateway_ws::reject_queued_command(std::move(*queued));
        }
        auto shared_target = std::make_shared<const GatewayTarget>(std::move(*target));
        auto failure = co_await connect_gateway_once(client, app, shared_target, generation, receiver, runtime);
        // Ended by the quit: nothing to publish or report.
        if (client->closing.load()) co_return;
        // Read before the publishing below overwrites the state.
        const bool was_up = client->current_state() == GatewayConnectionState::Up;
        GatewayConnectionState state = GatewayConnectionState::Down;
        bool pause = false;
        std::optional<std::string> notice;
        if (failure) {
            state = connection_state::failure_state(*failure);
            // Pauses when the details ask for it or say outright that a retry is useless. Missing
            // values count as no pause and retryable.
            pause = failure->details.pauseReconnect.value_or(false) || !failure->details.retryable.value_or(true);
            notice = connection_state::connection_notice_text(state, failure->details, pause);
            // One line per failed attempt; failure texts never carry a secret.
            platform::log::line({"Gateway connection attempt failed: ", failure->message});
        }
        client->paused.store(pause);
        gateway_ws::publish_gateway_state(client, app, state, notice, client->generation.load());
        if (pause) {
            while (true) {
                // While paused there is no timer: requests are rejected as they come, a wake
                // starts a new attempt, and a closed channel ends the loop.
                auto command = co_await receiver->receive();
                if (!command) co_return;
                if (std::holds_alternative<GatewayCommand::Request>(command->item)) {
                    gateway_ws::reject_queued_command(std::move(*command));
                    continue;
                }
                client->paused.store(false);
                failures = 0;
                break;
            }
            continue;
        }
        // A connection that had been up, or that ended without a failure, starts the count again
        // at 1. Otherwise it grows by one and stops at the largest value, because wrapping to 0
        // would bring back the shortest delay.
        failures = (was_up || !failure) ? 1 : (failures == UINT32_MAX ? failures : failures + 1);
        // No point in waiting out a delay for a connection nobody wants; the top of the loop deals
        // with that case.
        if (!gateway_ws::gateway_connection_wanted(*client, app)) continue;
        const auto delay = backoff_delay(failures, settings);
        if (settings.on_backoff) settings.on_backoff(delay);
        // Any command cuts the delay short. A request is rejected, since no connection exists to
        // serve it, but the next attempt still starts at once. Running out of time just goes on to
        // that attempt.
        auto command = co_await receiver->receive_until(Clock::now() + delay);
        if (command) gateway_ws::reject_queued_command(std::move(*command));
        else if (command.error().is(platform::async::closed_kind)) co_return;
    }
}

void close_gateway_connection(GatewayClient& client, platform::async::Runtime& runtime, Duration limit) {
    // Set before the channel closes, so a loop woken by the closing already sees the flag and
    // leaves without publishing a state.
    client.closing.store(true);
    // A closed channel ends a live attempt and the loop's waits, and refuses
    // later requests at once rather than leaving them to their time-out.
    if (std::shared_ptr<CommandChannel> channel = *client.commands.lock()) {
        channel->close();
        // What was already queued is answered now; nothing will serve it.
        while (auto queued = channel->try_receive()) gateway_ws::reject_queued_command(std::move(*queued));
    }
    // An attempt waiting on the notification wakes now and finds the closed channel, instead of
    // sleeping until its next tick check.
    client.commands_posted.notify_all();
    (void)platform::async::Farewells::of(runtime.get_executor())->say_all(limit);
}

void start_gateway_connection(const std::shared_ptr<GatewayClient>& client, const ConnectionApp& app,
                              platform::async::Runtime& runtime) {
    // The exchange makes a second call harmless: one loop and one channel per client, even if two
    // callers arrive together.
    if (client->started.exchange(true)) return;
    auto channel = std::make_shared<CommandChannel>(gateway_ws::k_command_capacity);
    *client->commands.lock() = channel;
    // Spawned after the channel is stored in the client, so requests can be queued before the loop
    // first runs. The loop keeps the run time's address, so the run time must outlive it.
    runtime.spawn(run_gateway_connection(app, client, channel, &runtime));
}

}  // namespace zentrova_desktop::connect_loop
