// Opening a Gateway WebSocket and running the connect handshake.
#include "gateway_client/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/async/executor.hpp"
#include "platform/async/race.hpp"
#include "platform/text.hpp"
#include "platform/url/url.hpp"

namespace gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Checks the URL against the Gateway policy before parsing it, so a refused URL never reaches the
// parser here. Only the request part of the options is filled in; the timeouts, limits, pin and
// policy keep the defaults of GatewayClientOptions until the caller sets them.
GatewayResult<GatewayClientOptions> new_gateway_client_options(std::string_view url_text) {
    if (auto checked = check_gateway_url(url_text); !checked) return std::unexpected(std::move(checked.error()));
    auto url = platform::url::Url::parse(url_text);
    if (!url) return gateway_fail(GatewayClientError::invalid_url(url.error().message));
    if (!url->has_host() || url->hostname().empty())
        return gateway_fail(GatewayClientError::invalid_url("URL has no host"));
    GatewayClientOptions options;
    auto& request = options.request;
    request.scheme = std::string(url->scheme());
    request.host = std::string(url->hostname());
    request.host_is_domain = url->host_kind() == platform::url::HostKind::domain;
    // An explicit or scheme default port wins. The literal fallback applies when the URL type
    // offers neither: 443 for wss, 80 for anything else.
    request.port = url->port_or_default().value_or(request.scheme == "wss" ? 443 : 80);
    request.host_header = url->host();
    request.target = std::string(url->pathname()) + url->search();
    // An HTTP request line cannot carry an empty target, so a URL with neither path nor query asks
    // for the root.
    if (request.target.empty()) request.target = "/";
    return options;
}

namespace {

// The host as the resolver and the TLS checks take it: IPv6 without brackets.
std::string bare_host(const std::string& host) {
    // "[::1]" has five characters, so substr(1, 3) gives "::1". The size test comes first because
    // front() and back() are undefined on an empty string. Names and IPv4 addresses pass through
    // unchanged.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// Shared by the plain and TLS branches of the opening. It has to run before the WebSocket
// handshake, since the decorator edits the upgrade request that the handshake sends.
template <class Ws>
void configure_websocket(Ws& ws, const WebSocketSettings& settings) {
    // Beast's own handshake timeout, idle timeout and keep-alive pings are switched off. The
    // opening is bounded by the timer in open_on_strand instead, and the later handshake steps by
    // run_with_socket_limit.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) {
            request.erase(beast::http::field::user_agent);
            // set() replaces a Connection field that is already there, so the request does not end
            // up with two.
            request.set(beast::http::field::connection, "Upgrade");
        }));
    // A message longer than this makes the read fail instead of growing the buffer without bound.
    ws.read_message_max(settings.max_message_size);
    // Each message written goes out as one frame, however long it is.
    ws.auto_fragment(false);
}

struct OpenFailure {
    boost::system::error_code ec;
    std::string text;
};

// The policy's verdict on what the TLS handshake recorded, within what is
// left of the attempt's time; nothing has been sent over the connection yet.
asio::awaitable<GatewayResult<>> judge_tls_evidence(GatewayTlsPolicy& policy, SharedTlsEvidence& recorded, SSL* ssl,
                                                   std::string host, tcp::endpoint peer, std::uint16_t port,
                                                   SocketDuration left) {
    // The OCSP response has to join the evidence before it is moved out below, or the policy would
    // judge the chain without it.
    if (auto ocsp = record_stapled_ocsp(ssl, recorded); !ocsp)
        co_return gateway_fail(GatewayClientError::tls_failed(ocsp.error().message));
    GatewayTlsPolicyInput input{std::move(host), peer, {}, port};
    {
        // The evidence is shared with the verifier, hence the lock, which covers just the move and
        // is released before the policy is awaited. The move empties the shared copy, so one
        // handshake can be judged once.
        std::lock_guard lock(recorded.mutex);
        input.evidence = std::move(recorded.evidence);
    }
    if (input.evidence.chain.empty())
        co_return gateway_fail(GatewayClientError::tls_failed("Gateway TLS certificate unavailable"));
    // With no time left the policy is not asked at all, and the attempt ends as a timeout rather
    // than as a refusal.
    if (left <= SocketDuration::zero()) co_return gateway_fail(GatewayClientError::connect_timed_out());
    auto verdict = co_await platform::async::with_timeout(policy.check(std::move(input)), left);
    if (!verdict) {
        // A policy that ran out of time is told apart by the error's kind; any other error counts
        // as the policy's refusal and keeps its message.
        if (verdict.error().is(platform::async::timeout_kind))
            co_return gateway_fail(GatewayClientError::connect_timed_out());
        co_return gateway_fail(GatewayClientError::tls_failed(verdict.error().message));
    }
    co_return GatewayResult<>();
}

