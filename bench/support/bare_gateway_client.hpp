// The baseline of the Gateway benchmarks: a WebSocket client with nothing of
// ours in it. It answers the challenge with a plain connect request, then
// writes request frames and waits for their responses, or reads event frames,
// parsing each message as plain JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace bench_support {

class BareGatewayClient {
public:
    explicit BareGatewayClient(boost::asio::io_context& io) : m_ws(boost::asio::make_strand(io)) {}

    // The next message as JSON; nullopt when the socket fails.
    boost::asio::awaitable<std::optional<nlohmann::json>> read_json() {
        namespace asio = boost::asio;
        m_buffer.clear();
        auto [ec, n] = co_await m_ws.async_read(m_buffer, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return std::nullopt;
        const auto data = m_buffer.cdata();
        co_return nlohmann::json::parse(std::string_view(static_cast<const char*>(data.data()), data.size()), nullptr,
                                        false);
    }

    // Writes the frame and reads until the response with `id`; false when
    // the socket fails or the answer is not ok.
    boost::asio::awaitable<bool> exchange(std::string frame, std::string id) {
        namespace asio = boost::asio;
        auto [wec, wn] = co_await m_ws.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (wec) co_return false;
        while (true) {
            auto res = co_await read_json();
            if (!res) co_return false;
            if (res->is_object() && res->value("type", "") == "res" && res->value("id", "") == id)
                co_return res->value("ok", false);
        }
    }

    // Opens the WebSocket and runs the handshake; answers why it failed, or
    // nothing.
    boost::asio::awaitable<std::string> open(std::uint16_t port) {
        namespace asio = boost::asio;
        namespace beast = boost::beast;
        auto [cec] = co_await beast::get_lowest_layer(m_ws).async_connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::as_tuple(asio::use_awaitable));
        if (cec) co_return "connect: " + cec.message();
        m_ws.read_message_max(64u * 1024 * 1024);
        m_ws.auto_fragment(false);
        auto [hec] = co_await m_ws.async_handshake("127.0.0.1:" + std::to_string(port), "/",
                                                   asio::as_tuple(asio::use_awaitable));
        if (hec) co_return "handshake: " + hec.message();
        std::string nonce;
        while (nonce.empty()) {
            auto frame = co_await read_json();
            if (!frame) co_return "the challenge never came";
            if (frame->is_object() && frame->value("event", "") == "connect.challenge")
                nonce = frame->at("payload").value("nonce", "");
        }
        const nlohmann::json connect{{"id", "bare-connect"},
                                     {"method", "connect"},
                                     {"params", {{"minProtocol", 4}, {"nonce", nonce}}},
                                     {"type", "req"}};
        if (!co_await exchange(connect.dump(), "bare-connect")) co_return "the connect request failed";
        co_return std::string();
    }

    // Reads `count` messages; answers how many were event frames.
    boost::asio::awaitable<std::uint64_t> drain_events(std::uint64_t count) {
        std::uint64_t events = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            auto frame = co_await read_json();
            if (!frame) break;
            if (frame->is_object() && frame->value("type", "") == "event") ++events;
        }
        co_return events;
    }

private:
    boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws;
    boost::beast::flat_buffer m_buffer;
};

}  // namespace bench_support
