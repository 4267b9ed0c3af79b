// The registry's rules without a window shell: which addresses lie within a
// document's base, which tickets still match, the exit barrier, page-load
// signals, the snapshot pages receive, and the navigation guard's decisions.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "gateway_windows/gateway_windows.hpp"
#include "gateway_windows/native_gateways.hpp"
#include "gateway_windows/navigation_guard.hpp"
#include "profiles/saved_gateways.hpp"

namespace zentrova_desktop::gateway_windows {
namespace {

using nlohmann::json;
using platform::url::Url;

// A bad address fails the test but still returns an empty Url, so a table loop can go on to its
// other rows instead of reading a failed result.
Url url(std::string_view text) {
    auto parsed = Url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Url();
}

TEST(GatewayAddresses, WithinBase) {
    struct Case {
        const char* url;
        const char* base;
        bool within;
    };
    // Paths are compared by whole segments, and slashes at the end of the base do not count: /app
    // and /app/x lie within /app/, /application does not, and /app/x lies within /app//. A default
    // port equals none (443 for https, 80 for http), but any user name or password puts an address
    // outside. Only http and https can match, so a korvi address is not even within its own korvi
    // base.
    const Case cases[] = {
        {"https://gw.example/app", "https://gw.example/app/", true},
        {"https://gw.example/app/x/y?q=1#f", "https://gw.example/app/", true},
        {"https://gw.example/application", "https://gw.example/app/", false},
        {"https://gw.example/ap", "https://gw.example/app", false},
        {"https://gw.example/", "https://gw.example/app//", false},
        {"https://gw.example/app/x", "https://gw.example/app//", true},
        {"https://gw.example/anything/at/all", "https://gw.example/", true},
        {"https://gw.example:443/app/x", "https://gw.example/app/", true},
        {"http://gw.example:80/", "http://gw.example/", true},
        {"https://gw.example:8443/app", "https://gw.example/app", false},
        {"http://gw.example/app", "https://gw.example/app", false},
        {"https://other.example/app", "https://gw.example/app", false},
        {"https://user@gw.example/app", "https://gw.example/app", false},
        {"https://:secret@gw.example/app", "https://gw.example/app", false},
        {"about:blank", "https://gw.example/", false},
        {"korvi://localhost/gateways.html", "korvi://localhost/", false},
        {"data:text/html,hi", "https://gw.example/", false},
        {"file:///etc/passwd", "https://gw.example/", false},
        {"http://127.0.0.1:4000/ui/chat", "http://127.0.0.1:4000/ui", true},
    };
    for (const auto& c : cases) {
        // Both addresses go through url(), so a typing error in a row shows up as a parse failure
        // too and not only as a wrong answer.
        EXPECT_EQ(url_is_within_base(url(c.url), url(c.base)), c.within) << c.url << " in " << c.base;
    }
    // An address that does not parse is within nothing.
    EXPECT_FALSE(url_is_within_base(std::string_view("http://[::1"), url("http://[::1]/")));
}

TEST(GatewayAddresses, GatewaysPage) {
    struct Case {
        const char* url;
        bool page;
    };
    // Scheme, host, port and path must match exactly, down to a trailing slash; only the query and
    // the fragment are free.
    const Case cases[] = {
        {"korvi://localhost/gateways.html", true},
        {"korvi://localhost/gateways.html?recovery=1#top", true},
        {"korvi://localhost/index.html", false},
        {"korvi://localhost/gateways.html/", false},
        {"korvi://localhost:8080/gateways.html", false},
        {"korvi://other/gateways.html", false},
        // Any local process could serve these.
        {"http://korvi.localhost/gateways.html", false},
        {"https://korvi.localhost:9999/gateways.html", false},
        {"https://gw.example/gateways.html", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_gateways_page_url(url(c.url)), c.page) << c.url;
}

TEST(GatewayAddresses, WindowDocumentUrls) {
    // No saved-Gateway store is needed here: the answers come from the window's label and its
    // registry entry.
    GatewayWindows windows(nullptr);
    // The manager window shows the Gateways page and nothing else.
    EXPECT_TRUE(is_window_document_url(windows, "gateway-settings", "korvi://localhost/gateways.html"));
    EXPECT_FALSE(is_window_document_url(windows, "gateway-settings", "korvi://localhost/index.html"));
    {
        // The block ends the lock's scope before the questions below, which have to read the same
        // registry.
        auto state = windows.registry.lock();
        auto& entry = window_entry(*state, "gateway-a");
        entry.active.emplace();
        entry.active->base_url = url("https://gw.example/app/");
    }
    EXPECT_TRUE(is_window_document_url(windows, "gateway-a", "https://gw.example/app/chat"));
    EXPECT_FALSE(is_window_document_url(windows, "gateway-a", "https://gw.example/application"));
    EXPECT_FALSE(is_window_document_url(windows, "gateway-a", "korvi://localhost/gateways.html"));
    {
        auto state = windows.registry.lock();
        auto& entry = state->windows.at("gateway-a");
        entry.active->phase = DocumentPhase::Failed;
        // Set together with the failed phase, as the window now has something to recover; from
        // here on the two answers for gateway-a swap.
        entry.recovery = CarryState{2, 0};
    }
    // A failed document shows the recovery page instead.
    EXPECT_FALSE(is_window_document_url(windows, "gateway-a", "https://gw.example/app/chat"));
    EXPECT_TRUE(is_window_document_url(windows, "gateway-a", "korvi://localhost/gateways.html"));
    // This label has no entry, so there is no base to compare with and the answer is no, although
    // the address would have suited gateway-a.
    EXPECT_FALSE(is_window_document_url(windows, "gateway-b", "https://gw.example/app/chat"));
}

// --- tickets and generations ---

TEST(GatewayTickets, BeginMatchAbandon) {
    GatewayWindowsState state;
    // A ticket matches while the window's token and generation are still those it was given; every
    // begin raises the generation, so only the newest ticket can match.
    const WindowDocument first = begin_window_document(state, "gateway-a", "saved-1", std::nullopt).document;
    EXPECT_EQ(first.generation, 1u);
    EXPECT_EQ(first.window_token.size(), 36u);
    EXPECT_TRUE(window_document_matches(state, first));

    // A second begin supersedes the first.
    const WindowDocument second = begin_window_document(state, "gateway-a", "saved-2", std::nullopt).document;
    EXPECT_FALSE(window_document_matches(state, first));
    EXPECT_TRUE(window_document_matches(state, second));

    // Abandoning a stale ticket changes nothing; the current one retires.
    abandon_window_document(state, first);
    EXPECT_TRUE(window_document_matches(state, second));
    abandon_window_document(state, second);
    EXPECT_FALSE(window_document_matches(state, second));
    // The begins made generations 1 and 2, and retiring the current ticket moved on to 3, so
    // nothing holding number 2 can match again. Had the stale ticket counted as well, this would
    // be 4.
    EXPECT_EQ(state.windows.at("gateway-a").generation, 3u);
    EXPECT_FALSE(state.windows.at("gateway-a").pending);

    // Closing ends every ticket.
    const WindowDocument third = begin_window_document(state, "gateway-a", "saved-3", std::nullopt).document;
    // The window's entry is untouched and the ticket is still its newest; the flag alone overrides
    // that.
    state.closing = true;
    EXPECT_FALSE(window_document_matches(state, third));
}

TEST(GatewayTickets, SourcePageMustKeepItsToken) {
    GatewayWindowsState state;
    auto& source = window_entry(state, "main");
    source.active.emplace();
    source.active->document_token = "doc-1";
    source.active->granted_token = "grant-1";
    // The ticket remembers the page that asked for it, by label, document token and grant, and all
    // of them have to hold for as long as the ticket is used.
    const WindowDocument ticket =
        begin_window_document(state, "gateway-a", "saved-1", SourcePage{"main", "doc-1", "grant-1"}).document;
    EXPECT_TRUE(window_document_matches(state, ticket));
    // The source page reloaded and lost its token.
    state.windows.at("main").active->granted_token.reset();
    EXPECT_FALSE(window_document_matches(state, ticket));
    // A new grant does not revive the ticket: "grant-2" is compared with the "grant-1" recorded at
    // the begin, so the page has to ask again.
    state.windows.at("main").active->granted_token = "grant-2";
    EXPECT_FALSE(window_document_matches(state, ticket));
}

TEST(GatewayTickets, ForgottenLabelStartsAfresh) {
    GatewayWindowsState state;
    const WindowDocument old = begin_window_document(state, "gateway-a", "saved-1", std::nullopt).document;
    // Erasing the entry loses its count as well as its token. The next begin starts again at
    // generation 1, which is why the generation alone could not tell the old ticket from the fresh
    // one.
    state.windows.erase("gateway-a");
    const WindowDocument fresh = begin_window_document(state, "gateway-a", "saved-1", std::nullopt).document;
    EXPECT_NE(fresh.window_token, old.window_token);
    // Same generation number, other window: the old ticket still fails.
    EXPECT_EQ(fresh.generation, old.generation);
    EXPECT_FALSE(window_document_matches(state, old));
}

TEST(GatewayTickets, CarryComesFromRecoveryOfTheSameGateway) {
    GatewayWindowsState state;
    auto& entry = window_entry(state, "gateway-a");
    entry.gateway_id = "saved-1";
    // The recovery state belongs to the Gateway the entry names, saved-1. Beginning saved-1 again
    // hands {2, 7} on, while saved-2 starts with an empty carry.
    entry.recovery = CarryState{2, 7};
    EXPECT_EQ(begin_window_document(state, "gateway-a", "saved-1", std::nullopt).carry, (CarryState{2, 7}));
    EXPECT_EQ(begin_window_document(state, "gateway-a", "saved-2", std::nullopt).carry, CarryState{});
}

TEST(GatewayTickets, AwaitedMainDocument) {
    GatewayWindowsState state;
    window_entry(state, "main").generation = 4;
    const std::string token = state.windows.at("main").window_token;
    // An awaited main document is named by window token and generation, here 4, so that a later
    // reader can tell whether the window has moved on since.
    state.main_status = MainDocumentStatus{MainDocumentStatus::Kind::Awaiting, token, 4};
    forget_awaited_main_document(state);
    EXPECT_EQ(state.main_status.kind, MainDocumentStatus::Kind::SyncRequested);

    state.main_status = MainDocumentStatus{MainDocumentStatus::Kind::Awaiting, token, 4};
    // Forgetting asks for another sync, whereas retiring settles the matter. Retiring also raises
    // the window's generation from 4 to 5, which ends any ticket still out for the awaited
    // document.
    retire_awaited_main_document(state);
    EXPECT_EQ(state.main_status.kind, MainDocumentStatus::Kind::Settled);
    EXPECT_EQ(state.windows.at("main").generation, 5u);

    // An await of an older main window only settles.
    state.main_status = MainDocumentStatus{MainDocumentStatus::Kind::Awaiting, token, 4};
    // The status names generation 4 but the window is at 5 by now. Raising it again would end a
    // newer document's ticket, so only the status changes.
    retire_awaited_main_document(state);
    EXPECT_EQ(state.main_status.kind, MainDocumentStatus::Kind::Settled);
    EXPECT_EQ(state.windows.at("main").generation, 5u);
}

// --- the exit barrier ---

TEST(GatewayWork, ExitWaitsForAGuardOnAnotherThread) {
    auto windows = std::make_shared<GatewayWindows>(nullptr);
    // Nothing pending: at once.
    shutdown_gateway_windows(*windows);

    // Two signals fix the order: `holding` says the guard is taken before the exit starts, and
    // `release` keeps it taken until the test has seen the exit wait.
    std::promise<void> holding;
    std::promise<void> release;
    std::atomic<bool> dropped{false};
    std::thread worker([&] {
        // Granted although a shutdown has already run on this registry: shutting down waits for
        // pending work but does not itself set `closing`.
        auto guard = begin_gateway_work(windows);
        ASSERT_TRUE(guard);
        holding.set_value();
        release.get_future().wait();
        // Set while the guard is still alive, as the guard goes only at the end of the lambda. An
        // exit that really waited for it must therefore read true.
        dropped = true;
    });
    holding.get_future().wait();
    // On a thread of its own, so that the test can watch the shutdown block and then let the
    // worker go.
    auto exit = std::async(std::launch::async, [&] {
        shutdown_gateway_windows(*windows);
        return dropped.load();
    });
    // A timeout is the wanted result: with the guard held, the shutdown must not have returned
    // after 300 ms.
    EXPECT_EQ(exit.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(exit.get());
    worker.join();
}

// Work that never ends holds the barrier up only for its limit; a tunnel a
// window still holds is stopped all the same.
TEST(GatewayWork, ExitGivesUpOnWorkThatNeverEndsButNotOnTheWindowsTunnels) {
    auto windows = std::make_shared<GatewayWindows>(nullptr);
    // True means that nothing was left pending. Even a limit of zero is enough when there is no
    // work to wait for.
    EXPECT_TRUE(shutdown_gateway_windows(*windows, std::chrono::milliseconds(0)));

    // Kept until the end of the test, so the pending count cannot reach zero while the shutdown
    // below waits.
    auto stuck = begin_gateway_work(windows);
    ASSERT_TRUE(stuck);
    platform::process::Command command;
    command.program = "/bin/sleep";
    // Far longer than the 100 ms limit below, so the process cannot be gone by then unless the
    // shutdown stopped it.
    command.args = {"60"};
    command.new_process_group = true;
    command.stderr_mode = platform::process::Stdio::pipe;
    auto child = platform::process::spawn(command);
    ASSERT_TRUE(child) << child.error().message;
    // Taken now because the child is moved into the tunnel on the next line and must not be read
    // after that.
    const pid_t pid = child->pid();
    auto tunnel = ssh_tunnel::SshTunnelProcess::adopt(std::move(*child));
    ASSERT_TRUE(tunnel) << tunnel.error().message;
    // The lock is a temporary that lasts only for this statement, so the registry is free again
    // when the shutdown needs it.
    window_entry(*windows->registry.lock(), "gateway-a").tunnel = std::move(*tunnel);

    EXPECT_FALSE(shutdown_gateway_windows(*windows, std::chrono::milliseconds(100)));
    // Killed and waited for: the process is gone, not a zombie.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_FALSE(windows->registry.lock()->windows.at("gateway-a").tunnel);
    // Giving up does not write the work off: the stuck guard still counts, so it can be returned
    // later without the count going wrong.
    EXPECT_EQ(windows->registry.lock()->pending_work, 1u);
}

TEST(GatewayWork, RefusedOnceClosingOrPoisoned) {
    auto windows = std::make_shared<GatewayWindows>(nullptr);
    windows->registry.lock()->closing = true;
    auto refused = begin_gateway_work(windows);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, k_window_changed);

    auto poisoned = std::make_shared<GatewayWindows>(nullptr);
    try {
        auto state = poisoned->registry.lock();
        // Leaving by an exception while `state` holds the lock is what poisons the registry; a
        // plain return from the block would not.
        throw std::runtime_error("poison");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(begin_gateway_work(poisoned));
    // A poisoned registry answers no and waits for nothing.
    EXPECT_FALSE(is_window_document_url(*poisoned, "main", "https://gw.example/"));
    shutdown_gateway_windows(*poisoned);
    // With the registry unreadable the list is empty, without even the Primary. That differs from
    // a store error, which still lists the Primary.
    EXPECT_EQ(native_gateways_snapshot(*poisoned, "main"), json({{"currentId", "primary"}, {"gateways", json::array()}}));
}

// --- page-load signals ---

struct Loaded {
    // Holds one attached window with no grant and no load begun, so each test plays a sequence of
    // load events from the same start.
    GatewayWindowsState state;
    Loaded() {
        auto& entry = window_entry(state, "gateway-a");
        entry.active.emplace();
        entry.active->document_token = "doc";
        entry.active->base_url = Url::parse("https://gw.example/").value();
        entry.active->phase = DocumentPhase::Attached;
    }
    ActiveDocument& active() { return *state.windows.at("gateway-a").active; }
    // Speaks as the attached document unless told otherwise; passing another token plays a handler
    // left over from a different document.
    std::optional<LoadTicket> event(LoadEventKind kind, std::string_view token = "doc") {
        return record_load_event(state, "gateway-a", token, kind);
    }
};

TEST(GatewayLoads, FinishedLoadGivesItsTicketOnce) {
    Loaded loaded;
    EXPECT_FALSE(loaded.event(LoadEventKind::Finished)) << "no load started";
    EXPECT_FALSE(loaded.event(LoadEventKind::Started));
    auto ticket = loaded.event(LoadEventKind::Finished);
    ASSERT_TRUE(ticket);
    // No navigation has been recorded, so the ready sequence is still 0; a recorded move would
    // raise it and leave this ticket behind.
    EXPECT_EQ(ticket->sequence, 0u);
    EXPECT_TRUE(load_ticket_matches(loaded.state, *ticket));
    // The first finish used up the expected load, so a repeated signal yields no second ticket and
    // the follow-up work cannot run twice.
    EXPECT_FALSE(loaded.event(LoadEventKind::Finished));
    // Another document's handler is not heard.
    loaded.event(LoadEventKind::Started, "other");
    // Empty because the finish above took the expected load and the other document's start did not
    // set a new one.
    EXPECT_FALSE(loaded.active().expected_load);
}

TEST(GatewayLoads, AnEarlierLoadsEndIsIgnored) {
    Loaded loaded;
    loaded.event(LoadEventKind::Started);
    // A move comes between the start and the end of the load, so the finish that follows belongs
    // to the page being left and must not count for the new address.
    ASSERT_TRUE(record_document_navigation(loaded.state, "gateway-a", "doc", "https://gw.example/next"));
    EXPECT_FALSE(loaded.event(LoadEventKind::Finished));
}

TEST(GatewayLoads, FailureMarksTheDocumentOnce) {
    Loaded loaded;
    loaded.active().granted_token = "grant";
    loaded.event(LoadEventKind::Started);
    auto failed = loaded.event(LoadEventKind::Failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(loaded.active().phase, DocumentPhase::Failed);
    // Failing withdraws the grant along with changing the phase, so the failed page cannot go on
    // acting with the token it held.
    EXPECT_FALSE(loaded.active().granted_token);
    // Nothing more is heard from a failed document.
    loaded.event(LoadEventKind::Started);
    EXPECT_FALSE(loaded.event(LoadEventKind::Finished));
    // The document has failed already, so a second failure reports nothing and whoever handles
    // failures acts once.
    EXPECT_FALSE(fail_window_document(loaded.state, "gateway-a", "doc"));
}

TEST(GatewayLoads, WebKitSignals) {
    using korvi::PageLoadEvent;
    struct Case {
        const char* domain;
        int code;
        std::optional<LoadEventKind> kind;
    };
    // The domain and the code count only as a pair: 302 is passed over in WebKitNetworkError and
    // 102 in WebKitPolicyError, while the same numbers swapped between the two domains are real
    // failures.
    const Case failures[] = {
        {"WebKitNetworkError", 302, std::nullopt},  // cancelled: a newer load took over
        {"WebKitPolicyError", 102, std::nullopt},   // interrupted by a policy change
        {"WebKitNetworkError", 102, LoadEventKind::Failed},
        {"WebKitPolicyError", 302, LoadEventKind::Failed},
        {"WebKitNetworkError", 1, LoadEventKind::Failed},
        {"GIOErrorEnum", 39, LoadEventKind::Failed},  // connection refused
    };
    for (const auto& c : failures) {
        // Fresh for each row because it remembers, from one signal to the next, that the load
        // failed. WebKitGTK reports a load as finished even after its failure, and that memory is
        // what keeps the finish from passing as a success.
        LoadSignals signals;
        EXPECT_EQ(load_event_for(signals, PageLoadEvent::Started), LoadEventKind::Started);
        EXPECT_EQ(load_event_for(signals, korvi::LoadFailure{"http://127.0.0.1:1/", c.domain, c.code, "x"}), c.kind)
            << c.domain << " " << c.code;
        // Whichever it was, the failed load is never heard to finish.
        EXPECT_EQ(load_event_for(signals, PageLoadEvent::Finished), std::nullopt) << c.domain << " " << c.code;
        // The next load starts clean.
        EXPECT_EQ(load_event_for(signals, PageLoadEvent::Started), LoadEventKind::Started);
        EXPECT_EQ(load_event_for(signals, PageLoadEvent::Finished), LoadEventKind::Finished);
    }
}

// --- the snapshot ---

class MemoryBackend final : public saved_gateways::SavedGatewayStoreBackend {
public:
    // `fail` affects loading alone. An empty secret without it stands for a store in which nothing
    // has been saved yet.
    explicit MemoryBackend(std::optional<std::string> secret, bool fail = false)
        : m_secret(std::move(secret)), m_fail(fail) {}
    platform::Result<std::optional<std::string>> load_registry_secret() override {
        if (m_fail) return platform::fail("The credential store is locked.");
        return m_secret;
    }
    platform::Result<> save_registry_secret(std::string_view bytes) override {
        // Kept in memory, so that a later load returns what was saved last.
        m_secret = std::string(bytes);
        return {};
    }

private:
    std::optional<std::string> m_secret;
    bool m_fail;
};

std::shared_ptr<saved_gateways::SavedGatewayStore> store_with(std::optional<std::string> secret, bool fail = false) {
    return std::make_shared<saved_gateways::SavedGatewayStore>(
        "org.zentrova.korvi.gateway-profiles.test", std::make_unique<MemoryBackend>(std::move(secret), fail));
}

TEST(GatewaySnapshot, PrimarySavedThenDiscovered) {
    // Starts empty; the Gateways are saved through the store itself, so their ids are the ones it
    // hands out and the expected list has to use those.
    auto store = store_with(std::nullopt);
    auto with_token = remote_gateway::RemoteGatewayRequest{};
    with_token.transport = "direct";
    with_token.url = "wss://beta.example";
    // The one difference between the two saved Gateways that matters below: beta has a token and
    // Alpha has none.
    with_token.token = platform::SecretString("t0ken");
    auto beta = store->save_saved_gateway("beta", std::nullopt, with_token);
    ASSERT_TRUE(beta) << beta.error().message;
    auto without = remote_gateway::RemoteGatewayRequest{};
    without.transport = "direct";
    without.url = "wss://alpha.example";
    auto alpha = store->save_saved_gateway("Alpha", std::nullopt, without);
    ASSERT_TRUE(alpha) << alpha.error().message;

    GatewayWindows windows(store);
    // Registered with Zed first, just as beta was saved before Alpha, so a list in order of
    // arrival would not pass.
    ASSERT_TRUE(register_discovered_gateway(windows, "mdns-z", "Zed", "http://10.0.0.9:18789/"));
    ASSERT_TRUE(register_discovered_gateway(windows, "mdns-a", "Ay", "http://10.0.0.8:18789/"));
    {
        auto state = windows.registry.lock();
        state->primary_remote = true;
        window_entry(*state, "gateway-x").gateway_id = alpha->id;
        // An entry that exists but names no Gateway, to be told apart from a label that has no
        // entry at all; both must fall back to the Primary.
        window_entry(*state, "gateway-empty").gateway_id = "";
    }
    auto entry = [](std::string id, std::string name, std::string kind, bool primary, bool promote) {
        return json{{"canPromote", promote}, {"health", "unknown"}, {"id", id},
                    {"isPrimary", primary}, {"kind", kind},        {"name", name}};
    };
    // The Primary comes first, then the saved Gateways, then the discovered ones, each group in
    // its own order: Ay stands after beta because it was only discovered. Only beta, saved with a
    // token, can be promoted.
    const json gateways = json::array({entry("primary", "Primary Gateway", "remote", true, false),
                                       entry(alpha->id, "Alpha", "remote", false, false),
                                       entry(beta->id, "beta", "remote", false, true),
                                       entry("mdns-a", "Ay", "remote", false, false),
                                       entry("mdns-z", "Zed", "remote", false, false)});
    EXPECT_EQ(native_gateways_snapshot(windows, "gateway-x"), json({{"currentId", alpha->id}, {"gateways", gateways}}));
    // Comparing JSON values ignores the order of keys, so this looks at the text itself: its first
    // 14 characters must open with currentId.
    EXPECT_EQ(native_gateways_snapshot(windows, "gateway-x").dump().substr(0, 14), R"({"currentId":")");
    for (const char* label : {"gateway-empty", "no-such-window"}) {
        EXPECT_EQ(native_gateways_snapshot(windows, label)["currentId"], "primary") << label;
    }
    // The main thread's form reads the same list from the store's cache.
    EXPECT_EQ(cached_native_gateways_snapshot(windows, "gateway-x"), native_gateways_snapshot(windows, "gateway-x"));
}

TEST(GatewaySnapshot, AStoreErrorLeavesThePrimaryAlone) {
    GatewayWindows windows(store_with(std::nullopt, true));
    // The store's error does not reach the page; the list just shrinks to the Primary, which
    // counts as local as nothing here has called it remote.
    const json expected{{"currentId", "primary"},
                        {"gateways", json::array({json{{"canPromote", false},
                                                       {"health", "unknown"},
                                                       {"id", "primary"},
                                                       {"isPrimary", true},
                                                       {"kind", "local"},
                                                       {"name", "Primary Gateway"}}})}};
    EXPECT_EQ(native_gateways_snapshot(windows, "main"), expected);
    // Having no store at all gives the same answer as having one that fails.
    EXPECT_EQ(native_gateways_snapshot(*std::make_shared<GatewayWindows>(nullptr), "main"), expected);
}

// --- the navigation guard's decisions ---

using Kind = NavigationDecision::Kind;

struct Guarded {
    GatewayWindowsState state;
    // `remote` describes the document in the window and not the state's own primary_remote; the
    // guard's tests use it to tell a remote dashboard from a local one.
    explicit Guarded(DocumentPhase phase, std::string gateway = "saved-1", bool remote = false) {
        auto& entry = window_entry(state, "gateway-a");
        entry.gateway_id = std::move(gateway);
        entry.generation = 3;
        entry.active.emplace();
        entry.active->document_token = "doc";
        entry.active->base_url = Url::parse("https://gw.example/app/").value();
        entry.active->current_url = Url::parse("https://gw.example/app/").value();
        entry.active->granted_token = "grant";
        entry.active->primary_remote = remote;
        entry.active->phase = phase;
        if (entry.gateway_id == "primary") {
            state.primary = PrimaryGatewayTarget{Url::parse("https://gw.example/app/").value(), std::nullopt};
            // The window starts level with the current Primary. Tests make it stale by raising
            // state.primary_generation and leaving this value behind.
            entry.primary_generation_seen = state.primary_generation;
        }
    }
    WindowEntry& entry() { return state.windows.at("gateway-a"); }
    Kind decide(std::string_view url, std::string_view token = "doc") {
        return decide_gateway_navigation(state, "gateway-a", token, url).kind;
    }
};

TEST(GatewayGuard, DecisionsByPhase) {
    struct Case {
        DocumentPhase phase;
        const char* url;
        Kind kind;
    };
    // Until it is attached a document may show only about:blank, not even its own address.
    // Attached, it may go anywhere, as a sign-in can lead through another site. Once failed, it
    // may not even go to about:blank.
    const Case cases[] = {
        {DocumentPhase::Created, "about:blank", Kind::Allow},
        {DocumentPhase::Created, "https://gw.example/app/", Kind::Block},
        {DocumentPhase::Created, "https://elsewhere.example/", Kind::Block},
        {DocumentPhase::Attached, "about:blank", Kind::Allow},
        {DocumentPhase::Attached, "https://gw.example/app/chat", Kind::Allow},
        {DocumentPhase::Attached, "https://sso.example/login", Kind::Allow},
        {DocumentPhase::Failed, "about:blank", Kind::Block},
        {DocumentPhase::Failed, "https://gw.example/app/chat", Kind::Block},
        {DocumentPhase::Failed, "https://sso.example/", Kind::Block},
    };
    for (const auto& c : cases) {
        Guarded guarded(c.phase);
        const auto generation = guarded.entry().generation;
        // A decision that allows or blocks must leave the window as it was; the move is recorded
        // separately, by record_document_navigation.
        EXPECT_EQ(guarded.decide(c.url), c.kind) << static_cast<int>(c.phase) << " " << c.url;
        // The decision itself records nothing.
        EXPECT_EQ(guarded.entry().generation, generation);
        EXPECT_EQ(guarded.entry().active->granted_token, "grant");
    }
    Guarded other(DocumentPhase::Attached);
    EXPECT_EQ(other.decide("https://gw.example/app/", "an-older-document"), Kind::Block);
    // The same document and address would be allowed a moment earlier; closing overrides both.
    other.state.closing = true;
    EXPECT_EQ(other.decide("https://gw.example/app/"), Kind::Block);
}

TEST(GatewayGuard, TopLevelMovesAreRecorded) {
    Guarded guarded(DocumentPhase::Attached);
    const WindowDocument ticket = begin_window_document(guarded.state, "gateway-a", "saved-1", std::nullopt).document;
    // Read after the begin, which raised the generation itself, so the step of one checked below
    // comes from the move alone.
    const auto generation = guarded.entry().generation;
    ASSERT_TRUE(record_document_navigation(guarded.state, "gateway-a", "doc", "https://sso.example/login"));
    EXPECT_EQ(guarded.entry().generation, generation + 1);
    EXPECT_FALSE(guarded.entry().pending);
    // The move overtakes the document that was being prepared: its ticket no longer matches, so it
    // cannot replace the page just navigated to.
    EXPECT_FALSE(window_document_matches(guarded.state, ticket));
    EXPECT_EQ(guarded.entry().active->ready_sequence, 1u);
    EXPECT_EQ(guarded.entry().active->current_url.href(), "https://sso.example/login");
    // The grant belonged to the page that was left and does not carry over to the new address,
    // here a different site.
    EXPECT_FALSE(guarded.entry().active->granted_token);
    EXPECT_EQ(guarded.entry().active->phase, DocumentPhase::Attached);

    // Neither a document that is not attached, nor another one, records.
    for (auto phase : {DocumentPhase::Created, DocumentPhase::Failed}) {
        Guarded still(phase);
        EXPECT_FALSE(record_document_navigation(still.state, "gateway-a", "doc", "https://gw.example/app/x"));
        // A refused record changes nothing: the grant is still there, where a recorded move would
        // have cleared it.
        EXPECT_EQ(still.entry().active->granted_token, "grant");
    }
    EXPECT_FALSE(record_document_navigation(guarded.state, "gateway-a", "another", "https://gw.example/app/"));
}

TEST(GatewayGuard, MainWindowsAwaitedDocumentIsDroppedByAMove) {
    GatewayWindowsState state;
    auto& entry = window_entry(state, "main");
    entry.active.emplace();
    entry.active->document_token = "doc";
    entry.active->phase = DocumentPhase::Attached;
    // Names the window's current token and generation, so the await is a live one when the move
    // arrives.
    state.main_status = MainDocumentStatus{MainDocumentStatus::Kind::Awaiting, entry.window_token, entry.generation};
    ASSERT_TRUE(record_document_navigation(state, "main", "doc", "https://gw.example/"));
    // The move raises the generation, so the awaited document can no longer match. Asking for a
    // sync keeps the main window from waiting for it forever.
    EXPECT_EQ(state.main_status.kind, MainDocumentStatus::Kind::SyncRequested);
}

TEST(GatewayGuard, StalePrimaryWindowIsRestagedInsideItsDashboard) {
    Guarded fresh(DocumentPhase::Attached, "primary", true);
    EXPECT_EQ(fresh.decide("https://gw.example/app/chat"), Kind::Allow);
    EXPECT_TRUE(is_primary_navigation(fresh.state, "gateway-a", "doc", "https://gw.example/app/chat"));
    // Only addresses under the dashboard's base count as the Primary's; a sign-in page elsewhere
    // is ordinary navigation.
    EXPECT_FALSE(is_primary_navigation(fresh.state, "gateway-a", "doc", "https://sso.example/"));

    Guarded stale(DocumentPhase::Attached, "primary", true);
    // The Primary has changed since this window last saw it, so its dashboard may no longer be the
    // current one.
    ++stale.state.primary_generation;
    const auto generation = stale.entry().generation;
    auto decision = decide_gateway_navigation(stale.state, "gateway-a", "doc", "https://gw.example/app/chat?s=1");
    ASSERT_EQ(decision.kind, Kind::Restage);
    ASSERT_TRUE(decision.document);
    EXPECT_EQ(decision.document->gateway_id, "primary");
    // Unlike allowing or blocking, restaging begins a new document: the generation goes up by one
    // and the ticket returned is the window's current one.
    EXPECT_EQ(decision.document->generation, generation + 1);
    // The address keeps the page that was asked for, query included, while expected_url is the
    // Primary's base; the two must not be mixed up when the new document is opened.
    EXPECT_EQ(decision.document->address->href(), "https://gw.example/app/chat?s=1");
    EXPECT_EQ(decision.document->expected_url->href(), "https://gw.example/app/");
    EXPECT_TRUE(window_document_matches(stale.state, *decision.document));
    // Leaving the dashboard is not the Primary's business.
    EXPECT_EQ(stale.decide("https://sso.example/login"), Kind::Allow);

    // A window on its way to a saved Gateway stays where it is.
    Guarded leaving(DocumentPhase::Attached, "primary", true);
    ++leaving.state.primary_generation;
    begin_window_document(leaving.state, "gateway-a", "saved-1", std::nullopt);
    // Restaging would begin a new Primary document and so end the ticket for saved-1; allowing
    // would load an outdated dashboard. Blocking leaves the pending switch in place.
    EXPECT_EQ(leaving.decide("https://gw.example/app/chat"), Kind::Block);

    // A local Primary is never restaged.
    Guarded local(DocumentPhase::Attached, "primary", false);
    // Stale in the same way as above; the document's primary_remote being false is all that turns
    // the restage into an allow.
    ++local.state.primary_generation;
    EXPECT_EQ(local.decide("https://gw.example/app/chat"), Kind::Allow);
}

}  // namespace
}  // namespace zentrova_desktop::gateway_windows
