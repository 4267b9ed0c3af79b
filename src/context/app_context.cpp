// Building the application context from the generated constants.
#include "context/app_context.hpp"

#include <charconv>

#include "app_context_generated.hpp"
#include "platform/crypto.hpp"
#include "platform/fatal.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::app_context {
namespace {

// Accepts only a whole decimal number that fits 64 bits. "0" passes, but "01" and an empty text do
// not. A sign or a space fails in from_chars, a number that is too large gives an error code, and
// trailing characters leave `end` short of the text's end.
bool parse_number(std::string_view text, std::uint64_t& out) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated non-empty identifiers; numeric ones in the pre-release part
// have no leading zero.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        // The last part runs to the end of the text. After a trailing dot, as in "rc.", `start`
        // equals the size, so the part is empty and the text is refused.
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        bool numeric = true;
        for (char c : part) {
            if (!is_identifier_char(c)) return false;
            if (c < '0' || c > '9') numeric = false;
        }
        if (numeric && numeric_without_leading_zero && part.size() > 1 && part.front() == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Walks both texts one dot-separated identifier at a time and stops at the first difference. It
// relies on parts that valid_identifiers has accepted. With one side empty, comparing the two
// empty() flags makes the empty side the greater, and two empty sides are equal.
std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
    // A version without pre-release ranks above one with it.
    if (a.empty() || b.empty()) return a.empty() <=> b.empty();
    while (true) {
        const auto da = a.find('.'), db = b.find('.');
        const auto pa = a.substr(0, da), pb = b.substr(0, db);
        std::uint64_t na = 0, nb = 0;
        const bool numeric_a = pa.find_first_not_of("0123456789") == std::string_view::npos &&
                               std::from_chars(pa.data(), pa.data() + pa.size(), na).ec == std::errc();
        const bool numeric_b = pb.find_first_not_of("0123456789") == std::string_view::npos &&
                               std::from_chars(pb.data(), pb.data() + pb.size(), nb).ec == std::errc();
        std::strong_ordering order = std::strong_ordering::equal;
        // Two numbers compare by value, so "rc.2" comes before "rc.10", which a text comparison
        // would reverse. A number ranks below a word, so "rc.1" comes before "rc.x". Two words
        // compare character by character.
        if (numeric_a && numeric_b) order = na <=> nb;
        else if (numeric_a != numeric_b) order = numeric_a ? std::strong_ordering::less : std::strong_ordering::greater;
        else order = pa.compare(pb) <=> 0;
        if (order != 0) return order;
        // At least one side has run out of identifiers with all of them equal so far. If both
        // have, the versions tie; otherwise the shorter one is less, so "rc" comes before "rc.1".
        if (da == std::string_view::npos || db == std::string_view::npos) {
            return (da == std::string_view::npos) == (db == std::string_view::npos)
                       ? std::strong_ordering::equal
                       : (da == std::string_view::npos ? std::strong_ordering::less : std::strong_ordering::greater);
        }
        a.remove_prefix(da + 1);
        b.remove_prefix(db + 1);
    }
}

}  // namespace

// The equality operator is built on this one, so two versions that differ only in build metadata
// compare equal. A caller that must tell such builds apart has to compare the fields itself.
std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    return compare_pre(a.pre, b.pre);
}

// Cuts the text from the right: build metadata, then pre-release, then the three numbers.
// "1.2.3-rc.1+b-7" gives build "b-7", pre-release "rc.1" and the numbers 1, 2 and 3. The build
// part has to go first because it may contain a dash, which would otherwise be taken for the start
// of a pre-release.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion out;
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        out.build = std::string(text.substr(plus + 1));
        // Build identifiers may have leading zeros, so "+001" is accepted, while a bare "+" fails
        // on its empty part.
        if (!valid_identifiers(out.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    // The first dash separates the parts; later ones belong to the pre-release, so "1.0.0-a-b" has
    // the pre-release "a-b".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        out.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(out.pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto d1 = text.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    const auto d2 = text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    if (!parse_number(text.substr(0, d1), out.major) || !parse_number(text.substr(d1 + 1, d2 - d1 - 1), out.minor) ||
        !parse_number(text.substr(d2 + 1), out.patch)) {
        return std::nullopt;
    }
    return out;
}

