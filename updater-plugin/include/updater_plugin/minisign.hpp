// Reading the published minisign formats (public-key file, signature file)
// and the strict Base64 that wraps them, and checking a signature with
// libsodium: Ed25519 over the data (legacy "Ed") or over its BLAKE2b-512
// digest ("ED"), and the global signature over the signature and the
// trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "updater_plugin/error.hpp"

namespace korvi_plugin_updater::minisign {

// Standard alphabet, canonical padding, no other characters; the sentence of
// the first fault ("Invalid symbol 10, offset 4.", "Invalid padding", ...).
platform::Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

struct PublicKey {
    std::array<std::uint8_t, 2> algorithm{};
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    std::array<std::uint8_t, 2> algorithm{};
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The file's text (already out of its outer Base64). Faults are SignatureCheck.
UpdaterResult<PublicKey> read_public_key(std::string_view file);
UpdaterResult<Signature> read_signature(std::string_view file);

// SignatureCheck with "different key" or "verification failed" on a fault.
UpdaterResult<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

}  // namespace korvi_plugin_updater::minisign
