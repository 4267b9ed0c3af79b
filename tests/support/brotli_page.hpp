// Pages as the asset table stores them: Brotli-compressed bytes.
#pragma once

#include <brotli/encode.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace test_support {

// The encoder's bound sizes the buffer. `size` goes in as that capacity and comes back as the
// bytes written, so the last resize cuts off the unused tail.
inline std::vector<std::uint8_t> brotli_compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

}  // namespace test_support
