// Running a freshly staged runtime once before it is published.
#pragma once

#include <filesystem>

#include "platform/error.hpp"
#include "runtime/packaged_runtime.hpp"

namespace zentrova_desktop::runtime_probe {

// Runs the staged executable once and accepts it only when it reports the
// build the manifest names.
platform::Result<> probe_embedded_runtime(const std::filesystem::path& executable,
                                         const packaged_runtime::Manifest& manifest);

}  // namespace zentrova_desktop::runtime_probe
