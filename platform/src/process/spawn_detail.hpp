// The spawn step shared by spawn() and run_captured(), with every standard
// stream's disposition already decided.
#pragma once

#include <platform/process.hpp>

namespace platform::process::detail {

Result<Child> spawn_with(const Command& command, Stdio in, Stdio out, Stdio err);

}  // namespace platform::process::detail
