// Operating-system failures as Error values: the strerror text as the
// message, the symbolic errno name as the kind, so callers can tell
// "ENOENT" from "EACCES" without parsing the sentence.
#pragma once

#include <platform/error.hpp>

#include <cstring>
#include <string>

namespace platform::process::detail {

inline Error os_error(int error_number) {
    const char* description = ::strerrordesc_np(error_number);
    const char* name = ::strerrorname_np(error_number);
    return Error(description != nullptr ? description : "Unknown error " + std::to_string(error_number),
                 name != nullptr ? name : std::string());
}

inline std::unexpected<Error> fail_os(int error_number) {
    return std::unexpected<Error>(os_error(error_number));
}

}  // namespace platform::process::detail
