// The fake Gateway's server: one io_context thread, one coroutine per
// connection reading frames, and one writer per connection that sends what
// the script and the test queue up, in order.
#include "fake_gateway/fake_gateway.hpp"

#include <deque>
#include <string_view>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include "platform/crypto.hpp"

namespace fake_gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// A successful connect payload for protocol 4, with three methods, an operator role holding one
// read scope, and a tick interval of 30000 ms.
nlohmann::json Script::default_hello() {
    return {
        {"type", "hello-ok"},
        {"protocol", 4},
        {"features", {{"methods", {"agents.list", "chat.send", "chat.history"}}}},
        {"auth", {{"role", "operator"}, {"scopes", {"operator.read"}}}},
        {"policy", {{"tickIntervalMs", 30000}}},
    };
}

Script Script::with_one_agent() {
    Script script;
    // Brace depth decides the JSON shape: {{"id", "main"}} is an object, and one more pair of
    // braces around it makes `agents` an array holding that object. Methods without a handler here
    // still get the echo from answer_method.
    script.handlers["agents.list"].payload = {
        {"defaultId", "main"}, {"mainKey", "main"}, {"scope", "per-sender"}, {"agents", {{{"id", "main"}}}}};
    script.handlers["config.get"].payload = {{"config", nlohmann::json::object()}};
    return script;
}

