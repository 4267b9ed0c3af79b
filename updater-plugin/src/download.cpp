/*
 * Fetches an update package into memory and hands it back only once its signature has been
 * verified against the configured public key. The HTTP handlers share local state of the download:
 * the response head sets the size cap or records a refused status, and each chunk is checked
 * against that cap before it is stored. After the transfer the whole buffer goes to the signature
 * check, for which key and signature are first unwrapped from base64 into text and then parsed as
 * minisign data.
 */
#include "updater_plugin/download.hpp"

#include "http_client.hpp"
#include "updater_plugin/minisign.hpp"

namespace korvi_plugin_updater::updater {

namespace {

using Kind = UpdaterError::Kind;

// Strict check that decodes each sequence to its code point, since correct bit patterns alone
// would let overlong forms and surrogates through.
bool valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 could only start overlong forms, and leads above F4 would pass U+10FFFF, so
        // neither range is accepted.
        if (lead >= 0xC2 && lead <= 0xDF) length = 2, point = lead & 0x1F;
        else if (lead >= 0xE0 && lead <= 0xEF) length = 3, point = lead & 0x0F;
        else if (lead >= 0xF0 && lead <= 0xF4) length = 4, point = lead & 0x07;
        else return false;
        if (i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            point = (point << 6) | (bytes[i + k] & 0x3F);
        }
        // Examples refused here: E0 80 80 (overlong), ED A0 80 (surrogate D800) and F4 90 80 80
        // (110000, beyond the last code point).
        if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10FFFF)) ||
            (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

UpdaterResult<std::string> decode_base64_text(std::string_view text) {
    auto bytes = minisign::decode_base64(text);
    if (!bytes) return updater_fail(UpdaterError::wrapping(Kind::Base64Text, bytes.error().message));
    if (!valid_utf8(*bytes)) return updater_fail(UpdaterError::signature_not_text(text));
    return std::string(bytes->begin(), bytes->end());
}

// Stops at the first failure, key before signature, so a bad key is reported even when the
// signature is bad too.
UpdaterResult<void> verify_update_signature(std::span<const std::uint8_t> data, std::string_view signature,
                                            std::string_view public_key) {
    auto key_file = decode_base64_text(public_key);
    if (!key_file) return std::unexpected(key_file.error());
    auto key = minisign::read_public_key(*key_file);
    if (!key) return std::unexpected(key.error());
    auto signature_file = decode_base64_text(signature);
    if (!signature_file) return std::unexpected(signature_file.error());
    auto read = minisign::read_signature(*signature_file);
    if (!read) return std::unexpected(read.error());
    return minisign::verify(*key, *read, data);
}

UpdaterResult<std::vector<std::uint8_t>> download_update(const Update& update, const ChunkCallback& on_chunk,
                                                         const FinishCallback& on_finish,
                                                         const DownloadLimits& limits) {
    HeaderMap headers = update.headers;
    // An Accept header supplied with the update takes precedence.
    if (!has_header(headers, "Accept")) headers.emplace_back("Accept", "application/octet-stream");
    http::Request request{update.download_url, std::move(headers), update.config.dangerous_accept_invalid_certs,
                          update.config.dangerous_accept_invalid_hostnames, update.timeout, update.proxy};

    std::optional<long> refused;
    std::optional<std::uint64_t> content_length;
    std::uint64_t cap = limits.max_package_bytes;
    std::vector<std::uint8_t> buffer;
    http::Handlers handlers;
    handlers.on_head = [&](const http::Head& head) {
        if (head.status < 200 || head.status > 299) {
            refused = head.status;
            return http::HeadAction::stop;
        }
        content_length = head.content_length;
        // The cap only ever shrinks: with a limit of 100, a Content-Length of 40 gives 40 and one
        // of 500 leaves 100.
        if (content_length && *content_length < cap) cap = *content_length;
        return http::HeadAction::read_body;
    };
    handlers.on_chunk = [&](std::span<const char> chunk) -> platform::Result<void> {
        // Tested before the callback and the insert, so the buffer never exceeds the cap; reaching
        // it exactly is allowed.
        if (buffer.size() + chunk.size() > cap) {
            return platform::fail(content_length && *content_length == cap
                                      ? "the update package is longer than its Content-Length"
                                      : "the update package is larger than " + std::to_string(cap) + " bytes");
        }
        // Reports the size of this chunk, not a running total.
        if (on_chunk) on_chunk(chunk.size(), content_length);
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        return {};
    };
    auto sent = http::get(request, handlers);
    // Looked at before the transfer result, so a refused status is what gets reported, however
    // stopping early is returned.
    if (refused) {
        return updater_fail(UpdaterError::network_text("Download request failed with status: " +
                                                       http::status_text(*refused)));
    }
    if (!sent) return updater_fail(UpdaterError::wrapping(Kind::HttpClient, sent.error().message));
    // Signals the end of the transfer, not success: verification comes after it and can still
    // fail.
    if (on_finish) on_finish();
    if (auto verified = verify_update_signature(buffer, update.signature, update.config.pubkey); !verified) {
        return std::unexpected(verified.error());
    }
    return buffer;
}

}  // namespace korvi_plugin_updater::updater
