// A shell app built without GTK: its early hook ends it, so the thread that
// builds it is its main thread, and that thread drains the main-thread queue
// itself (by iterating the default GLib context) when a test lets it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "korvi/app.hpp"

namespace test_support {

// A build that fails throws, which fails the running test: nothing can go
// on without the app.
inline korvi::App ended_app(korvi::Context context) {
    korvi::Service early;
    early.name = "ends-early";
    early.before_build = [](korvi::AppHandle) -> platform::Result<std::optional<int>> { return 0; };
    korvi::Builder builder;
    builder.service(std::move(early));
    auto app = builder.build(std::move(context));
    if (!app) throw std::runtime_error("the shell app could not be built: " + app.error().message);
    return std::move(*app);
}

inline korvi::App ended_app(std::string identifier) {
    korvi::Context context;
    context.identifier = std::move(identifier);
    return ended_app(std::move(context));
}

}  // namespace test_support
