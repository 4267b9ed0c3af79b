// Pages loaded into the main window (replaced, never navigated; a Gateway
// document committed first and sent from about:blank by its task; another
// page releasing or forgetting the window's document; a failure bringing the
// app page back with its notice), the recovery page that replaces a failed
// document, a Primary change carried through the operation queue, and the
// native sign-in of a dashboard once the connection is up.
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <thread>
#include <variant>

#include "documents_fixture.hpp"
#include "gateway_windows/document_recovery.hpp"
#include "gateway_windows/window_pages.hpp"
#include "native_auth_support.hpp"
#include "operations/gateway_operation_queue.hpp"

namespace zentrova_desktop::gateway_windows {
namespace {

namespace gq = gateway_operation_queue;

// What the main window's page handling hears; all of it on the main thread.
struct MainPagesHeard {
    std::vector<std::string> events;  // "started URL" / "finished URL", " (document)" for a Gateway document
    int readies = 0;
    int bridge_resets = 0;
};

// Both defaults also stand for a view that has no WebKit view behind it, so an empty directory
// alone does not prove that the data is shared or private.
struct ViewStorage {
    bool ephemeral = false;
    std::string directory;
};

// The web view's WebKit data: private, or kept in which directory.
ViewStorage storage_of(const korvi::WebView& view) {
    ViewStorage storage;
    WebKitWebView* web = view.webkit_view();
    if (!web) return storage;
    storage.ephemeral = webkit_web_view_is_ephemeral(web);
    // Newer WebKitGTK versions may mark these getters as deprecated; the macro pair silences that
    // warning for these lines and no further.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(web)) {
        // WebKit gives null when the manager has no base directory, as for an ephemeral one, and
        // assigning null to a std::string is undefined behaviour.
        if (const char* directory = webkit_website_data_manager_get_base_data_directory(manager)) {
            storage.directory = directory;
        }
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return storage;
}

// Adds to the Documents fixture what tests of the main window need: a listener for page events, a
// short way to load a page, a saved Gateway and a port where nothing should answer.
class MainWindowPages : public Documents {
protected:
    // Installs services whose callbacks write to the returned record. The callbacks share its
    // ownership, so it outlives the test's own pointer. Loads made before this call are not in it.
    std::shared_ptr<MainPagesHeard> hear_main_pages() {
        auto heard = std::make_shared<MainPagesHeard>();
        auto services = std::make_shared<GatewayWindowServices>();
        services->main_page_load = [heard](korvi::WebView&, const std::string& url, korvi::PageLoadEvent event,
                                           const MainPageLoad& page) {
            // The suffix comes from the document token, so a plain page gives "finished URL" and a
            // Gateway document "finished URL (document)". Tests compare the whole string and so
            // check both facts at once.
            heard->events.push_back(std::string(event == korvi::PageLoadEvent::Started ? "started " : "finished ") +
                                    url + (page.document_token ? " (document)" : ""));
        };
        services->main_document_ready = [heard](korvi::WebView&, const MainPageLoad&) { ++heard->readies; };
        services->reset_native_browser_bridge = [heard](const korvi::AppHandle&) { ++heard->bridge_resets; };
        handle->manage(services);
        return heard;
    }

    // The URL is dereferenced without a check and must parse. A gateway_id makes the page a
    // Gateway document; std::nullopt loads a page that belongs to no Gateway.
    platform::Result<korvi::WebView> load(const std::string& url, std::optional<std::string> gateway_id,
                                          std::optional<std::string> script = std::nullopt) {
        return load_gateway_page(*handle, *Url::parse(url), std::move(script), 0, std::move(gateway_id));
    }

    // A failed save is reported without ending the test, and the caller then gets an empty id.
    std::string save_gateway(const std::string& name, std::optional<std::string> token = std::nullopt) {
        remote_gateway::RemoteGatewayRequest request;
        request.transport = "direct";
        request.url = "ws://127.0.0.1:" + std::to_string(gateway->port());
        if (token) request.token = platform::SecretString(*token);
        auto saved = store->save_saved_gateway(name, std::nullopt, request);
        EXPECT_TRUE(saved) << saved.error().message;
        return saved ? saved->id : std::string();
    }

