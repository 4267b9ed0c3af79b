/*
 * Asks the configured endpoints in turn for a release manifest and turns the first readable one
 * into an Update, or into none when the running version is to be kept. Each endpoint's URL
 * template is filled in and fetched with handlers that judge the status and collect the body,
 * which then passes through parse_manifest_body and read_release_manifest. The version order and
 * the platform entry are consulted only after the loop. Some failures move on to the next endpoint
 * and others end the check, so the order of the tests after each request decides the outcome.
 */
#include "updater_plugin/check.hpp"

#include "http_client.hpp"
#include "updater_plugin/diagnostics.hpp"
#include "updater_plugin/version_order.hpp"

namespace korvi_plugin_updater::updater {

namespace {

using Kind = UpdaterError::Kind;

// A manifest nested deeper than this is refused before it is parsed, so that
// no reader recurses without bound on what a server sent.
constexpr std::size_t k_max_manifest_depth = 64;

// Escapes "+", control characters, DEL and non-ASCII bytes as "%" and two hex digits, and keeps
// the rest. Build metadata is the usual case: 1.2.3+7 becomes 1.2.3%2B7, since a bare plus in a
// query is commonly read as a space.
std::string encode_version(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || byte == '+' || byte > 0x7F) {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

// The search resumes behind the inserted text, so a value that itself contains the placeholder is
// not expanded again. `from` must not be empty, or the loop would never end.
void replace_every(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Counts open brackets outside strings: 64 levels pass and the 65th is refused. Escapes are
// tracked so that \" does not end a string early. Mismatched brackets are not noticed here but
// left to the parser, and a stray closing one cannot take the unsigned depth below zero.
bool nested_too_deeply(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > k_max_manifest_depth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

platform::Result<nlohmann::json> parse_manifest_body(std::string_view body) {
    if (nested_too_deeply(body)) return platform::fail("error decoding response body: nested too deeply");
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        std::string_view what = error.what();
        // Drops the library's "[json.exception.…] " tag from the text; the 2 skips the bracket and
        // the space after it.
        if (const std::size_t bracket = what.find("] "); what.starts_with("[json.exception") && bracket != what.npos) {
            what.remove_prefix(bracket + 2);
        }
        return platform::fail("error decoding response body: " + std::string(what));
    }
}

namespace {

// What the response head said. It stays no_response until a head arrives, which is how a failed
// request is told from a transfer that broke later.
enum class Answer { no_response, no_content, refused, body };

}  // namespace

std::string bundle_type_name(std::optional<PackageFormat> format) {
    return format ? std::string(package_format_key(*format)) : std::string("unknown");
}

// No response, or JSON that is not a release, is kept in last_error and the next endpoint is
// tried. A bad URL, an unusable request, a transfer that breaks after its head or a body that is
// not JSON ends the check with an error at once; a 204 ends it with no update.
UpdaterResult<std::optional<Update>> check_update_endpoints(const UpdateChecker& checker) {
    HeaderMap headers = checker.headers;
    if (!has_header(headers, "Accept")) headers.emplace_back("Accept", "application/json");
    const std::string target = checker.target ? *checker.target : std::string(updater_os);

    std::optional<RemoteRelease> release;
    nlohmann::json raw_json;
    std::optional<UpdaterError> last_error;

    for (const auto& endpoint : checker.endpoints) {
        const std::string version = encode_version(to_string(checker.current_version));
        const std::string bundle = bundle_type_name(checker.bundle_type);
        std::string text = endpoint.href();
        // Placeholders are replaced in both spellings, because the braces may stand
        // percent-encoded or plain in the parsed URL's text.
        replace_every(text, "%7B%7Bcurrent_version%7D%7D", version);
        replace_every(text, "%7B%7Btarget%7D%7D", target);
        replace_every(text, "%7B%7Barch%7D%7D", checker.arch);
        replace_every(text, "%7B%7Bbundle_type%7D%7D", bundle);
        replace_every(text, "{{current_version}}", version);
        replace_every(text, "{{target}}", target);
        replace_every(text, "{{arch}}", checker.arch);
        replace_every(text, "{{bundle_type}}", bundle);
        auto url = platform::url::Url::parse(text);
        if (!url) return updater_fail(UpdaterError::wrapping(Kind::BadUrl, url.error().message));

        diagnostics::debug("checking for updates " + url->href());
        if (checker.proxy) diagnostics::debug([&] { return "using proxy " + checker.proxy->href(); });
        http::Request request{*url, headers, checker.config.dangerous_accept_invalid_certs,
                              checker.config.dangerous_accept_invalid_hostnames, checker.timeout, checker.proxy};
        if (auto usable = http::check_request(request); !usable) {
            return updater_fail(UpdaterError::wrapping(Kind::HttpClient, usable.error().message));
        }
        Answer answer = Answer::no_response;
        std::string body;
        http::Handlers handlers;
        handlers.on_head = [&](const http::Head& head) {
            if (head.status == 204) {
                answer = Answer::no_content;
                return http::HeadAction::stop;
            }
            if (head.status < 200 || head.status > 299) {
                answer = Answer::refused;
                return http::HeadAction::stop;
            }
            answer = Answer::body;
            return http::HeadAction::read_body;
        };
        handlers.on_chunk = [&](std::span<const char> chunk) -> platform::Result<void> {
            // Tested before the append, so the body never grows past the cap; a body of exactly
            // max_manifest_bytes is still accepted.
            if (body.size() + chunk.size() > max_manifest_bytes) {
                return platform::fail("error decoding response body: the update response is larger than 1 MiB");
            }
            body.append(chunk.data(), chunk.size());
            return {};
        };
        auto sent = http::get(request, handlers);
        if (!sent && answer == Answer::no_response) {
            diagnostics::error("failed to check for updates: " + sent.error().message);
            last_error = UpdaterError::wrapping(Kind::HttpClient, sent.error().message);
            continue;
        }
        if (!sent) return updater_fail(UpdaterError::wrapping(Kind::HttpClient, sent.error().message));
        if (answer == Answer::no_content) {
            diagnostics::debug("update endpoint returned 204 No Content");
            return std::optional<Update>{};
        }
        // Sets no last_error: when every endpoint refuses, the result is NoValidRelease, and an
        // error kept from an earlier endpoint stays the one reported.
        if (answer == Answer::refused) {
            diagnostics::error("update endpoint did not respond with a successful status code");
            continue;
        }
        auto value = parse_manifest_body(body);
        if (!value) return updater_fail(UpdaterError::wrapping(Kind::HttpClient, value.error().message));
        raw_json = std::move(*value);
        diagnostics::debug([&] { return "update response: " + raw_json.dump(); });
        auto read = read_release_manifest(raw_json);
        if (!read) {
            diagnostics::error("failed to deserialize update response: " + read.error().message);
            last_error = UpdaterError::wrapping(Kind::Json, read.error().message);
            continue;
        }
        release = std::move(*read);
        // Without this, an earlier endpoint's failure would be returned below in spite of the
        // release just read.
        last_error.reset();
        diagnostics::debug([&] { return "parsed release response " + describe_release(*release); });
        break;
    }

    if (last_error) return updater_fail(std::move(*last_error));
    if (!release) return updater_fail(UpdaterError(Kind::NoValidRelease));

    const bool taken = checker.version_comparator ? (*checker.version_comparator)(checker.current_version, *release)
                                                  : compare_semver(release->version, checker.current_version) > 0;
    // Looked up before `taken` is tested, so a release without a package for this target is an
    // error even when it is not newer. The entry refers into `release`, which must stay alive
    // until its fields are copied.
    auto entry = find_release_platform(checker, *release, checker.bundle_type);
    if (!entry) return updater_fail(entry.error());
    if (!taken) return std::optional<Update>{};

    Update update;
    update.current_version = to_string(checker.current_version);
    update.version = to_string(release->version);
    update.date = release->pub_date;
    update.body = release->notes;
    update.raw_json = std::move(raw_json);
    update.download_url = entry->get().url;
    update.signature = entry->get().signature;
    update.target = target;
    // The caller's own headers, without the Accept that was added for the manifest request.
    update.headers = checker.headers;
    update.proxy = checker.proxy;
    update.executable_path = checker.executable_path;
    update.config = checker.config;
    return std::optional<Update>(std::move(update));
}

}  // namespace korvi_plugin_updater::updater
