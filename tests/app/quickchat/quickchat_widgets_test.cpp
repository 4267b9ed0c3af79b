// Quick Chat's widget rules without a display: which URLs a widget view may
// load and go to, how a layout snapshot is read and checked, the identity
// label that decides whether a view is reused, and the reconciliation of the
// views on a recording host: reuse, creation, retirement, visibility, the
// window's size and the roll-back of a failed sync; the retirement on hide
// and reveal; and the renderer session's say over stale snapshots.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/gateway_ws.hpp"
#include "quickchat/quickchat.hpp"
#include "quickchat/quickchat_session.hpp"
#include "quickchat/quickchat_widget_sync.hpp"
#include "quickchat/quickchat_widget_url.hpp"

namespace zentrova_desktop {
namespace {

namespace url_policy = quickchat_widget_url;
namespace sync = quickchat_widget_sync;
using nlohmann::json;

const std::string k_documents = "/__zentrova__/cap/T/__zentrova__/canvas/documents/D/index.html";

// --- the widget URL rule -------------------------------------------------

struct UrlCase {
    std::string url;
    std::string_view error;  // empty: accepted
};

TEST(QuickChatWidgetUrl, AcceptsOnlyCapabilityDocumentUrls) {
    using namespace url_policy;
    const std::vector<UrlCase> cases = {
        {"https://gw.example" + k_documents, {}},
        {"  https://gw.example" + k_documents + "  ", {}},
        {"https://gw.example/a/b" + k_documents, {}},
        {"https://gw.example" + k_documents + "?v=2#top", {}},
        {"https://gw.example/__zentrova__/cap/T/__zentrova__/canvas/documents/D/sub/app.js", {}},
        // Plain HTTP only to this computer.
        {"http://localhost:8080" + k_documents, {}},
        {"http://app.localhost" + k_documents, {}},
        {"http://LOCALHOST" + k_documents, {}},
        {"http://127.0.0.1:9" + k_documents, {}},
        {"http://127.8.9.10" + k_documents, {}},
        {"http://[::1]:9" + k_documents, {}},
        {"http://10.0.0.1" + k_documents, k_insecure},
        {"http://192.168.1.2" + k_documents, k_insecure},
        {"http://[::ffff:127.0.0.1]" + k_documents, k_insecure},
        {"http://localhost.example" + k_documents, k_insecure},
        {"ftp://gw.example" + k_documents, k_insecure},
        {"wss://gw.example" + k_documents, k_insecure},
        {"https://me@gw.example" + k_documents, k_insecure},
        {"https://me:secret@gw.example" + k_documents, k_insecure},
        {"http://me@localhost" + k_documents, k_insecure},
        {"not a url", k_invalid},
        {"/__zentrova__/cap/T/__zentrova__/canvas/documents/D/index.html", k_invalid},
        // The path: no empty segment anywhere.
        {"https://gw.example/", k_invalid_path},
        {"https://gw.example", k_invalid_path},
        {"https://gw.example/a//__zentrova__/cap/T/__zentrova__/canvas/documents/D/f", k_invalid_path},
        {"https://gw.example" + k_documents + "/", k_invalid_path},
        {"https://gw.example/__zentrova__/cap//__zentrova__/canvas/documents/D/f", k_invalid_path},
        // Escapes are decoded until they settle before a segment is judged.
        {"https://gw.example/__zentrova__/cap/T/__zentrova__/canvas/documents/a%2Fb/f", k_unsafe_path},
        {"https://gw.example/__zentrova__/cap/T/__zentrova__/canvas/documents/a%5Cb/f", k_unsafe_path},
        {"https://gw.example/__zentrova__/cap/T/__zentrova__/canvas/documents/%252e%252e/f", k_unsafe_path},
        {"https://gw.example/__zentrova__/cap/T/__zentrova__/canvas/documents/%252541/f", {}},
        {"https://gw.example/__zentrova__/cap/T/__zentrova__/canvas/documents/D/50%/f", k_invalid_encoding},
        {"https://gw.example/__zentrova__/cap/T/__zentrova__/canvas/documents/D/%zz", k_invalid_encoding},
        {"https://gw.example/__zentrova__/cap/T/__zentrova__/canvas/documents/D/%FF", k_invalid_encoding},
        // The scope and the documents below it.
        {"https://gw.example/canvas/documents/D/index.html", k_no_scope},
        {"https://gw.example/__zentrova__/capital/T/__zentrova__/canvas/documents/D/f", k_no_scope},
        {"https://gw.example/__zentrova__/cap/T/__zentrova__/canvas/documents/D", k_outside_documents},
        {"https://gw.example/__zentrova__/cap/T/__zentrova__/canvas/other/D/f", k_outside_documents},
        {"https://gw.example/__zentrova__/cap/T/canvas/documents/D/f/g", k_outside_documents},
        // Only the last scope counts, whatever the first one is followed by.
        {"https://gw.example" + k_documents + "/__zentrova__/cap/U", k_outside_documents},
        {"https://gw.example/__zentrova__/cap/X/__zentrova__/cap/T/__zentrova__/canvas/documents/D/f", {}},
    };
    for (const auto& c : cases) {
        auto checked = validate_quickchat_widget_url(c.url);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.url << ": " << (checked ? "" : checked.error().message);
        } else {
            ASSERT_FALSE(checked) << c.url;
            EXPECT_EQ(checked.error().message, c.error) << c.url;
        }
    }
}

TEST(QuickChatWidgetUrl, MeasuresItsLengthBeforeTrimming) {
    const std::string base = "https://gw.example" + k_documents + "?q=";
    const std::string exact = base + std::string(url_policy::k_max_url_bytes - base.size(), 'x');
    EXPECT_TRUE(url_policy::validate_quickchat_widget_url(exact));
    auto padded = url_policy::validate_quickchat_widget_url(" " + exact.substr(0, exact.size() - 1) + " ");
    ASSERT_FALSE(padded);
    EXPECT_EQ(padded.error().message, url_policy::k_too_long);
}

TEST(QuickChatWidgetUrl, FindsTheLastCapabilityScope) {
    using Parts = std::vector<std::string>;
    EXPECT_EQ(url_policy::find_capability_scope(Parts{}), std::nullopt);
    EXPECT_EQ(url_policy::find_capability_scope(Parts{"__zentrova__"}), std::nullopt);
    EXPECT_EQ(url_policy::find_capability_scope(Parts{"__zentrova__", "cap"}), 0u);
    EXPECT_EQ(url_policy::find_capability_scope(Parts{"__zentrova__", "cap", "__zentrova__", "cap"}), 2u);
    EXPECT_EQ(url_policy::find_capability_scope(Parts{"cap", "__zentrova__"}), std::nullopt);
}

struct SurfaceCase {
    const char* name;
    std::string widget;
    std::string surface;
    bool within;
};

TEST(QuickChatWidgetUrl, AWidgetBelongsToOneSurface) {
    const std::vector<SurfaceCase> cases = {
        {"below the surface", "https://gw.example/base/__zentrova__/cap/T/__zentrova__/canvas/documents/D/f",
         "https://gw.example/base/__zentrova__/cap/T", true},
        {"a surface path's trailing slash is dropped", "https://gw.example/base/__zentrova__/canvas/documents/D/f",
         "https://gw.example/base/", true},
        {"another capability", "https://gw.example/__zentrova__/cap/U/__zentrova__/canvas/documents/D/f",
         "https://gw.example/__zentrova__/cap/T", false},
        {"another port", "https://gw.example:8443" + k_documents, "https://gw.example/__zentrova__/cap/T", false},
        {"another host", "https://other.example" + k_documents, "https://gw.example/__zentrova__/cap/T", false},
        {"another scheme", "http://localhost" + k_documents, "https://localhost/__zentrova__/cap/T", false},
        {"a surface with a query", "https://gw.example" + k_documents, "https://gw.example/__zentrova__/cap/T?x",
         false},
        {"a surface with an empty query", "https://gw.example" + k_documents, "https://gw.example/__zentrova__/cap/T?",
         false},
        {"a surface with a fragment", "https://gw.example" + k_documents, "https://gw.example/__zentrova__/cap/T#a",
         false},
        {"a surface with credentials", "https://gw.example" + k_documents, "https://u@gw.example/__zentrova__/cap/T",
         false},
        {"a surface that does not parse", "https://gw.example" + k_documents, "cap/T", false},
        {"a prefix that stops inside a segment", "https://gw.example/__zentrova__/cap/T2/__zentrova__/canvas/documents/D/f",
         "https://gw.example/__zentrova__/cap/T", false},
    };
    for (const auto& c : cases) {
        auto widget = platform::url::Url::parse(c.widget);
        ASSERT_TRUE(widget) << c.name;
        EXPECT_EQ(url_policy::widget_url_within_surface(*widget, c.surface), c.within) << c.name;
    }
}

TEST(QuickChatWidgetUrl, AViewGoesNowhereButItsOwnSurface) {
    const std::string surface = "https://gw.example/__zentrova__/cap/T";
    struct Case {
        std::string url;
        bool new_window;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://gw.example" + k_documents, false, true},
        {"https://gw.example/__zentrova__/cap/T/__zentrova__/canvas/documents/D/next.html#part", false, true},
        {"about:blank", false, true},
        {"about:srcdoc", false, true},
        {"https://gw.example" + k_documents, true, false},
        {"https://example.com/", false, false},
        {"https://gw.example/__zentrova__/cap/U/__zentrova__/canvas/documents/D/f", false, false},
        {"https://gw.example/elsewhere", false, false},
        {"javascript:alert(1)", false, false},
        {"data:text/html,hi", false, false},
        {"korvi://localhost/quickchat.html", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_policy::widget_navigation_allowed(c.url, c.new_window, surface), c.allowed) << c.url;
}

// --- reading and checking a snapshot -------------------------------------

json layout_object(const std::string& key = "chart", double x = 24, double y = 200, double width = 590,
                   double height = 160, bool visible = true) {
    return {{"key", key}, {"url", "https://gw.example" + k_documents}, {"sandbox", "scripts"}, {"x", x},
            {"y", y},     {"width", width},                           {"height", height},       {"visible", visible}};
}

json snapshot_args(json widgets) {
    return {{"widgets", std::move(widgets)},
            {"hasWidgets", true},
            {"expanded", true},
            {"sessionId", "page-1"},
            {"rendererEpoch", 5},
            {"generation", 3},
            {"gatewayGeneration", 12},
            {"surfaceUrl", "https://gw.example/__zentrova__/cap/T"}};
}

TEST(QuickChatWidgetSnapshot, ReadsLayoutsAsObjectsOrArraysAndNamesTheArgumentItRefuses) {
    json as_array = json::array({"notes", "https://gw.example" + k_documents, "strict", 0, 1.5, 100, 160, false});
    json object = layout_object();
    object["extra"] = "ignored";
    auto read = sync::read_widget_snapshot(snapshot_args({object, as_array}));
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->widgets.size(), 2u);
    EXPECT_EQ(read->widgets[1].key, "notes");
    EXPECT_EQ(read->widgets[1].sandbox, "strict");
    EXPECT_EQ(read->widgets[1].y, 1.5);
    EXPECT_EQ(read->widgets[1].width, 100.0) << "an integer reads as a float";
    EXPECT_FALSE(read->widgets[1].visible);
    EXPECT_EQ(read->gatewayGeneration, 12u);
    EXPECT_EQ(read->surfaceUrl, std::optional<std::string>("https://gw.example/__zentrova__/cap/T"));

    json without_surface = snapshot_args(json::array());
    without_surface["surfaceUrl"] = nullptr;
    EXPECT_EQ(sync::read_widget_snapshot(without_surface)->surfaceUrl, std::nullopt);
    without_surface.erase("surfaceUrl");
    EXPECT_EQ(sync::read_widget_snapshot(without_surface)->surfaceUrl, std::nullopt);

    struct Case {
        const char* name;
        json args;
        std::string names;
    };
    auto with = [](const char* key, json value) {
        json args = snapshot_args(json::array({layout_object()}));
        if (value.is_discarded()) args.erase(key);
        else args[key] = std::move(value);
        return args;
    };
    json missing_x = layout_object();
    missing_x.erase("x");
    json short_array = json::array({"k", "u", "scripts", 0, 0, 1, 160});
    json text_width = layout_object();
    text_width["width"] = "590";
    const std::vector<Case> cases = {
        {"a layout without x", snapshot_args({missing_x}), "`widgets`"},
        {"an array of seven", snapshot_args({short_array}), "`widgets`"},
        {"a width as text", snapshot_args({text_width}), "`widgets`"},
        {"widgets not a list", with("widgets", "none"), "`widgets`"},
        {"no hasWidgets", with("hasWidgets", json(json::value_t::discarded)), "`hasWidgets`"},
        {"expanded as text", with("expanded", "yes"), "`expanded`"},
        {"a numeric session", with("sessionId", 7), "`sessionId`"},
        {"a negative epoch", with("rendererEpoch", -1), "`rendererEpoch`"},
        {"a fractional generation", with("generation", 1.5), "`generation`"},
        {"no Gateway generation", with("gatewayGeneration", json(json::value_t::discarded)), "`gatewayGeneration`"},
        {"a surface as a number", with("surfaceUrl", 3), "`surfaceUrl`"},
    };
    for (const auto& c : cases) {
        auto refused = sync::read_widget_snapshot(c.args);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_NE(refused.error().message.find("invalid args " + c.names + " for command `quickchat_sync_widgets`"),
                  std::string::npos)
            << c.name << ": " << refused.error().message;
    }
}

sync::WidgetSnapshot snapshot_of(std::vector<sync::QuickChatWidgetLayout> widgets, bool has_widgets = true) {
    sync::WidgetSnapshot snapshot;
    snapshot.widgets = std::move(widgets);
    snapshot.hasWidgets = has_widgets;
    snapshot.expanded = true;
    snapshot.sessionId = "page-1";
    snapshot.rendererEpoch = 5;
    snapshot.generation = 3;
    snapshot.gatewayGeneration = 12;
    snapshot.surfaceUrl = "https://gw.example/__zentrova__/cap/T";
    return snapshot;
}

sync::QuickChatWidgetLayout layout(std::string key = "chart", bool visible = true) {
    return {std::move(key), "https://gw.example" + k_documents, "scripts", 24, 200, 590, 160, visible};
}

std::string check(const sync::WidgetSnapshot& snapshot) {
    if (auto counted = sync::check_widget_count(snapshot); !counted) return counted.error().message;
    auto checked = sync::validate_widget_layouts(snapshot);
    return checked ? std::string() : checked.error().message;
}

TEST(QuickChatWidgetSnapshot, CountsWidgetsAgainstTheReplysContent) {
    std::vector<sync::QuickChatWidgetLayout> many;
    for (int i = 0; i < 33; ++i) many.push_back(layout("w" + std::to_string(i), false));
    auto thirty_two = snapshot_of({many.begin(), many.begin() + 32});
    EXPECT_EQ(check(thirty_two), "");
    EXPECT_EQ(check(snapshot_of(many)), sync::k_too_many);
    EXPECT_EQ(check(snapshot_of({layout()}, false)), sync::k_without_content);
    EXPECT_EQ(check(snapshot_of({}, false)), "");
    EXPECT_EQ(check(snapshot_of({}, true)), "") << "a reply whose widgets resolved to nothing";
}

TEST(QuickChatWidgetSnapshot, ChecksEveryLayoutInOrder) {
    auto with = [](auto change) {
        auto l = layout();
        change(l);
        return snapshot_of({l});
    };
    struct Case {
        const char* name;
        sync::WidgetSnapshot snapshot;
        std::string_view error;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto no_surface = snapshot_of({layout()});
    no_surface.surfaceUrl.reset();
    auto other_surface = snapshot_of({layout()});
    other_surface.surfaceUrl = "https://gw.example/__zentrova__/cap/U";
    auto surface_query = snapshot_of({layout()});
    surface_query.surfaceUrl = "https://gw.example/__zentrova__/cap/T?x=1";
    const std::vector<Case> cases = {
        {"a key of 256 bytes", with([](auto& l) { l.key = std::string(256, 'k'); }), {}},
        {"a key of 257 bytes", with([](auto& l) { l.key = std::string(257, 'k'); }), sync::k_key_invalid},
        {"a key of spaces", with([](auto& l) { l.key = " \t\u3000"; }), sync::k_key_invalid},
        {"a sandbox in capitals", with([](auto& l) { l.sandbox = "Scripts"; }), sync::k_sandbox_invalid},
        {"no sandbox", with([](auto& l) { l.sandbox = ""; }), sync::k_sandbox_invalid},
        {"strict", with([](auto& l) { l.sandbox = "strict"; }), {}},
        {"height 160.5", with([](auto& l) { l.height = 160.5; }), {}},
        {"height 159.5", with([](auto& l) { l.height = 159.5; }), {}},
        {"height 160.6", with([](auto& l) { l.height = 160.6; }), sync::k_bounds_invalid},
        {"x 0 and width 641", with([](auto& l) { l.x = 0; l.width = 641; }), {}},
        {"width 641.5", with([](auto& l) { l.x = 0; l.width = 641.5; }), sync::k_bounds_invalid},
        {"y 401 with height 160", with([](auto& l) { l.y = 401; }), {}},
        {"y 401.5", with([](auto& l) { l.y = 401.5; }), sync::k_bounds_invalid},
        {"width 0.5", with([](auto& l) { l.width = 0.5; }), sync::k_bounds_invalid},
        {"a negative x", with([](auto& l) { l.x = -1; }), sync::k_bounds_invalid},
        {"a negative y", with([](auto& l) { l.y = -0.5; }), sync::k_bounds_invalid},
        {"a NaN", with([&](auto& l) { l.x = nan; }), sync::k_bounds_invalid},
        {"an infinite height", with([&](auto& l) { l.height = inf; }), sync::k_bounds_invalid},
        {"a URL the policy refuses", with([](auto& l) { l.url = "http://10.0.0.1" + k_documents; }),
         url_policy::k_insecure},
        {"no surface", no_surface, sync::k_no_capability},
        {"another capability", other_surface, sync::k_other_capability},
        {"a surface with a query", surface_query, sync::k_other_capability},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.snapshot), c.error) << c.name;
}

TEST(QuickChatWidgetSnapshot, KeysVisibilityAndIdentitiesAreJudgedAcrossLayouts) {
    // The first layout is checked whole before the second's key is refused.
    auto bad_first = layout("same");
    bad_first.sandbox = "none";
    EXPECT_EQ(check(snapshot_of({bad_first, layout("same")})), sync::k_sandbox_invalid);
    EXPECT_EQ(check(snapshot_of({layout("same", false), layout("same", false)})), sync::k_keys_not_unique);
    EXPECT_EQ(check(snapshot_of({layout("same", false), layout("same ", false)})), "")
        << "keys differ by a trailing space";
    EXPECT_EQ(check(snapshot_of({layout("a", true), layout("b", true)})), sync::k_one_visible);
    EXPECT_EQ(check(snapshot_of({layout("a", false), layout("b", false)})), "");
    auto checked = sync::validate_widget_layouts(snapshot_of({layout("a", false), layout("b", true)}));
    ASSERT_TRUE(checked);
    EXPECT_NE((*checked)[0].label, (*checked)[1].label);
}

TEST(QuickChatWidgetSnapshot, TheIdentityLabelHashesGenerationKeyUrlAndSandbox) {
    const std::string url = "https://gw.example" + k_documents;
    EXPECT_EQ(sync::widget_identity_label(12, "chart", url, "scripts"),
              "quickchat-widget-ae2e10b5ed94359e39b22e8c1960be829009fc3820988ad763a4438e5886168c");
    EXPECT_EQ(sync::widget_identity_label(0, "k", "u", "strict"),
              "quickchat-widget-ca13fe3af883b03658df32016b5d13dd2ee258d3eb95053b96eeb6d8668c6039");
    // The zero bytes keep the parts apart.
    EXPECT_NE(sync::widget_identity_label(1, "ab", "c", "strict"), sync::widget_identity_label(1, "a", "bc", "strict"));
}

// --- reconciliation on a recording host -------------------------------------

// Views by label, and every operation in order; an operation named in
// `failing` for a label fails with "refused".
class RecordingHost final : public sync::WidgetViewHost {
public:
    std::set<std::string> views;
    std::vector<std::string> calls;
    std::map<std::string, std::set<std::string>> failing;  // operation -> labels
    std::map<std::string, bool> shown;
    int height = 152;