// Resolves, connects, does the TLS handshake and policy check for wss, then upgrades to WebSocket,
// all under one deadline. `request` and `tls` are references into the caller's state and must stay
// alive until this coroutine ends; both callers await it, which ensures that. It must be run on a
// strand, because it takes its own executor as the socket's.
asio::awaitable<GatewayResult<std::shared_ptr<GatewaySocket>>> open_on_strand(
    const GatewayHandshakeRequest& request, const GatewayTlsConfig* tls, WebSocketSettings settings,
    SocketDuration connect_timeout, std::shared_ptr<GatewayTlsPolicy> policy) {
    const GatewaySocket::Executor strand = co_await asio::this_coro::executor;
    // Taken before the TLS configuration is built and before the timer starts, so the time that
    // set-up takes counts against the policy's share.
    const auto started = std::chrono::steady_clock::now();
    const bool is_wss = request.scheme == "wss";
    // The configuration made here: the recording one, or the standard one.
    std::optional<GatewayTlsConfig> own;
    std::shared_ptr<SharedTlsEvidence> recorded;
    // A policy takes precedence over the caller's configuration, but a pin held by that
    // configuration is carried into the recording one. Without a policy the caller's configuration
    // is used as given, and a null one on wss means standard verification.
    if (is_wss && policy) {
        recorded = std::make_shared<SharedTlsEvidence>();
        auto config =
            gateway_recording_tls_config(recorded, tls && tls->verifier ? tls->verifier->pin() : std::nullopt);
        if (!config) co_return gateway_fail(GatewayClientError::tls_failed(config.error().message));
        own = std::move(*config);
        // `tls` now points into `own`, which therefore has to live in this frame until the
        // handshakes are done.
        tls = &*own;
    } else if (is_wss && tls == nullptr) {
        auto config = standard_gateway_tls_config();
        if (!config) co_return gateway_fail(GatewayClientError::connection_failed(config.error().message));
        own = std::move(*config);
        tls = &*own;
    }

    tcp::resolver resolver(strand);
    beast::tcp_stream stream(strand);
    // One timer covers every step from the resolver to the WebSocket upgrade. Slow steps add up:
    // with a limit of 10 s, a 6 s resolve leaves 4 s for everything after it.
    asio::steady_timer timer(strand, connect_timeout);
    // Everything below runs on this strand, so the expiry cannot interleave
    // with an operation's start. The expiry may already be queued when the
    // opening ends at the same instant (the policy's own time limit is the
    // same deadline), past the cancel below: so it holds the state it
    // touches, and the action that reaches into this frame is cleared.
    struct Expiry {
        bool expired = false;
        std::function<void()> action;
    };
    const auto expiry = std::make_shared<Expiry>();
    bool& expired = expiry->expired;
    std::function<void()>& on_expiry = expiry->action;
    // Cancelling the resolver ends a pending lookup, and closing the socket ends a pending
    // connect. This action suits the stages before the stream moves into a WebSocket; each branch
    // below then replaces it.
    on_expiry = [&] {
        resolver.cancel();
        stream.socket().close();
    };
    timer.async_wait([expiry](const boost::system::error_code& ec) {
        // A cancelled timer completes with an error, which is not an expiry.
        if (ec) return;
        expiry->expired = true;
        if (expiry->action) expiry->action();
    });
    // Runs on every way out of the coroutine. It clears the action before cancelling, since
    // cancel() cannot recall a handler that is already queued. `ws` is destroyed before this
    // object, yet its action cannot fire in between, because nothing suspends there and the strand
    // is held.
    struct Disarm {
        asio::steady_timer& timer;
        std::function<void()>& expiry;
        ~Disarm() {
            expiry = nullptr;
            timer.cancel();
        }
    } disarm{timer, on_expiry};

    auto failed = [&](const boost::system::error_code& ec, std::string text) -> GatewayClientError {
        // The expiry ends an operation by closing its socket, so the operation reports an abort or
        // a closed socket. Testing the flag first turns that into a timeout instead of a
        // misleading connection failure.
        if (expired) return GatewayClientError::connect_timed_out();
        return classify_connect_error(ec, is_wss, std::move(text));
    };

    const std::string host = bare_host(request.host);
    auto [resolve_error, results] =
        co_await resolver.async_resolve(host, std::to_string(request.port), asio::as_tuple(asio::use_awaitable));
    if (resolve_error) co_return gateway_fail(failed(resolve_error, resolve_error.message()));
    // These values stand if the resolver succeeds with an empty list; otherwise each failed
    // address overwrites them, so the last failure is the one reported.
    boost::system::error_code connect_error = asio::error::not_found;
    std::string connect_text = "could not resolve to any address";
    for (const auto& entry : results) {
        // The expiry has closed the socket, but another async_connect would open it again and
        // carry on past the deadline.
        if (expired) break;
        beast::error_code ignored;
        // A socket left open by a failed attempt may belong to the other address family, so it is
        // closed and async_connect opens it anew for the next endpoint. For the first address
        // there is nothing to close, so the error is dropped.
        stream.socket().close(ignored);
        auto [ec] = co_await stream.socket().async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            connect_error = {};
            break;
        }
        connect_error = ec;
        connect_text = ec.message();
    }
    // The flag is tested as well as the error: a connect can succeed just as the timer expires,
    // leaving no error but a closed socket. The handshakes below test both for the same reason.
    if (connect_error || expired) co_return gateway_fail(failed(connect_error, connect_text));

    if (!is_wss) {
        auto ws = std::make_unique<GatewaySocket::Plain>(std::move(stream));
        // The socket now lives inside `ws`, so the expiry has to close it there. No suspension
        // lies between the move and this line, so the old action cannot run on the moved-from
        // stream.
        on_expiry = [&ws] { beast::get_lowest_layer(*ws).socket().close(); };
        configure_websocket(*ws, settings);
        auto [ec] = co_await ws->async_handshake(request.host_header, request.target, asio::as_tuple(asio::use_awaitable));
        if (ec || expired) co_return gateway_fail(failed(ec, ec.message()));
        // The action dereferences `ws`, which the next line leaves null.
        on_expiry = nullptr;
        co_return std::make_shared<GatewaySocket>(strand, std::move(ws));
    }

    // The peer as connected, for the policy; read before the stream moves.
    tcp::endpoint peer;
    if (recorded) {
        boost::system::error_code peer_error;
        peer = stream.socket().remote_endpoint(peer_error);
        if (peer_error) co_return gateway_fail(GatewayClientError::connection_failed(peer_error.message()));
    }
    auto ws = std::make_unique<GatewaySocket::Tls>(std::move(stream), *tls->context);
    on_expiry = [&ws] { beast::get_lowest_layer(*ws).socket().close(); };
    SSL* ssl = ws->next_layer().native_handle();
    // Server name indication carries DNS names, not IP addresses, so it is left out for an
    // address. It has to be set before the handshake, as it travels in the first message.
    if (request.host_is_domain)
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
    if (recorded) request_stapled_ocsp(ssl);
    // Without a verifier, OpenSSL checks the chain but would accept a valid certificate for any
    // host unless the expected name is set here.
    if (!tls->verifier) {
        // Standard verification: the chain to a system root, and the name.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // "*.example.com" still matches, while a wildcard inside a label, such as
        // "gw*.example.com", does not.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An address is compared with the certificate's IP entries, not with its DNS names, so the
        // two cases need different calls. This is why the host must have lost its brackets by now.
        if (request.host_is_domain) X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        else X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    }
    auto [tls_error] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                                 asio::as_tuple(asio::use_awaitable));
    if (tls_error || expired) {
        std::string text = tls_error.message();
        // The TLS error alone just says that verification failed; the verifier's reason, when
        // there is one, is added after a colon.
        if (tls->verifier && !tls->verifier->refusal().empty()) text += ": " + tls->verifier->refusal();
        co_return gateway_fail(failed(tls_error, std::move(text)));
    }
    if (recorded) {
        // With a limit of 10 s and 3 s spent so far, the policy gets 7 s. The result can be zero
        // or negative, which judge_tls_evidence treats as a timeout.
        const auto left = connect_timeout - (std::chrono::steady_clock::now() - started);
        // Has to come before the upgrade below, so that a Gateway the policy refuses never
        // receives the HTTP request.
        auto judged = co_await judge_tls_evidence(*policy, *recorded, ssl, host, peer, request.port, left);
        if (!judged) co_return std::unexpected(std::move(judged.error()));
        // The policy may approve just as the timer expires; the socket is closed by then, so the
        // approval is of no use.
        if (expired) co_return gateway_fail(GatewayClientError::connect_timed_out());
    }
    configure_websocket(*ws, settings);
    auto [ec] = co_await ws->async_handshake(request.host_header, request.target, asio::as_tuple(asio::use_awaitable));
    if (ec || expired) co_return gateway_fail(failed(ec, ec.message()));
    on_expiry = nullptr;
    co_return std::make_shared<GatewaySocket>(strand, std::move(ws));
}

