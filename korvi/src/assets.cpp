// Embedded assets: lookup, decompression, media types and page policies.
#include "korvi/assets.hpp"

#include <brotli/decode.h>

#include "korvi/format.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace korvi {
namespace {

// Strips spaces and tabs only, and returns a view into the same text, so the result lives no
// longer than its source.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Decodes in a single pass: "a%2Fb" becomes "a/b", and "%2541" becomes "%41" without being decoded
// again. A plus sign stays as it is, and so does a percent sign without two hex digits after it,
// as in "%zz" or a final "%4".
std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            const int hi = platform::text::hex_digit_value(static_cast<unsigned char>(in[i + 1]));
            const int lo = platform::text::hex_digit_value(static_cast<unsigned char>(in[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += in[i];
    }
    return out;
}

// The length is compared first, since the subtraction would wrap around for a text shorter than
// the suffix.
bool ends_with_icase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && platform::text::ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

AssetTable::AssetTable(std::vector<Asset> assets, std::vector<std::string> script_hashes,
                       std::map<std::string, PageHashes> page_hashes)
    : m_assets(std::move(assets)), m_script_hashes(std::move(script_hashes)) {
    // The index stores positions, so m_assets must not be reordered or shortened afterwards. For a
    // path listed twice, emplace keeps the first asset.
    for (std::size_t i = 0; i < m_assets.size(); ++i) m_index.emplace(m_assets[i].path, i);
    for (auto& [page, hashes] : page_hashes) m_pages.emplace(page, std::move(hashes));
}

// Unpacks one complete brotli stream through a fixed buffer. Corrupt, truncated or empty input
// gives nullopt, never partial output.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[16384];
    std::size_t available_in = stored.size();
    const std::uint8_t* next_in = stored.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The decoder asks for another round whenever the buffer is full, so 40000 bytes take three
    // rounds: 16384, 16384 and 7232. The whole input is offered at once, so a request for more
    // input means truncation and ends the loop as a failure.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.insert(out.end(), buffer, next_out);
    }
    // Bytes left over after the end of the stream also count as damage.
    const bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
    BrotliDecoderDestroyInstance(state);
    if (!ok) return std::nullopt;
    return out;
}

// Decompresses anew on each call and keeps no copy. Nullopt stands for an unknown path as well as
// for damaged data, so serve_asset asks contains first to tell them apart.
std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
    auto it = m_index.find(std::string(path));
    if (it == m_index.end()) return std::nullopt;
    return brotli_decompress(m_assets[it->second].stored);
}

bool AssetTable::contains(std::string_view path) const { return m_index.contains(std::string(path)); }

// The pointer leads into the table and must not outlive it. Null means that the page has no hashes
// of its own.
const PageHashes* AssetTable::page_hashes(std::string_view page) const {
    auto it = m_pages.find(page);
    return it == m_pages.end() ? nullptr : &it->second;
}

// Mixes the table's script hashes with the page's script and style hashes in one list. serve_asset
// keeps the two kinds apart, because each goes into its own directive.
std::vector<std::string> AssetTable::csp_hashes(std::string_view page) const {
    std::vector<std::string> out = m_script_hashes;
    if (const PageHashes* own = page_hashes(page)) {
        out.insert(out.end(), own->scripts.begin(), own->scripts.end());
        out.insert(out.end(), own->styles.begin(), own->styles.end());
    }
    return out;
}

