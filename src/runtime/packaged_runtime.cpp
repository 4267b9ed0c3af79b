/*
 * Reads the runtime manifest strictly and decides whether it describes a runtime this app can
 * carry. The work has two stages: read_manifest checks the JSON's shape and types, and
 * check_manifest_target checks what the values mean and whether they agree with each other. A
 * manifest can pass the first and fail the second, so a successful read alone is not acceptance.
 * The compiled-in text is parsed once into a static that the embedded queries share, and
 * manifest_flavor joins both stages into one optional answer.
 */
#include "runtime/packaged_runtime.hpp"

#include <unordered_set>

namespace zentrova_desktop::packaged_runtime {

namespace detail {
// From the generated source of the build tree.
std::string_view embedded_manifest_bytes() noexcept;
}  // namespace detail

using nlohmann::json;
using platform::fail;
using platform::Result;

namespace {

// nlohmann keeps the last of repeated keys; a manifest that names a key twice
// is refused instead, so that what is verified is exactly what was read.
Result<json> parse_without_repeated_keys(std::string_view text) {
    // One entry per open container: the keys seen so far (none for arrays).
    std::vector<std::optional<std::unordered_set<std::string>>> open;
    // The callback has no error channel of its own, so it records a repeat here and the function
    // reports it once parsing ends.
    bool repeated = false;
    auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
        switch (event) {
        // std::in_place makes a present but empty set, which is what tells an object from an array
        // in the key case below.
        case json::parse_event_t::object_start: open.emplace_back(std::in_place); break;
        case json::parse_event_t::array_start: open.emplace_back(std::nullopt); break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            if (!open.empty()) open.pop_back();
            break;
        // Keys are compared only within the innermost open object: {"a":{"x":1},"b":{"x":2}}
        // passes, while {"a":1,"a":2} sets the flag.
        case json::parse_event_t::key:
            if (!open.empty() && open.back() && !open.back()->insert(parsed.get<std::string>()).second)
                repeated = true;
            break;
        case json::parse_event_t::value: break;
        }
        // Returning false would make the parser drop the element from the result.
        return true;
    };
    // Without exceptions, a syntax error comes back as a discarded value, which has to be ruled
    // out before the result is used.
    json value = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("the manifest is not valid JSON");
    if (repeated) return fail("the manifest repeats a key");
    return value;
}

// Accepts empty text; whether an empty value is allowed is decided later, by
// check_manifest_target.
Result<std::string> take_text(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return fail("missing field `" + std::string(key) + "`");
    if (!it->is_string()) return fail("`" + std::string(key) + "` is not text");
    return it->get<std::string>();
}

// There are three outcomes: an error for a wrong type, an empty optional for a missing or null
// key, and otherwise the value.
Result<std::optional<bool>> take_optional_bool(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<bool>{};
    if (!it->is_boolean()) return fail("`" + std::string(key) + "` is not a boolean");
    return std::optional<bool>(it->get<bool>());
}

// Refusing undeclared keys means a misspelt optional one, such as "testonly", is reported rather
// than quietly read as absent.
bool only_keys(const json& object, std::initializer_list<std::string_view> keys) {
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (auto k : keys) known = known || key == k;
        if (!known) return false;
    }
    return true;
}

// Once a runtime object is given, flavor and executable are required and the struct's defaults do
// not fill in for them. Whether the parts suit the flavour is left to check_manifest_target.
Result<ManifestRuntime> read_runtime(const json& value) {
    if (!value.is_object()) return fail("`runtime` is not an object");
    if (!only_keys(value, {"flavor", "executable", "entry", "standalone"})) return fail("unknown runtime field");
    ManifestRuntime runtime;
    auto flavor = take_text(value, "flavor");
    if (!flavor) return std::unexpected(flavor.error());
    if (*flavor == "jit")
        runtime.flavor = RuntimeFlavor::jit;
    else if (*flavor == "aot")
        runtime.flavor = RuntimeFlavor::aot;
    else
        return fail("unknown runtime flavor");
    auto executable = take_text(value, "executable");
    if (!executable) return std::unexpected(executable.error());
    runtime.executable = std::move(*executable);
    if (auto it = value.find("entry"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) return fail("`entry` is not text");
        runtime.entry = it->get<std::string>();
    }
    // Kept as raw JSON of whatever type; standalone_matches later insists on an object.
    if (auto it = value.find("standalone"); it != value.end() && !it->is_null()) runtime.standalone = *it;
    return runtime;
}

