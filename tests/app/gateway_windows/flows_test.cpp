// The decisions of the window flows without a window shell: the Primary
// target from the connection and what a change of it restages, which window
// a request uses and what it cancels, the windows sync's hold on "main", and
// what the main window's reload needs.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connection/gateway_ws.hpp"
#include "gateway_windows/document_switching.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gateway_windows/main_window_preparation.hpp"
#include "gateway_windows/primary_target.hpp"
#include "gateway_windows/window_opening.hpp"
#include "gateway_windows/windows_sync.hpp"
#include "platform/crypto.hpp"

namespace zentrova_desktop::gateway_windows {
namespace {

using platform::url::Url;
using SyncKind = MainDocumentStatus::Kind;

// The helper returns a value, so it can't use ASSERT. A text that does not parse is recorded as a
// failure and yields an empty Url, which lets the calling test go on without dereferencing a
// failed result.
Url address(std::string_view text) {
    auto parsed = Url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Url();
}

// A ready document of `gateway` in `label`, based at `base`.
WindowEntry& ready_window(GatewayWindowsState& state, const std::string& label, const std::string& gateway,
                          std::string_view base = "https://gw.example/app/") {
    // Works on a label that is new or already known. The reference returned is to the entry in
    // `state`, so callers can spoil one property of the ready window afterwards, for example reset
    // its grant to make it a loading one.
    WindowEntry& entry = window_entry(state, label);
    entry.gateway_id = gateway;
    entry.active.emplace();
    entry.active->document_token = "doc-" + label;
    entry.active->base_url = address(base);
    entry.active->current_url = address(std::string(base) + "chat");
    // The grant is what tells a ready page from one still loading. Tests below reset this field to
    // get a window whose document is attached but not yet ready.
    entry.active->granted_token = "grant-" + label;
    entry.active->phase = DocumentPhase::Attached;
    // The window is up to date with the target at the moment of this call. A test that wants an
    // outdated Primary window has to raise `primary_generation` after it, since raising it before
    // would just be copied here.
    if (gateway == k_primary_id) entry.primary_generation_seen = state.primary_generation;
    return entry;
}

// --- the connection's native control ---

struct Connection {
    // A client with a remote target, a matching grant and generation 5, with its state set by
    // hand. Tests change one of these and ask `control()` again to see which of them the script,
    // the key or a refusal depends on.
    std::shared_ptr<gateway_ws::GatewayClient> client = gateway_ws::new_gateway_client();
    Connection() {
        {
            // The braces end the lock on the configuration once target and grant are in place, so
            // it is not held for the rest of the constructor.
            auto config = client->config.lock();
            config->target = gateway_target::GatewayTarget::from("wss://gw.example/app", platform::SecretString("t0k"),
                                                                std::nullopt, std::nullopt, true);
            config->native_control_grant = device_proof::NativeControlGrant{
                {device_proof::ConnectAuth::Kind::Token, platform::SecretString("t0k")}, {"operator.read"}};
        }
        // The same 5 is passed by `control()`. The two must stay equal, or the default connection
        // would be refused like the case that stores 6.
        client->generation.store(5);
        set_up(true);
    }
    void set_up(bool up) {
        // The client keeps its state as an atomic integer, hence the cast from the enum. No event
        // is raised here; the next `control()` call just reads the new value.
        client->state.store(static_cast<std::uint64_t>(up ? gateway_ws::GatewayConnectionState::Up
                                                          : gateway_ws::GatewayConnectionState::Down));
    }
    platform::Result<NativeControl> control(std::string_view document = "https://gw.example/app") {
        // The generation is fixed at 5 and stands for the one the caller saw earlier, so a client
        // that has moved on to another generation is refused.
        return primary_control_script(*client, 5, document);
    }
};

TEST(PrimaryControl, ComesFromTheConnectionAndKeysOnItsCredential) {
    Connection connection;
    auto up = connection.control();
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(up->dashboard_url.href(), "https://gw.example/app");
    // The credential has to appear in both scripts while the connection is up. Matching a fragment
    // of the text keeps the assertions independent of the rest of the script.
    EXPECT_NE(up->script.find("\"legacyAuth\":{\"token\":\"t0k\"}"), std::string::npos);
    EXPECT_NE(up->page_auth_script.find("\"t0k\""), std::string::npos);

    // Down, the page gets no credential, but the Gateway is the same one.
    connection.set_up(false);
    auto down = connection.control();
    ASSERT_TRUE(down);
    EXPECT_NE(down->script.find("\"legacyAuth\":{}"), std::string::npos);
    EXPECT_NE(down->script, up->script);
    EXPECT_EQ(down->connection_key, up->connection_key);

    // Another credential is another key.
    connection.client->config.lock()->target->token = platform::SecretString("other");
    auto other = connection.control();
    ASSERT_TRUE(other);
    EXPECT_NE(other->connection_key, up->connection_key);

    struct Case {
        const char* name;
        std::function<void(Connection&)> change;
        const char* document;
        std::string sentence;
    };
    const char* dashboard = "https://gw.example/app";
    const Case cases[] = {
        {"another document", [](Connection&) {}, "https://gw.example/other", std::string(k_window_changed)},
        {"a newer generation", [](Connection& c) { c.client->generation.store(6); }, dashboard,
         "Native Gateway connection changed."},
        {"a local target", [](Connection& c) { c.client->config.lock()->target->remote = false; }, dashboard,
         "Native Gateway connection changed."},
        {"no target", [](Connection& c) { c.client->config.lock()->target.reset(); }, dashboard,
         "Gateway configuration unavailable."},
        {"an address that does not parse", [](Connection& c) { c.client->config.lock()->target->url = "wss://"; },
         dashboard, "Invalid native Gateway address."},
    };
    // Every case starts from a new connection that would be accepted, so the one change made to
    // it, or the other document asked for, is the sole reason for the refusal and its sentence.
    for (const auto& c : cases) {
        Connection fresh;
        c.change(fresh);
        auto refused = fresh.control(c.document);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().message, c.sentence) << c.name;
    }
}

// Every SSH Gateway on the default remote port is dialled at the same
// loopback URL. Each is a Gateway of its own all the same: with the same
// credential its key is its own, and the Primary moving from one to the
// other restages the windows that show it. A direct Gateway's key is its
// URL, and its connection key the digest it always was.
TEST(PrimaryControl, TwoSshGatewaysAtOneLoopbackUrlAreTwoTargets) {
    Connection connection;
    // The digest is taken over three parts joined by newlines: the target's URL, the kind of
    // credential and the credential. Changing the order, the separator or the URL's form would
    // change the key of every direct Gateway.
    const std::string direct_text = "wss://gw.example/app\ntoken\nt0k";
    auto direct = connection.control();
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_EQ(direct->connection_key, platform::crypto::sha256_hex(direct_text));

    // Both calls build the same URL and token and differ in `key` alone. The lock ends with the
    // lambda, before the next `control()` call.
    auto point_at = [&](std::string key) {
        auto config = connection.client->config.lock();
        config->target = gateway_target::GatewayTarget::from("ws://127.0.0.1:18789", platform::SecretString("t0k"),
                                                            std::nullopt, std::nullopt, true);
        config->target->key = std::move(key);
    };
    point_at("ssh://a@host-a.test:22/18789");
    auto a = connection.control("http://127.0.0.1:18789/");
    ASSERT_TRUE(a) << a.error().message;
    point_at("ssh://b@host-b.test:22/18789");
    auto b = connection.control("http://127.0.0.1:18789/");
    ASSERT_TRUE(b) << b.error().message;
    // Equal scripts are the point of this setup: neither the address nor the script can tell A
    // from B here, so the connection key has to.
    EXPECT_EQ(a->script, b->script);
    EXPECT_NE(a->connection_key, b->connection_key);

    GatewayWindowsState state;
    (void)update_primary_target(state, a->dashboard_url, a->script, true, true, a->connection_key);
    ready_window(state, "gateway-1", std::string(k_primary_id), "http://127.0.0.1:18789/");
    const auto generation = state.primary_generation;
    auto update = update_primary_target(state, b->dashboard_url, b->script, true, true, b->connection_key);
    EXPECT_EQ(state.primary_generation, generation + 1) << "B was taken for A";
    ASSERT_EQ(update.restage.size(), 1u);
    EXPECT_EQ(update.restage[0].label, "gateway-1");
}
TEST(PrimaryControl, DocumentTargetOfTheRegistry) {
    GatewayWindowsState state;
    // With no target stored there is nothing to build from, and the result is an error for the
    // caller to show, not an empty target.
    EXPECT_EQ(build_primary_document_target(state, nullptr).error().message, "The Primary Gateway is not ready yet.");
    // A local target carries its own script in `detail`, so a null client is enough and the stored
    // text comes back unchanged.
    state.primary = PrimaryGatewayTarget{address("http://127.0.0.1:4000/"), "window.local = 1;"};
    state.primary_remote = false;
    auto local = build_primary_document_target(state, nullptr);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->detail, "window.local = 1;");

