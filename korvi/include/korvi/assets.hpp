// The embedded asset table and the algorithm that serves it under
// korvi://localhost/: exact-path lookup of brotli streams, the fallbacks to
// ".html", "/index.html" and the main page, media types, and the page's
// Content-Security-Policy with the script and style hashes added.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"

namespace korvi {

struct Asset {
    std::string path;                      // "/index.html"
    std::span<const std::uint8_t> stored;  // one brotli stream; referenced, not copied
};

struct PageHashes {
    std::vector<std::string> scripts;  // "'sha256-...'"
    std::vector<std::string> styles;
};

class AssetTable {
public:
    AssetTable() = default;
    AssetTable(std::vector<Asset> assets, std::vector<std::string> script_hashes,
               std::map<std::string, PageHashes> page_hashes);

    // The uncompressed bytes, or nothing; a stream that does not decompress
    // counts as missing. Every call decompresses again.
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
    bool contains(std::string_view path) const;
    const std::vector<Asset>& list() const noexcept { return m_assets; }
    // The script hashes together with the page's own (scripts then styles).
    std::vector<std::string> csp_hashes(std::string_view page) const;

    const std::vector<std::string>& script_hashes() const noexcept { return m_script_hashes; }
    const PageHashes* page_hashes(std::string_view page) const;

private:
    std::vector<Asset> m_assets;
    std::unordered_map<std::string, std::size_t> m_index;
    std::vector<std::string> m_script_hashes;
    std::map<std::string, PageHashes, std::less<>> m_pages;
};

struct ServedAsset {
    std::string key;  // the table key that hit
    std::vector<std::uint8_t> bytes;
    std::string mime_type;
    std::optional<std::string> csp;  // for HTML pages when a policy is configured
};

// Serves a request path of the app scheme; "asset not found: {}" when not
// even the main page exists. An asset whose stream does not decompress is
// reported on standard error and the request fails: falling through to the
// next candidate would answer a script request with the main page.
platform::Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                          const std::optional<std::string>& policy);

// The policy with script-src and style-src extended by the given hashes.
std::string extend_policy(std::string_view policy, const std::vector<std::string>& script_hashes,
                          const std::vector<std::string>& style_hashes);

std::string mime_type_for(std::string_view path, std::span<const std::uint8_t> content);

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored);

}  // namespace korvi
