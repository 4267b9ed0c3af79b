// Fuzzes the texts a release brings for its package: the strict Base64, the
// minisign public-key and signature files, and the check itself. The input
// is split at its first newline into a signature text and a key text; the
// rest of the key file serves as the data. Property: a decoded Base64 text
// encodes back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/crypto.hpp"
#include "updater_plugin/download.hpp"
#include "updater_plugin/minisign.hpp"

using namespace korvi_plugin_updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = text.find('\n');
    const std::string_view signature = text.substr(0, newline);
    const std::string_view key = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (auto decoded = minisign::decode_base64(signature)) {
        if (platform::crypto::base64_encode(*decoded) != signature) std::abort();
    }
    (void)minisign::read_public_key(text);
    (void)minisign::read_signature(text);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    (void)updater::verify_update_signature(bytes, signature, key);
    return 0;
}