    bool has_window() override { return window; }
    bool has_view(const std::string& label) override { return views.contains(label); }
    platform::Result<void> create_view(const sync::ValidatedWidget& widget) override {
        if (auto refused = record("create", widget.label)) return *refused;
        views.insert(widget.label);
        return {};
    }
    platform::Result<void> place_view(const std::string& label, const sync::QuickChatWidgetLayout& l) override {
        if (auto refused = record("place", label)) return *refused;
        placed[label] = {l.x, l.y};
        return {};
    }
    platform::Result<void> apply_visibility(const std::string& label, bool visible) override {
        if (auto refused = record(visible ? "show" : "conceal", label)) return *refused;
        shown[label] = visible;
        return {};
    }
    platform::Result<void> hide_view(const std::string& label) override {
        if (auto refused = record("hide", label)) return *refused;
        return {};
    }
    platform::Result<void> close_view(const std::string& label) override {
        if (auto refused = record("close", label)) return *refused;
        views.erase(label);
        return {};
    }
    platform::Result<int> window_height() override { return height; }
    platform::Result<void> resize_window(int width, int h) override {
        calls.push_back("resize " + std::to_string(width) + "x" + std::to_string(h));
        height = h;
        return {};
    }
    platform::Result<void> place_window() override {
        calls.push_back("place window");
        return {};
    }

