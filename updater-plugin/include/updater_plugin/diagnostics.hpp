// The service's levelled diagnostic records, under the target
// "korvi_plugin_updater::updater". The program installs no sink and leaves
// the level off, so no record is ever written; call sites pass the text, or a
// function that would build it where building it costs.
#pragma once

#include <string>
#include <string_view>

namespace korvi_plugin_updater::diagnostics {

inline constexpr std::string_view target = "korvi_plugin_updater::updater";
template <class Text>
void debug(const Text&) {}

template <class Text>
void error(const Text&) {}

}  // namespace korvi_plugin_updater::diagnostics
