// A scriptable Gateway for tests: a ws:// or wss:// server on 127.0.0.1 with
// an ephemeral port (and, for wss, a certificate made when it starts). Per
// connection it sends the connect challenge, answers the connect request and
// the methods as its script says, lets the test push events, pings, close
// frames and malformed frames, records the handshake headers and every frame
// it receives, and verifies the signed device proof of each connect request.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_gateway {

using namespace std::chrono_literals;

struct MethodHandler {
    enum class Kind {
        payload,  // ok, with `payload`
        error,    // ok false, with `error` as the error object (null: none)
        none,     // never answered
        close,    // the connection is closed (with `close_code` when set)
    };
    Kind kind = Kind::payload;
    nlohmann::json payload = nlohmann::json::object();
    nlohmann::json error = nlohmann::json::object();
    std::chrono::milliseconds delay{0};
    std::optional<std::uint16_t> close_code;
    std::string close_reason;
};

struct Script {
    // Raw texts sent before the challenge.
    std::vector<std::string> before_challenge;

    enum class Challenge {
        normal,   // {"nonce": nonce, "ts": ts}
        missing,  // never sent
        custom,   // `challenge_payload` as the payload
        raw,      // `challenge_text` sent as is
    };
    Challenge challenge = Challenge::normal;
    std::chrono::milliseconds challenge_delay{0};
    std::string nonce = "fake-nonce-1";
    std::uint64_t ts = 1700000000000;
    nlohmann::json challenge_payload;
    std::string challenge_text;

    enum class ConnectAnswer {
        hello,     // ok with `hello`
        reject,    // ok false with `reject_error` (null: no error object)
        wrong_id,  // ok with `hello`, but under another id
        silence,   // never answered
    };
    ConnectAnswer connect_answer = ConnectAnswer::hello;
    nlohmann::json hello = default_hello();
    nlohmann::json reject_error = nlohmann::json::object();
    std::chrono::milliseconds connect_delay{0};

    // Stop reading once the connect request is answered, so that the
    // client's writes stall when the socket buffers are full.
    bool stop_reading_after_connect = false;

    // Raw texts sent right after the connect answer.
    std::vector<std::string> after_connect;

    // Methods without a handler are answered ok with {"method":…,"params":…}.
    std::map<std::string, MethodHandler> handlers;
    // Asked first for every method request, with its method and params; an
    // answer replaces the handler, nullopt falls back to `handlers`. Runs on
    // the server's thread: it must not block, and what it shares with the
    // test it guards itself.
    std::function<std::optional<MethodHandler>(const std::string& method, const nlohmann::json& params)> responder;

    static nlohmann::json default_hello();
    // A Gateway that answers what the desktop's connection asks for once it
    // is up: one agent, "main", and an empty configuration.
    static Script with_one_agent();
};

// What the fake found in a connect request's device proof.
struct DeviceProof {
    bool present = false;
    bool valid = false;
    std::string failure;         // why it is not valid
    std::string signed_payload;  // the v3 text rebuilt from the request
};

// Builds the v3 text from the connect params and checks the signature, the
// device id (the SHA-256 of the public key) and the nonce.
DeviceProof verify_device_proof(const nlohmann::json& params, const std::string& nonce);

struct ConnectionRecord {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::vector<std::string> frames;                           // text messages received
    std::vector<std::string> pongs;                            // pong payloads received
    std::optional<DeviceProof> proof;
    bool ended = false;
    std::optional<std::uint16_t> close_code;  // of the client's close frame
    bool close_frame = false;
    // How the WebSocket ended, as a WebSocket API reports it to the server:
    // the code of the client's close frame, 1005 for a close frame without
    // one, 1006 when the connection ended without a close frame; 0 while it
    // lasts (and for connections that were no WebSocket).
    std::uint16_t close_status = 0;
};

// A plain HTTP answer, for requests on the same port that are not WebSocket
// upgrades (a Gateway serves its dashboard beside the socket).
struct HttpAnswer {
    unsigned status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
};
// Answers a request's method and target; nullopt answers 404.
using HttpHandler = std::function<std::optional<HttpAnswer>(const std::string& method, const std::string& target)>;

struct Options {
    bool tls = false;
    std::uint16_t port = 0;  // 0: the system picks
    Script script;
    HttpHandler http = {};  // unset: every plain request answers 404
};

class FakeGateway {
public:
    explicit FakeGateway(Options options = {});
    ~FakeGateway();
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    std::uint16_t port() const noexcept;
    // ws://127.0.0.1:<port>/ or wss://127.0.0.1:<port>/
    std::string url() const;
    // For wss: the certificate (CN and SAN localhost, SAN IP 127.0.0.1).
    std::string certificate_pem() const;
    std::array<std::uint8_t, 32> certificate_sha256() const;

    // The script of connections accepted from now on.
    void set_script(Script script);

    std::vector<ConnectionRecord> connections() const;
    std::size_t connection_count() const;
    // Waits until connection `index` exists and holds at least `count`
    // frames; false when `limit` passes first.
    bool wait_for_frames(std::size_t index, std::size_t count, std::chrono::milliseconds limit = 10s) const;
    bool wait_for_pongs(std::size_t index, std::size_t count, std::chrono::milliseconds limit = 10s) const;
    bool wait_for_end(std::size_t index, std::chrono::milliseconds limit = 10s) const;
    // Waits for any change of the records (or the limit) and runs `done`
    // under the lock until it answers true.
    bool wait_until(const std::function<bool(const std::vector<ConnectionRecord>&)>& done,
                    std::chrono::milliseconds limit = 10s) const;

    // Live actions on the most recent connection.
    void send_text(std::string text);
    void send_binary(std::string bytes);
    void send_event(const std::string& event, const nlohmann::json& payload,
                    std::optional<std::uint64_t> seq = std::nullopt);
    // The same on connection `connection`, whatever came after it (a page
    // load of the dashboard is a connection too).
    void send_event_on(std::size_t connection, const std::string& event, const nlohmann::json& payload);
    // `count` copies of one event frame on connection `connection` (the most
    // recent when absent), written many frames per socket write, so that the
    // sender is not what limits a reader's rate. The frames bypass the
    // WebSocket writer: nothing else may be sent on that connection meanwhile.
    void send_event_burst(const std::string& event, const nlohmann::json& payload, std::size_t count,
                          std::optional<std::size_t> connection = std::nullopt);
    void send_ping(std::string payload);
    // A close frame; without a code it has no payload.
    void send_close(std::optional<std::uint16_t> code = std::nullopt, std::string reason = {});
    // Ends the TCP connection without a close frame.
    void drop();
    // While paused the server reads nothing more (a read already waiting
    // still takes its one message).
    void pause_reading(bool paused);

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace fake_gateway