// Takes the nonce and timestamp from the payload. A nonce of the wrong type or of nothing but
// white space is reported as missing, and the nonce is judged before the timestamp.
GatewayResult<ConnectChallenge> read_challenge(const nlohmann::json& payload) {
    if (!payload.is_object()) return gateway_fail(GatewayClientError::invalid_challenge("missing nonce"));
    const auto nonce = payload.find("nonce");
    if (nonce == payload.end() || !nonce->is_string())
        return gateway_fail(GatewayClientError::invalid_challenge("missing nonce"));
    const std::string_view trimmed = platform::text::trim(nonce->get_ref<const std::string&>());
    if (trimmed.empty()) return gateway_fail(GatewayClientError::invalid_challenge("missing nonce"));
    const auto ts = payload.find("ts");
    // nlohmann keeps 1.5, 1e3 and -1 as floating or signed values, so only
    // plain non-negative integers count.
    if (ts == payload.end() || !ts->is_number_unsigned())
        return gateway_fail(GatewayClientError::invalid_challenge("missing timestamp"));
    // `trimmed` is a view into the payload, so the nonce is copied before the payload goes away.
    return ConnectChallenge{std::string(trimmed), ts->get<std::uint64_t>()};
}

// How long a Gateway that refused the attempt is given to answer the close
// frame before the connection is dropped.
constexpr SocketDuration refused_close_limit = std::chrono::seconds(1);