namespace {

// Trims blanks at both ends and lowers ASCII letters only, whatever the locale. For "  Linux\n"
// the first kept index is 2 and the last is 6, so five characters remain and become "linux". Blank
// input gives an empty string.
std::string lower_trimmed(std::string s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    s = s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A non-object, a missing key and a value that is not a string all give an empty string instead of
// throwing, so a malformed connect frame reaches a named failure in verify_device_proof.
std::string text_or_empty(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A self-signed P-256 certificate for localhost and 127.0.0.1.
struct TestCertificate {
    std::string cert_pem;
    std::string key_pem;
    // Taken over the DER bytes, not over the PEM text.
    std::array<std::uint8_t, 32> sha256{};
};

// Builds the key and certificate in memory, exports both as PEM and hashes the DER form. The
// OpenSSL objects are freed here; the result holds plain copies.
TestCertificate make_certificate() {
    TestCertificate out;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from one hour ago until one day ahead, so a small clock difference does not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, and the certificate is signed with its own key, which
    // makes it self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
    }
    // The signature covers the fields set above, so signing has to come after all of them.
    X509_sign(cert, key, EVP_sha256());

    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // `data` points into the BIO's own memory and must be copied before BIO_free.
    long length = BIO_get_mem_data(bio, &data);
    out.cert_pem.assign(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    length = BIO_get_mem_data(bio, &data);
    out.key_pem.assign(data, static_cast<std::size_t>(length));
    BIO_free(bio);

    // The first call, with a null output, only measures. The second writes and moves its pointer
    // past the end, which is why it gets `p` and not the vector's own pointer.
    const int der_length = i2d_X509(cert, nullptr);
    std::vector<std::uint8_t> der(static_cast<std::size_t>(der_length));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    out.sha256 = platform::crypto::sha256(std::span<const std::uint8_t>(der));
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// One item of a connection's send queue. `data` is the message for text, binary, ping and burst,
// the reason for close, and unused for drop; `code` matters for close only.
struct Outgoing {
    enum class Kind { text, binary, ping, close, drop, burst };
    Kind kind = Kind::text;
    std::string data;
    std::optional<std::uint16_t> code;
    std::size_t count = 0;  // burst: copies of `data`
};

// The server's (unmasked) header of one final text frame of `length` bytes.
void append_text_frame(std::string& out, std::string_view payload) {
    const std::size_t length = payload.size();
    // 0x81 is the final-fragment bit plus the text opcode.
    out.push_back(static_cast<char>(0x81));
    // Lengths below 126 fit in the second byte. Up to 65535 the marker 126 and two bytes follow,
    // above that 127 and eight bytes, high byte first. A payload of 300 bytes (0x012c) gets the
    // header 81 7e 01 2c. The longest header is 10 bytes, which send_burst relies on.
    if (length < 126) {
        out.push_back(static_cast<char>(length));
    } else if (length <= 0xffff) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>((length >> 8) & 0xff));
        out.push_back(static_cast<char>(length & 0xff));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    out.append(payload);
}

}  // namespace

// Rebuilds the text the client should have signed from the frame's own fields, then checks key,
// id, nonce and signature in that order. The first failed check gives the reason. Without a
// `device` member the proof comes back with `present` unset and no failure text.
DeviceProof verify_device_proof(const nlohmann::json& params, const std::string& nonce) {
    DeviceProof proof;
    if (!params.is_object() || !params.contains("device")) return proof;
    proof.present = true;
    const auto& device = params["device"];
    auto fail = [&](std::string why) {
        proof.failure = std::move(why);
        return proof;
    };
    if (!device.is_object()) return fail("device is not an object");
    const std::string id = text_or_empty(device, "id");
    const std::string public_key = text_or_empty(device, "publicKey");
    const std::string signature = text_or_empty(device, "signature");
    const std::string device_nonce = text_or_empty(device, "nonce");
    // Negative, fractional and quoted timestamps are refused here too, as none of them is an
    // unsigned JSON number.
    if (!device.contains("signedAt") || !device["signedAt"].is_number_unsigned()) return fail("signedAt is missing");
    const auto signed_at = device["signedAt"].get<std::uint64_t>();
    // value() returns a temporary, and binding it to a const reference keeps it alive to the end
    // of the function. A missing client becomes an empty object, so its fields read as empty
    // strings.
    const auto& client = params.value("client", nlohmann::json::object());
    std::string scopes;
    if (params.contains("scopes") && params["scopes"].is_array()) {
        // Scopes are joined in the order sent. One that is not a string still takes a place: ["a",
        // 5] becomes "a,".
        for (const auto& scope : params["scopes"]) {
            if (!scopes.empty()) scopes += ",";
            scopes += scope.is_string() ? scope.get<std::string>() : std::string();
        }
    }
    std::string token;
    if (params.contains("auth") && params["auth"].is_object()) {
        // A device token wins over a plain token when both are sent.
        token = text_or_empty(params["auth"], "deviceToken");
        if (token.empty()) token = text_or_empty(params["auth"], "token");
    }
    // Order, separators and lowercasing must match the signer's byte for byte. With id D, client
    // c, mode m, role r, scopes a and b, time 5, token t, nonce n, platform "Linux" and family
    // "PC" this gives "v3|D|c|m|r|a,b|5|t|n|linux|pc". It is stored before the key checks, so a
    // failed proof from here on still shows it.
    proof.signed_payload = "v3|" + id + "|" + text_or_empty(client, "id") + "|" + text_or_empty(client, "mode") + "|" +
                           text_or_empty(params, "role") + "|" + scopes + "|" + std::to_string(signed_at) + "|" +
                           token + "|" + device_nonce + "|" + lower_trimmed(text_or_empty(client, "platform")) + "|" +
                           lower_trimmed(text_or_empty(client, "deviceFamily"));
    auto key = platform::crypto::base64url_decode(public_key);
    if (!key || key->size() != 32) return fail("publicKey is not 32 bytes of base64url");
    auto sig = platform::crypto::base64url_decode(signature);
    if (!sig || sig->size() != 64) return fail("signature is not 64 bytes of base64url");
    // Ties the id to the key. The hash is over the 32 raw key bytes and compared as lowercase hex,
    // so an uppercase id fails.
    if (platform::crypto::hex_lower(platform::crypto::sha256(std::span<const std::uint8_t>(*key))) != id)
        return fail("device id is not the SHA-256 of the public key");
    // The caller passes the script's nonce field, so a custom or raw challenge has to carry that
    // same nonce for the proof to pass.
    if (device_nonce != nonce) return fail("nonce differs from the challenge");
    // sodium_init returns 1 when the library is already running, so only a negative result is a
    // failure.
    if (sodium_init() < 0) return fail("libsodium did not start");
    if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(proof.signed_payload.data()),
                                    proof.signed_payload.size(), key->data()) != 0)
        return fail("signature does not verify");
    proof.valid = true;
    return proof;
}

// All coroutines and queue work run on the single io thread, and test threads reach them through
// asio::post. `script` and `records` are used from both sides and need the mutex; the connections
// themselves need no lock because only the io thread touches them.
struct FakeGateway::Impl {
    // Links a connection's reader, its writer and the posted test commands. Once `done` is set
    // nothing more is queued and the writer leaves its loop.
    struct Connection {
        explicit Connection(asio::io_context& io) : wake(io), writer_exit(io) {}
        std::deque<Outgoing> queue;
        // Both timers act as condition variables: they are set to expire at the end of time, and
        // cancelling them is the wake-up.
        asio::steady_timer wake;
        asio::steady_timer writer_exit;
        bool writer_running = false;
        bool done = false;
        bool paused = false;
        // Set only while the reader is parked in a pause.
        std::function<void()> unpause;
    };