    // For a remote target the stored detail is not used: it is empty here, yet the result below
    // has the script the live connection gives. Without a client there is no source for that
    // script, so the call is refused.
    state.primary = PrimaryGatewayTarget{address("https://gw.example/app"), std::nullopt};
    state.primary_remote = true;
    EXPECT_EQ(build_primary_document_target(state, nullptr).error().message,
              "Native Gateway connection is unavailable.");
    Connection connection;
    auto remote = build_primary_document_target(state, connection.client.get());
    ASSERT_TRUE(remote) << remote.error().message;
    EXPECT_EQ(remote->detail, connection.control()->script);
    // A connection that now serves another dashboard refuses.
    state.primary = PrimaryGatewayTarget{address("https://gw.example/old"), std::nullopt};
    EXPECT_EQ(build_primary_document_target(state, connection.client.get()).error().message, k_window_changed);
}

// --- storing a Primary target ---

struct Published {
    // The starting point for target changes: a keyed remote target at generation 2. An update that
    // counts as a new target therefore leaves 3, and one that does not leaves 2.
    GatewayWindowsState state;
    Published() {
        state.primary = PrimaryGatewayTarget{address("https://gw.example/app/"), "script-up", "key-1"};
        state.primary_remote = true;
        state.primary_generation = 2;
    }
};