// Adds the hashes to the matching directives and appends a directive that is missing. With script
// hash A and style hash B, "script-src 'self';" becomes "script-src 'self' A; style-src B".
std::string extend_policy(std::string_view policy, const std::vector<std::string>& script_hashes,
                          const std::vector<std::string>& style_hashes) {
    std::vector<std::string> directives;
    bool saw_script = false, saw_style = false;
    std::size_t start = 0;
    // The bound includes the end because a policy with a final semicolon leaves start equal to its
    // size. substr allows that position and gives an empty part, which is dropped.
    while (start <= policy.size()) {
        const auto end = policy.find(';', start);
        std::string_view part = trim(policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!part.empty()) {
            std::string directive(part);
            const std::string_view name = part.substr(0, part.find(' '));
            const std::vector<std::string>* extra = nullptr;
            if (name == "script-src") { saw_script = true; extra = &script_hashes; }
            if (name == "style-src") { saw_style = true; extra = &style_hashes; }
            if (extra) for (const auto& hash : *extra) directive += " " + hash;
            directives.push_back(std::move(directive));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Without hashes nothing is appended, since an empty directive would forbid what the policy
    // had left open.
    auto add_missing = [&](bool saw, const char* name, const std::vector<std::string>& hashes) {
        if (saw || hashes.empty()) return;
        std::string directive = name;
        for (const auto& hash : hashes) directive += " " + hash;
        directives.push_back(std::move(directive));
    };
    add_missing(saw_script, "script-src", script_hashes);
    add_missing(saw_style, "style-src", style_hashes);
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

// The path's suffix decides first, whatever its case, and the content is examined only when no
// suffix matches. The dot belongs to each suffix, so "app.mjs" does not match ".js".
std::string mime_type_for(std::string_view path, std::span<const std::uint8_t> content) {
    struct Entry { std::string_view suffix, type; };
    static constexpr Entry table[] = {
        {".html", "text/html"}, {".htm", "text/html"}, {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"}, {".svg", "image/svg+xml"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
        {".ttf", "font/ttf"}, {".otf", "font/otf"}, {".txt", "text/plain"}, {".json", "application/json"},
        {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
        {".webp", "image/webp"}, {".ico", "image/x-icon"}, {".wasm", "application/wasm"},
    };
    for (const auto& e : table) {
        if (ends_with_icase(path, e.suffix)) return std::string(e.type);
    }
    // The cast matters where char is signed: the byte 0x89 would otherwise be negative and never
    // equal 137.
    auto starts = [&](std::string_view magic) {
        return content.size() >= magic.size() &&
               std::equal(magic.begin(), magic.end(), content.begin(), [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    };
    if (starts("\x89PNG")) return "image/png";
    if (starts("wOF2")) return "font/woff2";
    if (starts("<!doctype html") || starts("<!DOCTYPE html") || starts("<html")) return "text/html";
    if (starts("<svg")) return "image/svg+xml";
    return "application/octet-stream";
}

// Tries the path itself, then as a page, then as a directory, and finally the start page. "/docs/"
// is looked up as "/docs", "/docs.html", "/docs/index.html" and "/index.html", so an unknown route
// still gets the start page if the table has one.
platform::Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                          const std::optional<std::string>& policy) {
    std::string_view raw = request_path;
    // One slash is removed, and before decoding, so an encoded slash at the end stays part of the
    // path.
    if (raw.ends_with('/')) raw.remove_suffix(1);
    // Ill-formed UTF-8 becomes U+FFFD, so that a crafted path cannot reach
    // the lookup as bytes the table never holds.
    std::string path = platform::text::decode_utf8_lossy(percent_decode(raw));
    // A request for "/" is empty by now and means the start page. Otherwise the leading slash
    // goes, because each candidate puts one back.
    if (path.empty()) path = "index.html";
    else if (path.front() == '/') path.erase(0, 1);

    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (const auto& key : candidates) {
        if (!table.contains(key)) continue;
        auto bytes = table.get(key);
        // A damaged asset ends the search, so that the start page does not hide it. The caller
        // sees the usual not-found message, and only the log tells the real cause.
        if (!bytes) {
            platform::log::line({"asset ", key, " failed to decompress"});
            return platform::fail(korvi::format("asset not found: {}", path));
        }
        ServedAsset served;
        served.key = key;
        served.mime_type = mime_type_for(key, *bytes);
        if (key.ends_with(".html") && policy) {
            std::vector<std::string> scripts = table.script_hashes();
            std::vector<std::string> styles;
            if (const PageHashes* own = table.page_hashes(key)) {
                scripts.insert(scripts.end(), own->scripts.begin(), own->scripts.end());
                styles = own->styles;
            }
            served.csp = extend_policy(*policy, scripts, styles);
        }
        // Moved last, because the media type was worked out from these bytes.
        served.bytes = std::move(*bytes);
        return served;
    }
    return platform::fail(korvi::format("asset not found: {}", path));
}

}  // namespace korvi
