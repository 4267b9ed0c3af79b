/*
 * Performs a single blocking GET on libcurl and hands the response to the caller's handlers piece
 * by piece. get() checks the request, sets up a fresh handle and runs it; on_header gathers the
 * head of each response, and on_body delivers that head before the first body bytes. The callbacks
 * share one Transfer on get()'s stack, where they also note why they broke off, since libcurl
 * itself only reports a failed write. get() reads those notes before the libcurl code, so a wanted
 * stop does not come out as an error. Error texts pass through without_credentials on their way to
 * the caller.
 */
#include "http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

namespace korvi_plugin_updater::http {

namespace {

// A server that answers nothing at all, or a trickle, must not keep an
// update run busy for ever, also where the caller sets no time-out.
constexpr long k_connect_timeout_seconds = 30;
// Together with the next constant: a transfer that stays below 1 byte per second for 60 seconds is
// aborted, however long the whole download may take.
constexpr long k_low_speed_bytes_per_second = 1;
constexpr long k_low_speed_seconds = 60;
// All four limits are long because curl_easy_setopt is variadic and reads a long for these
// options; an int would not be converted.
constexpr long k_max_redirects = 10;

// Lets unique_ptr free the handle on every way out of get(), early failures included.
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// Frees the whole chain from its head, so only the head may be owned.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// curl_global_init is not thread-safe in every libcurl build and has to be done before the first
// handle; call_once makes parallel first requests wait for it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Compares header names without regard to case, for ASCII letters only, so the result does not
// depend on the process locale.
bool lower_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The length test comes first so that a text shorter than the prefix is a plain no: "loc" against
// "location:" gives false.
bool starts_with_lower(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && lower_equal(text.substr(0, prefix.size()), prefix);
}

// What the two callbacks and get() share during one transfer. A callback can only tell libcurl to
// go on or to fail, so stopped and chunk_error keep the real reason for get() to read afterwards.
struct Transfer {
    const Handlers* handlers = nullptr;
    std::vector<std::string> lines;  // of the response being read
    std::string location;            // its Location header, if any
    bool head_done = false;
    bool stopped = false;
    std::optional<platform::Error> chunk_error;
};

// Builds the Head from the lines gathered so far and asks on_head whether the body is wanted. It
// runs from on_body at the first body bytes, or from get() when no body came; head_done, set
// first, keeps it to one run. False means the transfer must end.
bool deliver_head(CURL* handle, Transfer& transfer) {
    transfer.head_done = true;
    Head head;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
    // The lines are moved out, so transfer.lines no longer holds the head after this.
    head.header_lines = std::move(transfer.lines);
    for (const auto& line : head.header_lines) {
        // The first Content-Length that parses wins; one that does not parse is passed over, and
        // the length stays empty if none does.
        if (auto length = content_length_of(line)) {
            head.content_length = length;
            break;
        }
    }
    // An unset on_head counts as "read the body".
    if (transfer.handlers->on_head && transfer.handlers->on_head(head) == HeadAction::stop) {
        transfer.stopped = true;
        return false;
    }
    return true;
}

// libcurl calls this once per header line, line end included and without a closing NUL, hence the
// view with an explicit length.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Each response of a redirect chain (and an interim 1xx) starts anew.
    if (line.starts_with("HTTP/")) {
        // Without this reset, the lines of a 302 would be handed out as part of the 200 that
        // follows it, and an old Location could be taken for the last one.
        transfer.lines.clear();
        transfer.location.clear();
    } else if (!line.empty()) {
        // "location:" is 9 characters long; what follows still has its leading blank, which
        // location_scheme skips.
        if (starts_with_lower(line, "location:")) transfer.location = std::string(line.substr(9));
        transfer.lines.emplace_back(line);
    }
    // Any other count than the one received would make libcurl abort the transfer.
    return size * count;
}

// Gets the handle along with the Transfer because deliver_head asks it for the status. Returning 0
// for a non-empty chunk makes libcurl end with a write error, which get() translates back through
// stopped or chunk_error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* handle = static_cast<std::pair<CURL*, Transfer*>*>(user);
    Transfer& transfer = *handle->second;
    if (!transfer.head_done && !deliver_head(handle->first, transfer)) return 0;
    if (transfer.handlers->on_chunk) {
        if (auto taken = transfer.handlers->on_chunk({data, size * count}); !taken) {
            transfer.chunk_error = taken.error();
            return 0;
        }
    }
    return size * count;
}


// The search goes on behind the inserted text, so a replacement that itself contains the secret is
// not replaced again. An empty secret is found at every position and would keep the loop from
// ending.
void replace_all(std::string& text, std::string_view secret, std::string_view with) {
    if (secret.empty()) return;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + with.size())) {
        text.replace(at, secret.size(), with);
    }
}

