// Command permissions: manifests of permissions, capabilities that hand them
// to windows, and the authority that decides for every page call whether the
// calling window, web view and page may run the command. The static table is
// resolved once from the capabilities; capabilities added at run time are
// merged into the same authority and pruned when their window goes away.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace korvi {

// The key of the application's own manifest; permissions without a manifest
// prefix ("allow-build-info") belong to it.
inline constexpr std::string_view app_manifest_key = "__app-acl__";

struct Permission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::string> description;
    std::optional<std::vector<nlohmann::json>> allowed_scope;
    std::optional<std::vector<nlohmann::json>> denied_scope;
    std::optional<std::vector<std::string>> platforms;
    std::optional<unsigned> version;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;  // names within the same manifest
};

struct Manifest {
    std::string key;  // "__app-acl__", "core:event", "updater", ...
    std::optional<std::vector<std::string>> default_permissions;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> sets;
    std::optional<nlohmann::json> scope_schema;
};

struct Capability {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<std::string> permissions;
    bool local = false;
    std::vector<std::string> remote;  // URL patterns such as "https://host/*"
    std::optional<std::vector<std::string>> platforms;

    // Validates the identifier's form before storing it.
    platform::Result<void> add_permission(std::string identifier);
};

// Whether a permission identifier is well formed: lower-case ASCII letters,
// digits and hyphens, in one to three parts joined by ":".
bool is_valid_permission_identifier(std::string_view identifier) noexcept;

// One entry of a command's list: which windows, web views and pages.
struct CommandGrant {
    std::vector<std::string> windows;   // glob patterns over window labels
    std::vector<std::string> webviews;  // glob patterns over web-view labels; empty = any
    bool local = true;                  // the application's own pages
    std::optional<std::string> remote;  // URL pattern when not local
    std::string capability;             // identifier of the capability it came from
    bool runtime = false;               // added while the program runs
};

struct ResolvedCommands {
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
};

// Who calls: the labels of the calling window and web view and the page URL.
struct Caller {
    std::string window;
    std::string webview;
    std::string url;
};

// The command name a permission of a manifest grants: the application's own
// commands keep their name, a service's are "plugin:<service>|<command>".
std::string command_name_for(std::string_view manifest_key, std::string_view command);

// The sentence with which the gate refuses a call.
std::string acl_refusal(std::string_view command);

// Glob matching of labels: "*" any run, "?" one character, the rest literal.
bool glob_match(std::string_view pattern, std::string_view text) noexcept;

// The app's own pages live at korvi://localhost.
inline constexpr std::string_view app_scheme = "korvi";
inline constexpr std::string_view app_origin = "korvi://localhost";

// korvi://localhost with any path, query or fragment, but no user
// information and no port.
bool is_app_url(std::string_view url);

// Pattern "scheme://host[:port]/path-glob". Scheme, host and port are
// compared after both sides are parsed as URLs, so case, IDNA,
// percent-encoded and IPv6 spellings of a host and a written default port
// all compare as the browser's origin does. A leading "*" label in the host
// stands for one or more DNS labels ("*.example.com"; "*" alone for any
// domain), never for an IP address. The path glob is matched against the
// URL's normalised path only. A URL with user information never matches.
bool url_matches_pattern(std::string_view pattern, std::string_view url);

class Authority {
public:
    Authority();
    Authority(std::map<std::string, Manifest> manifests, ResolvedCommands commands);
    Authority(Authority&&) noexcept;
    Authority& operator=(Authority&&) noexcept;
    ~Authority();

    // Resolves capabilities against manifests into a command table; a
    // capability naming an unknown permission or manifest is an error.
    static platform::Result<ResolvedCommands> resolve(const std::map<std::string, Manifest>& manifests,
                                                      const std::vector<Capability>& capabilities,
                                                      bool runtime = false);

    // Nothing, or "Command {} not allowed by ACL".
    platform::Result<void> check(std::string_view command, const Caller& caller) const;

    platform::Result<void> add_capability(const Capability& capability);

    // Drops the runtime grants that name only this window label.
    void prune_window(std::string_view window_label);

    ResolvedCommands snapshot() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace korvi
