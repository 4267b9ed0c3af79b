// The GUI tests' way of waiting: run the GTK main loop until a condition
// holds or a bound passes (never for ever), and evaluate a script in a web
// view with that wait.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvi/webview.hpp"

namespace test_support {

// True when the condition holds, false when `seconds` passed first.
inline bool pump_until(const std::function<bool()>& done, int seconds = 60) {
    bool timed_out = false;
    const guint timer = g_timeout_add_seconds(
        seconds, [](gpointer p) { *static_cast<bool*>(p) = true; return gboolean(G_SOURCE_REMOVE); }, &timed_out);
    // Conditions set by other threads do not wake the loop; a short tick does.
    const guint tick = g_timeout_add(5, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    // The answer is the one the loop saw: asking again could see a later
    // state (a page that began loading since) and call a met condition unmet.
    bool held = false;
    while (!(held = done()) && !timed_out) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    if (!timed_out) g_source_remove(timer);
    return held;
}

// The script's value, or a text beginning "EVAL FAILED: ".
inline nlohmann::json eval(const korvi::WebView& view, const std::string& script) {
    std::optional<platform::Result<nlohmann::json>> out;
    view.eval_with_result(script, [&](platform::Result<nlohmann::json> r) { out = std::move(r); });
    EXPECT_TRUE(pump_until([&] { return out.has_value(); }));
    if (!out || !*out) {
        return nlohmann::json("EVAL FAILED: " + (out ? out->error().message : std::string("no answer")));
    }
    return **out;
}

// Until the page's condition (a script expression) holds.
inline bool wait_for_page(const korvi::WebView& view, const std::string& condition) {
    return pump_until([&] { return eval(view, "!!(" + condition + ")") == nlohmann::json(true); });
}

}  // namespace test_support