// Client sentences may quote a URL; none may show a user name or password.
std::string without_credentials(std::string message, const Request& request) {
    // The proxy is looked at as well, since a failed connection may name it rather than the URL;
    // the null entry stands for a request without one.
    for (const platform::url::Url* url : {&request.url, request.proxy ? &*request.proxy : nullptr}) {
        if (url == nullptr || !url->has_credentials()) continue;
        // The longest form goes first: once the password alone had been replaced, neither the full
        // URL nor the user part would match any more.
        replace_all(message, url->href(), "<redacted URL>");
        std::string userinfo(url->username());
        if (!url->password().empty()) userinfo += ":" + std::string(url->password());
        // With user "ann" and password "xyz9", "ann:xyz9@host" in a message becomes "host".
        replace_all(message, userinfo + "@", "");
        // A password of one or two characters would match inside ordinary words and garble the
        // message, so it is only removed as part of the two longer forms above.
        if (url->password().size() >= 3) replace_all(message, url->password(), "<redacted>");
    }
    return message;
}

// A variable that is set but empty counts as not set.
const char* env_value(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// Where the system keeps its root certificates on Debian and its kin; other
// systems keep them elsewhere, and libcurl's own default knows where.
constexpr const char* k_system_ca_file = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* k_system_ca_dir = "/etc/ssl/certs";

// The error_code overload turns an unreadable or missing path into false instead of an exception;
// a null path is false too, so callers can pass env_value's result directly.
bool is_file(const char* path) {
    std::error_code error;
    return path != nullptr && std::filesystem::is_regular_file(path, error);
}
bool is_directory(const char* path) {
    std::error_code error;
    return path != nullptr && std::filesystem::is_directory(path, error);
}

// The root certificates: the file and the directory that SSL_CERT_FILE and
// SSL_CERT_DIR name, else the system's usual ones, each given to libcurl only
// when it exists. A location libcurl would otherwise try by default and that
// does not exist is taken away too, since a missing file fails every request
// even where the directory alone would serve; with neither, OpenSSL's own
// defaults serve. The environment is read, never changed.
void set_certificate_locations(CURL* curl) {
    const char* file = env_value("SSL_CERT_FILE");
    if (!is_file(file)) file = k_system_ca_file;
    if (is_file(file)) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    } else {
        // The string belongs to libcurl and is not freed here. It stays null where libcurl was
        // built without a default, which is_file answers with false.
        char* built_in = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CAINFO, &built_in);
        if (!is_file(built_in)) curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    }
    const char* dir = env_value("SSL_CERT_DIR");
    if (!is_directory(dir)) dir = k_system_ca_dir;
    if (is_directory(dir)) {
        curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
    } else {
        char* built_in = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CAPATH, &built_in);
        if (!is_directory(built_in)) curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
}

// The scheme of a Location value, lower case; none for a relative reference,
// which keeps the scheme of the request it answers.
std::optional<std::string> location_scheme(std::string_view location) {
    while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) location.remove_prefix(1);
    // A colon alone does not make a scheme: in "/a?t=1:2" one is found, but the characters before
    // it fail the test in the loop.
    const std::size_t colon = location.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = location[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && (i == 0 || !other)) return std::nullopt;
        scheme += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return scheme;
}

}  // namespace

