// A small HTTP/1.1 server on 127.0.0.1 for the updater's tests: plain or TLS
// (with a certificate the test makes), one request per connection, answers
// from the test's handler (a fixed length, a chunked body in several writes,
// or a body ended by closing), and a record of every request it read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;
    Headers headers;
    // Every value of the header, any case of its name.
    std::vector<std::string> values(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string reason = "OK";
    Headers headers;
    std::string body;
    bool content_length = true;       // adds Content-Length from the body
    std::vector<std::string> chunks;  // when not empty: a chunked body, one write per chunk
};

struct TlsFiles {
    std::string certificate;  // PEM
    std::string key;          // PEM
};

class LoopbackHttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    explicit LoopbackHttpServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port><path>" (https with TLS).
    std::string url(std::string_view path) const;
    std::vector<HttpRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A loopback port on which nothing listens, so a connection is refused.
std::uint16_t refused_port();

// A self-signed certificate for 127.0.0.1 made with the openssl program in `dir`.
TlsFiles make_loopback_certificate(const std::string& dir);

// A certificate directory as OpenSSL reads one: a copy of the certificate in
// `dir` under its subject-hash name, made by `openssl rehash`.
void make_certificate_directory(const TlsFiles& files, const std::string& dir);

}  // namespace updater_test