    // The fake Gateway lives just long enough to own a port. The number is read before the
    // destructor runs, and callers count on finding nobody there afterwards.
    std::uint16_t closed_port() {
        fake_gateway::FakeGateway gone(fake_gateway::Options{false, 0, {}, {}});
        return gone.port();
    }
};

TEST_F(MainWindowPages, AGatewayDocumentReplacesThePageAndLoadsFromBlankThroughItsTask) {
    // No window is open yet. The load has to fail without leaving a registry entry behind for a
    // window that does not exist.
    auto missing = load(dashboard("/app/"), "primary");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Main window is unavailable.");
    EXPECT_TRUE(windows->registry.lock()->windows.empty());

    auto heard = hear_main_pages();
    ASSERT_NO_FATAL_FAILURE(open_main_window());
    // Kept for its address alone: a different pointer after the load shows that the web view was
    // replaced and not navigated. It must not be used as a view once the load has run.
    WebKitWebView* before = view("main").webkit_view();
    // The caller's script runs before the document's own.
    auto loaded = load(dashboard("/app/"), "primary",
                       "window.extraBeforeNotice = typeof window.__ZENTROVA_GATEWAY_NOTICE_INSTALLED__;");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->label(), "main");
    EXPECT_NE(view("main").webkit_view(), before);
    auto page = view("main");
    ASSERT_TRUE(wait_for_page(page, "location.pathname === '/app/' && window.readies && window.readies.length === 1"));
    const std::string token = eval(page, "window.readies[0].token").get<std::string>();
    EXPECT_EQ(token.size(), 36u);
    // The caller's script stored the type of the notice flag at the moment it ran. "undefined"
    // here and true on the next line together prove the order: the caller's script first, the
    // document's own second.
    EXPECT_EQ(eval(page, "window.extraBeforeNotice"), "undefined");
    EXPECT_EQ(eval(page, "window.__ZENTROVA_GATEWAY_NOTICE_INSTALLED__"), true);
    EXPECT_EQ(eval(page, "window.__ZENTROVA_NATIVE_GATEWAYS__.currentId"), "primary");
    {
        // The lock ends with this block because pump_until below runs main loop callbacks, and
        // those may need the registry themselves.
        auto locked = windows->registry.lock();
        const auto& entry = locked->windows.at("main");
        EXPECT_EQ(entry.gateway_id, "primary");
        EXPECT_EQ(entry.active->phase, DocumentPhase::Attached);
        EXPECT_EQ(entry.active->granted_token, token);
    }
    // The page can report itself ready before the service callback has run, so the main loop is
    // pumped until the callback is heard.
    ASSERT_TRUE(pump_until([&] { return heard->readies >= 1; }));
    const std::string finished = "finished " + dashboard("/app/") + " (document)";
    EXPECT_NE(std::find(heard->events.begin(), heard->events.end(), finished), heard->events.end());
    // The document is sent from about:blank, but that step is internal: listeners must not be told
    // of it.
    for (const auto& event : heard->events) EXPECT_EQ(event.find("about:blank"), std::string::npos) << event;

    // Another page: the caller's script alone, and no document left.
    heard->events.clear();
    // Without a Gateway id the load also drops the window's registry entry, which is checked
    // below. The events were cleared so that the search below finds this load's alone.
    ASSERT_TRUE(load(dashboard("/app/plain"), std::nullopt, "window.extra = true;"));
    page = view("main");
    ASSERT_TRUE(wait_for_page(page, "location.pathname === '/app/plain' && document.readyState === 'complete'"));
    EXPECT_EQ(eval(page, "window.extra"), true);
    EXPECT_EQ(eval(page, "typeof window.__ZENTROVA_GATEWAY_NOTICE_INSTALLED__"), "undefined");
    EXPECT_FALSE(windows->registry.lock()->windows.contains("main"));
    // The match is exact, so an event still marked " (document)" would not satisfy it.
    ASSERT_TRUE(pump_until([&] {
        return std::find(heard->events.begin(), heard->events.end(), "finished " + dashboard("/app/plain")) !=
               heard->events.end();
    }));