    asio::io_context io;
    // Keeps io.run() from returning while there is nothing to do.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
    TestCertificate certificate;
    std::uint16_t bound_port = 0;
    bool use_tls = false;
    HttpHandler http_handler;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Script script;
    std::vector<ConnectionRecord> records;
    std::vector<std::shared_ptr<Connection>> live;  // io thread only

    void notify() { changed.notify_all(); }

    template <class F>
    void record(std::size_t index, F&& f) {
        {
            // `f` runs under the lock, so it must not call record() or anything else that locks
            // this non-recursive mutex. The lock is released before the notify, so a woken waiter
            // can take it at once.
            std::lock_guard lock(mutex);
            f(records[index]);
        }
        notify();
    }

    void enqueue(const std::shared_ptr<Connection>& c, Outgoing out) {
        // Items queued after the connection has ended are silently dropped.
        if (c->done) return;
        c->queue.push_back(std::move(out));
        // Wakes a waiting writer. If it is busy sending, there is no wait to cancel, and it finds
        // the item when it next looks at the queue.
        c->wake.cancel();
    }

    void enqueue_later(const std::shared_ptr<Connection>& c, Outgoing out, std::chrono::milliseconds delay) {
        // Without a delay the item is queued at once and keeps its place; even a zero-length timer
        // would let items queued right after it go first.
        if (delay.count() == 0) return enqueue(c, std::move(out));
        auto timer = std::make_shared<asio::steady_timer>(io, delay);
        // The handler holds the timer, which would otherwise be destroyed on return and cancel its
        // own wait. It also keeps the connection object alive until then.
        timer->async_wait([this, c, out = std::move(out), timer](beast::error_code ec) mutable {
            if (!ec) enqueue(c, std::move(out));
        });
    }

    void on_latest(std::function<void(const std::shared_ptr<Connection>&)> f) {
        // `live` is looked at only when the io thread gets to this, so the target is the newest
        // connection at that moment. Entries are never removed: an ended connection can still be
        // the latest, and enqueue then ignores the item. With no connection yet, nothing happens.
        asio::post(io, [this, f = std::move(f)] {
            if (!live.empty()) f(live.back());
        });
    }

    // `live` and `records` grow together, so a record's index is its
    // connection's.
    void on_connection(std::size_t index, std::function<void(const std::shared_ptr<Connection>&)> f) {
        asio::post(io, [this, index, f = std::move(f)] {
            // An index with no connection yet is ignored, not waited for.
            if (index < live.size()) f(live[index]);
        });
    }

