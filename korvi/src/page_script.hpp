// The shell's own page script: __KORVI_INTERNALS__ and, where enabled,
// __KORVI__. Runs first in the top frame of every document.
#pragma once

#include <string>

namespace korvi::detail {

std::string core_page_script(const std::string& key, bool global_object);

}  // namespace korvi::detail