TEST(PrimaryTarget, OnlyANewAddressOrCredentialRestages) {
    struct Case {
        const char* name;
        const char* url;
        std::optional<std::string> detail;
        std::optional<std::string> key;
        bool raised;
        bool in_place;
    };
    // With a key on both sides, address and key decide. A new script under "key-1" is handed to
    // the window in place, while "key-2" restages it even though the script is the same. Going
    // from a key to no key also counts as a new target.
    const Case cases[] = {
        {"the same target", "https://gw.example/app/", "script-up", "key-1", false, false},
        {"the connection went down", "https://gw.example/app/", "script-down", "key-1", false, true},
        {"another credential", "https://gw.example/app/", "script-up", "key-2", true, false},
        {"another address", "https://gw.example/other/", "script-up", "key-1", true, false},
        {"a local target after a remote one", "https://gw.example/app/", std::nullopt, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        Published published;
        auto& state = published.state;
        // One ready Primary window is enough to see the outcome: it turns up in `restage`, in
        // `in_place`, or in neither when nothing changed.
        ready_window(state, "gateway-a", "primary");
        auto update = update_primary_target(state, address(c.url), c.detail, true, true, c.key);
        EXPECT_EQ(state.primary_generation, c.raised ? 3u : 2u) << c.name;
        // The new detail is stored in every case, including the one that raises no generation, so
        // a window built later gets the current script.
        EXPECT_EQ(state.primary->detail, c.detail) << c.name;
        EXPECT_EQ(update.restage.size(), c.raised ? 1u : 0u) << c.name;
        EXPECT_EQ(update.in_place.size(), c.in_place ? 1u : 0u) << c.name;
        // A restaged window has a document pending in it. One updated in place has none and keeps
        // the page it shows.
        EXPECT_EQ(state.windows.at("gateway-a").pending.has_value(), c.raised) << c.name;
    }
    // Neither target keyed: the detail decides, as for the local Gateway.
    GatewayWindowsState local;
    // No key is passed here. An empty detail that stays empty leaves generation 0, and the change
    // from empty to "bridge" raises it to 1, even though the address is the same.
    local.primary = PrimaryGatewayTarget{address("http://127.0.0.1:4000/"), std::nullopt};
    update_primary_target(local, address("http://127.0.0.1:4000/"), std::nullopt, false, false);
    EXPECT_EQ(local.primary_generation, 0u);
    update_primary_target(local, address("http://127.0.0.1:4000/"), "bridge", false, false);
    EXPECT_EQ(local.primary_generation, 1u);
    EXPECT_EQ(local.primary_remote, false);
}

TEST(PrimaryTarget, WhichWindowsFollowAChange) {
    Published published;
    auto& state = published.state;
    ready_window(state, "gateway-a", "primary");
    // A window on its recovery page is left out of the restage, although it belongs to the Primary
    // Gateway.
    ready_window(state, "gateway-b", "primary").recovery = CarryState{};
    ready_window(state, "gateway-c", "manual-1");
    // A window still switching to the Primary Gateway, and one on its way
    // elsewhere.
    begin_window_document(state, "gateway-d", "primary", std::nullopt);
    begin_window_document(state, "gateway-e", "manual-2", std::nullopt);
    // "main" follows only while it shows a page of its document.
    ready_window(state, "main", "primary");
    // The new key makes this a new target. The fifth argument is false, so "main" is left out of
    // the list and reported through `main_free`, although its entry is a ready Primary window.
    auto update = update_primary_target(state, address("https://gw.example/app/"), "s", true, false, "key-2");
    std::vector<std::string> labels;
    for (const auto& document : update.restage) labels.push_back(document.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"gateway-a", "gateway-d"}));
    EXPECT_TRUE(update.main_free);

    // Needs yet another key: repeating "key-2" would be the same target and restage nothing. With
    // the fifth argument true, "main" joins the list, and "gateway-a" and "gateway-d" are restaged
    // a second time although they already have a document pending.
    update = update_primary_target(state, address("https://gw.example/app/"), "s", true, true, "key-3");
    labels.clear();
    for (const auto& document : update.restage) labels.push_back(document.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"gateway-a", "gateway-d", "main"}));
    EXPECT_FALSE(update.main_free);
    // The tickets are handed out after the whole change is made, so each still names the current
    // document of its window and can be acted on.
    for (const auto& document : update.restage) EXPECT_TRUE(window_document_matches(state, document));

    // The fifth argument is true here as well, but the current address lies on another host than
    // the document's base. Restaging would pull the user out of a page such as a sign-in, so
    // "main" is left alone.
    Published left;
    ready_window(left.state, "main", "primary").active->current_url = address("https://sso.example/login");
    EXPECT_TRUE(update_primary_target(left.state, address("https://gw.example/app/"), "s", true, true, "key-2")
                    .restage.empty());
}

