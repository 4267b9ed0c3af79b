// Small crypto helpers on libsodium: SHA-256 digests and their hex forms,
// random bytes and version-4 UUIDs, and strict Base64 in the two alphabets the
// program speaks (padded standard for files, unpadded URL-safe for the wire).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace platform::crypto {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept;

// Equality of secrets in a time that depends on neither their contents nor
// how much of them agrees: every byte of the longer one is looked at.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

Sha256Digest sha256(std::span<const std::uint8_t> data) noexcept;
Sha256Digest sha256(std::string_view data) noexcept;

// Digest of data fed in pieces, for files read a block at a time.
class Sha256 {
public:
    Sha256() noexcept;
    void update(std::span<const std::uint8_t> data) noexcept;
    void update(std::string_view data) noexcept { update(as_bytes(data)); }
    Sha256Digest finish() noexcept;

private:
    alignas(64) unsigned char m_state[128];
};

// Two lower-case hex digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// The 64-digit lower-case hex SHA-256 of the text's bytes.
std::string sha256_hex(std::string_view data);
// The first 16 bytes of the text's SHA-256 as 32 lower-case hex digits: short
// stable names derived from longer text.
std::string digest_prefix_hex(std::string_view text);

void random_bytes(std::span<std::uint8_t> out) noexcept;
// A random version-4 UUID: 36 lower-case characters, 8-4-4-4-12.
std::string uuid_v4();

// Standard alphabet with padding (RFC 4648 section 4).
std::string base64_encode(std::span<const std::uint8_t> data);
// URL-safe alphabet without padding (RFC 4648 section 5).
std::string base64url_encode(std::span<const std::uint8_t> data);
// Strict decoders: the alphabet of their encoder only, canonical padding (or
// none), no white space, zero trailing bits. Failure says what was wrong.
Result<Bytes> base64_decode(std::string_view text);
Result<Bytes> base64url_decode(std::string_view text);

}  // namespace platform::crypto
