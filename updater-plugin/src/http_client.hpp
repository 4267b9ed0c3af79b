// One GET request on libcurl, as the check and the download make it: a fresh
// handle per request, http and https only (at most 10 redirects, and only to
// https for a request that starts on https), a connect time-out and a
// low-speed abort so that a silent server cannot hold the updater for ever,
// the certificate file and directory that SSL_CERT_FILE and SSL_CERT_DIR name
// or else the system's, each only where it exists (libcurl does not read the
// variables itself, and the process environment is left alone), and a cap on
// the body. Failures are the client's own sentences, with any credentials of
// the URL or the proxy taken out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/url/url.hpp"
#include "updater_plugin/checker.hpp"

namespace korvi_plugin_updater::http {

inline constexpr std::string_view user_agent = "korvi-plugin-updater/2.11.0";

struct Request {
    platform::url::Url url;
    HeaderMap headers;
    bool accept_invalid_certs = false;
    bool accept_invalid_hostnames = false;
    std::optional<std::chrono::milliseconds> timeout;  // overall, connect to last body byte
    std::optional<platform::url::Url> proxy;
};

struct Head {
    long status = 0;
    std::vector<std::string> header_lines;  // of the final response, without line ends
    // The Content-Length value by the updater's rule; none when absent or
    // not an unsigned decimal number.
    std::optional<std::uint64_t> content_length;
};

enum class HeadAction { read_body, stop };

struct Handlers {
    // Runs once the final response's head is in, before any body byte.
    std::function<HeadAction(const Head&)> on_head;
    // Each body chunk in order; a failure stops the transfer with its sentence.
    std::function<platform::Result<void>(std::span<const char>)> on_chunk;
};

// What makes a client refuse a request before it is sent: a header name that
// is no token, a value with CR, LF or NUL, a proxy of a scheme it cannot use.
platform::Result<void> check_request(const Request& request);

// Success once the body was read whole, or at once when on_head said stop.
platform::Result<void> get(const Request& request, const Handlers& handlers);

// The value of Content-Length by the rule above, from a raw header line.
std::optional<std::uint64_t> content_length_of(std::string_view header_line);

// "404 Not Found"; an unknown code gives "<code> <unknown status code>".
std::string status_text(long status);

}  // namespace korvi_plugin_updater::http