TEST(PrimaryTarget, ARestagedWindowKeepsItsPageOnlyOnTheSameBase) {
    for (const bool same_base : {true, false}) {
        Published published;
        auto& state = published.state;
        ready_window(state, "gateway-a", "primary");
        const char* next = same_base ? "https://gw.example/app/" : "https://gw.example/next/";
        auto update = update_primary_target(state, address(next), "s", true, true, "key-2");
        ASSERT_EQ(update.restage.size(), 1u);
        const auto& document = update.restage[0];
        // The expected address is the page on screen in both cases, as it identifies what is being
        // replaced. The address to load is kept just when the base is unchanged, since "/app/chat"
        // would not lie within "/next/".
        EXPECT_EQ(document.expected_url->href(), "https://gw.example/app/chat");
        EXPECT_EQ(document.address.has_value(), same_base) << next;
    }
}

// --- choosing a window ---

TEST(WindowRequests, RetargetByWhatTheWindowHolds) {
    struct Case {
        const char* name;
        std::function<void(GatewayWindowsState&)> set_up;
        bool reconnect;
        Retarget outcome;
        bool generation_rises;
    };
    // The outcome depends on what the window holds, not just on its Gateway id. A ready page of
    // the right Gateway is shown as it is unless a reconnect was asked for, and a request already
    // under way is joined even by a reconnect.
    const Case cases[] = {
        {"showing it with a live page", [](auto& s) { ready_window(s, "gateway-a", "manual-1"); }, false,
         Retarget::Shown, true},
        {"a reconnect of it", [](auto& s) { ready_window(s, "gateway-a", "manual-1"); }, true, Retarget::NeedsDocument,
         true},
        {"showing another", [](auto& s) { ready_window(s, "gateway-a", "manual-2"); }, false, Retarget::NeedsDocument,
         true},
        {"on its recovery page",
         [](auto& s) { ready_window(s, "gateway-a", "manual-1").recovery = CarryState{}; }, false,
         Retarget::NeedsDocument, true},
        {"a request for it under way",
         [](auto& s) { begin_window_document(s, "gateway-a", "manual-1", std::nullopt); }, true, Retarget::Underway,
         false},
        {"still loading it",
         [](auto& s) {
             auto& entry = ready_window(s, "gateway-a", "manual-1");
             entry.active->granted_token.reset();
             entry.active->carry = CarryState{};
         },
         true, Retarget::Underway, false},
        {"no such window", [](auto&) {}, false, Retarget::NeedsDocument, false},
    };
    for (const auto& c : cases) {
        GatewayWindowsState state;
        c.set_up(state);
        // Read before the call. The last case has no window, and `at()` would throw for it, so its
        // generation is neither read here nor compared below.
        const bool had = state.windows.contains("gateway-a");
        const auto generation = had ? state.windows.at("gateway-a").generation : 0;
        // The last argument says whether the request is also a selection. A reconnect is not one,
        // hence the negation.
        EXPECT_EQ(retarget_gateway_window(state, "gateway-a", "manual-1", c.reconnect, !c.reconnect), c.outcome)
            << c.name;
        if (had) {
            // A raised generation outdates tickets taken earlier for the window. `Underway` leaves
            // it alone, because the work in progress still holds such a ticket and has to be able
            // to finish.
            EXPECT_EQ(state.windows.at("gateway-a").generation, generation + (c.generation_rises ? 1 : 0)) << c.name;
        }
    }

    // A Primary window shows the Primary Gateway only on the current target.
    GatewayWindowsState state;
    ready_window(state, "gateway-p", "primary");
    // The window has seen generation 0 and the target is now at 1, so its page belongs to the
    // older target and needs a new document, although Gateway id and grant still fit.
    ++state.primary_generation;
    EXPECT_EQ(retarget_gateway_window(state, "gateway-p", "primary", false, true), Retarget::NeedsDocument);
}

