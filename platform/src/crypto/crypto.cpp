/*
 * Wraps libsodium for hashing, random bytes, base64 and comparison of secrets, and builds hex text
 * and UUIDs on top. Entry points that may be the first to need the library call ensure_sodium(),
 * which initialises it once and ends the process on failure. A Sha256 object is built, fed by any
 * number of update() calls and read once by finish(); the one-shot functions follow the same path.
 */
#include "platform/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/fatal.hpp"

namespace platform::crypto {
namespace {

void ensure_sodium() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) fatal("libsodium could not be initialised");
    });
}

static_assert(sizeof(crypto_hash_sha256_state) <= 128, "Sha256 state buffer too small");

// The hash state lives inside a plain byte buffer, where the Sha256 constructor creates it with
// placement new. std::launder makes the pointer to that object valid to use, so the constructor
// must have run first.
crypto_hash_sha256_state* state_of(unsigned char* buffer) noexcept {
    return std::launder(reinterpret_cast<crypto_hash_sha256_state*>(buffer));
}

std::string encode(std::span<const std::uint8_t> data, int variant) {
    ensure_sodium();
    // The computed length includes the terminating null, which the resize below cuts off. One byte
    // in the padded variant reserves 5 and leaves 4 characters.
    std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
    out.resize(std::strlen(out.c_str()));
    return out;
}

Result<Bytes> decode(std::string_view text, int variant) {
    ensure_sodium();
    // Four characters carry three bytes, and the extra 3 cover an unpadded tail: 6 characters
    // reserve 6 bytes and decode to 4.
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are ignored, and the whole text must be consumed: libsodium
    // stops quietly at the first character outside the alphabet otherwise.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          variant) != 0 ||
        end != text.data() + text.size()) {
        return fail("invalid base64");
    }
    out.resize(length);
    return out;
}

}  // namespace

std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    // Different lengths set a bit at the start, since the shorter input is read as if padded with
    // zeros and could otherwise match. The loop has no early exit, so its time tells the lengths
    // at most, not the position of a difference.
    unsigned difference = a.size() == b.size() ? 0 : 1;
    const std::size_t length = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned x = i < a.size() ? a[i] : 0;
        const unsigned y = i < b.size() ? b[i] : 0;
        difference |= x ^ y;
    }
    return difference == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    return constant_time_equal(as_bytes(a), as_bytes(b));
}

Sha256Digest sha256(std::span<const std::uint8_t> data) noexcept {
    Sha256 hash;
    hash.update(data);
    return hash.finish();
}

Sha256Digest sha256(std::string_view data) noexcept { return sha256(as_bytes(data)); }

Sha256::Sha256() noexcept {
    ensure_sodium();
    crypto_hash_sha256_init(new (m_state) crypto_hash_sha256_state);
}

void Sha256::update(std::span<const std::uint8_t> data) noexcept {
    crypto_hash_sha256_update(state_of(m_state), data.data(), data.size());
}

// Finalising uses up the state, so another digest needs a new Sha256 object.
Sha256Digest Sha256::finish() noexcept {
    Sha256Digest digest{};
    crypto_hash_sha256_final(state_of(m_state), digest.data());
    return digest;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

std::string digest_prefix_hex(std::string_view text) {
    const auto digest = sha256(text);
    // The first 16 of the 32 digest bytes give 32 hex digits.
    return hex_lower(std::span(digest).first(16));
}

void random_bytes(std::span<std::uint8_t> out) noexcept {
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

std::string uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    random_bytes(b);
    // Keeps the random low bits and fixes the high ones: 0xAB becomes 0x4B here, and 0xFF becomes
    // 0xBF in byte 8.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    const std::string hex = hex_lower(b);
    std::string out;
    out.reserve(36);
    // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12, which with four hyphens makes 36
    // characters.
    out.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-').append(hex, 12, 4);
    out.append(1, '-').append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
    return encode(data, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64url_encode(std::span<const std::uint8_t> data) {
    return encode(data, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

Result<Bytes> base64_decode(std::string_view text) { return decode(text, sodium_base64_VARIANT_ORIGINAL); }

Result<Bytes> base64url_decode(std::string_view text) {
    return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace platform::crypto