// The Gateway is told goodbye with a close frame without a status code, so
// that it sees the attempt end rather than the connection drop; the close
// frame's outcome does not change the attempt's error.
asio::awaitable<void> close_after_refusal(const std::shared_ptr<GatewaySocket>& socket, SocketDuration write_timeout) {
    // A write timeout of 5 s is cut to 1 s, while one of 200 ms stays. If the limit passes, the
    // transport is closed, so a silent Gateway cannot hold up the error.
    co_await run_with_socket_limit(socket, std::min(write_timeout, refused_close_limit), socket->close_frame());
}

// Opens the socket, waits for the challenge, lets the caller build the connect parameters from it,
// sends the request and starts the session once it is accepted. `options` is held by value, so the
// references into it stay valid across the awaits.
asio::awaitable<GatewayResult<ConnectedGatewaySession>> connect_on_strand(GatewayClientOptions options,
                                                                           ConnectParamsCallback params) {
    const bool is_wss = options.request.scheme == "wss";
    // The pin and the policy both judge a TLS certificate, so plaintext is refused before any
    // connection is made instead of dropping the check silently.
    if (options.tls_fingerprint && !is_wss)
        co_return gateway_fail(GatewayClientError::tls_failed("Gateway TLS fingerprint requires a wss:// URL"));
    if (options.tls_policy && !is_wss)
        co_return gateway_fail(GatewayClientError::invalid_url("Gateway TLS certificate policy requires a wss:// URL"));
    const WebSocketSettings settings{options.max_message_size, options.max_frame_size};
    std::optional<GatewayTlsConfig> pinned;
    if (options.tls_fingerprint) {
        auto config = gateway_tls_config(*options.tls_fingerprint);
        if (!config) co_return gateway_fail(GatewayClientError::connection_failed(config.error().message));
        pinned = std::move(*config);
    }
    // Awaited directly, not through open_gateway_websocket, which would make a second strand; the
    // socket has to share the one this coroutine runs on. A null configuration with wss leads to
    // standard verification, or to the recording one when there is a policy.
    auto socket = co_await open_on_strand(options.request, pinned ? &*pinned : nullptr, settings,
                                          options.connect_timeout, options.tls_policy);
    if (!socket) co_return std::unexpected(std::move(socket.error()));

    auto [challenge, challenge_expired] = co_await run_with_socket_limit(
        *socket, options.challenge_timeout, await_connect_challenge(*socket, options.write_timeout));
    // Tested before the result, which after an expiry holds just the error of the closed
    // transport. No close frame is sent, since there is no connection left to carry it.
    if (challenge_expired) co_return gateway_fail(GatewayClientError::challenge_timed_out());
    if (!challenge) {
        // A frame or challenge the client cannot use leaves the socket open;
        // a read that failed or a close by the Gateway does not.
        if (challenge.error().kind() == GatewayClientError::Kind::InvalidChallenge ||
            challenge.error().kind() == GatewayClientError::Kind::InvalidFrame)
            co_await close_after_refusal(*socket, options.write_timeout);
        co_return std::unexpected(std::move(challenge.error()));
    }

    // The callback is called synchronously on the strand, and none of the time limits here covers
    // it. While it runs, nothing else on this connection's strand can.
    auto connect_params = params(*challenge);
    if (!connect_params) {
        co_await close_after_refusal(*socket, options.write_timeout);
        co_return gateway_fail(GatewayClientError::connect_params_failed(connect_params.error().message));
    }

    const std::string id(connect_request_id);
    // The same id is passed to await_connect_response below, which uses it to pick out the answer.
    auto written = co_await write_request_frame(*socket, options.write_timeout, *connect_params, id, "connect", nullptr);
    if (!written) co_return std::unexpected(std::move(written.error()));

    auto [payload, response_expired] = co_await run_with_socket_limit(
        *socket, options.request_timeout, await_connect_response(*socket, id, "connect", options.write_timeout));
    if (response_expired) co_return gateway_fail(GatewayClientError::request_timed_out("connect"));
    if (!payload) {
        // As with the challenge, a goodbye is sent for the kinds of error that leave the
        // connection usable; the others return at once.
        if (payload.error().kind() == GatewayClientError::Kind::Rejected ||
            payload.error().kind() == GatewayClientError::Kind::InvalidFrame)
            co_await close_after_refusal(*socket, options.write_timeout);
        co_return std::unexpected(std::move(payload.error()));
    }

    SessionSettings session_settings;
    session_settings.write_timeout = options.write_timeout;
    session_settings.max_buffered_event_bytes = options.max_buffered_event_bytes;
    session_settings.max_buffered_events = options.max_buffered_events;
    session_settings.max_concurrent_requests = options.max_concurrent_requests;
    // The session starts after the last handshake read has ended. Beast allows one read at a time
    // on a WebSocket, so starting it earlier would set its reader against the reads above.
    co_return ConnectedGatewaySession{start_gateway_session(*socket, session_settings), std::move(*payload)};
}