TEST(WindowRequests, ASelectionIsStampedOnItsDocument) {
    GatewayWindowsState state;
    auto ticket = begin_window_document(state, "gateway-a", "manual-1", std::nullopt).document;
    // Takes the next load sequence, 1, and writes it into the pending document as the second
    // number of its carry. That number later tells whether the window is still the latest
    // selection.
    commit_window_selection(state, ticket, true);
    EXPECT_EQ(state.load_sequence, 1u);
    EXPECT_EQ(state.selected_gateway_id, "manual-1");
    EXPECT_EQ(state.windows.at("gateway-a").pending->carry, (CarryState{1, 1}));
    // A reconnect stamps nothing; a stale ticket does nothing at all.
    commit_window_selection(state, ticket, false);
    EXPECT_EQ(state.load_sequence, 1u);
    // A copy of the valid ticket with a generation the window no longer has. It must not use up a
    // sequence number, as that would outdate the stamp of the real selection.
    auto stale = ticket;
    stale.generation = 0;
    commit_window_selection(state, stale, true);
    EXPECT_EQ(state.load_sequence, 1u);

    // Selecting what is still loading restamps it.
    auto& entry = ready_window(state, "gateway-b", "manual-2");
    entry.active->granted_token.reset();
    entry.active->carry = CarryState{};
    // No new document is begun, so the stamp goes on the active one: the sequence rises from 1 to
    // 2 and the carry becomes {1, 2}.
    EXPECT_EQ(retarget_gateway_window(state, "gateway-b", "manual-2", false, true), Retarget::Underway);
    EXPECT_EQ(state.windows.at("gateway-b").active->carry, (CarryState{1, 2}));
    EXPECT_EQ(state.selected_gateway_id, "manual-2");
}

TEST(WindowRequests, FindTheWindowOfAGateway) {
    GatewayWindowsState state;
    ready_window(state, "main", "primary");
    // "main" is found when no other window shows the Gateway.
    EXPECT_EQ(find_gateway_window(state, "primary"), "main");
    // Labels of windows of their own come first.
    ready_window(state, "gateway-b", "primary");
    EXPECT_EQ(find_gateway_window(state, "primary"), "gateway-b");
    // A fresh window still on its default id, switching elsewhere, is none.
    begin_window_document(state, "gateway-a", "manual-1", std::nullopt);
    EXPECT_EQ(find_gateway_window(state, "primary"), "gateway-b");
    EXPECT_EQ(find_gateway_window(state, "manual-1"), "gateway-a");
    EXPECT_EQ(find_gateway_window(state, "manual-9"), std::nullopt);
}

// Nothing shows a hidden window but the latest selection stamp, and only a
// window a request made hidden may be taken for one nobody will see.
TEST(WindowRequests, NothingShowsAHiddenWindowWhoseStampWasOutdated) {
    struct Case {
        const char* name;
        std::function<void(GatewayWindowsState&, WindowEntry&)> set_up;
        bool nothing;
    };
    // Turns the ready window into one still loading, with the given stamp or none. The stamp is in
    // the carry of the active document, and its second number is compared with `load_sequence`.
    const auto loading = [](WindowEntry& entry, std::optional<CarryState> carry) {
        entry.active->granted_token.reset();
        entry.active->carry = carry;
    };
    const Case cases[] = {
        {"its stamp outdated by a later selection",
         [&](auto& s, auto& e) { loading(e, CarryState{1, s.load_sequence - 1}); }, true},
        {"no stamp at all", [&](auto&, auto& e) { loading(e, std::nullopt); }, true},
        {"a ready page without a stamp", [](auto&, auto&) {}, true},
        {"stamped by the latest selection", [&](auto& s, auto& e) { loading(e, CarryState{1, s.load_sequence}); },
         false},
        {"following the latest selection after an edit",
         [&](auto& s, auto& e) { loading(e, CarryState{2, s.load_sequence}); }, false},
        {"a recovery page of the latest selection",
         [](auto& s, auto& e) {
             // Without an active document the stamp is read from the recovery state, so a failed
             // window of the latest selection still counts as one somebody will see.
             e.active.reset();
             e.recovery = CarryState{2, s.load_sequence};
         },
         false},
        {"a recovery page of an older one",
         [](auto& s, auto& e) {
             e.active.reset();
             e.recovery = CarryState{2, s.load_sequence - 1};
         },
         true},
        {"a request of someone's pending in it",
         [](auto& s, auto&) { begin_window_document(s, "gateway-a", "manual-1", std::nullopt); }, false},
        {"not made hidden for a request", [](auto&, auto& e) { e.made_hidden = false; }, false},
    };
    for (const auto& c : cases) {
        GatewayWindowsState state;
        // Must be above zero, so that an older stamp exists: 4 against the current 5. From an
        // unsigned 0 the subtraction in the cases would wrap around.
        state.load_sequence = 5;
        WindowEntry& entry = ready_window(state, "gateway-a", "manual-1");
        // Set before the case runs, because one case takes it back. That window is ready and has
        // no stamp, and still does not count, since no request made it hidden.
        entry.made_hidden = true;
        c.set_up(state, entry);
        EXPECT_EQ(nothing_will_show(state, state.windows.at("gateway-a")), c.nothing) << c.name;
    }
}