    template <class Ws>
    static void drop_transport(Ws& ws) {
        // Closes the TCP socket with neither a close frame nor a TLS shutdown, so the client sees
        // the transport break. Errors do not matter, as the socket may already be closed.
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // Whole frames up to about this many bytes go out in one write.
    static constexpr std::size_t burst_chunk = 64 * 1024;

    template <class Ws>
    static awaitable<beast::error_code> send_burst(std::shared_ptr<Ws> stream, const Outgoing& out) {
        // Builds the frames by hand and writes them below the WebSocket layer, so many small
        // messages cost few writes.
        std::string chunk;
        std::size_t left = out.count;
        while (left > 0) {
            chunk.clear();
            // The empty check lets one frame through even if it alone exceeds the limit; otherwise
            // the loop would never advance. The 10 is the longest header. With 1000 bytes of data
            // a frame is 1004 bytes, and the 65th still fits because 64 * 1004 + 1010 = 65266,
            // while a 66th would not, so one write carries 65 frames.
            while (left > 0 && (chunk.empty() || chunk.size() + out.data.size() + 10 <= burst_chunk)) {
                append_text_frame(chunk, out.data);
                --left;
            }
            auto [ec, n] = co_await asio::async_write(stream->next_layer(), asio::buffer(chunk),
                                                      asio::as_tuple(use_awaitable));
            (void)n;
            if (ec) co_return ec;
        }
        co_return beast::error_code();
    }

    // One outgoing item.
    template <class Ws>
    static awaitable<beast::error_code> send_one(std::shared_ptr<Ws> stream, Outgoing out) {
        if (out.kind == Outgoing::Kind::burst) co_return co_await send_burst(stream, out);
        if (out.kind == Outgoing::Kind::text || out.kind == Outgoing::Kind::binary) {
            // The message type is a setting of the stream that stays until changed, so it is set
            // before each write.
            stream->text(out.kind == Outgoing::Kind::text);
            auto [ec, n] = co_await stream->async_write(asio::buffer(out.data), asio::as_tuple(use_awaitable));
            (void)n;
            co_return ec;
        }
        if (out.kind == Outgoing::Kind::ping) {
            auto [ec] = co_await stream->async_ping(websocket::ping_data(out.data.data(), out.data.size()),
                                                    asio::as_tuple(use_awaitable));
            co_return ec;
        }
        if (out.kind == Outgoing::Kind::close) {
            websocket::close_reason reason;
            // Without a code the close frame is sent empty, and the reason text is not used.
            if (out.code) {
                reason.code = *out.code;
                reason.reason = out.data;
            }
            auto [ec] = co_await stream->async_close(reason, asio::as_tuple(use_awaitable));
            // A successful close still reports eof, because any error makes the writer stop and
            // nothing may follow a close. The drop below does the same.
            co_return ec ? ec : beast::error_code(asio::error::eof);
        }
        drop_transport(*stream);
        co_return beast::error_code(asio::error::eof);
    }

    template <class Ws>
    awaitable<void> writer(std::shared_ptr<Connection> c, std::shared_ptr<Ws> stream) {
        while (!c->done) {
            if (c->queue.empty()) {
                // Only a cancel ends this wait. No wake-up is lost, since the coroutine does not
                // yield between finding the queue empty and starting to wait, and enqueue runs on
                // the same thread. The wait's result is ignored because the loop checks the state
                // again.
                c->wake.expires_at(asio::steady_timer::time_point::max());
                co_await c->wake.async_wait(asio::as_tuple(use_awaitable));
                continue;
            }
            Outgoing out = std::move(c->queue.front());
            c->queue.pop_front();
            // The next item is taken only after this one is sent, which keeps the queue's order on
            // the wire.
            const beast::error_code ec = co_await send_one(stream, std::move(out));
            if (ec) c->done = true;
        }
        // The flag is cleared before the cancel, because run_websocket tests it again as soon as
        // it wakes.
        c->writer_running = false;
        c->writer_exit.cancel();
    }

    template <class Ws>
    void answer_method(const std::shared_ptr<Connection>& c, const Script& s, const std::string& id,
                       const std::string& method, const nlohmann::json& params) {
        const auto it = s.handlers.find(method);
        MethodHandler handler;
        std::optional<MethodHandler> answered;
        // The responder comes first, then the handler table, and a method known to neither gets a
        // success that echoes its name and params. The responder runs on the io thread, so the
        // whole server stands still until it returns.
        if (s.responder) answered = s.responder(method, params);
        if (answered) {
            handler = std::move(*answered);
        } else if (it != s.handlers.end()) {
            handler = it->second;
        } else {
            handler.payload = {{"method", method}, {"params", params}};
        }
        Outgoing out;
        switch (handler.kind) {
            case MethodHandler::Kind::payload:
                out.data = nlohmann::json{{"type", "res"}, {"id", id}, {"ok", true}, {"payload", handler.payload}}.dump();
                break;
            case MethodHandler::Kind::error: {
                nlohmann::json frame{{"type", "res"}, {"id", id}, {"ok", false}};
                // A null error leaves the field out, which gives the client a refusal without
                // details.
                if (!handler.error.is_null()) frame["error"] = handler.error;
                out.data = frame.dump();
                break;
            }
            // The client gets no answer, though the request is already in the record.
            case MethodHandler::Kind::none: return;
            case MethodHandler::Kind::close:
                out.kind = Outgoing::Kind::close;
                out.code = handler.close_code;
                out.data = handler.close_reason;
                break;
        }
        // Each answer has its own delay, so answers can overtake each other: a request delayed by
        // 50 ms is answered after a later one with no delay.
        enqueue_later(c, std::move(out), handler.delay);
    }

    template <class Ws>
    awaitable<void> run_websocket(std::shared_ptr<Ws> stream, std::size_t index, std::shared_ptr<Connection> c,
                                  http::request<http::string_body>& request) {
        // The handshake may take 30 seconds. After that there is no idle limit and there are no
        // automatic pings, so a silent connection stays open and the pings a client sees are those
        // a test queued.
        stream->set_option(websocket::stream_base::timeout{30s, websocket::stream_base::none(), false});
        stream->read_message_max(256ull * 1024 * 1024);
        // Each queued message goes out as a single frame.
        stream->auto_fragment(false);
        // The close frame is recorded as it is read: answering it may fail
        // (the client need not wait for the answer), and the read then ends
        // with that failure instead.
        stream->control_callback([this, index, ws = stream.get()](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong)
                record(index, [&](ConnectionRecord& r) { r.pongs.emplace_back(payload); });
            if (kind == websocket::frame_type::close) {
                const auto code = ws->reason().code;
                record(index, [&](ConnectionRecord& r) {
                    r.close_frame = true;
                    // 1005 is the protocol's reserved status for a close frame without a code.
                    // `close_code` then stays unset, which tells the two cases apart.
                    r.close_status = code == websocket::close_code::none ? 1005 : code;
                    if (code != websocket::close_code::none) r.close_code = code;
                });
            }
        });
        // serve has already read the upgrade request from the socket, so the handshake is given it
        // instead of reading again.
        auto [accept_error] = co_await stream->async_accept(request, asio::as_tuple(use_awaitable));
        if (accept_error) co_return;
        Script s;
        {
            // Each connection works on its own copy, taken after the handshake. A later set_script
            // leaves it unchanged, and the coroutine can use it across suspensions without the
            // lock.
            std::lock_guard lock(mutex);
            s = script;
        }
        // Set before the spawn, so the wait at the end also covers a writer that has not started
        // yet.
        c->writer_running = true;
        asio::co_spawn(io, writer(c, stream), asio::detached);
        for (const auto& text : s.before_challenge) enqueue(c, {Outgoing::Kind::text, text, {}});
        // `normal` sends the script's nonce and time, `custom` replaces the whole payload, and
        // `raw` sends text that need not be JSON. With `missing` nothing is sent, but requests are
        // still read and answered.
        switch (s.challenge) {
            case Script::Challenge::normal:
                enqueue_later(c,
                              {Outgoing::Kind::text,
                               nlohmann::json{{"type", "event"},
                                              {"event", "connect.challenge"},
                                              {"payload", {{"nonce", s.nonce}, {"ts", s.ts}}}}
                                   .dump(),
                               {}},
                              s.challenge_delay);
                break;
            case Script::Challenge::custom:
                enqueue_later(c,
                              {Outgoing::Kind::text,
                               nlohmann::json{{"type", "event"},
                                              {"event", "connect.challenge"},
                                              {"payload", s.challenge_payload}}
                                   .dump(),
                               {}},
                              s.challenge_delay);
                break;
            case Script::Challenge::raw:
                enqueue_later(c, {Outgoing::Kind::text, s.challenge_text, {}}, s.challenge_delay);
                break;
            case Script::Challenge::missing: break;
        }
        beast::flat_buffer frames;
        while (true) {
            // The pause is tested between messages, so a read already under way still completes
            // and its message is handled. `hold` lives in this block and `unpause` refers to it,
            // so the function is cleared before the timer goes away.
            if (c->paused) {
                asio::steady_timer hold(io, asio::steady_timer::time_point::max());
                c->unpause = [&hold] { hold.cancel(); };
                co_await hold.async_wait(asio::as_tuple(use_awaitable));
                c->unpause = nullptr;
                continue;
            }
            frames.clear();
            auto [ec, n] = co_await stream->async_read(frames, asio::as_tuple(use_awaitable));
            (void)n;
            if (ec) {
                record(index, [&](ConnectionRecord& r) {
                    r.ended = true;
                    // 1006 is the reserved status for an end without a close frame. It must not
                    // replace a status that the control callback has already stored.
                    if (!r.close_frame) r.close_status = 1006;
                    // A finished close handshake repeats what the callback recorded: after a
                    // client closes with 1000, both the code and the status are 1000.
                    if (ec == websocket::error::closed) {
                        r.close_frame = true;
                        r.close_status = 1005;
                        if (stream->reason().code != websocket::close_code::none) {
                            r.close_code = stream->reason().code;
                            r.close_status = stream->reason().code;
                        }
                    }
                });
                break;
            }
            // Binary messages are read but neither recorded nor answered.
            if (!stream->got_text()) continue;
            std::string text = beast::buffers_to_string(frames.data());
            record(index, [&](ConnectionRecord& r) { r.frames.push_back(text); });
            // With exceptions off, bad JSON yields a discarded value that is not an object. Such
            // text stays in the record but gets no answer.
            auto frame = nlohmann::json::parse(text, nullptr, false);
            if (!frame.is_object() || frame.value("type", "") != "req") continue;
            const std::string id = frame.value("id", "");
            const std::string method = frame.value("method", "");
            const nlohmann::json params = frame.value("params", nlohmann::json());
            if (method == "connect") {
                // The proof is only recorded. Even a failed one does not change the answer, which
                // the script alone decides.
                auto proof = verify_device_proof(params, s.nonce);
                record(index, [&](ConnectionRecord& r) { r.proof = proof; });
                Outgoing out;
                switch (s.connect_answer) {
                    case Script::ConnectAnswer::hello:
                    case Script::ConnectAnswer::wrong_id:
                        // `wrong_id` sends the same hello under a fixed id instead of the
                        // request's own.
                        out.data = nlohmann::json{{"type", "res"},
                                                  {"id", s.connect_answer == Script::ConnectAnswer::hello
                                                             ? id
                                                             : std::string("velt-gateway-connect-2")},
                                                  {"ok", true},
                                                  {"payload", s.hello}}
                                       .dump();
                        break;
                    case Script::ConnectAnswer::reject: {
                        nlohmann::json res{{"type", "res"}, {"id", id}, {"ok", false}};
                        if (!s.reject_error.is_null()) res["error"] = s.reject_error;
                        out.data = res.dump();
                        break;
                    }
                    // This also skips the pause and the messages meant to follow the answer.
                    case Script::ConnectAnswer::silence: continue;
                }
                enqueue_later(c, std::move(out), s.connect_delay);
                // Pausing stops the reader only, so the writer still delivers the answer and
                // whatever is queued later.
                if (s.stop_reading_after_connect) c->paused = true;
                for (const auto& after : s.after_connect) {
                    // Without a delay these stand right behind the answer in the queue. With one,
                    // each gets its own timer of the same length, started after the answer's.
                    if (s.connect_delay.count() == 0) enqueue(c, {Outgoing::Kind::text, after, {}});
                    else enqueue_later(c, {Outgoing::Kind::text, after, {}}, s.connect_delay);
                }
                continue;
            }
            answer_method<Ws>(c, s, id, method, params);
        }
        // Set before the cancel: the writer tests `done` when it wakes and would otherwise go back
        // to waiting.
        c->done = true;
        c->wake.cancel();
        // The writer borrows the stream: it must be gone before the stream is.
        while (c->writer_running) {
            c->writer_exit.expires_at(asio::steady_timer::time_point::max());
            co_await c->writer_exit.async_wait(asio::as_tuple(use_awaitable));
        }
    }

