// The package download and its signature check. The package is held whole in
// memory and handed out only once its minisign signature verifies against the
// configured key; nothing is written to disk. The request blocks its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updater_plugin/check.hpp"
#include "updater_plugin/error.hpp"

namespace korvi_plugin_updater::updater {

// (chunk length, content length): once per body chunk, before it is kept.
using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
// Once, after the last chunk and before the signature check.
using FinishCallback = std::function<void()>;

// No package is read past its cap, nor past the length its response
// announced; beyond either the transfer stops as a failed body read.
struct DownloadLimits {
    std::uint64_t max_package_bytes = std::uint64_t{2} << 30;
};

UpdaterResult<std::vector<std::uint8_t>> download_update(const Update& update, const ChunkCallback& on_chunk,
                                                         const FinishCallback& on_finish,
                                                         const DownloadLimits& limits = {});

// The two texts are Base64 of the signature file and of the public-key file;
// the key is read whole before the signature is looked at.
UpdaterResult<void> verify_update_signature(std::span<const std::uint8_t> data, std::string_view signature,
                                            std::string_view public_key);

// Strict standard Base64 whose bytes must be UTF-8 text.
UpdaterResult<std::string> decode_base64_text(std::string_view text);

}  // namespace korvi_plugin_updater::updater