    bool window = true;
    std::map<std::string, std::pair<double, double>> placed;

private:
    std::optional<platform::Result<void>> record(const std::string& operation, const std::string& label) {
        calls.push_back(operation + " " + label);
        if (failing[operation].contains(label)) return platform::Result<void>(platform::fail("refused"));
        return std::nullopt;
    }
};

std::vector<sync::ValidatedWidget> validated(const sync::WidgetSnapshot& snapshot) {
    auto checked = sync::validate_widget_layouts(snapshot);
    EXPECT_TRUE(checked) << checked.error().message;
    return checked ? *checked : std::vector<sync::ValidatedWidget>{};
}

TEST(QuickChatWidgetReconcile, CreatesPlacesShowsAndSizesThenReusesOnTheSameSnapshot) {
    RecordingHost host;
    std::set<std::string> tracked;
    const auto widgets = validated(snapshot_of({layout("a", true), layout("b", false)}));
    const std::string a = widgets[0].label;
    const std::string b = widgets[1].label;
    ASSERT_TRUE(sync::reconcile_widget_views(host, tracked, widgets, true, true));
    EXPECT_EQ(host.calls, (std::vector<std::string>{"create " + a, "place " + a, "create " + b, "place " + b,
                                                    "show " + a, "conceal " + b, "resize 640x560", "place window"}));
    EXPECT_EQ(tracked, (std::set<std::string>{a, b}));

    host.calls.clear();
    ASSERT_TRUE(sync::reconcile_widget_views(host, tracked, widgets, true, true));
    EXPECT_EQ(host.calls, (std::vector<std::string>{"place " + a, "place " + b, "show " + a, "conceal " + b}))
        << "the same snapshot reuses every view and the window is the right size";

    // A view the shell no longer has is made again.
    host.views.erase(b);
    host.calls.clear();
    ASSERT_TRUE(sync::reconcile_widget_views(host, tracked, widgets, true, true));
    EXPECT_EQ(host.calls[1], "create " + b);
}

TEST(QuickChatWidgetReconcile, ANewIdentityReplacesTheOldViewAfterItIsPlaced) {
    RecordingHost host;
    std::set<std::string> tracked;
    auto before = snapshot_of({layout("a", true)});
    ASSERT_TRUE(sync::reconcile_widget_views(host, tracked, validated(before), true, true));
    const std::string old_label = *tracked.begin();

    // Moving keeps the view; a new Gateway generation is a new identity.
    auto moved = before;
    moved.widgets[0].x = 30;
    moved.widgets[0].visible = false;
    host.calls.clear();
    ASSERT_TRUE(sync::reconcile_widget_views(host, tracked, validated(moved), true, true));
    EXPECT_EQ(host.calls, (std::vector<std::string>{"place " + old_label, "conceal " + old_label}));
    EXPECT_EQ(host.placed[old_label].first, 30);

    auto reconnected = before;
    reconnected.gatewayGeneration = 13;
    const auto widgets = validated(reconnected);
    const std::string new_label = widgets[0].label;
    host.calls.clear();
    ASSERT_TRUE(sync::reconcile_widget_views(host, tracked, widgets, true, true));
    EXPECT_EQ(host.calls, (std::vector<std::string>{"create " + new_label, "place " + new_label, "hide " + old_label,
                                                    "close " + old_label, "show " + new_label}));
    EXPECT_EQ(tracked, std::set<std::string>{new_label});

    // An untracked leftover of the same label is closed before creating.
    tracked.clear();
    host.calls.clear();
    ASSERT_TRUE(sync::reconcile_widget_views(host, tracked, widgets, true, true));
    EXPECT_EQ(host.calls[0], "close " + new_label);
    EXPECT_EQ(host.calls[1], "create " + new_label);
}

TEST(QuickChatWidgetReconcile, AFailedSyncClosesOnlyItsOwnCreations) {
    RecordingHost host;
    std::set<std::string> tracked;
    const auto first = validated(snapshot_of({layout("kept", false)}));
    ASSERT_TRUE(sync::reconcile_widget_views(host, tracked, first, true, true));
    const std::string kept = first[0].label;

    const auto widgets = validated(snapshot_of({layout("kept", false), layout("new", true), layout("broken", false)}));
    const std::string added = widgets[1].label;
    host.failing["create"].insert(widgets[2].label);
    host.calls.clear();
    auto failed = sync::reconcile_widget_views(host, tracked, widgets, true, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "refused");
    EXPECT_EQ(host.calls.back(), "close " + added);
    EXPECT_TRUE(host.views.contains(kept)) << "the view the page had stays";
    EXPECT_FALSE(host.views.contains(added));
    EXPECT_EQ(tracked, std::set<std::string>{kept});

    // A retirement whose hide fails stops the sync with its sentence, and
    // what this sync made is closed again.
    host.failing.clear();
    host.failing["hide"].insert(kept);
    const auto replacing = validated(snapshot_of({layout("other", true)}));
    failed = sync::reconcile_widget_views(host, tracked, replacing, true, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Could not hide obsolete Quick Chat widget: refused");
    EXPECT_FALSE(host.views.contains(replacing[0].label));
    EXPECT_EQ(tracked, std::set<std::string>{kept});

    // A retired view that will not close stays tracked for the next try.
    host.failing.clear();
    host.failing["close"].insert(kept);
    ASSERT_TRUE(sync::reconcile_widget_views(host, tracked, replacing, true, true));
    EXPECT_EQ(tracked, (std::set<std::string>{kept, replacing[0].label}));
}

TEST(QuickChatWidgetReconcile, AnEmptySnapshotRetiresEverythingAndTheWindowFollowsTheReplyArea) {
    RecordingHost host;
    std::set<std::string> tracked;
    ASSERT_TRUE(sync::reconcile_widget_views(host, tracked, validated(snapshot_of({layout()})), true, true));
    ASSERT_TRUE(sync::reconcile_widget_views(host, tracked, {}, false, true));
    EXPECT_TRUE(tracked.empty());
    EXPECT_TRUE(host.views.empty());
    EXPECT_EQ(host.height, 152);
    struct Case {
        bool expanded;
        bool has_widgets;
        int height;
    };
    for (const Case c : {Case{false, true, 152}, Case{false, false, 152}, Case{true, false, 520}, Case{true, true, 560}})
        EXPECT_EQ(sync::widget_window_height(c.expanded, c.has_widgets), c.height);
    host.calls.clear();
    ASSERT_TRUE(sync::reconcile_widget_views(host, tracked, {}, false, false));
    EXPECT_TRUE(host.calls.empty()) << "a window at its height is left alone";
}

TEST(QuickChatWidgetRetire, VisitsEveryLabelAndReportsTheFirstFailedHide) {
    RecordingHost host;
    host.views = {"a", "b", "c"};
    std::set<std::string> tracked = {"a", "b", "c", "gone"};
    host.failing["hide"] = {"a", "b"};
    auto retired = sync::hide_stale_widgets(host, tracked, true);
    ASSERT_FALSE(retired);
    EXPECT_EQ(retired.error().message, "Could not hide stale Quick Chat widget a: refused");
    EXPECT_EQ(tracked, (std::set<std::string>{"a", "b"})) << "the closed and the gone labels go";
    EXPECT_EQ(host.views, (std::set<std::string>{"a", "b"}));

    host.failing.clear();
    host.failing["close"] = {"a"};
    EXPECT_TRUE(sync::hide_stale_widgets(host, tracked, true)) << "a failed close is not reported";
    EXPECT_EQ(tracked, std::set<std::string>{"a"});
    host.failing["hide"] = {"a"};
    EXPECT_TRUE(sync::hide_stale_widgets(host, tracked, false)) << "without the report flag nothing is answered";
}

// --- the whole sync under the renderer session ---------------------------

class QuickChatWidgetSync : public ::testing::Test {
protected:
    void SetUp() override {
        client->generation.store(12);
        auto renderer = state->renderer().lock();
        renderer->session = quickchat_session::new_renderer_session("page-1", 5);
        quickchat_session::record_visibility(*renderer->session, 2, true);
    }
    platform::Result<void> run(const sync::WidgetSnapshot& snapshot) {
        return sync::sync_quickchat_widgets(host, *state, *client, snapshot);
    }

    RecordingHost host;
    std::shared_ptr<gateway_ws::GatewayClient> client = gateway_ws::new_gateway_client();
    std::shared_ptr<quickchat::QuickChatState> state = quickchat::new_quickchat_state(false);
};

TEST_F(QuickChatWidgetSync, StaleSnapshotsChangeNothing) {
    auto stale_id = snapshot_of({layout()});
    stale_id.sessionId = "page-0";
    stale_id.generation = 4;
    auto stale_epoch = snapshot_of({layout()});
    stale_epoch.rendererEpoch = 4;
    stale_epoch.generation = 4;
    auto at_the_hide = snapshot_of({layout()});
    {
        auto renderer = state->renderer().lock();
        quickchat_session::record_visibility(*renderer->session, 3, false);
        quickchat_session::record_visibility(*renderer->session, 4, true);
    }
    at_the_hide.generation = 3;
    for (const auto& snapshot : {stale_id, stale_epoch, at_the_hide}) EXPECT_TRUE(run(snapshot));
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(state->renderer().lock()->widgets.empty());

    auto current = snapshot_of({layout()});
    current.generation = 4;
    ASSERT_TRUE(run(current));
    EXPECT_EQ(state->renderer().lock()->widgets.size(), 1u);
}

TEST_F(QuickChatWidgetSync, ChecksTheSessionTheWindowAndTheGatewayBeforeAnyView) {
    auto blank = snapshot_of({layout()});
    blank.sessionId = "   ";
    EXPECT_EQ(run(blank).error().message, quickchat_session::k_session_invalid);
    auto long_id = snapshot_of({layout()});
    long_id.sessionId = std::string(129, 's');
    EXPECT_EQ(run(long_id).error().message, quickchat_session::k_session_invalid);

    client->generation.store(13);
    EXPECT_EQ(run(snapshot_of({layout()})).error().message, gateway_ws::k_generation_moved);
    client->generation.store(12);
    host.window = false;
    EXPECT_EQ(run(snapshot_of({layout()})).error().message, sync::k_closed_before_update);
    EXPECT_TRUE(host.calls.empty());
}

}  // namespace
}  // namespace zentrova_desktop