    // Carries one connection from accept to end: it registers the connection, performs the TLS
    // handshake if needed, reads one HTTP request, and then either upgrades to WebSocket or
    // answers as plain HTTP.
    awaitable<void> serve(tcp::socket socket) {
        {
            std::lock_guard lock(mutex);
            // A small receive buffer, so that a Gateway that stops reading
            // stalls the client after a few megabytes rather than after the
            // kernel's autotuned maximum.
            if (script.stop_reading_after_connect) {
                beast::error_code ignored;
                socket.set_option(asio::socket_base::receive_buffer_size(16384), ignored);
            }
        }
        // Frames go out as they are queued, not held back for the next
        // acknowledgement, as a real Gateway's would.
        beast::error_code nodelay_error;
        socket.set_option(tcp::no_delay(true), nodelay_error);
        // There is no suspension between adding to `live` and adding to `records`, so connections
        // accepted close together cannot mix up their indices.
        auto c = std::make_shared<Connection>(io);
        live.push_back(c);
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex);
            records.emplace_back();
            index = records.size() - 1;
        }
        notify();
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // Used for TLS and plain streams alike. It returns false if no full request arrives, and
        // the connection then ends without an answer.
        auto read_request = [&](auto& stream) -> awaitable<bool> {
            auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(use_awaitable));
            (void)n;
            if (ec) co_return false;
            record(index, [&](ConnectionRecord& r) {
                r.method = std::string(request.method_string());
                r.target = std::string(request.target());
                for (const auto& field : request) r.headers.emplace_back(field.name_string(), field.value());
            });
            co_return true;
        };
        if (use_tls) {
            // The WebSocket stream is created before the kind of request is known; HTTP is read
            // from and answered on the layer beneath it.
            auto ws = std::make_shared<websocket::stream<asio::ssl::stream<beast::tcp_stream>>>(
                beast::tcp_stream(std::move(socket)), *tls);
            auto [hs] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server,
                                                                   asio::as_tuple(use_awaitable));
            // A failed handshake, such as a client refusing the certificate, still leaves a
            // record: its method is empty and it is marked as ended.
            if (!hs && co_await read_request(ws->next_layer())) {
                if (websocket::is_upgrade(request))
                    co_await run_websocket(ws, index, c, request);
                else
                    co_await answer_http(ws->next_layer(), request);
            }
        } else {
            auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)));
            if (co_await read_request(ws->next_layer())) {
                if (websocket::is_upgrade(request))
                    co_await run_websocket(ws, index, c, request);
                else
                    co_await answer_http(ws->next_layer(), request);
            }
        }
        // Covers the ways out that never reach the WebSocket read loop, such as plain HTTP or a
        // failed handshake.
        record(index, [](ConnectionRecord& r) { r.ended = true; });
        c->done = true;
        c->wake.cancel();
    }

    // One answer per connection; the connection is closed after it.
    template <class Stream>
    awaitable<void> answer_http(Stream& stream, const http::request<http::string_body>& request) {
        std::optional<HttpAnswer> answer;
        // Runs on the io thread, so a slow handler holds up the other connections. No handler, or
        // one that returns nothing, leads to the 404 below.
        if (http_handler) answer = http_handler(std::string(request.method_string()), std::string(request.target()));
        http::response<http::string_body> response;
        response.version(request.version());
        response.keep_alive(false);
        if (answer) {
            response.result(answer->status);
            response.set(http::field::content_type, answer->content_type);
            response.body() = std::move(answer->body);
        } else {
            response.result(http::status::not_found);
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.body() = "Not found\n";
        }
        response.set(http::field::cache_control, "no-store");
        // Sets the length header from the body, so it has to come after the body is filled in.
        response.prepare_payload();
        auto [ec, n] = co_await http::async_write(stream, response, asio::as_tuple(use_awaitable));
        (void)ec;
        (void)n;
        beast::error_code ignored;
        // Ends only the sending direction, which tells the client that the response is complete.
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    awaitable<void> accept_loop() {
        while (true) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
            // An error, such as the acceptor being closed, ends accepting for good.
            if (ec) co_return;
            // Each connection gets its own coroutine, so a slow or paused one does not keep others
            // from being accepted.
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

// Binds and listens before starting the thread, so clients can connect as soon as the constructor
// returns, and a port that cannot be bound throws before there is a thread to join.
FakeGateway::FakeGateway(Options options) : m_impl(std::make_shared<Impl>()) {
    Impl& impl = *m_impl;
    impl.script = std::move(options.script);
    impl.use_tls = options.tls;
    impl.http_handler = std::move(options.http);
    if (options.tls) {
        impl.certificate = make_certificate();
        impl.tls.emplace(asio::ssl::context::tls_server);
        impl.tls->use_certificate_chain(asio::buffer(impl.certificate.cert_pem));
        impl.tls->use_private_key(asio::buffer(impl.certificate.key_pem), asio::ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
    impl.acceptor.open(endpoint.protocol());
    impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl.acceptor.bind(endpoint);
    impl.acceptor.listen();
    // Read back from the socket because port 0 asks the system to choose one.
    impl.bound_port = impl.acceptor.local_endpoint().port();
    impl.work.emplace(impl.io.get_executor());
    // Only queued here; it first runs once the thread below enters io.run().
    asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
    // The plain reference stays valid because the destructor joins the thread before letting go of
    // the Impl.
    impl.thread = std::thread([&impl] { impl.io.run(); });
}

// Must not run on the io thread, which cannot join itself.
FakeGateway::~FakeGateway() {
    asio::post(m_impl->io, [impl = m_impl.get()] {
        beast::error_code ec;
        impl->acceptor.close(ec);
    });
    m_impl->work.reset();
    // Stopping is needed besides releasing the work guard: waits that never expire and open reads
    // would keep run() going for ever. Items still queued may go unsent.
    m_impl->io.stop();
    m_impl->thread.join();
}

std::uint16_t FakeGateway::port() const noexcept { return m_impl->bound_port; }

std::string FakeGateway::url() const {
    return std::string(m_impl->use_tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(m_impl->bound_port) + "/";
}

// Empty unless the server was started with TLS, as no certificate is made otherwise.
std::string FakeGateway::certificate_pem() const { return m_impl->certificate.cert_pem; }
std::array<std::uint8_t, 32> FakeGateway::certificate_sha256() const { return m_impl->certificate.sha256; }

// Applies to connections whose WebSocket handshake finishes afterwards; those already running keep
// their copy.
void FakeGateway::set_script(Script script) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->script = std::move(script);
}

// Returns a copy, so the caller can look through it while the server goes on recording.
std::vector<ConnectionRecord> FakeGateway::connections() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->records;
}

std::size_t FakeGateway::connection_count() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->records.size();
}

// `done` runs on the calling thread with the mutex held, so it must not call connections(),
// connection_count() or another wait. It is tested before the first wait, so something that has
// already happened counts, and the result is its last value when the limit passes.
bool FakeGateway::wait_until(const std::function<bool(const std::vector<ConnectionRecord>&)>& done,
                             std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, limit, [&] { return done(m_impl->records); });
}

// The size test comes first, so a connection that has not been accepted yet counts as not ready
// instead of being read out of range.
bool FakeGateway::wait_for_frames(std::size_t index, std::size_t count, std::chrono::milliseconds limit) const {
    return wait_until([&](const auto& r) { return r.size() > index && r[index].frames.size() >= count; }, limit);
}

bool FakeGateway::wait_for_pongs(std::size_t index, std::size_t count, std::chrono::milliseconds limit) const {
    return wait_until([&](const auto& r) { return r.size() > index && r[index].pongs.size() >= count; }, limit);
}

bool FakeGateway::wait_for_end(std::size_t index, std::chrono::milliseconds limit) const {
    return wait_until([&](const auto& r) { return r.size() > index && r[index].ended; }, limit);
}

// Returns before the text is queued or sent. Calls from one thread keep their order, because the
// io thread runs posted work in turn.
void FakeGateway::send_text(std::string text) {
    m_impl->on_latest([impl = m_impl.get(), text = std::move(text)](const auto& c) {
        impl->enqueue(c, {Outgoing::Kind::text, text, {}});
    });
}

void FakeGateway::send_binary(std::string bytes) {
    m_impl->on_latest([impl = m_impl.get(), bytes = std::move(bytes)](const auto& c) {
        impl->enqueue(c, {Outgoing::Kind::binary, bytes, {}});
    });
}

void FakeGateway::send_event(const std::string& event, const nlohmann::json& payload, std::optional<std::uint64_t> seq) {
    nlohmann::json frame{{"type", "event"}, {"event", event}, {"payload", payload}};
    // Without a number the field is left out, not sent as null.
    if (seq) frame["seq"] = *seq;
    send_text(frame.dump());
}

void FakeGateway::send_event_on(std::size_t connection, const std::string& event, const nlohmann::json& payload) {
    std::string text = nlohmann::json{{"type", "event"}, {"event", event}, {"payload", payload}}.dump();
    m_impl->on_connection(connection, [impl = m_impl.get(), text = std::move(text)](const auto& c) {
        impl->enqueue(c, {Outgoing::Kind::text, text, {}});
    });
}

void FakeGateway::send_event_burst(const std::string& event, const nlohmann::json& payload, std::size_t count,
                                   std::optional<std::size_t> connection) {
    // The whole burst is one queue item, so no other queued item can fall between its frames.
    Outgoing out{Outgoing::Kind::burst,
                 nlohmann::json{{"type", "event"}, {"event", event}, {"payload", payload}}.dump(),
                 {},
                 count};
    auto enqueue = [impl = m_impl.get(), out = std::move(out)](const auto& c) { impl->enqueue(c, out); };
    if (connection) m_impl->on_connection(*connection, std::move(enqueue));
    else m_impl->on_latest(std::move(enqueue));
}

void FakeGateway::send_ping(std::string payload) {
    m_impl->on_latest([impl = m_impl.get(), payload = std::move(payload)](const auto& c) {
        impl->enqueue(c, {Outgoing::Kind::ping, payload, {}});
    });
}

// The close waits its turn behind earlier items. A reason given without a code is not sent.
void FakeGateway::send_close(std::optional<std::uint16_t> code, std::string reason) {
    m_impl->on_latest([impl = m_impl.get(), code, reason = std::move(reason)](const auto& c) {
        impl->enqueue(c, {Outgoing::Kind::close, reason, code});
    });
}

void FakeGateway::drop() {
    // Goes through the queue like a message, so items queued before it are sent before the
    // connection breaks.
    m_impl->on_latest([impl = m_impl.get()](const auto& c) { impl->enqueue(c, {Outgoing::Kind::drop, {}, {}}); });
}

// Changes the flag on the io thread, where the reader tests it. Resuming needs the extra call only
// if the reader is already parked; otherwise it sees the cleared flag by itself.
void FakeGateway::pause_reading(bool paused) {
    m_impl->on_latest([paused](const auto& c) {
        c->paused = paused;
        if (!paused && c->unpause) c->unpause();
    });
}

}  // namespace fake_gateway