    // Through the native browser bridge: its refusal as it is, no script as
    // a window that cannot be prepared, else its script after the detail.
    auto services = handle->state<GatewayWindowServices>();
    // The callback below captures this by reference and dereferences it, so an answer must be set
    // before each call. Changing it changes what the bridge says next.
    std::optional<platform::Result<std::optional<std::string>>> bridge;
    services->enable_native_browser = [&](const korvi::AppHandle&, const Url&, bool) { return *bridge; };
    const auto url = *Url::parse(dashboard("/app/"));
    bridge = platform::Result<std::optional<std::string>>(platform::fail("Native browser bridge is unavailable."));
    EXPECT_EQ(load_gateway_page_with_bridge(*handle, url, std::nullopt, "primary").error().message,
              "Native browser bridge is unavailable.");
    // This is a success that holds no script, unlike the failure above, and so it gets the general
    // sentence instead of one from the bridge.
    bridge = platform::Result<std::optional<std::string>>(std::nullopt);
    EXPECT_EQ(load_gateway_page_with_bridge(*handle, url, std::nullopt, "primary").error().message,
              "Could not prepare the window.");
    // The two scripts show their order by the result. The detail sets 'd' and the bridge appends
    // 'b', giving "db"; the other way round, 'b' would be overwritten and "d" would remain.
    bridge = platform::Result<std::optional<std::string>>(std::string("window.order = (window.order || '') + 'b';"));
    ASSERT_TRUE(load_gateway_page_with_bridge(*handle, url, "window.order = 'd';", "primary"));
    page = view("main");
    ASSERT_TRUE(wait_for_page(page, "location.pathname === '/app/' && window.readies && window.readies.length === 1"));
    EXPECT_EQ(eval(page, "window.order"), "db");
}

// Loads the same address for three kinds of Gateway, so a difference in storage can come from the
// Gateway id alone.
TEST_F(MainWindowPages, TheGatewayDecidesWhereTheDocumentKeepsItsData) {
    ASSERT_NO_FATAL_FAILURE(open_main_window());
    const std::string saved = save_gateway("Saved");
    ASSERT_TRUE(register_discovered_gateway(*windows, "mdns-x", "Found", dashboard("/")));
    const auto profiles = gateway_profiles_dir(*handle).value();
    // The expected path comes from the store itself, so the test does not repeat how a profile
    // directory is named.
    const auto saved_dir = store->saved_gateway_storage_path(profiles, saved).value();
    struct Case {
        std::string gateway_id;
        bool ephemeral;
        std::optional<std::filesystem::path> directory;  // of its own
    };
    // The Primary Gateway keeps data on disk but outside the profiles, a discovered one keeps
    // none, and a saved one has a directory of its own.
    const Case cases[] = {
        {"primary", false, std::nullopt},
        {"mdns-x", true, std::nullopt},
        {saved, false, saved_dir},
    };
    for (const auto& c : cases) {
        auto loaded = load(dashboard("/app/"), c.gateway_id);
        ASSERT_TRUE(loaded) << c.gateway_id << ": " << loaded.error().message;
        // The view is looked up again after each load, since the load replaces it.
        const ViewStorage storage = storage_of(view("main"));
        EXPECT_EQ(storage.ephemeral, c.ephemeral) << c.gateway_id;
        if (c.directory) {
            EXPECT_EQ(std::filesystem::path(storage.directory), *c.directory) << c.gateway_id;
        } else if (!c.ephemeral) {
            // A persistent view with no directory of its own must not end up inside the profiles,
            // where it would mix with a saved Gateway's data.
            EXPECT_FALSE(storage.directory.starts_with(profiles.string())) << c.gateway_id << ": " << storage.directory;
        }
    }
}

// Keeping the entry takes both conditions. The second case changes the page and the third the
// Gateway, and either change is enough to lose it.
TEST_F(MainWindowPages, TheConnectionSettingsKeepOnlyASavedGatewaysMainWindow) {
    ASSERT_NO_FATAL_FAILURE(open_main_window());
    auto heard = hear_main_pages();
    const std::string saved = save_gateway("Saved");
    const std::string settings = "korvi://localhost/index.html?mode=connectionSettings";
    struct Case {
        const char* name;
        std::string gateway_id;
        std::string page;
        bool kept;
    };
    const Case cases[] = {
        {"a saved Gateway, then the connection settings", saved, settings, true},
        {"a saved Gateway, then the app page", saved, "korvi://localhost/index.html", false},
        {"the Primary Gateway, then the connection settings", "primary", settings, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(load(dashboard("/app/"), c.gateway_id)) << c.name;
        std::string window_token;
        std::uint64_t generation = 0;
        {
            // A notice is planted so that its removal can be seen, and the token and generation
            // are copied now because the next load changes the entry.
            auto locked = windows->registry.lock();
            auto& entry = locked->windows.at("main");
            entry.deferred_notice = "Old news.";
            window_token = entry.window_token;
            generation = entry.generation;
        }
        // Counted after the Gateway document has loaded, so that the difference below belongs to
        // the second load alone.
        const int resets = heard->bridge_resets;
        ASSERT_TRUE(load(c.page, std::nullopt)) << c.name;
        // Held to the end of this round; the continue below releases it too, before the next load
        // needs the registry.
        auto locked = windows->registry.lock();
        auto it = locked->windows.find(std::string_view("main"));
        if (!c.kept) {
            EXPECT_EQ(it, locked->windows.end()) << c.name;
            continue;
        }
        ASSERT_NE(it, locked->windows.end()) << c.name;
        // The window keeps its identity, meaning its token and Gateway, while its documents and
        // notice are gone. The generation moves on by one, for example from 4 to 5, so that work
        // begun for the old document can be told apart.
        EXPECT_EQ(it->second.window_token, window_token) << c.name;
        EXPECT_EQ(it->second.gateway_id, c.gateway_id) << c.name;
        EXPECT_EQ(it->second.generation, generation + 1) << c.name;
        EXPECT_FALSE(it->second.active || it->second.pending || it->second.deferred_notice) << c.name;
        EXPECT_EQ(heard->bridge_resets, resets + 1) << c.name;
    }
}

TEST_F(MainWindowPages, AFailureAfterTheOldPageClosedBringsBackTheAppPageWithItsNotice) {
    ASSERT_NO_FATAL_FAILURE(open_main_window());
    const std::string port = std::to_string(gateway->port());
    struct Case {
        std::string url;
        std::string gateway_id;
        const char* sentence;
    };
    // The first load fails on its address, which carries a user name and password, and the second
    // on an id the store does not know. Both must end the same way.
    const Case cases[] = {
        {"http://user:pw@127.0.0.1:" + port + "/app/", "primary", "Invalid Gateway address."},
        {dashboard("/app/"), "manual-gone", "That saved Gateway no longer exists."},
    };
    for (const auto& c : cases) {
        // A good document is loaded first in each round, so there is an old page to close and a
        // registry entry to remove.
        ASSERT_TRUE(load(dashboard("/app/"), "primary"));
        auto failed = load(c.url, c.gateway_id);
        ASSERT_FALSE(failed) << c.url;
        EXPECT_EQ(failed.error().message, c.sentence);
        auto page = view("main");
        // The app page has alerts of its own; the Gateway notice is the one
        // that can be dismissed as such.
        const std::string box = "Array.from(document.querySelectorAll('[role=alert]')).find(e => "
                                "e.querySelector('button[aria-label=\"Dismiss Gateway notice\"]'))";
        // The find gives undefined until the notice exists, so the box is tested before its style
        // is read; otherwise the expression would throw while the page is still being built.
        ASSERT_TRUE(wait_for_page(page, "location.href === 'korvi://localhost/index.html' && " + box + " && " + box +
                                            ".style.display === 'block'"))
            << c.url;
        EXPECT_EQ(eval(page, box + ".querySelector('span').textContent"), c.sentence);
        EXPECT_FALSE(windows->registry.lock()->windows.contains("main"));
    }
}

TEST_F(MainWindowPages, AFailedLoadEndsOnTheRecoveryPageThatSaysWhatFailed) {
    const std::string saved = save_gateway("Saved");
    ASSERT_TRUE(register_discovered_gateway(*windows, "mdns-x", "Found", dashboard("/")));
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port()) + "/app/";
    struct Case {
        std::string label;
        std::string gateway_id;
        // Null for a discovered Gateway: it is not a saved one, so the recovery page gets no id to
        // work with.
        json id;                 // in the recovery detail
        std::string window_gateway;  // the entry's Gateway afterwards
    };
    // The saved Gateway's window stays with its Gateway. The discovered one's window falls back to
    // "primary".
    const Case cases[] = {
        {"gateway-s", saved, saved, saved},
        {"gateway-d", "mdns-x", nullptr, "primary"},
    };
    for (const auto& c : cases) {
        auto page = open_loaded_window(c.label, closed, c.gateway_id);
        // The view is fetched by its label at this point because the recovery page replaces the
        // failed document. Waiting for the detail as well keeps the next check from reading it too
        // early.
        ASSERT_TRUE(wait_for_page(view(c.label), "location.href === 'korvi://localhost/gateways.html' && "
                                                 "document.readyState === 'complete' && "
                                                 "window.__ZENTROVA_GATEWAY_RECOVERY__"))
            << c.label;
        EXPECT_EQ(eval(view(c.label), "window.__ZENTROVA_GATEWAY_RECOVERY__"),
                  json({{"id", c.id}, {"error", std::string(k_load_failed)}}));
        auto locked = windows->registry.lock();
        const auto& entry = locked->windows.at(c.label);
        // Neither document survives, but the entry does: it is marked as recovering and keeps the
        // sentence as its deferred notice.
        EXPECT_FALSE(entry.active || entry.pending) << c.label;
        EXPECT_TRUE(entry.recovery) << c.label;
        EXPECT_EQ(entry.gateway_id, c.window_gateway);
        EXPECT_EQ(entry.deferred_notice, std::string(k_load_failed));
    }

    // The recovery page may manage Gateways, and goes nowhere else.
    auto recovery = view("gateway-s");
    // The trailing 0 gives eval a plain number instead of a promise. The outcome goes to
    // window.answer, where null means still waiting and both outcomes store a string.
    eval(recovery, "window.answer = null; __KORVI_INTERNALS__.invoke('gateway_profile_request', {message: {}})"
                   ".then(a => window.answer = 'ok', e => window.answer = String(e)), 0");
    ASSERT_TRUE(wait_for_page(recovery, "window.answer !== null"));
    // The empty message may well be rejected by the command itself. What must not come back is the
    // refusal that the page lacks permission to call it.
    EXPECT_NE(eval(recovery, "window.answer"), korvi::acl_refusal("gateway_profile_request"));
    // The call itself succeeds although the page stays put, so the result that counts is the
    // address read after the wait.
    ASSERT_TRUE(recovery.navigate(dashboard("/app/")));
    // The condition is never met, so this uses up its whole time limit and gives a navigation the
    // chance to show.
    pump_until([] { return false; }, 1);
    EXPECT_EQ(eval(recovery, "location.href"), "korvi://localhost/gateways.html");

    // A failure while the recovery page is on screen only tells it again.
    WebKitWebView* shown = recovery.webkit_view();
    // The listener must be in place before the failure below, since an event sent earlier would be
    // lost.
    eval(recovery, "addEventListener('zentrova:gateway-recovery', e => window.heardRecovery = e.detail), 0");
    WindowDocument document;
    {
        // Stages a document on the window that shows the recovery page. The lock is released
        // before the document is closed, because closing it has to reach the registry too.
        auto locked = windows->registry.lock();
        document = begin_window_document(*locked, "gateway-s", saved, std::nullopt).document;
    }
    ASSERT_TRUE(close_retired_document(*handle, document, "The tunnel closed."));
    ASSERT_TRUE(wait_for_page(recovery, "window.heardRecovery !== undefined"));
    const json detail{{"id", saved}, {"error", "The tunnel closed."}};
    // The event and the stored detail must agree, so a page that listens and one that reads the
    // value later learn the same. The same web view below proves that the page was not loaded
    // again.
    EXPECT_EQ(eval(recovery, "window.heardRecovery"), detail);
    EXPECT_EQ(eval(recovery, "window.__ZENTROVA_GATEWAY_RECOVERY__"), detail);
    EXPECT_EQ(view("gateway-s").webkit_view(), shown);
}

// The navigation operation the queue runs for a Primary change, as far as
// the page's answer depends on it: it still finds the staged document.
class NavigationHost final : public gq::GatewayOperationHost {
public:
    explicit NavigationHost(korvi::AppHandle app) : m_app(std::move(app)) {}
    // Accepts a navigation that carries a window record and refuses the rest. It is recorded even
    // when its document is no longer current, so a test can still inspect it; an empty status
    // stands for success.
    gq::OperationResult run(gateway_operation::GatewayOperation operation, std::optional<std::uint64_t>) override {
        auto* navigate = std::get_if<gateway_operation::NavigateOperation>(&operation);
        if (!navigate || !navigate->window) return platform::fail("not a Primary change");
        // Asked before the mutex is taken. The test below holds that mutex while it locks the
        // registry, so nesting the two in the opposite order here could deadlock.
        const bool current = is_current_saved_gateway(m_app, *navigate->window);
        std::lock_guard lock(mutex);
        seen.push_back(*navigate);
        if (!current) return platform::fail("The Primary Gateway change was cancelled.");
        return cli_service::GatewayServiceStatus{};
    }
    void request_gateway_windows_sync() override {}
    void show_operation_error() override {}
    void show_bundled_runtime_dialog(std::string) override {}