bool is_hex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The allowed characters include no separator, and "." and ".." are refused, so the tag always
// fits in one path component: "1.2.0-beta" passes, "a/b" does not.
bool is_safe_tag(std::string_view tag) {
    if (tag.empty() || tag == "." || tag == "..") return false;
    for (char c : tag) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_safe_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    // Rules out forms that Windows would read as a drive or a separator, such as "C:x" or "a\b".
    if (path.find(':') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        // For "bin/bun" the first pass finds end = 3 and part "bin", then start = 4 gives "bun"
        // and the walk ends. For "a/" start becomes 2, the text's length, which substr permits;
        // the empty part is refused, as it is for "a//b".
        auto end = path.find('/', start);
        auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// A missing or non-text value counts as a mismatch, not as an error.
bool text_at(const json& value, const char* pointer, std::string_view expected) {
    const json::json_pointer ptr(pointer);
    if (!value.contains(ptr)) return false;
    const auto& found = value.at(ptr);
    return found.is_string() && found.get_ref<const std::string&>() == expected;
}

// Dereferences the standalone description, so the caller must first have made sure it is present.
bool standalone_matches(const Manifest& manifest) {
    const auto& standalone = *manifest.runtime.standalone;
    if (!standalone.is_object()) return false;
    auto mode = standalone.find("mode");
    if (mode == standalone.end() || !mode->is_string() || mode->get_ref<const std::string&>() != "aot") return false;
    if (!text_at(standalone, "/target/platform", "linux") || !text_at(standalone, "/target/arch", "x64")) return false;
    const json::json_pointer path_ptr("/executable/path");
    if (!standalone.contains(path_ptr) || !standalone.at(path_ptr).is_string()) return false;
    // The description's path is relative to "standalone/": with "bin/app" the manifest must name
    // "standalone/bin/app" as its executable and list that file.
    if (manifest.runtime.executable != "standalone/" + standalone.at(path_ptr).get<std::string>()) return false;
    auto digest = manifest.files.find(manifest.runtime.executable);
    // The two digests are compared as exact text, so they must also agree in letter case, although
    // is_hex accepts both cases.
    return digest != manifest.files.end() && text_at(standalone, "/executable/sha256", digest->second);
}

}  // namespace

std::string_view flavor_name(RuntimeFlavor flavor) noexcept {
    return flavor == RuntimeFlavor::aot ? "aot" : "jit";
}

Result<Manifest> read_manifest(std::string_view text) {
    auto parsed = parse_without_repeated_keys(text);
    if (!parsed) return std::unexpected(parsed.error());
    const json& doc = *parsed;
    if (!doc.is_object()) return fail("the manifest is not an object");
    if (!only_keys(doc, {"tag", "commit", "revision", "platform", "arch", "files", "runtime", "authenticodeSigned",
                         "testOnly"}))
        return fail("unknown manifest field");
    Manifest manifest;
    // Each pair ties a required key to the field it fills; the error names the first missing one
    // in this order.
    for (auto [key, target] : {std::pair{"tag", &manifest.tag}, std::pair{"commit", &manifest.commit},
                               std::pair{"revision", &manifest.revision}, std::pair{"platform", &manifest.platform},
                               std::pair{"arch", &manifest.arch}}) {
        auto value = take_text(doc, key);
        if (!value) return std::unexpected(value.error());
        *target = std::move(*value);
    }
    auto files = doc.find("files");
    if (files == doc.end()) return fail("missing field `files`");
    if (!files->is_object()) return fail("`files` is not an object");
    // Paths and digests are stored as given; their form is checked later, by
    // check_manifest_target.
    for (const auto& [path, digest] : files->items()) {
        if (!digest.is_string()) return fail("a file digest is not text");
        manifest.files.emplace(path, digest.get<std::string>());
    }
    // Without this key the defaults stand: the jit flavour with "bin/bun". A null is not treated
    // as missing here, and read_runtime refuses it.
    if (auto runtime = doc.find("runtime"); runtime != doc.end()) {
        auto read = read_runtime(*runtime);
        if (!read) return std::unexpected(read.error());
        manifest.runtime = std::move(*read);
    }
    auto signed_flag = take_optional_bool(doc, "authenticodeSigned");
    if (!signed_flag) return std::unexpected(signed_flag.error());
    manifest.authenticode_signed = *signed_flag;
    auto test_only = take_optional_bool(doc, "testOnly");
    if (!test_only) return std::unexpected(test_only.error());
    manifest.test_only = *test_only;
    return manifest;
}

std::string_view embedded_manifest_text() noexcept { return detail::embedded_manifest_bytes(); }

const Result<Manifest>& embedded_manifest() {
    // Initialisation of a local static runs once even when several threads arrive together. A
    // failed read is kept as well, so later calls return the same error without parsing again.
    static const Result<Manifest> manifest = read_manifest(embedded_manifest_text());
    return manifest;
}

// A named entry wins and is returned without looking for it among the files. Only the jit flavour
// falls back to k_cli_entry, and only when that file is listed; an empty result means there is no
// script to run.
std::optional<std::string> manifest_entry_path(const Manifest& manifest) {
    if (manifest.runtime.entry) return manifest.runtime.entry;
    if (manifest.runtime.flavor == RuntimeFlavor::jit && manifest.files.contains(std::string(k_cli_entry)))
        return std::string(k_cli_entry);
    return std::nullopt;
}

// Rules common to both flavours come first, then those of the flavour. Every refusal carries the
// same text, so the result does not tell which rule failed.
Result<> check_manifest_target(const Manifest& m) {
    const auto refuse = [] { return fail(std::string(k_identity_text)); };
    const auto entry = manifest_entry_path(m);
    if (!is_safe_tag(m.tag)) return refuse();
    if (m.platform != "linux" || m.arch != "x64") return refuse();
    if (!is_hex(m.commit, 40) || m.revision.empty()) return refuse();
    // The executable has to be a listed file, which ties it to a digest.
    if (!m.files.contains(m.runtime.executable)) return refuse();
    for (const auto& [path, digest] : m.files)
        if (!is_safe_relative_path(path) || !is_hex(digest, 64)) return refuse();
    if (entry && !m.files.contains(*entry)) return refuse();

    if (m.runtime.flavor == RuntimeFlavor::aot) {
        // This test must stay ahead of standalone_matches, which dereferences the description. An
        // aot runtime names no entry.
        if (!m.runtime.standalone || m.runtime.entry) return refuse();
        if (!standalone_matches(m)) return refuse();
        if (!m.files.contains("standalone/manifest.json")) return refuse();
        for (const auto& [path, digest] : m.files)
            if (!path.starts_with("standalone/")) return refuse();
    } else {
        if (m.runtime.executable != "bin/bun" || m.runtime.standalone) return refuse();
        if (m.runtime.entry && *m.runtime.entry != k_cli_entry) return refuse();
        // Beyond the two fixed names, only files under "package/" are allowed, and only when there
        // is an entry. A list of just "bin/bun" and the SQLite library passes without one; adding
        // "package/x.js" alone is refused.
        for (const auto& [path, digest] : m.files) {
            if (path == "bin/bun" || path == k_sqlite_library) continue;
            if (!path.starts_with("package/") || !entry) return refuse();
        }
    }
    return {};
}

std::optional<RuntimeFlavor> manifest_flavor(const Result<Manifest>& manifest) {
    // The read result is tested first because the check needs a manifest to look at. An unreadable
    // manifest and a refused one both give an empty answer.
    if (!manifest || !check_manifest_target(*manifest)) return std::nullopt;
    return manifest->runtime.flavor;
}

std::optional<RuntimeFlavor> embedded_runtime_flavor() { return manifest_flavor(embedded_manifest()); }

// Text and parsed manifest come from the same bytes, and the pointer refers to the static in
// embedded_manifest, so it stays valid after this returns.
ManifestSource embedded_manifest_source() { return {embedded_manifest_text(), &embedded_manifest()}; }

}  // namespace zentrova_desktop::packaged_runtime
