// Domain to ASCII for the host parser (internal to the URL module).
#pragma once

#include "platform/error.hpp"

#include <string>
#include <string_view>

namespace platform::url::detail {

// Forbidden host code points; the domain set adds C0 controls, "%" and DEL.
bool is_forbidden_host_byte(unsigned char c) noexcept;
bool is_forbidden_domain_byte(unsigned char c) noexcept;

// `domain` is valid UTF-8 (the host parser replaced anything else). Gives the
// ASCII domain, or a failure with kind "domain-to-ASCII".
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace platform::url::detail