// A page's "open-window" for a window that same page is still waiting for
// gets that window, stamped as the latest selection; anything else is no
// such window.
TEST(WindowRequests, APageAskingAgainGetsTheWindowItIsStillWaitingFor) {
    // These tokens are the ones `ready_window` builds for "main". They have to match, or the page
    // would not be recognised as the one now in that window.
    const SourcePage page{"main", "doc-main", "grant-main"};
    const auto opened_for = [&](GatewayWindowsState& state, const std::string& label) -> WindowEntry& {
        WindowEntry& entry = window_entry(state, label);
        entry.made_hidden = true;
        // The maker is recorded by label and document token, with the grant left empty. The grant
        // changes when the page loads again; it is kept in the source of the pending document
        // instead.
        entry.opened_by = SourcePage{page.label, page.document_token, {}};
        return entry;
    };

    // Still waiting for its document, and then loading it.
    GatewayWindowsState state;
    ready_window(state, "main", "primary");
    opened_for(state, "gateway-a");
    begin_window_document(state, "gateway-a", "manual-1", page);
    const auto generation = state.windows.at("gateway-a").generation;
    // Stands for another selection made in between. It outdates the window's stamp, so the next
    // request has to give it a new one: the sequence goes from 1 to 2.
    ++state.load_sequence;
    EXPECT_EQ(reuse_opened_window(state, page, "manual-1"), "gateway-a");
    EXPECT_EQ(state.windows.at("gateway-a").pending->carry, (CarryState{1, 2}));
    // Reuse restamps the window without beginning a new document. The generation stays, so the
    // ticket of the load already under way remains valid.
    EXPECT_EQ(state.windows.at("gateway-a").generation, generation);
    EXPECT_EQ(state.selected_gateway_id, "manual-1");
    // Once the page has loaded again, nobody waits for the document its
    // earlier load asked for.
    SourcePage reloaded = page;
    reloaded.granted_token = "grant-main-2";
    // The registry gets the new grant too, so the asking page is the current one. What no longer
    // fits is the old grant in the source of the pending document.
    state.windows.at("main").active->granted_token = reloaded.granted_token;
    EXPECT_EQ(reuse_opened_window(state, reloaded, "manual-1"), std::nullopt);

    GatewayWindowsState loading;
    ready_window(loading, "main", "primary");
    WindowEntry& entry = ready_window(loading, "gateway-a", "manual-1");
    opened_for(loading, "gateway-a");
    entry.active->granted_token.reset();
    // The active document has no pending one beside it here, so the window is matched by its
    // maker. Its old stamp, 0, is replaced by 2 in the active carry.
    entry.active->carry = CarryState{1, 0};
    ++loading.load_sequence;
    EXPECT_EQ(reuse_opened_window(loading, page, "manual-1"), "gateway-a");
    EXPECT_EQ(loading.windows.at("gateway-a").active->carry, (CarryState{1, 2}));

    struct Case {
        const char* name;
        std::function<void(GatewayWindowsState&, WindowEntry&)> set_up;
    };
    const Case others[] = {
        {"made for another page", [](auto&, auto& e) { e.opened_by->document_token = "doc-other"; }},
        {"made by no page", [](auto&, auto& e) { e.opened_by.reset(); }},
        {"its page ready", [](auto&, auto& e) { e.active->granted_token = "grant-a"; }},
        {"its load failed", [](auto&, auto& e) { e.active->phase = DocumentPhase::Failed; }},
        {"loading another Gateway", [](auto&, auto& e) { e.gateway_id = "manual-2"; }},
        {"waiting for a superseded document",
         [&](auto& s, auto&) {
             begin_window_document(s, "gateway-a", "manual-1", page);
             s.windows.at("gateway-a").pending->superseded = true;
         }},
        {"waiting for a document of another Gateway",
         [&](auto& s, auto&) { begin_window_document(s, "gateway-a", "manual-2", page); }},
    };
    for (const auto& c : others) {
        GatewayWindowsState other;
        ready_window(other, "main", "primary");
        WindowEntry& window = ready_window(other, "gateway-a", "manual-1");
        opened_for(other, "gateway-a");
        // Up to here the window is the loading one that was reused above. The case then spoils one
        // property, so this reset has to come first: the case of a ready page puts a grant back.
        window.active->granted_token.reset();
        c.set_up(other, window);
        // A refusal must leave the sequence as it was. Had it been raised, the window of the
        // latest selection would look outdated and might not be shown.
        const auto sequence = other.load_sequence;
        EXPECT_EQ(reuse_opened_window(other, page, "manual-1"), std::nullopt) << c.name;
        EXPECT_EQ(other.load_sequence, sequence) << c.name;
    }
}

