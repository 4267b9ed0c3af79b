// The desktop node's output lines as the exit message keeps them: whatever
// the child prints, a kept line holds no control character, no more than
// 1000 characters, and none of the Gateway's secrets.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop_node/desktop_node_loop.hpp"
#include "platform/text.hpp"

namespace {

bool has_control_character(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    }
    return false;
}

std::size_t characters(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first bytes choose a secret of digits (the marker holds none, so
    // a replacement can never form one) and whether the line was cut.
    const std::size_t secret_size = 1 + data[0] % 12;
    if (size < 2 + secret_size) return 0;
    std::string secret;
    for (std::size_t i = 0; i < secret_size; ++i) secret.push_back(static_cast<char>('0' + data[2 + i] % 10));
    const bool cut = data[1] & 1;
    const std::string bytes(reinterpret_cast<const char*>(data) + 2 + secret_size, size - 2 - secret_size);
    const std::vector<platform::SecretString> secrets{platform::SecretString(secret)};

    const zentrova_desktop::desktop_node_process::OutputLine line{true, platform::text::decode_utf8_lossy(bytes), cut};
    auto kept = zentrova_desktop::desktop_node_loop::clean_output_line(line, secrets);
    if (!kept) return 0;
    if (has_control_character(*kept) || characters(*kept) > 1000) std::abort();
    if (kept->find(secret) != std::string::npos) std::abort();
    return 0;
}
