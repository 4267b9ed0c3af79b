/*
 * Answers HTTP requests on one background thread, one connection after another: accept, TLS
 * handshake if configured, read the request head, record it, call the handler, write the answer,
 * shut down. The log is shared between that thread and the test and is guarded by a mutex.
 * Stopping takes a flag and then a connection that wakes the blocked accept, in that order, before
 * the thread is joined. The helpers at the end supply a refused port and certificates made with
 * the openssl program.
 */
#include "loopback_http.hpp"

#include <atomic>
#include <cstdlib>
#include <istream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace updater_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Goes through unsigned char because std::tolower is undefined for negative values, which a plain
// char can hold.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// A template, so that a bare socket and a TLS stream share one path. An I/O error just returns;
// the caller ends the connection.
template <class Stream>
void serve(Stream& stream, const LoopbackHttpServer::Handler& handler, std::mutex& mutex,
           std::vector<HttpRequest>& log) {
    asio::streambuf buffer;
    boost::system::error_code error;
    // Reads up to the blank line that ends the head. Any request body is neither parsed nor
    // recorded.
    asio::read_until(stream, buffer, "\r\n\r\n", error);
    if (error) return;
    std::istream in(&buffer);
    HttpRequest request;
    std::string line;
    std::getline(in, line);
    // getline splits at the line feed and leaves the carriage return behind.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto first = line.find(' ');
    // For "GET /latest.json HTTP/1.1" the spaces are at 3 and 16, so the target is the 12
    // characters from position 4.
    const auto second = line.find(' ', first + 1);
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    {
        // Recorded before the answer goes out, so a client that has its response will find its
        // request in requests(). The lock is released before the handler runs, so a handler may
        // call requests() itself.
        std::lock_guard lock(mutex);
        log.push_back(request);
    }
    HttpResponse response = handler(request);
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    // Chunks take precedence and the body is then ignored. With neither chunks nor a length,
    // closing the connection marks the body's end.
    if (!response.chunks.empty())
        head += "Transfer-Encoding: chunked\r\n";
    else if (response.content_length)
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    asio::write(stream, asio::buffer(head), error);
    if (error) return;
    if (!response.chunks.empty()) {
        char size[32];
        for (const auto& chunk : response.chunks) {
            // Chunk sizes are hexadecimal: 26 bytes are announced as "1a". An empty chunk would be
            // written as size 0, which ends the body there.
            std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
            asio::write(stream, asio::buffer(std::string(size) + chunk + "\r\n"), error);
            if (error) return;
            // Separate writes reach the client as separate reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        asio::write(stream, asio::buffer(std::string("0\r\n\r\n")), error);
    } else {
        asio::write(stream, asio::buffer(response.body), error);
    }
}

}  // namespace

std::vector<std::string> HttpRequest::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) out.push_back(value);
    return out;
}

struct LoopbackHttpServer::Impl {
    Handler handler;
    asio::io_context io;
    // Declared after io, which it is built from and must not outlive.
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<HttpRequest> log;
    std::thread thread;

    void run() {
        while (!stopping) {
            tcp::socket socket(io);
            boost::system::error_code error;
            acceptor.accept(socket, error);
            // The flag is tested again because the destructor's wake-up connection arrives through
            // this accept and must not be served.
            if (error || stopping) return;
            if (tls) {
                asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
                stream.handshake(asio::ssl::stream_base::server, error);
                // A client that rejects the certificate ends only its own connection; nothing is
                // logged and the loop goes on.
                if (error) continue;
                serve(stream, handler, mutex, log);
                // Sends the TLS closing alert, which lets a client tell a body ended by closing
                // from one cut short.
                stream.shutdown(error);
            } else {
                serve(socket, handler, mutex, log);
                socket.shutdown(tcp::socket::shutdown_both, error);
            }
        }
    }
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler, std::optional<TlsFiles> tls)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->handler = std::move(handler);
    if (tls) {
        m_impl->tls.emplace(asio::ssl::context::tls_server);
        m_impl->tls->use_certificate_chain_file(tls->certificate);
        m_impl->tls->use_private_key_file(tls->key, asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    m_impl->acceptor.open(endpoint.protocol());
    m_impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_impl->acceptor.bind(endpoint);
    m_impl->acceptor.listen();
    // Started last: connections already queue on the listening socket when the constructor
    // returns, and an exception from an earlier step leaves no thread running. The raw pointer
    // stays valid because the destructor joins before Impl is released.
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // Set before connecting; otherwise the thread could accept the wake-up, see no stop, and wait
    // for a request that never comes.
    m_impl->stopping = true;
    // A connection of our own wakes the accept.
    boost::system::error_code error;
    tcp::socket wake(m_impl->io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), error);
    m_impl->thread.join();
}

std::uint16_t LoopbackHttpServer::port() const { return m_impl->acceptor.local_endpoint().port(); }

std::string LoopbackHttpServer::url(std::string_view path) const {
    return std::string(m_impl->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<HttpRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->log;
}

std::uint16_t refused_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    acceptor.close();
    return port;
}

TlsFiles make_loopback_certificate(const std::string& dir) {
    TlsFiles files{dir + "/cert.pem", dir + "/key.pem"};
    // The paths stand in single quotes, so `dir` may hold spaces but no single quote, and it must
    // already exist. The key is left unencrypted so that the server can load it without a
    // password, and the address is also an IP alternative name, where clients look when they
    // connect by address.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        files.key + "' -out '" + files.certificate + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return files;
}

void make_certificate_directory(const TlsFiles& files, const std::string& dir) {
    // Each step runs only if the one before succeeded, so a failed copy is reported too. The
    // certificate must have been made first.
    const std::string command = "mkdir -p '" + dir + "' && cp '" + files.certificate + "' '" + dir +
                                "/loopback.pem' && openssl rehash '" + dir + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not hash the certificate");
}

}  // namespace updater_test