// --- the windows sync ---

TEST(WindowsSync, RequestsMeetInMainStatus) {
    GatewayWindowsState state;
    mark_gateway_windows_sync_requested(state);
    EXPECT_EQ(state.main_status.kind, SyncKind::SyncRequested);

    // Without a ready document or the app page, "main" cannot be planned on.
    EXPECT_FALSE(begin_initial_selection(state, std::nullopt));
    ready_window(state, "main", "primary");
    auto plan = begin_initial_selection(state, std::nullopt);
    ASSERT_TRUE(plan);
    // The hold is a pending document under a placeholder id, since the Gateway is not chosen yet.
    // `retarget_initial_selection` later replaces it with the real one.
    EXPECT_EQ(plan->gateway_id, "initial-selection");
    ASSERT_TRUE(plan->source);
    EXPECT_EQ(plan->source->granted_token, "grant-main");
    EXPECT_EQ(state.main_status.kind, SyncKind::Awaiting);
    // A second task finds the hold taken.
    EXPECT_FALSE(begin_initial_selection(state, std::nullopt));

    // A request while one is under way runs once it has settled.
    mark_gateway_windows_sync_requested(state);
    EXPECT_EQ(state.main_status.kind, SyncKind::Awaiting);
    // Choosing the Gateway gives a new ticket and outdates the plan, so whoever goes on must
    // finish with the ticket. The source is carried over, which keeps the selection tied to the
    // page it was planned on.
    auto ticket = retarget_initial_selection(state, *plan, "manual-1");
    ASSERT_TRUE(ticket);
    EXPECT_FALSE(window_document_matches(state, *plan));
    EXPECT_EQ(ticket->source, plan->source);
    finish_initial_selection(state, *ticket);
    EXPECT_EQ(state.main_status.kind, SyncKind::SyncRequested);
    EXPECT_FALSE(state.windows.at("main").pending);

    // Settled is not final: a later request (a queued selection) plans again.
    plan = begin_initial_selection(state, std::nullopt);
    ASSERT_TRUE(plan);
    // With no Gateway to select, no ticket comes back and there is nothing to finish. The call
    // itself drops the pending hold and settles the sync.
    EXPECT_FALSE(retarget_initial_selection(state, *plan, std::nullopt));
    EXPECT_EQ(state.main_status.kind, SyncKind::Settled);
    EXPECT_FALSE(state.windows.at("main").pending);
    EXPECT_FALSE(begin_initial_selection(state, std::nullopt));
    mark_gateway_windows_sync_requested(state);
    EXPECT_TRUE(begin_initial_selection(state, std::nullopt));
}

TEST(WindowsSync, TheAppPageIsPlannedOnByItsAddress) {
    GatewayWindowsState state;
    mark_gateway_windows_sync_requested(state);
    // The app page has no document token or grant to serve as a source, so its address takes that
    // role. It is carried into the ticket as well, and a later step can compare it with what
    // "main" shows.
    auto plan = begin_initial_selection(state, address("korvi://localhost/index.html"));
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->source);
    EXPECT_EQ(plan->expected_url->href(), "korvi://localhost/index.html");
    auto ticket = retarget_initial_selection(state, *plan, "manual-1");
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->expected_url->href(), "korvi://localhost/index.html");
    // A ticket that is no longer the awaited one is left alone.
    finish_initial_selection(state, *plan);
    EXPECT_EQ(state.main_status.kind, SyncKind::Awaiting);

    // Main showing a saved Gateway is no place for the stored selection.
    GatewayWindowsState saved;
    mark_gateway_windows_sync_requested(saved);
    ready_window(saved, "main", "manual-1");
    EXPECT_FALSE(begin_initial_selection(saved, std::nullopt));
    saved.closing = true;
    EXPECT_FALSE(begin_initial_selection(saved, address("korvi://localhost/index.html")));
}