platform::Result<korvi::Capability> make_runtime_capability(RuntimeCapabilityKind kind, std::string_view window_label,
                                                            std::string_view page_url) {
    struct Shape {
        std::string_view prefix;
        bool remote;
        std::initializer_list<std::string_view> permissions;
    };
    // The shapes are static, so the arrays behind their initializer lists live as long as the
    // program and can be read on every call.
    static const Shape window_chrome{"window-chrome-", true, {"allow-window-chrome-request", "allow-window-chrome-drag"}};
    static const Shape native_browser{"native-browser-", true,
                                      {"allow-native-browser-request", "allow-native-device-settings-request",
                                       "allow-window-chrome-request", "allow-window-chrome-drag"}};
    static const Shape gateways{"gateways-", true, {"allow-gateway-request"}};
    static const Shape recovery{"gateway-recovery-", false,
                                {"allow-gateway-profile-request", "allow-window-chrome-request",
                                 "allow-window-chrome-drag"}};
    // Whatever is not one of the first three kinds takes the recovery shape, which is local and
    // never looks at `page_url`.
    const Shape& shape = kind == RuntimeCapabilityKind::WindowChrome    ? window_chrome
                         : kind == RuntimeCapabilityKind::NativeBrowser ? native_browser
                         : kind == RuntimeCapabilityKind::Gateways      ? gateways
                                                                        : recovery;
    korvi::Capability capability;
    capability.identifier = std::string(shape.prefix) + platform::crypto::uuid_v4();
    if (shape.remote) {
        auto url = platform::url::Url::parse(page_url);
        if (!url) return platform::fail("invalid page URL: " + url.error().message);
        // Only the origin is kept, so the path and query of the page URL do not narrow the
        // pattern. An opaque origin, such as that of a data: URL, serializes as the text "null"
        // and must be refused before it becomes part of a pattern.
        const std::string origin = url->origin().serialize();
        if (origin == "null") return platform::fail("page URL has no origin: " + std::string(page_url));
        capability.remote.push_back(origin + "/*");
    } else {
        capability.local = true;
    }
    capability.windows.emplace_back(window_label);
    for (std::string_view permission : shape.permissions) {
        // The permission names are literals in the shapes above, so a refused one is a programming
        // error and ends the program. A bad page URL comes from the caller and is returned as an
        // error instead.
        if (auto stored = capability.add_permission(std::string(permission)); !stored) {
            platform::fatal("runtime capability permission: " + stored.error().message);
        }
    }
    return capability;
}

korvi::AssetTable compiled_asset_table() { return generated::asset_table(); }

std::string_view tailnet_dns_suffix() { return generated::tailnet_dns_suffix; }

AppContext build_app_context(korvi::AssetTable assets) {
    AppContext context;
    // A reference into the record being built, so that filling `shell` fills the context that is
    // returned.
    korvi::Context& shell = context.shell;

    shell.product_name = std::string(generated::product_name);
    shell.version = std::string(generated::version_text);
    shell.identifier = std::string(generated::identifier);

    shell.windows = generated::windows();
    shell.csp = std::string(generated::content_security_policy);
    shell.global_page_object = generated::global_page_object;

    // Each permission identifier is validated as it is stored.
    context.configuration.capabilities = generated::capabilities();
    context.configuration.freeze_prototype = generated::freeze_prototype;
    context.configuration.dangerous_disable_asset_csp_modification = generated::dangerous_disable_asset_csp_modification;
    context.configuration.build_settings = generated::build_settings();
    context.configuration.bundle_settings = generated::bundle_settings();
    shell.service_settings = generated::service_settings();

    // The same text was stored unparsed in the shell above; here it has to yield a version, since
    // the package record holds the parsed form.
    auto version = parse_semantic_version(generated::version_text);
    if (!version) platform::fatal("compiled-in version text does not parse as a semantic version");
    context.package = PackageInfo{
        .name = std::string(generated::product_name),
        .version = std::move(*version),
        .authors = "",
        .description = "Zentrova desktop companion for Linux",
        .package_name = "zentrova-desktop-linux",
    };

    // The commands are held in a local so that their window patterns can be checked before they
    // are moved into the authority. One empty pattern in any grant is fatal, and the message names
    // its command.
    korvi::ResolvedCommands commands = generated::resolved_commands();
    for (const auto& [command, grants] : commands.allowed) {
        for (const auto& grant : grants) {
            for (const auto& pattern : grant.windows) {
                if (pattern.empty()) platform::fatal("compiled-in window pattern of " + command + " is empty");
            }
        }
    }
    // `commands` is moved from here on and must not be read again, so any further check belongs
    // above this line.
    shell.authority = korvi::Authority(generated::manifests(), std::move(commands));
    shell.assets = std::move(assets);
    shell.default_icon = generated::default_icon;
    return context;
}

}  // namespace zentrova_desktop::app_context