    std::mutex mutex;
    // Guarded by the mutex, because the queue's worker fills it and the test reads it.
    std::vector<gateway_operation::NavigateOperation> seen;

private:
    korvi::AppHandle m_app;
};

TEST_F(MainWindowPages, AConfirmedPrimaryChangeReachesTheQueueWithItsStagedDocument) {
    auto host = std::make_shared<NavigationHost>(*handle);
    handle->manage(gq::start_gateway_operation_worker(host));
    const std::string id = save_gateway("Team Gateway", "t0ken");
    // Read before the change is asked for, as the staged record must name the revision that was
    // confirmed.
    const auto revision = store->get_saved_gateway(id)->revision;
    auto page = open_loaded_window("gateway-a", dashboard("/app/"));
    ASSERT_TRUE(wait_for_page(page, "window.readies && window.readies.length === 1"));
    const std::string token = eval(page, "window.readies[0].token").get<std::string>();
    std::string document_token;
    std::uint64_t generation = 0;
    {
        // Taken before the request, because staging the change advances the generation and the
        // checks below count from this value.
        auto locked = windows->registry.lock();
        document_token = locked->windows.at("gateway-a").active->document_token;
        generation = locked->windows.at("gateway-a").generation;
    }
    real_messages = true;
    // Says yes to any message dialog, so the confirmation lets the change go on to the queue.
    dialogs->message_rule = [](const korvi::MessageDialog&) { return true; };
    // The answer comes after the queue has run the operation, which is why the host's record can
    // be checked straight away.
    EXPECT_EQ(request(page, json{{"type", "set-primary"}, {"id", id}}, token), json({{"ok", nullptr}}));

    std::lock_guard lock(host->mutex);
    ASSERT_EQ(host->seen.size(), 1u);
    const auto& operation = host->seen[0];
    // The address was saved without a path and arrives with the trailing slash of its normalized
    // form.
    EXPECT_EQ(operation.request.url, "ws://127.0.0.1:" + std::to_string(gateway->port()) + "/");
    ASSERT_TRUE(operation.request.token);
    EXPECT_EQ(operation.request.token->expose(), "t0ken");
    const auto& record = *operation.window;
    EXPECT_EQ(record.label, "gateway-a");
    EXPECT_EQ(record.gateway_id, id);
    EXPECT_EQ(record.saved_id, id);
    EXPECT_EQ(record.saved_revision, revision);
    EXPECT_EQ(record.generation, generation + 1);
    // The source is the document that asked, named by both its tokens, so that a later document in
    // the same window cannot pass for it.
    ASSERT_TRUE(record.source);
    EXPECT_EQ(record.source->label, "gateway-a");
    EXPECT_EQ(record.source->document_token, document_token);
    EXPECT_EQ(record.source->granted_token, token);
    // What was staged is given up once the change is done.
    auto locked = windows->registry.lock();
    // Staging and giving up each advance the generation: starting from 3, the record carries 4 and
    // the entry ends at 5.
    EXPECT_FALSE(locked->windows.at("gateway-a").pending);
    EXPECT_EQ(locked->windows.at("gateway-a").generation, generation + 2);
}

TEST_F(MainWindowPages, ConnectAuthSignsOnceTheRemotePrimaryIsUpAndNamesWhatEndedTheWait) {
    native_auth_testing::LiveClient live("ws://127.0.0.1:" + std::to_string(gateway->port()));
    live.client->started = true;  // no connect loop: the test moves the connection
    handle->manage(live.client);
    // The test keeps its own pointer to the managed timing, so it can lengthen the wait later
    // without registering a new one.
    auto timing = std::make_shared<GatewayPageTiming>(GatewayPageTiming{std::chrono::milliseconds(2000)});
    handle->manage(timing);
    auto page = open_loaded_window("gateway-a", dashboard("/app/"));
    ASSERT_TRUE(wait_for_page(page, "window.readies && window.readies.length === 1"));
    const std::string token = eval(page, "window.readies[0].token").get<std::string>();
    windows->registry.lock()->primary_remote = true;
    real_messages = true;
    // The challenge's three parts come back below: "c1" as the id of the answer, and the nonce and
    // the time inside the signed proof.
    const json message{{"type", "connectAuth"},
                       {"challenge", json::array({"c1", "nonce-1", 1700000000000ULL})}};

    const json signed_answer = request(page, message, token);
    ASSERT_TRUE(signed_answer.contains("ok")) << signed_answer;
    EXPECT_EQ(signed_answer["ok"]["id"], "c1");
    // The proof is verified against the client's identity, scopes, time, shared token and nonce
    // together, so an answer signed over another value for one of them fails.
    EXPECT_TRUE(native_auth_testing::device_proof_verifies(signed_answer["ok"]["result"]["device"], live.identity,
                                                          {"operator.read", "operator.write"}, 1700000000000ULL,
                                                          "shared-token", "nonce-1"))
        << signed_answer;

    // The connection is down; what happens while the request waits decides.
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        std::string sentence;
    };
    auto& client = *live.client;
    // Only what happens meanwhile may end these waits.
    timing->connection_wait = std::chrono::seconds(45);
    const Case cases[] = {
        {"the target changes", [&] { client.generation.store(client.generation.load() + 1); },
         "Gateway changed during the Quick Chat request."},
        {"the connect loop pauses with a notice",
         [&] {
             *client.notice.lock() = std::string("This device is not paired yet.");
             // Set after the notice, so a request that sees the pause also finds the sentence to
             // report.
             client.paused = true;
         },
         "This device is not paired yet."},
        {"the connect loop pauses without one",
         [&] {
             // The previous case left its notice behind. Without this reset the old sentence would
             // be reported again.
             client.notice.lock()->reset();
             client.paused = true;
         },
         "Connect the app to this Gateway before opening it."},
    };
    for (const auto& c : cases) {
        // Undoes the pause left by the case before, which would otherwise end the next wait at
        // once.
        client.paused = false;
        client.state.store(static_cast<std::uint64_t>(gateway_ws::GatewayConnectionState::Down));
        // The count from before the request is the baseline: if it is 0, the thread acts once one
        // waiter appears, so the change cannot come before the wait.
        const std::size_t waiting_before = client.state_changed.waiting();
        // Lets the thread finish if the request answers without waiting. Its loop would otherwise
        // run forever and the join below would hang.
        std::atomic<bool> answered{false};
        // The change is made once, when the request waits for the
        // connection: the one notification must end the wait.
        std::thread later([&] {
            while (client.state_changed.waiting() == waiting_before && !answered.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // An answer that came without a wait leaves nothing to change, and the comparison of
            // the answer decides the case.
            if (answered.load()) return;
            c.meanwhile();
            // As the connection does with every change it publishes.
            client.state_changed.notify_all();
        });
        EXPECT_EQ(request(page, message, token), json({{"err", c.sentence}})) << c.name;
        // Must come before the join, as it is what releases a thread that is still looking for a
        // waiter.
        answered = true;
        later.join();
    }
}

}  // namespace
}  // namespace zentrova_desktop::gateway_windows
