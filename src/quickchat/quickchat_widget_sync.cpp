/*
 * Turns the page's JSON arguments into a checked snapshot and brings the native views and window
 * into line with it. Reading, which needs no lock, yields a `WidgetSnapshot`; the sync then takes
 * the renderer lock, drops outdated snapshots, validates the layouts into labelled widgets and
 * reconciles those with the host. The set of tracked labels, kept in the renderer state, links one
 * sync to the next: a label found there whose view still exists is reused. Retirement empties such
 * a set outside a sync and keeps the labels it could not close.
 */
#include "quickchat/quickchat_widget_sync.hpp"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "connection/connection_hooks.hpp"
#include "korvi/format.hpp"
#include "platform/crypto.hpp"
#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "platform/text.hpp"
#include "quickchat/quickchat.hpp"
#include "quickchat/quickchat_session.hpp"
#include "quickchat/quickchat_widget_url.hpp"

namespace zentrova_desktop::quickchat_widget_sync {

namespace {

constexpr std::string_view k_command = "quickchat_sync_widgets";

std::string invalid_args(std::string_view key, std::string_view reason) {
    return korvi::format("invalid args `{}` for command `{}`: {}", key, k_command, reason);
}

// For "expanded" this gives "invalid args `expanded` for command `quickchat_sync_widgets`: command
// quickchat_sync_widgets missing required key expanded".
std::string missing_key(std::string_view key) {
    return invalid_args(key, korvi::format("command {} missing required key {}", k_command, key));
}

// Built on the first call and shared afterwards. The members stand in the struct's field order,
// which the array form of a layout depends on, so keep the two in step.
const platform::json::Record<QuickChatWidgetLayout>& layout_record() {
    static const auto record = platform::json::Record<QuickChatWidgetLayout>("struct QuickChatWidgetLayout")
                                   .member("key", &QuickChatWidgetLayout::key)
                                   .member("url", &QuickChatWidgetLayout::url)
                                   .member("sandbox", &QuickChatWidgetLayout::sandbox)
                                   .member("x", &QuickChatWidgetLayout::x)
                                   .member("y", &QuickChatWidgetLayout::y)
                                   .member("width", &QuickChatWidgetLayout::width)
                                   .member("height", &QuickChatWidgetLayout::height)
                                   .member("visible", &QuickChatWidgetLayout::visible);
    return record;
}

// Exists only so that the bare array can be read as a member of a record, with `layout_record`
// applied to its elements.
struct WidgetList {
    std::vector<QuickChatWidgetLayout> widgets;
};

const platform::json::Record<WidgetList>& widget_list_record() {
    static const auto record =
        platform::json::Record<WidgetList>("struct WidgetList").member("widgets", &WidgetList::widgets, layout_record());
    return record;
}

// An explicit null counts as a missing key. The pointer leads into `args` and is good only while
// that object lives unchanged.
const nlohmann::json* required(const nlohmann::json& args, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
}

platform::Result<bool> boolean_arg(const nlohmann::json& args, std::string_view key) {
    const nlohmann::json* value = required(args, key);
    if (!value) return platform::fail(missing_key(key));
    if (!value->is_boolean()) return platform::fail(invalid_args(key, "expected a boolean"));
    return value->get<bool>();
}

// A JSON integer may be held as signed or unsigned, so both forms are taken: a signed 7 passes,
// while -1 and 7.0 get the type sentence.
platform::Result<std::uint64_t> unsigned_arg(const nlohmann::json& args, std::string_view key) {
    const nlohmann::json* value = required(args, key);
    if (!value) return platform::fail(missing_key(key));
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return platform::fail(invalid_args(key, "expected an unsigned integer"));
}

// The edges are inclusive: x 0 with width 641 just fits, and y 401 with height 160 ends exactly at
// 561. The height may only be from 159.5 to 160.5, and a non-finite number fails whatever the rest
// holds.
bool bounds_valid(const QuickChatWidgetLayout& layout) {
    const bool finite = std::isfinite(layout.x) && std::isfinite(layout.y) && std::isfinite(layout.width) &&
                        std::isfinite(layout.height);
    return finite && layout.x >= 0 && layout.y >= 0 && layout.width >= 1 && layout.y + layout.height <= k_max_bottom &&
           layout.x + layout.width <= k_max_right && std::fabs(layout.height - k_widget_height) <= k_height_tolerance;
}

platform::Result<void> failure(std::string_view sentence) { return platform::fail(std::string(sentence)); }

}  // namespace

// Arguments are read in a fixed order and the first bad one is the answer. Only `surfaceUrl` may
// be absent; validation refuses that later if there is any layout to check against it.
platform::Result<WidgetSnapshot> read_widget_snapshot(const nlohmann::json& args) {
    if (!args.is_object()) return platform::fail(invalid_args("widgets", "expected an object of arguments"));
    WidgetSnapshot snapshot;
    const nlohmann::json* widgets = required(args, "widgets");
    if (!widgets) return platform::fail(missing_key("widgets"));
    // The list is wrapped in an object again to suit `WidgetList`, and a fault inside a layout is
    // reported under the `widgets` argument.
    auto list = platform::json::read_value(widget_list_record(), nlohmann::json{{"widgets", *widgets}});
    if (!list) return platform::fail(invalid_args("widgets", list.error().message));
    snapshot.widgets = std::move(list->widgets);

    auto has_widgets = boolean_arg(args, "hasWidgets");
    if (!has_widgets) return std::unexpected(has_widgets.error());
    snapshot.hasWidgets = *has_widgets;
    auto expanded = boolean_arg(args, "expanded");
    if (!expanded) return std::unexpected(expanded.error());
    snapshot.expanded = *expanded;

    const nlohmann::json* session = required(args, "sessionId");
    if (!session) return platform::fail(missing_key("sessionId"));
    if (!session->is_string()) return platform::fail(invalid_args("sessionId", "expected a string"));
    snapshot.sessionId = session->get<std::string>();

    // Pairs each key with the field it fills, so the three counters share one check and one
    // wording.
    for (auto [key, field] : {std::pair{"rendererEpoch", &WidgetSnapshot::rendererEpoch},
                              std::pair{"generation", &WidgetSnapshot::generation},
                              std::pair{"gatewayGeneration", &WidgetSnapshot::gatewayGeneration}}) {
        auto value = unsigned_arg(args, key);
        if (!value) return std::unexpected(value.error());
        snapshot.*field = *value;
    }

    if (const nlohmann::json* surface = required(args, "surfaceUrl")) {
        if (!surface->is_string()) return platform::fail(invalid_args("surfaceUrl", "expected a string"));
        snapshot.surfaceUrl = surface->get<std::string>();
    }
    return snapshot;
}

// The zero bytes keep neighbouring fields apart: key "a" with URL "bc" would otherwise hash like
// key "ab" with URL "c". A change in any of the four inputs gives a new label, and so a new view
// instead of a reused one.
std::string widget_identity_label(std::uint64_t gateway_generation, std::string_view key, std::string_view url,
                                  std::string_view sandbox) {
    std::string identity = std::to_string(gateway_generation);
    identity.push_back('\0');
    identity.append(key);
    identity.push_back('\0');
    identity.append(url);
    identity.push_back('\0');
    identity.append(sandbox);
    return "quickchat-widget-" + platform::crypto::sha256_hex(identity);
}

// An empty list passes with either value of `hasWidgets`; with content, 32 layouts pass and 33 do
// not.
platform::Result<void> check_widget_count(const WidgetSnapshot& snapshot) {
    if (snapshot.hasWidgets && snapshot.widgets.size() > k_max_widgets) return failure(k_too_many);
    if (!snapshot.hasWidgets && !snapshot.widgets.empty()) return failure(k_without_content);
    return {};
}

platform::Result<std::vector<ValidatedWidget>> validate_widget_layouts(const WidgetSnapshot& snapshot) {
    std::vector<ValidatedWidget> validated;
    // These views point into the snapshot's own keys, which stay put for the whole call.
    std::set<std::string_view> keys;
    std::set<std::string> labels;
    std::size_t visible = 0;
    // Only noted in the loop, so that a fault in a later layout, or a second visible widget, is
    // answered before a repeated identity.
    bool labels_unique = true;
    for (const QuickChatWidgetLayout& layout : snapshot.widgets) {
        if (!keys.insert(layout.key).second) return platform::fail(std::string(k_keys_not_unique));
        if (platform::text::trim(layout.key).empty() || layout.key.size() > k_max_key_bytes)
            return platform::fail(std::string(k_key_invalid));
        if (layout.sandbox != "scripts" && layout.sandbox != "strict")
            return platform::fail(std::string(k_sandbox_invalid));
        if (!bounds_valid(layout)) return platform::fail(std::string(k_bounds_invalid));
        auto url = quickchat_widget_url::validate_quickchat_widget_url(layout.url);
        if (!url) return std::unexpected(url.error());
        if (!snapshot.surfaceUrl) return platform::fail(std::string(k_no_capability));
        if (!quickchat_widget_url::widget_url_within_surface(*url, *snapshot.surfaceUrl))
            return platform::fail(std::string(k_other_capability));
        // Hashes the URL text as the page sent it, not the parsed form, so two spellings of one
        // address count as two identities.
        std::string label = widget_identity_label(snapshot.gatewayGeneration, layout.key, layout.url, layout.sandbox);
        if (!labels.insert(label).second) labels_unique = false;
        if (layout.visible) ++visible;
        validated.push_back(ValidatedWidget{layout, std::move(*url), std::move(label)});
    }
    // None visible is accepted; the rule only forbids a second one.
    if (visible > 1) return platform::fail(std::string(k_one_visible));
    if (!labels_unique) return platform::fail(std::string(k_identities_not_unique));
    return validated;
}

// A window that is not expanded is 152 high even when it has widgets; expanded, it is 560 with
// widgets and 520 without.
int widget_window_height(bool expanded, bool has_widgets) {
    if (!expanded) return k_compact_height;
    return has_widgets ? k_widgets_height : k_expanded_height;
}

// The order matters: new views are made and all are placed before obsolete ones go, so a failed
// creation costs the page no view. `tracked` is only read until the last step, which is why each
// early return leaves it as it was.
platform::Result<void> reconcile_widget_views(WidgetViewHost& host, std::set<std::string>& tracked,
                                              const std::vector<ValidatedWidget>& widgets, bool expanded,
                                              bool has_widgets) {
    std::vector<std::string> created;
    // A failure leaves the views the page had as they were and takes back
    // only what this sync added.
    auto undo = [&](platform::Error error) -> platform::Result<void> {
        for (const auto& label : created) {
            // A view that will not close is left to the next sync, which
            // closes an untracked view of its label before creating one.
            if (host.has_view(label)) (void)host.close_view(label);
        }
        return std::unexpected(std::move(error));
    };

    std::set<std::string> listed;
    for (const ValidatedWidget& widget : widgets) {
        listed.insert(widget.label);
        // A tracked label alone is not enough, since its native view may be gone; such a widget is
        // created anew.
        if (!tracked.contains(widget.label) || !host.has_view(widget.label)) {
            // A view of this label that no sync tracks is a leftover of a
            // creation whose sync stopped waiting for it.
            if (host.has_view(widget.label)) (void)host.close_view(widget.label);
            if (auto made = host.create_view(widget); !made) return undo(std::move(made.error()));
            created.push_back(widget.label);
        }
        // Runs for reused views too, as a widget can move without changing identity. The undo step
        // closes created views but does not move a reused one back.
        if (auto placed = host.place_view(widget.label, widget.layout); !placed) return undo(std::move(placed.error()));
    }

    std::set<std::string> still_open;
    // Retires tracked views that the snapshot no longer lists. A label whose view has already gone
    // is skipped here and drops out of the set at the end.
    for (const auto& label : tracked) {
        if (listed.contains(label) || !host.has_view(label)) continue;
        if (auto hidden = host.hide_view(label); !hidden)
            return undo(platform::Error(
                korvi::format("Could not hide obsolete Quick Chat widget: {}", hidden.error().message)));
        // The view is already hidden, so a failed close does not fail the sync; its label stays
        // tracked for a later try.
        if (!host.close_view(label)) still_open.insert(label);
    }

    // Waits until all listed views are placed and the obsolete ones hidden, so a widget is not
    // shown before it has its position.
    for (const ValidatedWidget& widget : widgets) {
        if (auto applied = host.apply_visibility(widget.label, widget.layout.visible); !applied)
            return undo(std::move(applied.error()));
    }

    // Both heights are whole numbers, so the 0.5 tolerance skips only an exact match: 560 against
    // 560 does nothing, 559 resizes. The window is placed again only after a resize.
    const int target = widget_window_height(expanded, has_widgets);
    auto height = host.window_height();
    if (!height) return undo(platform::Error(korvi::format("Could not read Quick Chat size: {}", height.error().message)));
    if (std::abs(*height - target) > k_height_tolerance) {
        if (auto resized = host.resize_window(k_window_width, target); !resized)
            return undo(platform::Error(
                korvi::format("Could not resize Quick Chat for widgets: {}", resized.error().message)));
        if (auto placed = host.place_window(); !placed) return undo(std::move(placed.error()));
    }

    // The new set is the listed labels plus those that would not close, put in place only now that
    // every step has succeeded.
    listed.merge(still_open);
    tracked = std::move(listed);
    return {};
}

// One failure does not stop the walk. With `report` false, failed hides go unreported, though
// their labels still stay in the set.
platform::Result<void> hide_stale_widgets(WidgetViewHost& host, std::set<std::string>& tracked, bool report) {
    std::optional<platform::Error> first;
    for (auto it = tracked.begin(); it != tracked.end();) {
        if (!host.has_view(*it)) {
            it = tracked.erase(it);
            continue;
        }
        if (auto hidden = host.hide_view(*it); !hidden) {
            // A view that cannot be hidden is not closed either; it keeps its label, and only the
            // first such error is kept.
            if (report && !first)
                first = platform::Error(
                    korvi::format("Could not hide stale Quick Chat widget {}: {}", *it, hidden.error().message));
            ++it;
            continue;
        }
        // A view that will not close stays tracked, so that the next retirement
        // tries again.
        if (host.close_view(*it)) {
            it = tracked.erase(it);
        } else {
            ++it;
        }
    }
    if (first) return std::unexpected(std::move(*first));
    return {};
}

// Cheap refusals come first and native changes last, so any failure before the reconcile step
// leaves views and window untouched.
platform::Result<void> sync_quickchat_widgets(WidgetViewHost& host, quickchat::QuickChatState& state,
                                              gateway_ws::GatewayClient& client, const WidgetSnapshot& snapshot) {
    if (auto valid = quickchat_session::check_session_id(snapshot.sessionId); !valid) return valid;
    // Held to the end of the call, because the reconcile step reads and replaces
    // `renderer->widgets` through it.
    auto renderer = state.renderer().lock();
    // With `hideGeneration` 5, a snapshot of generation 5 or lower is dropped and 6 goes on.
    // Dropping answers success, and comes before the window check so that an outdated snapshot
    // raises no error.
    const auto& session = renderer->session;
    // A snapshot of a page, a showing or a hide that has been superseded.
    if (!session || session->sessionId != snapshot.sessionId || session->rendererEpoch != snapshot.rendererEpoch ||
        session->hidden || snapshot.generation <= session->hideGeneration)
        return {};
    if (!host.has_window()) return failure(k_closed_before_update);
    if (auto counted = check_widget_count(snapshot); !counted) return counted;
    // Precedes validation because the labels are hashed with this generation; one that does not
    // match must not name any view.
    if (auto same = connection_hooks::check_quickchat_gateway_generation(client, snapshot.gatewayGeneration); !same)
        return same;
    auto widgets = validate_widget_layouts(snapshot);
    if (!widgets) return std::unexpected(widgets.error());
    return reconcile_widget_views(host, renderer->widgets, *widgets, snapshot.expanded, snapshot.hasWidgets);
}

}  // namespace zentrova_desktop::quickchat_widget_sync
