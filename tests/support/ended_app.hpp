// A shell app built without GTK: its early hook ends it, so the thread that
// builds it is its main thread, and that thread drains the main-thread queue
// itself (by iterating the default GLib context) when a test lets it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "korvi/app.hpp"

namespace test_support {

inline korvi::App ended_app(std::string identifier) {
    korvi::Service early;
    early.name = "ends-early";
    early.before_build = [](korvi::AppHandle) -> platform::Result<std::optional<int>> { return 0; };
    korvi::Builder builder;
    builder.service(std::move(early));
    korvi::Context context;
    context.identifier = std::move(identifier);
    auto app = builder.build(std::move(context));
    if (!app) ADD_FAILURE() << app.error().message;
    return std::move(*app);
}

}  // namespace test_support