// --- the first-run hand-over ---

TEST(MainWindowPreparation, TheFirstRunHandOverAddressStaysWithinTheDashboard) {
    struct Case {
        std::string dashboard;
        bool onboarding;
        std::string address;
    };
    // The path is added below the dashboard's own path, with or without a final slash: "/ui" and
    // "/ui/" both lead to "/ui/custodian". The new parameter goes after the ones kept, and a
    // fragment stays at the end.
    const Case cases[] = {
        {"http://127.0.0.1:9/", true, "http://127.0.0.1:9/custodian?onboarding=1"},
        {"http://127.0.0.1:9/", false, "http://127.0.0.1:9/settings/model-setup?firstRun=explicit"},
        {"https://gw.example/ui/", true, "https://gw.example/ui/custodian?onboarding=1"},
        {"https://gw.example/ui", false, "https://gw.example/ui/settings/model-setup?firstRun=explicit"},
        // Only a pair named firstRun goes; the others keep their order and
        // are written back form-encoded.
        {"https://gw.example/ui/?b=2&firstRun=1&a=x%20y&firstRun=explicit", false,
         "https://gw.example/ui/settings/model-setup?b=2&a=x+y&firstRun=explicit"},
        {"https://gw.example/?firstRun=1&token=t", true, "https://gw.example/custodian?token=t&onboarding=1"},
        {"https://gw.example/ui/#top", true, "https://gw.example/ui/custodian?onboarding=1#top"},
    };
    for (const auto& c : cases) {
        const Url dashboard = address(c.dashboard);
        auto handed_over = first_run_handover_address(dashboard, c.onboarding);
        ASSERT_TRUE(handed_over) << c.dashboard;
        EXPECT_EQ(handed_over->href(), c.address) << c.dashboard;
        // Checked apart from the exact text, because an address outside the base would not count
        // as a page of the dashboard's document.
        EXPECT_TRUE(url_is_within_base(*handed_over, dashboard)) << c.dashboard;
    }
    // A data URL has no path that segments could be added to, so the result is an error and not a
    // mangled address.
    auto opaque = first_run_handover_address(address("data:text/html,dashboard"), true);
    ASSERT_FALSE(opaque);
    EXPECT_EQ(opaque.error().message, k_invalid_dashboard_url);
}

// --- the main window's reload ---

TEST(MainWindowReload, WhoReloadsWhat) {
    struct Case {
        const char* name;
        std::function<void(GatewayWindowsState&)> set_up;
        MainReload decision;
    };
    // `Nothing` covers the states in which "main" shows or awaits something a reload would
    // disturb. `Reload` needs a remote Primary that is ready and on the current target; when one
    // of these is missing, the decision goes to `Caller`.
    const Case cases[] = {
        {"another Gateway", [](auto& s) { ready_window(s, "main", "manual-1"); }, MainReload::Nothing},
        {"a recovery page", [](auto& s) { ready_window(s, "main", "primary").recovery = CarryState{}; },
         MainReload::Nothing},
        {"a pending document",
         [](auto& s) { begin_window_document(s, "main", "manual-1", std::nullopt); }, MainReload::Nothing},
        {"closing", [](auto& s) { s.closing = true; }, MainReload::Nothing},
        {"a local Primary", [](auto& s) { ready_window(s, "main", "primary"); }, MainReload::Caller},
        {"a ready remote Primary",
         [](auto& s) {
             s.primary_remote = true;
             ready_window(s, "main", "primary");
         },
         MainReload::Reload},
        {"a remote Primary of an older target",
         [](auto& s) {
             s.primary_remote = true;
             ready_window(s, "main", "primary");
             // Raised after the window is made, so it has seen 0 while the target is at 1. In the
             // other order the window would be current and the decision would be `Reload`.
             ++s.primary_generation;
         },
         MainReload::Caller},
        {"a remote Primary not yet ready",
         [](auto& s) {
             s.primary_remote = true;
             // The document is there but has no grant, so the page is still loading, and the
             // decision differs from the ready case by this field alone.
             ready_window(s, "main", "primary").active->granted_token.reset();
         },
         MainReload::Caller},
        {"no document at all", [](auto& s) { s.primary_remote = true; }, MainReload::Caller},
    };
    for (const auto& c : cases) {
        GatewayWindowsState state;
        c.set_up(state);
        EXPECT_EQ(decide_main_primary_reload(state), c.decision) << c.name;
    }
}

}  // namespace
}  // namespace zentrova_desktop::gateway_windows
