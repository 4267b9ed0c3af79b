/*
 * Reads minisign public keys and detached signatures from their text form and checks a byte buffer
 * against them with libsodium. The two readers split the text into lines, decode fixed-size base64
 * blocks and slice them into fields by offset. Verification then takes the parsed pair, compares
 * key ids, checks the signature over the data, and last checks the one that binds the trusted
 * comment. Failures come back as signature-check errors, except a failed libsodium start, which is
 * fatal.
 */
#include "updater_plugin/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/fatal.hpp"

namespace korvi_plugin_updater::minisign {

namespace {

using Kind = UpdaterError::Kind;

constexpr std::string_view k_trusted_prefix = "trusted comment: ";

UpdaterError check_error(std::string_view text) {
    return UpdaterError::wrapping(Kind::SignatureCheck, std::string(text));
}
UpdaterError invalid_encoding() { return check_error("Invalid encoding in minisign data"); }
UpdaterError unsupported_algorithm() {
    return check_error("This signature algorithm is not supported by this implementation");
}
UpdaterError verification_failed() { return check_error("The signature verification failed"); }

int symbol_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The cast to unsigned char keeps bytes of 0x80 and above from being printed as negative numbers
// where char is signed.
std::string symbol_fault(const char* what, char c, std::size_t offset) {
    return std::string(what) + " " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
           std::to_string(offset) + ".";
}

// The views point into text, so they are valid only as long as the caller's buffer. A final
// newline yields one more, empty line: "a\n" gives "a" and "", and empty text gives a single empty
// line. The line-count checks in the readers can thus pass on an empty last line, which the size
// check in decode_exact then rejects.
std::vector<std::string_view> file_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// The exact size is what makes the fixed offsets in the readers valid: 42 is 2 + 8 + 32 and 74 is
// 2 + 8 + 64. On failure out keeps its former content.
template <std::size_t N>
bool decode_exact(std::string_view line, std::vector<std::uint8_t>& out) {
    auto decoded = decode_base64(line);
    if (!decoded || decoded->size() != N) return false;
    out = std::move(*decoded);
    return true;
}

// Reads two bytes unchecked, so callers decode to a fixed size first. The second byte later
// decides in verify whether the data is hashed.
bool known_algorithm(const std::uint8_t* bytes) { return bytes[0] == 0x45 && (bytes[1] == 0x64 || bytes[1] == 0x44); }

// Must run before the crypto calls in verify. The once flag lets several threads verify at once,
// and the test is for a negative result because sodium_init returns 1 when the library is already
// set up.
void sodium_ready() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) platform::fatal("libsodium could not be initialised");
    });
}

}  // namespace

platform::Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    std::size_t symbols = 0;
    std::size_t pads = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            ++pads;
            continue;
        }
        // Padding stands only at the end: a symbol after it makes the first
        // "=" the fault.
        if (pads > 0) return platform::fail(symbol_fault("Invalid symbol", '=', i - pads));
        if (symbol_value(c) < 0) return platform::fail(symbol_fault("Invalid symbol", c, i));
        ++symbols;
    }
    // One symbol left over carries 6 bits, too few for a byte, so no padding could make this
    // length valid.
    if (symbols % 4 == 1) return platform::fail("Invalid input length: " + std::to_string(text.size()));
    // Padding is mandatory and exact: 2 symbols in the last group need two "=", 3 need one, and a
    // full group none.
    if (pads != (4 - symbols % 4) % 4) return platform::fail("Invalid padding");
    std::vector<std::uint8_t> out;
    out.reserve(symbols * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        buffer = (buffer << 6) | static_cast<std::uint32_t>(symbol_value(text[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero so that each byte string has one accepted spelling. "QQ==" gives
    // 12 bits, 0x41 and four zero bits, and passes; "QR==" leaves 0001 and is refused.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
        return platform::fail(symbol_fault("Invalid last symbol", text[symbols - 1], symbols - 1));
    }
    return out;
}

UpdaterResult<PublicKey> read_public_key(std::string_view file) {
    const auto lines = file_lines(file);
    if (lines.size() < 2) return updater_fail(invalid_encoding());
    std::vector<std::uint8_t> bytes;
    if (!decode_exact<42>(lines[1], bytes)) return updater_fail(invalid_encoding());
    if (!known_algorithm(bytes.data())) return updater_fail(unsupported_algorithm());
    PublicKey key;
    std::copy_n(bytes.begin(), 2, key.algorithm.begin());
    std::copy_n(bytes.begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes.begin() + 10, 32, key.key.begin());
    return key;
}

UpdaterResult<Signature> read_signature(std::string_view file) {
    const auto lines = file_lines(file);
    if (lines.size() < 4) return updater_fail(invalid_encoding());
    std::vector<std::uint8_t> bytes;
    if (!decode_exact<74>(lines[1], bytes)) return updater_fail(invalid_encoding());
    if (!known_algorithm(bytes.data())) return updater_fail(unsupported_algorithm());
    Signature signature;
    std::copy_n(bytes.begin(), 2, signature.algorithm.begin());
    std::copy_n(bytes.begin() + 2, 8, signature.key_id.begin());
    std::copy_n(bytes.begin() + 10, 64, signature.signature.begin());
    // The prefix is cut off before the comment is stored, because the global signature covers the
    // text without it.
    if (!lines[2].starts_with(k_trusted_prefix)) return updater_fail(invalid_encoding());
    signature.trusted_comment = std::string(lines[2].substr(k_trusted_prefix.size()));
    if (!decode_exact<64>(lines[3], bytes)) return updater_fail(invalid_encoding());
    std::copy_n(bytes.begin(), 64, signature.global_signature.begin());
    return signature;
}

UpdaterResult<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
    // Comparing ids first gives a mismatched key its own message instead of a general verification
    // failure.
    if (key.key_id != signature.key_id) {
        return updater_fail(check_error("The signature was created with a different key than the one provided"));
    }
    sodium_ready();
    int verified = -1;
    // The signature's algorithm, not the key's, picks the mode: 0x44 means the signature was made
    // over an unkeyed 64-byte hash of the data, otherwise over the data itself.
    if (signature.algorithm[1] == 0x44) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        verified =
            crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
    }
    if (verified != 0) return updater_fail(verification_failed());
    // The signed message here is the 64 signature bytes followed directly by the comment, in that
    // order. Without this second check an altered trusted comment would go unnoticed.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) !=
        0) {
        return updater_fail(verification_failed());
    }
    return {};
}

}  // namespace korvi_plugin_updater::minisign
