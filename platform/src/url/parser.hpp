// The basic URL parser of the URL Standard (internal to the URL module).
#pragma once

#include "platform/url/url.hpp"

namespace platform::url::detail {

enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    hostname,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Without `state_override`, parses `input` into the fresh record `url`
// (leading and trailing C0 controls and spaces are stripped first). With it,
// changes `url` as the setters do; a refusal that the Standard answers by
// returning early is reported as a failure here. Tabs and newlines are
// removed in both cases.
Result<void> basic_parse(std::string_view input, const UrlRecord* base, UrlRecord& url,
                         std::optional<State> state_override = std::nullopt);

void serialize(const UrlRecord& url, std::string& out, bool exclude_fragment = false);

bool is_windows_drive_letter(std::string_view text, bool normalized = false) noexcept;

}  // namespace platform::url::detail
