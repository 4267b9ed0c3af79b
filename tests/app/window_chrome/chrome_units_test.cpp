// The window chrome's pure parts: the edge a press resizes from, the page
// script's configuration and its wrapping, the accepted actions and the key
// order of the answered state.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "window_chrome/window_chrome.hpp"

namespace zentrova_desktop::window_chrome {
namespace {

using korvi::ResizeEdge;
using nlohmann::json;

// Table-driven checks of functions that need no display or running app, each test feeding literal
// inputs and comparing whole results. Press geometry is checked first, then the conversion of root
// coordinates to integers. The script tests start from a dashboard URL, check the configuration
// derived from it, and then check that the wrapped script carries that configuration as its call
// argument. The action tests cover both directions of the page's exchange: the name parsed on the
// way in and the state serialized on the way out. The tests share no state, so their order does
// not matter.
TEST(ChromeEdgeResize, PressesFindTheirEdge) {
    struct Case {
        double x, y;
        std::optional<ResizeEdge> edge;
    };
    // A 200×100 window; the border is 5 pixels on every side.
    const std::vector<Case> cases = {
        {3, 2, ResizeEdge::NorthWest},  {0, 0, ResizeEdge::NorthWest},  {4.9, 50, ResizeEdge::West},
        {3, 96, ResizeEdge::SouthWest}, {100, 2, ResizeEdge::North},    {100, 95, ResizeEdge::South},
        {195, 4, ResizeEdge::NorthEast}, {199, 50, ResizeEdge::East},   {196, 99, ResizeEdge::SouthEast},
        {5, 5, std::nullopt},           {10, 10, std::nullopt},         {190, 90, std::nullopt},
        {194.9, 94.9, std::nullopt},    {100, 50, std::nullopt},
    };
    // The fields left out keep their defaults, which must describe a free, undecorated window for
    // the table's edges to be found.
    const PressedWindow window{.width = 200, .height = 100};
    for (const auto& c : cases) {
        // The border is half-open: x = 4.9 is still West while 5 is inside, and on the far side
        // 194.9 is inside while 195 (200 - 5) is already East. Where two borders overlap the
        // corner wins, so (195, 4) gives NorthEast.
        EXPECT_EQ(resize_edge_for_press(window, c.x, c.y), c.edge) << c.x << "," << c.y;
        // The bare geometry must agree with the press check whenever the window's state does not
        // hold it back.
        EXPECT_EQ(edge_at(c.x, c.y, 200, 100), c.edge) << c.x << "," << c.y;
    }
}

TEST(ChromeEdgeResize, OnlyAFreeUndecoratedWindowResizesFromItsEdges) {
    const PressedWindow free{.width = 200, .height = 100};
    // The same press at (3, 2) has to hit an edge here, or the empty answers below would prove
    // nothing about the window's state.
    ASSERT_EQ(resize_edge_for_press(free, 3, 2), ResizeEdge::NorthWest);
    // Each entry differs from the free window in one field, so a failure names the condition that
    // was not honoured.
    std::vector<std::pair<std::string, PressedWindow>> held = {
        {"decorated", {.decorated = true, .width = 200, .height = 100}},
        {"fixed size", {.resizable = false, .width = 200, .height = 100}},
        {"maximized", {.maximized = true, .width = 200, .height = 100}},
        {"fullscreen", {.fullscreen = true, .width = 200, .height = 100}},
    };
    for (const auto& [name, window] : held) EXPECT_EQ(resize_edge_for_press(window, 3, 2), std::nullopt) << name;
}

TEST(ChromeEdgeResize, RootCoordinatesFitThirtyTwoBits) {
    EXPECT_EQ(root_coordinate(12.75), 12);
    // Fractions are cut toward zero, so -3.5 becomes -3 and not the -4 that rounding down would
    // give.
    EXPECT_EQ(root_coordinate(-3.5), -3);
    EXPECT_EQ(root_coordinate(std::nan("")), 0);
    // Converting a double outside the integer's range is undefined in C++, so values too large are
    // held at the nearest limit, and NaN, which has none, becomes 0.
    EXPECT_EQ(root_coordinate(1e12), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(root_coordinate(-1e12), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(root_coordinate(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int32_t>::max());
}

TEST(ChromeScriptConfiguration, OriginBaseAndWaiting) {
    struct Case {
        std::optional<std::string> url;
        bool wait;
        // Held as JSON so that null (no usable URL) stays distinct from the empty base of a
        // dashboard served at the root.
        json origin, base;
        // Differs from wait when there is no usable URL: waiting is then false even if it was
        // asked for.
        bool waiting;
    };
    // The origin is normalized: GW.Example:443 under https loses its capitals and default port,
    // while 18789 is kept. The base is the path without query, fragment or trailing slashes, so
    // /ui/// becomes /ui and / becomes empty.
    const std::vector<Case> cases = {
        {"https://gw.example/", true, "https://gw.example", "", true},
        {"https://gw.example/ui/", false, "https://gw.example", "/ui", false},
        {"https://gw.example/ui///", true, "https://gw.example", "/ui", true},
        {"https://GW.Example:443/a/b?q=1#f", true, "https://gw.example", "/a/b", true},
        {"http://127.0.0.1:18789/ui", false, "http://127.0.0.1:18789", "/ui", false},
        {"http://[::1]:80/", false, "http://[::1]", "", false},
        {"https://bücher.example/", false, "https://xn--bcher-kva.example", "", false},
        {std::nullopt, true, nullptr, nullptr, false},
        {std::nullopt, false, nullptr, nullptr, false},
        // A text that is no URL is treated as none: the script then serves
        // only the app's own pages.
        {"not a url", true, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        const auto config = script_configuration(c.url, c.wait, "css text");
        const std::string where = c.url.value_or("(none)");
        // Comparing the dumped text pins the order of the keys as well as their values.
        EXPECT_EQ(config.dump(),
                  nlohmann::ordered_json({{"platform", "linux"},
                                          {"origin", c.origin},
                                          {"base", c.base},
                                          {"waitForDashboard", c.waiting},
                                          {"css", "css text"}})
                      .dump())
            << where;
    }
}

TEST(ChromeScriptConfiguration, InitScriptWrapsThePageScriptWithItsConfiguration) {
    const std::string script = window_chrome_script();
    const std::string css = window_chrome_stylesheet();
    // The compiled-in texts are the files' own bytes.
    const auto table = app_context::compiled_asset_table();
    const auto js_bytes = table.get("/window-chrome.js");
    const auto css_bytes = table.get("/window-chrome.css");
    ASSERT_TRUE(js_bytes && css_bytes);
    EXPECT_EQ(script, std::string(js_bytes->begin(), js_bytes->end()));
    EXPECT_EQ(css, std::string(css_bytes->begin(), css_bytes->end()));
    // The wrapper puts a closing parenthesis straight after the script, and the final newline
    // keeps it from being swallowed should the last line be a // comment.
    ASSERT_TRUE(script.ends_with("\n"));

    const std::string wrapped = native_desktop_init_script(std::string("https://gw.example/ui/"), true);
    const std::string head = "(" + script + ")(";
    // Both ends are asserted before the cut below, which relies on them to find the configuration.
    ASSERT_TRUE(wrapped.starts_with(head));
    ASSERT_TRUE(wrapped.ends_with(");"));
    // What lies between the head and the two closing characters must parse as JSON by itself.
    const auto config = json::parse(wrapped.substr(head.size(), wrapped.size() - head.size() - 2));
    EXPECT_EQ(config["origin"], "https://gw.example");
    EXPECT_EQ(config["base"], "/ui");
    EXPECT_EQ(config["waitForDashboard"], true);
    EXPECT_EQ(config["css"], css);
}

TEST(ChromeWindowActions, SixNamesAndTheShellsErrorForAnyOther) {
    const std::vector<std::pair<std::string, WindowAction>> names = {
        {"ready", WindowAction::ready},     {"native-frame", WindowAction::native_frame},
        {"minimize", WindowAction::minimize}, {"toggle-maximize", WindowAction::toggle_maximize},
        {"close", WindowAction::close},     {"state", WindowAction::state}};
    for (const auto& [name, action] : names) EXPECT_EQ(parse_window_action(name), action) << name;

    const std::string prefix = "invalid args `action` for command `window_chrome_request`: ";
    const std::string accepted = "one of `ready`, `native-frame`, `minimize`, `toggle-maximize`, `close`, `state`";
    // Matching is exact, so a capital or an empty string is an unknown variant. Values that are
    // not strings get a type error instead, which quotes the integer but names an object only as a
    // map.
    const std::vector<std::pair<json, std::string>> refused = {
        {"maximize", "unknown variant `maximize`, expected " + accepted},
        {"Ready", "unknown variant `Ready`, expected " + accepted},
        {"", "unknown variant ``, expected " + accepted},
        {7, "invalid type: integer `7`, expected " + accepted},
        {json::object(), "invalid type: map, expected " + accepted},
    };
    for (const auto& [value, reason] : refused) {
        auto parsed = parse_window_action(value);
        // Stops the test on an accepted value, since the next line reads the error.
        ASSERT_FALSE(parsed) << value;
        EXPECT_EQ(parsed.error().message, prefix + reason);
    }
}

TEST(ChromeWindowActions, StateKeepsItsKeyOrderAndHistoryOnlyWhenRead) {
    WindowChromeState state{.maximized = true, .fullscreen = false, .focused = true, .history = std::nullopt};
    // An unread history leaves its key out entirely instead of writing null.
    EXPECT_EQ(to_json(state).dump(), R"({"maximized":true,"fullscreen":false,"focused":true})");
    state.history = WindowHistoryState{true, false};
    EXPECT_EQ(to_json(state).dump(),
              R"({"maximized":true,"fullscreen":false,"focused":true,"history":{"canGoBack":true,"canGoForward":false}})");
}

}  // namespace
}  // namespace zentrova_desktop::window_chrome