// Parses strictly: blanks before the number and one leading "+" are accepted, anything else but
// digits gives none. "Content-Length: +42" gives 42, and "Content-Length: 42 " with a trailing
// blank gives none.
std::optional<std::uint64_t> content_length_of(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !lower_equal(line.substr(0, colon), "content-length")) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    for (char c : value) {
        // Holds for signed and unsigned char alike: a byte from 0x80 up is either negative, so
        // below 0x20, or above 0x7E.
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the sum never wraps. With number 1844674407370955161, digit
        // 5 still fits and gives UINT64_MAX; digit 6 lowers the limit to 1844674407370955160 and
        // the line is refused.
        if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

// Stops at the first thing wrong. Names and values are later joined into raw header lines, so they
// have to pass here before get() builds anything from them.
platform::Result<void> check_request(const Request& request) {
    for (const auto& [name, value] : request.headers) {
        if (!valid_header_name(name)) return platform::fail("invalid HTTP header name");
        if (!valid_header_value(value)) return platform::fail("failed to parse header value");
    }
    if (request.proxy) {
        static constexpr std::string_view schemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
        const auto scheme = request.proxy->scheme();
        // Compared exactly as the URL gives it, before libcurl sees the proxy, so the caller gets
        // a sentence that names the scheme.
        if (std::find(std::begin(schemes), std::end(schemes), scheme) == std::end(schemes)) {
            return platform::fail("builder error: unsupported proxy scheme `" + std::string(scheme) + "`");
        }
    }
    return {};
}

// Blocks until the transfer is over. An HTTP error status is no failure here: a 404 comes back as
// success, with its status in the Head given to on_head.
platform::Result<void> get(const Request& request, const Handlers& handlers) {
    if (auto checked = check_request(request); !checked) return checked;
    global_init();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return platform::fail("could not start an HTTP client");
    CURL* curl = handle.get();

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const auto& [name, value] : request.headers) {
        // "Name;" is how libcurl sends a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        // Returns the head of the grown list, or null on failure; in that case the old list is
        // untouched and header_list still frees it.
        curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
        if (grown == nullptr) return platform::fail("could not build the request headers");
        (void)header_list.release();
        // From the second header on, grown is the same pointer as before. Without the release
        // above, reset would free the very list it is about to keep.
        header_list.reset(grown);
    }

    Transfer transfer;
    transfer.handlers = &handlers;
    std::pair<CURL*, Transfer*> body_context{curl, &transfer};
    // Starts out empty so that an empty buffer after the transfer means libcurl left no text of
    // its own.
    char error_buffer[CURL_ERROR_SIZE] = {};

    const std::string url = request.url.href();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for its time-outs, which do not go together with a program
    // that has several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    // A request that starts on https stays on it: a redirect to http would
    // let anyone on the path answer the manifest or the package.
    const bool secure = request.url.scheme() == "https";
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // This limit applies to each hop of a redirect chain, not just the first; a refused hop ends
    // the transfer as CURLE_UNSUPPORTED_PROTOCOL, which is picked up after the transfer.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, k_max_redirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, k_connect_timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, k_low_speed_bytes_per_second);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, k_low_speed_seconds);
    // The temporary string is enough, since libcurl copies string options.
    curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(user_agent).c_str());
    // Unlike strings, the list is not copied, so header_list must live until the transfer is done.
    if (header_list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
    // Caps the whole request; libcurl reads 0 as no cap. Without a value only the connect and
    // low-speed limits apply.
    if (request.timeout) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    // Two separate checks: this one is about who signed the certificate, the next about whether it
    // names the host. Each stays on unless its own flag is set.
    if (request.accept_invalid_certs) curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    if (request.accept_invalid_hostnames) curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    set_certificate_locations(curl);
    std::string proxy;
    // Without a proxy in the request the option stays unset, and libcurl then follows the usual
    // proxy environment variables.
    if (request.proxy) {
        proxy = request.proxy->href();
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    // Pointers to locals are fine here because curl_easy_perform returns only after the last
    // callback.
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body_context);

    const CURLcode code = curl_easy_perform(curl);
    // The order of these tests matters: a stop and a refused chunk both show up in code as a write
    // error, so the Transfer's own notes come first.
    if (transfer.stopped) return {};
    if (transfer.chunk_error) return std::unexpected(*transfer.chunk_error);
    if (code == CURLE_UNSUPPORTED_PROTOCOL && secure) {
        // The same code also comes up without any redirect; then location is empty,
        // location_scheme gives none, and the general branch below reports it.
        if (auto scheme = location_scheme(transfer.location); scheme && *scheme != "https") {
            return platform::fail("refused a redirect from https to " + *scheme +
                                  ": a request that starts on https follows https redirects only");
        }
    }
    if (code != CURLE_OK) {
        // The buffer usually says more than the fixed text for the code, which is the fallback.
        std::string message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
        return platform::fail(without_credentials(std::move(message), request));
    }
    // A response without body bytes, such as a 204, never reaches on_body, so on_head is called
    // here. Its answer does not matter any more, as nothing is left to read.
    if (!transfer.head_done) deliver_head(curl, transfer);
    return {};
}

// Takes the phrase from this table and not from the server, since HTTP/2 responses carry no reason
// phrase.
std::string status_text(long status) {
    const char* reason = nullptr;
    switch (status) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 102: reason = "Processing"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 207: reason = "Multi-Status"; break;
        case 208: reason = "Already Reported"; break;
        case 226: reason = "IM Used"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 305: reason = "Use Proxy"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 418: reason = "I'm a teapot"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 423: reason = "Locked"; break;
        case 424: reason = "Failed Dependency"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 506: reason = "Variant Also Negotiates"; break;
        case 507: reason = "Insufficient Storage"; break;
        case 508: reason = "Loop Detected"; break;
        case 510: reason = "Not Extended"; break;
        case 511: reason = "Network Authentication Required"; break;
        default: break;
    }
    // A null reason marks a code outside the table: 599 gives "599 <unknown status code>".
    return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

}  // namespace korvi_plugin_updater::http
