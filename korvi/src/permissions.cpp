// The permission authority: resolution of capabilities into a command table
// and the gate that every page call passes.
#include "korvi/permissions.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "korvi/format.hpp"
#include "platform/url/url.hpp"

namespace korvi {
namespace {

// Uppercase letters and underscores are excluded, so no valid identifier can spell out the
// application manifest's own key.
bool is_part_char(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// "allow-x" -> {"__app-acl__", "allow-x"}; "core:event:allow-listen" ->
// {"core:event", "allow-listen"}; "updater:default" -> {"updater", "default"}.
std::pair<std::string, std::string> split_identifier(std::string_view id) {
    // Splits at the last colon because a manifest key may itself contain one.
    const auto colon = id.rfind(':');
    if (colon == std::string_view::npos) return {std::string(app_manifest_key), std::string(id)};
    return {std::string(id.substr(0, colon)), std::string(id.substr(colon + 1))};
}

// No list means every platform, but an empty list means none. Only these two spellings are
// recognised.
bool applies_here(const std::optional<std::vector<std::string>>& platforms) {
    if (!platforms) return true;
    return std::any_of(platforms->begin(), platforms->end(), [](const std::string& p) {
        return p == "linux" || p == "Linux";
    });
}

// Collects the permissions a name stands for within one manifest: a
// permission, a named set, or the default set; sets may name sets.
platform::Result<void> expand(const Manifest& manifest, const std::string& name, std::vector<const Permission*>& out,
                              std::set<std::string>& seen) {
    // A name already visited succeeds without adding anything. This ends cycles between sets and
    // keeps a permission reached through two sets from being collected twice.
    if (!seen.insert(name).second) return {};
    // The manifest's default list takes precedence over a permission or set called "default";
    // those are looked up only when there is no such list.
    if (name == "default" && manifest.default_permissions) {
        for (const auto& member : *manifest.default_permissions) {
            if (auto r = expand(manifest, member, out, seen); !r) return r;
        }
        return {};
    }
    if (auto it = manifest.permissions.find(name); it != manifest.permissions.end()) {
        // The pointers refer into the manifest, which must outlive the collected list.
        out.push_back(&it->second);
        return {};
    }
    if (auto it = manifest.sets.find(name); it != manifest.sets.end()) {
        for (const auto& member : it->second.permissions) {
            if (auto r = expand(manifest, member, out, seen); !r) return r;
        }
        return {};
    }
    // Application permissions are shown without their internal key; others read like
    // "updater:allow-x".
    const std::string shown = manifest.key == app_manifest_key ? name : manifest.key + ":" + name;
    return platform::fail(korvi::format("Permission {} not found", shown));
}

// Window, webview and URL must all match within the same grant. An empty webview list puts no
// limit on the webview.
bool grant_matches(const CommandGrant& grant, const Caller& caller) {
    const bool window_ok = std::any_of(grant.windows.begin(), grant.windows.end(),
                                       [&](const std::string& p) { return glob_match(p, caller.window); });
    if (!window_ok) return false;
    if (!grant.webviews.empty()) {
        const bool webview_ok = std::any_of(grant.webviews.begin(), grant.webviews.end(),
                                            [&](const std::string& p) { return glob_match(p, caller.webview); });
        if (!webview_ok) return false;
    }
    // A local grant is decided by the application URL alone and never looks at a remote pattern,
    // so resolve must clear this flag on remote grants.
    if (grant.local) return is_app_url(caller.url);
    return grant.remote && url_matches_pattern(*grant.remote, caller.url);
}

// The scheme, host and port a remote pattern admits, read by the same URL
// parser as the pages it is compared with.
struct OriginPattern {
    std::string scheme;
    platform::url::HostKind host_kind = platform::url::HostKind::none;
    std::string host;  // the whole host, or with a star the "." suffix after it ("" for "*" alone)
    bool wildcard = false;
    std::optional<std::uint16_t> port;  // absent for the scheme's default
    std::string path_glob;
};

// A leading "*" label is parsed as a placeholder label, so that the rest of
// the host goes through the parser's normalisation (case, IDNA,
// percent-decoding) like the page's host does.
constexpr std::string_view star_placeholder = "x";

std::optional<OriginPattern> parse_pattern(std::string_view pattern) {
    const auto sep = pattern.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    const std::string_view rest = pattern.substr(sep + 3);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view path_glob = "/";
    if (authority_end != std::string_view::npos) {
        const std::string_view tail = rest.substr(authority_end);
        if (const auto glob = tail.substr(0, tail.find_first_of("?#")); !glob.empty()) path_glob = glob;
    }
    OriginPattern out;
    out.path_glob = std::string(path_glob);
    std::string origin_text(pattern.substr(0, sep + 3));
    if (authority.front() == '*') {
        // The star must be a whole label: "*.a.com", "*:8443" and "*" go on, "*a.com" is refused.
        if (authority.size() > 1 && authority[1] != '.' && authority[1] != ':') return std::nullopt;
        out.wildcard = true;
        origin_text += star_placeholder;
        authority.remove_prefix(1);
    }
    // The leading star is already removed here, so one found now is a second star or one in
    // another position.
    if (authority.find('*') != std::string_view::npos) return std::nullopt;
    origin_text += authority;
    origin_text += '/';
    auto parsed = platform::url::Url::parse(origin_text);
    if (!parsed || parsed->has_credentials()) return std::nullopt;
    out.scheme = std::string(parsed->scheme());
    out.host_kind = parsed->host_kind();
    out.port = parsed->port();
    out.host = std::string(parsed->hostname());
    if (out.wildcard) {
        // With the placeholder in front, a host read as an IP address is not a name with a star
        // label, so the pattern is refused.
        if (out.host_kind == platform::url::HostKind::ipv4 || out.host_kind == platform::url::HostKind::ipv6) {
            return std::nullopt;
        }
        // Checks that the placeholder survived normalisation before it is cut off, and that what
        // remains is empty or starts at a label boundary.
        if (!out.host.starts_with(star_placeholder)) return std::nullopt;
        out.host.erase(0, star_placeholder.size());
        if (!out.host.empty() && out.host.front() != '.') return std::nullopt;
    }
    return out;
}

bool host_matches(const OriginPattern& pattern, const platform::url::Url& url) {
    // Since wildcard patterns never have an IP kind, this also keeps a bare "*" from matching IP
    // addresses.
    if (url.host_kind() != pattern.host_kind) return false;
    const std::string_view host = url.hostname();
    if (!pattern.wildcard) return host == pattern.host;
    // The star stands for at least one whole label before the suffix.
    if (host.size() <= pattern.host.size()) return false;
    if (!host.ends_with(pattern.host)) return false;
    return host.front() != '.';
}

// Appends to the existing lists without sorting them again. The outcome of check does not depend
// on the order of grants.
void merge(ResolvedCommands& into, ResolvedCommands&& from) {
    for (auto& [command, grants] : from.allowed) {
        auto& list = into.allowed[command];
        list.insert(list.end(), grants.begin(), grants.end());
    }
    for (auto& [command, grants] : from.denied) {
        auto& list = into.denied[command];
        list.insert(list.end(), grants.begin(), grants.end());
    }
}

}  // namespace

// Accepts one to three non-empty parts joined by colons. "core:event:allow-listen" passes; ":a",
// "a:", "a::b" and "a:b:c:d" fail.
bool is_valid_permission_identifier(std::string_view id) noexcept {
    if (id.empty()) return false;
    int parts = 1;
    bool part_empty = true;
    for (char c : id) {
        if (c == ':') {
            if (part_empty) return false;
            ++parts;
            part_empty = true;
        } else if (is_part_char(c)) {
            part_empty = false;
        } else {
            return false;
        }
    }
    return !part_empty && parts <= 3;
}

platform::Result<void> Capability::add_permission(std::string id) {
    if (!is_valid_permission_identifier(id)) return platform::fail(korvi::format("invalid permission identifier `{}`", id));
    permissions.push_back(std::move(id));
    return {};
}

// Builds the name under which check looks a command up. Key "core:event" with "listen" gives
// "plugin:event|listen", the name the page script sends; application commands keep their bare
// name.
std::string command_name_for(std::string_view manifest_key, std::string_view command) {
    if (manifest_key == app_manifest_key) return std::string(command);
    std::string_view service = manifest_key;
    if (service.starts_with("core:")) service.remove_prefix(5);
    return korvi::format("plugin:{}|{}", service, command);
}

// Requires exactly the application scheme and host localhost. An explicit port or credentials make
// it a foreign URL, as does text that does not parse.
bool is_app_url(std::string_view url) {
    auto parsed = platform::url::Url::parse(url);
    return parsed && parsed->scheme() == app_scheme && parsed->host_kind() == platform::url::HostKind::opaque &&
           parsed->hostname() == "localhost" && !parsed->port() && !parsed->has_credentials();
}

bool url_matches_pattern(std::string_view pattern, std::string_view url) {
    const auto origin = parse_pattern(pattern);
    if (!origin) return false;
    auto parsed = platform::url::Url::parse(url);
    if (!parsed || parsed->has_credentials()) return false;
    if (parsed->scheme() != origin->scheme || parsed->port() != origin->port) return false;
    if (!host_matches(*origin, *parsed)) return false;
    const std::string_view path = parsed->pathname().empty() ? std::string_view("/") : parsed->pathname();
    return glob_match(origin->path_glob, path);
}

std::string acl_refusal(std::string_view command) { return korvi::format("Command {} not allowed by ACL", command); }

// Matches without recursion by remembering the latest star and the text position it has reached.
// For "a*c" against "abcc", the star first takes nothing, then "b" after a mismatch, then "bc"
// once the pattern runs out with text left, and the last "c" completes the match. Slash and dot
// get no special treatment.
bool glob_match(std::string_view pattern, std::string_view text) noexcept {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// The mutex guards both members. The manifests are kept after construction because add_capability
// resolves against them.
struct Authority::Impl {
    mutable std::mutex mutex;
    std::map<std::string, Manifest> manifests;
    ResolvedCommands commands;
};

// Starts with empty tables, so check refuses every command.
Authority::Authority() : m_impl(std::make_unique<Impl>()) {}

Authority::Authority(std::map<std::string, Manifest> manifests, ResolvedCommands commands)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->manifests = std::move(manifests);
    m_impl->commands = std::move(commands);
}

// Moves hand over the whole state without locking, so no other thread may be using either object.
// A moved-from Authority has no state left and must be assigned before its methods are called
// again.
Authority::Authority(Authority&&) noexcept = default;
Authority& Authority::operator=(Authority&&) noexcept = default;
Authority::~Authority() = default;

// Turns capabilities into grants per command. The first error abandons the whole result, so a
// caller never gets a partial table. It takes no lock itself, which lets add_capability call it
// while holding the mutex.
platform::Result<ResolvedCommands> Authority::resolve(const std::map<std::string, Manifest>& manifests,
                                                      const std::vector<Capability>& capabilities, bool runtime) {
    ResolvedCommands out;
    for (const auto& capability : capabilities) {
        // Skipped before validation, so mistakes in a capability for another platform are not
        // reported here.
        if (!applies_here(capability.platforms)) continue;
        if (capability.windows.empty() && capability.webviews.empty()) {
            return platform::fail(korvi::format("capability `{}` names no window", capability.identifier));
        }
        // One grant for local pages and one per remote pattern; each command of the capability
        // receives a copy of them all. With local set and two patterns, that is three grants per
        // command.
        std::vector<CommandGrant> contexts;
        CommandGrant base;
        base.windows = capability.windows;
        base.webviews = capability.webviews;
        base.capability = capability.identifier;
        base.runtime = runtime;
        if (capability.local) contexts.push_back(base);
        for (const auto& pattern : capability.remote) {
            CommandGrant remote = base;
            remote.local = false;
            remote.remote = pattern;
            contexts.push_back(std::move(remote));
        }
        for (const auto& id : capability.permissions) {
            // Repeated here because the permissions list can be filled without going through
            // add_permission.
            if (!is_valid_permission_identifier(id)) {
                return platform::fail(korvi::format("invalid permission identifier `{}`", id));
            }
            auto [key, name] = split_identifier(id);
            auto manifest = manifests.find(key);
            if (manifest == manifests.end()) return platform::fail(korvi::format("Permission {} not found", id));
            std::vector<const Permission*> permissions;
            // Fresh for each identifier, so two identifiers that reach the same permission add its
            // grants twice, which does not change what check decides.
            std::set<std::string> seen;
            if (auto r = expand(manifest->second, name, permissions, seen); !r) return std::unexpected(r.error());
            for (const Permission* permission : permissions) {
                if (!applies_here(permission->platforms)) continue;
                for (const auto& command : permission->allowed_commands) {
                    auto& list = out.allowed[command_name_for(key, command)];
                    list.insert(list.end(), contexts.begin(), contexts.end());
                }
                // Denials carry the same windows and origins as the capability, so they apply only
                // to callers that it covers.
                for (const auto& command : permission->denied_commands) {
                    auto& list = out.denied[command_name_for(key, command)];
                    list.insert(list.end(), contexts.begin(), contexts.end());
                }
            }
        }
    }
    for (auto* table : {&out.allowed, &out.denied}) {
        for (auto& [command, grants] : *table) {
            // The stable sort keeps grants of one capability in the order they were added.
            std::stable_sort(grants.begin(), grants.end(),
                             [](const CommandGrant& a, const CommandGrant& b) { return a.capability < b.capability; });
        }
    }
    return out;
}

// A matching denial wins over any allowance, whichever capability either came from, so the denied
// table must be searched first. A command with no entry is refused. All refusals carry the same
// text, so the caller cannot tell a denial from a missing grant.
platform::Result<void> Authority::check(std::string_view command, const Caller& caller) const {
    std::lock_guard lock(m_impl->mutex);
    const std::string key(command);
    if (auto denied = m_impl->commands.denied.find(key); denied != m_impl->commands.denied.end()) {
        for (const auto& grant : denied->second) {
            if (grant_matches(grant, caller)) return platform::fail(acl_refusal(command));
        }
    }
    auto allowed = m_impl->commands.allowed.find(key);
    if (allowed == m_impl->commands.allowed.end()) return platform::fail(acl_refusal(command));
    for (const auto& grant : allowed->second) {
        if (grant_matches(grant, caller)) return {};
    }
    return platform::fail(acl_refusal(command));
}

// The lock covers both resolving and merging, so check sees the new capability entirely or not at
// all. On failure the tables stay unchanged. Its grants are marked as runtime, which makes them
// eligible for prune_window.
platform::Result<void> Authority::add_capability(const Capability& capability) {
    std::lock_guard lock(m_impl->mutex);
    auto resolved = resolve(m_impl->manifests, {capability}, true);
    if (!resolved) return std::unexpected(resolved.error());
    merge(m_impl->commands, std::move(*resolved));
    return {};
}

void Authority::prune_window(std::string_view window_label) {
    std::lock_guard lock(m_impl->mutex);
    // Drops only runtime grants whose single window entry equals the label. Labels are compared as
    // text, not as globs, so a grant for "main-*" stays when "main-1" is pruned, as does one that
    // names two windows.
    auto only_this = [&](const CommandGrant& grant) {
        return grant.runtime && grant.windows.size() == 1 && grant.windows.front() == window_label;
    };
    for (auto* table : {&m_impl->commands.allowed, &m_impl->commands.denied}) {
        for (auto it = table->begin(); it != table->end();) {
            std::erase_if(it->second, only_this);
            // Removes commands left without grants; erase returns the next valid iterator, so the
            // loop must not advance again.
            it = it->second.empty() ? table->erase(it) : std::next(it);
        }
    }
}

// Returns a copy made under the lock, so later changes do not show in it.
ResolvedCommands Authority::snapshot() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->commands;
}

}  // namespace korvi