// A strand of its own for the connection, straight over the io_context's
// executor when there is one: every step of the socket goes through it, and
// a strand over the caller's type-erased executor (itself often a strand)
// would add a layer to each.
GatewaySocket::Executor connection_strand(const asio::any_io_executor& caller) {
    if (auto* io = platform::async::io_context_of(caller)) return asio::make_strand(*io);
    return asio::make_strand(caller);
}

}  // namespace

asio::awaitable<GatewayResult<std::shared_ptr<GatewaySocket>>> open_gateway_websocket(
    const GatewayHandshakeRequest& request, const GatewayTlsConfig* tls, const WebSocketSettings& settings,
    SocketDuration connect_timeout, std::shared_ptr<GatewayTlsPolicy> policy) {
    // Makes a strand for this connection and waits for the opening to finish on it. `request` and
    // `tls` are passed on by reference, so the caller must keep them alive until this coroutine
    // completes.
    auto strand = connection_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, open_on_strand(request, tls, settings, connect_timeout, std::move(policy)),
                                      asio::use_awaitable);
}

// Reads frames until the challenge arrives, dropping responses and other events on the way. It has
// no limit on the wait itself, so a Gateway that sends other frames forever is stopped by the
// caller's run_with_socket_limit.
asio::awaitable<GatewayResult<ConnectChallenge>> await_connect_challenge(const std::shared_ptr<GatewaySocket>& socket,
                                                                         SocketDuration write_limit) {
    while (true) {
        auto frame = co_await read_session_frame(socket, write_limit);
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        if (frame->index() != 0) continue;
        auto& event = std::get<0>(*frame);
        if (event.event != "connect.challenge") continue;
        co_return read_challenge(event.payload);
    }
}

// The counterpart for the answer: events and responses with another id are dropped, not kept for
// the session. The wait is bounded by the caller here too.
asio::awaitable<GatewayResult<nlohmann::json>> await_connect_response(const std::shared_ptr<GatewaySocket>& socket,
                                                                      const std::string& id, const std::string& method,
                                                                      SocketDuration write_limit) {
    while (true) {
        auto frame = co_await read_session_frame(socket, write_limit);
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        if (frame->index() != 1) continue;
        auto& response = std::get<1>(*frame);
        if (response.id != id) continue;
        co_return response_to_result(method, response.ok, std::move(response.payload), response.error);
    }
}

asio::awaitable<GatewayResult<ConnectedGatewaySession>> connect_gateway_session(GatewayClientOptions options,
                                                                                ConnectParamsCallback params) {
    // The whole attempt runs on the strand the socket will live on.
    auto strand = connection_strand(co_await asio::this_coro::executor);
    // The options and the callback are moved into the spawned coroutine, so the attempt does not
    // depend on the caller's copies. The caller resumes on its own executor, not on the strand.
    co_return co_await asio::co_spawn(strand, connect_on_strand(std::move(options), std::move(params)),
                                      asio::use_awaitable);
}

}  // namespace gateway
