// Gateway documents in real web views under Xvfb, with dashboards served on
// loopback: the run-time permission a document gets, the guard of a freshly
// built web view, the injected notice and switch scripts (notice, dismiss,
// posts queued until the ready token, their scope), and notices the desktop
// publishes into a document or onto the app's own pages. A screenshot of
// the notice over a dark page lands in artifacts/gateway-windows.
#include "documents_fixture.hpp"

namespace zentrova_desktop::gateway_windows {
namespace {

// Opens documents one after another in the same registry and reads the entries back after each
// step. An entry's generation serves as the count of commits: it rises with each document opened
// and must stay put through a refusal.
TEST_F(Documents, APlanCommitsADocumentAndGrantsEachOriginOncePerWebView) {
    const auto base = Url::parse(dashboard("/app/")).value();
    auto first = open_gateway_document(*windows, *handle, "gateway-a", "primary", base);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->document_token.size(), 36u);
    EXPECT_FALSE(first->storage_dir);
    {
        // The lock lives in a block of its own so that it is released before the next
        // open_gateway_document, which has to change the same registry.
        auto locked = windows->registry.lock();
        const auto& entry = locked->windows.at("gateway-a");
        EXPECT_EQ(entry.generation, 1u);
        EXPECT_EQ(entry.active->document_token, first->document_token);
        EXPECT_EQ(entry.active->phase, DocumentPhase::Created);
        // A committed document has not gone anywhere yet: its current address is the blank page,
        // and the dashboard's address is kept apart as the target until the view is sent there.
        EXPECT_EQ(entry.active->current_url.href(), "about:blank");
        EXPECT_EQ(entry.active->target_url->href(), base.href());
        EXPECT_EQ(entry.primary_generation_seen, 0u);
    }
    // The script: the notice script, an empty line, then the switch function
    // applied to {base, origin, snapshot}.
    const std::string& notice = gateway_notice_page_script();
    // Only the two ends of the script are pinned, here and in the ends_with check below, so the
    // body of the switch function can change without touching this test.
    ASSERT_TRUE(first->script.starts_with(notice + "\n((config) =>"));
    const std::string origin = "http://127.0.0.1:" + std::to_string(gateway->port());
    // The comparison is on text, so the order of the keys and the missing spaces count. The base
    // is the path of the address without its closing slash: "/app/" becomes "/app".
    const std::string config_text = R"({"base":"/app","origin":")" + origin + R"(","snapshot":)" +
                                    native_gateways_snapshot(*windows, "gateway-a").dump() + "}";
    EXPECT_TRUE(first->script.ends_with(")(" + config_text + ");")) << first->script.substr(first->script.size() - 300);

    // Same window and same origin, another path: this gives a new document token and a new
    // generation, but no further grant.
    auto second = open_gateway_document(*windows, *handle, "gateway-a", "primary", *Url::parse(dashboard("/app/x")));
    ASSERT_TRUE(second);
    EXPECT_NE(second->document_token, first->document_token);
    // The same window with the second server, whose port makes it another origin, so this one does
    // add a grant.
    auto elsewhere = open_gateway_document(*windows, *handle, "gateway-a", "primary", *Url::parse(dashboard("/", other.get())));
    ASSERT_TRUE(elsewhere);
    auto another_window = open_gateway_document(*windows, *handle, "gateway-b", "primary", base);
    ASSERT_TRUE(another_window);
    {
        auto locked = windows->registry.lock();
        // Four documents were opened but three grants exist: gateway-a with the first origin,
        // gateway-a with the second, and gateway-b with the first. The repeat for "/app/x" added
        // none.
        EXPECT_EQ(locked->granted_origins.size(), 3u);
        // Counts the documents of this window alone: "/app/", "/app/x" and the other origin. The
        // one opened in gateway-b does not raise it.
        EXPECT_EQ(locked->windows.at("gateway-a").generation, 3u);
    }

    // Refused before anything is committed.
    for (const char* address : {"file:///etc/passwd", "https://user:pw@gw.example/", "data:text/html,x"}) {
        // All three addresses parse, so the refusal comes from open_gateway_document itself: one
        // is a local file, one carries a user name and password, and one is a data address.
        auto refused = open_gateway_document(*windows, *handle, "gateway-a", "primary", *Url::parse(address));
        ASSERT_FALSE(refused) << address;
        EXPECT_EQ(refused.error().message, "Invalid Gateway address.");
    }
    auto unknown = open_gateway_document(*windows, *handle, "gateway-a", "saved-nowhere", base);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "That saved Gateway no longer exists.");
    // Still 3 after the three bad addresses and the unknown Gateway: a refused open leaves the
    // window's entry and the document it holds as they were.
    EXPECT_EQ(windows->registry.lock()->windows.at("gateway-a").generation, 3u);
}

// Covers what a document takes from its Gateway: a directory and a revision if the Gateway is
// saved, memory only if it was discovered, and the carry of the document it replaces if both
// belong to the same Gateway.
TEST_F(Documents, StorageAndCarryFollowTheGateway) {
    auto store = std::make_shared<saved_gateways::SavedGatewayStore>("org.zentrova.korvi.gateway-profiles.test",
                                                                       std::make_unique<MemoryBackend>());
    remote_gateway::RemoteGatewayRequest request;
    request.transport = "direct";
    request.url = "wss://saved.example";
    auto saved = store->save_saved_gateway("Saved", std::nullopt, request);
    ASSERT_TRUE(saved) << saved.error().message;
    const std::string id = saved->id;
    // A second set of windows over the store made above, with a registry of its own. The fixture's
    // windows are not involved; only the app handle is shared.
    GatewayWindows local(store);
    const auto base = Url::parse(dashboard("/app/")).value();

    // A saved Gateway gets a directory of its own, private to the user.
    auto plan = open_gateway_document(local, *handle, "gateway-s", id, base);
    ASSERT_TRUE(plan) << plan.error().message;
    ASSERT_TRUE(plan->storage_dir);
    EXPECT_TRUE(std::filesystem::is_directory(*plan->storage_dir));
    const auto profiles = gateway_profiles_dir(*handle).value();
    EXPECT_TRUE(plan->storage_dir->string().starts_with(profiles.string())) << *plan->storage_dir;
    // Walks up from the Gateway's own directory through the profiles directory and stops at its
    // parent, so each level this feature creates is checked. The walk reaches that end because the
    // directory lies below the profiles directory.
    for (auto dir = *plan->storage_dir; dir != profiles.parent_path(); dir = dir.parent_path()) {
        // Masked with perms::all, the mode must be exactly read, write and search for the owner. A
        // bit for group or others, or a set-user-id or sticky bit, on any of these levels fails
        // the test.
        EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << dir;
    }
    // The document remembers the revision of the saved Gateway it was opened for, so that a later
    // edit of the record can be told from the one in use.
    EXPECT_EQ(local.registry.lock()->windows.at("gateway-s").active->saved_revision,
              store->get_saved_gateway(id)->revision);
    // Turns the plan into view settings. A plan with a storage directory gives a persistent view
    // on that directory; the discovered Gateway below shows the opposite, an incognito view.
    auto settings = document_webview_settings(*plan, "prefix();", true);
    EXPECT_FALSE(settings.incognito);
    EXPECT_EQ(settings.data_directory, plan->storage_dir);
    EXPECT_EQ(settings.url, "about:blank");
    ASSERT_EQ(settings.init_scripts.size(), 1u);
    // Prefix and plan script are joined into one init script with a line break between them, so
    // the prefix has run by the time the plan's script starts.
    EXPECT_EQ(settings.init_scripts[0], "prefix();\n" + plan->script);

    // A discovered Gateway of the same id keeps its data in memory.
    ASSERT_TRUE(register_discovered_gateway(local, id, "Found", dashboard("/")));
    // The id is now both saved and discovered, and the discovered entry wins. The document
    // therefore gets no directory and no revision, although the store still holds a record under
    // that id.
    auto found = open_gateway_document(local, *handle, "gateway-d", id, base);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->storage_dir);
    EXPECT_FALSE(local.registry.lock()->windows.at("gateway-d").active->saved_revision);
    EXPECT_TRUE(document_webview_settings(*found, "", true).incognito);

    // The carry a new document inherits.
    struct Case {
        // One row per way a replaced document can hand on its carry. Each row opens a Primary
        // document, plants the carries by hand, opens the new document and looks at what it
        // inherited.
        const char* name;
        std::optional<CarryState> pending;  // of a pending document of the same Gateway
        // Marks the pending document as overtaken; its carry must then be passed over in favour of
        // the active one.
        bool superseded;
        const char* gateway;  // of the new document
        CarryState expected;
    };
    // The two carries differ only in their second number, 5 against 9, so the inherited value
    // shows which document it came from.
    const CarryState active_carry{1, 5};
    const CarryState pending_carry{1, 9};
    // The order of choice the rows pin down: the pending carry if it is of the same Gateway and
    // not superseded, otherwise the active carry if that Gateway matches, otherwise an empty one.
    const Case cases[] = {
        {"same Gateway, no pending", std::nullopt, false, "primary", active_carry},
        {"another Gateway, no pending", std::nullopt, false, "mdns-x", CarryState{}},
        {"pending of the same Gateway", pending_carry, false, "primary", pending_carry},
        {"superseded pending", pending_carry, true, "primary", active_carry},
    };
    // Must be registered before the loop: a Gateway id that is neither known nor "primary" is
    // refused, and the second row would never get to its carry.
    ASSERT_TRUE(register_discovered_gateway(local, "mdns-x", "X", dashboard("/")));
    for (const auto& c : cases) {
        // All rows share the window gateway-c, so each starts by making a Primary document active
        // again; the second row leaves a document of mdns-x behind.
        ASSERT_TRUE(open_gateway_document(local, *handle, "gateway-c", "primary", base)) << c.name;
        std::uint64_t generation = 0;
        {
            auto locked = local.registry.lock();
            auto& entry = locked->windows.at("gateway-c");
            entry.active->carry = active_carry;
            if (c.pending) {
                // Built from the entry's own window token and generation, under the same lock, so
                // that the pending document belongs to the window as it stands.
                entry.pending = PendingDocument{c.pending, WindowDocument{"gateway-c", entry.window_token, c.gateway,
                                                                          std::nullopt, std::nullopt, std::nullopt,
                                                                          entry.generation},
                                                c.superseded};
            }
            generation = entry.generation;
        }
        ASSERT_TRUE(open_gateway_document(local, *handle, "gateway-c", c.gateway, base)) << c.name;
        auto locked = local.registry.lock();
        const auto& entry = locked->windows.at("gateway-c");
        EXPECT_EQ(entry.active->carry, c.expected) << c.name;
        // Measured against the value read under the lock just before, because the counter keeps
        // rising from row to row.
        EXPECT_EQ(entry.generation, generation + 1) << c.name;
        // Opening a document clears the pending one in every row, including the superseded one
        // whose carry was not used.
        EXPECT_FALSE(entry.pending) << c.name;
    }
}

// A tunnel whose process only sleeps.
ssh_tunnel::SshTunnelProcess sleeper() {
    platform::process::Command command;
    command.program = "/bin/sleep";
    // Long enough to outlast the checks, so that a process found gone was ended by the code under
    // test and did not finish by itself.
    command.args = {"60"};
    auto child = platform::process::spawn(command);
    // ASSERT macros return without a value and do not compile in a function that returns a tunnel,
    // hence EXPECT.
    EXPECT_TRUE(child) << child.error().message;
    auto tunnel = ssh_tunnel::SshTunnelProcess::adopt(std::move(*child));
    EXPECT_TRUE(tunnel) << tunnel.error().message;
    return std::move(*tunnel);
}

// Signal 0 delivers nothing and only asks whether the process exists. A child that has ended but
// has not been waited for still exists in this sense, so false means that it was reaped as well as
// stopped.
bool running(pid_t pid) { return ::kill(pid, 0) == 0; }

// The exit thread's wait, off the main thread as it runs at exit.
void wait_for_exit_barrier(GatewayWindows& windows) {
    std::atomic<bool> done{false};
    // The shutdown blocks its own thread while this one keeps pumping, so work that needs the main
    // thread can still finish and let the wait end.
    std::thread exit([&] {
        shutdown_gateway_windows(windows);
        done = true;
    });
    // An EXPECT, so that the join below runs even if the wait times out: a std::thread destroyed
    // while still joinable ends the whole program. The join also keeps the flag alive for as long
    // as the thread uses it.
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    exit.join();
}

// Follows four sleeping processes through the ways a tunnel loses its window: refused at attach,
// replaced by another, forgotten with the window, and drained at quit. Each must be gone from the
// process table afterwards.
TEST_F(Documents, ForgettingAWindowReapsItsTunnelAndMakesItAnew) {
    const auto base = Url::parse(dashboard("/app/")).value();
    ASSERT_TRUE(open_gateway_document(*windows, *handle, "gateway-a", "primary", base));
    // Kept to show later that a window made again under the same label is not taken for this one.
    const std::string old_token = windows->registry.lock()->windows.at("gateway-a").window_token;

    auto stray = sleeper();
    // The pid is read before the move, since the tunnel object is handed over for good in the next
    // call. The same holds for the others below.
    const pid_t stray_pid = stray.pid();
    // No window has this label, so the tunnel finds no owner. The call has taken the process all
    // the same and must not leave it running, which is checked after the barrier.
    auto refused = attach_tunnel_process(*handle, "gateway-nowhere", std::move(stray));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, k_window_changed);

    auto first = sleeper();
    const pid_t first_pid = first.pid();
    ASSERT_TRUE(attach_tunnel_process(*handle, "gateway-a", std::move(first)));
    auto second = sleeper();
    const pid_t second_pid = second.pid();
    // The replaced tunnel is reaped at once.
    ASSERT_TRUE(attach_tunnel_process(*handle, "gateway-a", std::move(second)));
    forget_gateway_window(*windows, *handle, "gateway-a");
    // The process checks come after the barrier, so they do not depend on how much of the reaping
    // is done by the time the calls above return.
    wait_for_exit_barrier(*windows);
    EXPECT_FALSE(running(stray_pid));
    EXPECT_FALSE(running(first_pid));
    EXPECT_FALSE(running(second_pid));
    {
        auto locked = windows->registry.lock();
        EXPECT_FALSE(locked->windows.contains("gateway-a"));
        // Background work is counted while it runs; a count left above zero here would mean that a
        // piece of work ended without being signed off.
        EXPECT_EQ(locked->pending_work, 0u);
    }

    // Made again, the window is a new one, and is granted its origin again.
    ASSERT_TRUE(open_gateway_document(*windows, *handle, "gateway-a", "primary", base));
    {
        auto locked = windows->registry.lock();
        EXPECT_NE(locked->windows.at("gateway-a").window_token, old_token);
        // The count starts again at 1 with the new entry. The window token above is therefore what
        // tells the two windows apart, as the label and the generation are the same as before.
        EXPECT_EQ(locked->windows.at("gateway-a").generation, 1u);
        EXPECT_EQ(locked->granted_origins.size(), 1u);
    }

    // At quit every entry goes and its tunnel with it; no work starts after.
    auto last = sleeper();
    const pid_t last_pid = last.pid();
    ASSERT_TRUE(attach_tunnel_process(*handle, "gateway-a", std::move(last)));
    drain_gateway_windows(*windows, *handle);
    // The same barrier was passed earlier and a window could still be opened afterwards. It is the
    // drain that closes the door to new work, as the last check shows.
    wait_for_exit_barrier(*windows);
    EXPECT_FALSE(running(last_pid));
    EXPECT_TRUE(windows->registry.lock()->windows.empty());
    EXPECT_FALSE(begin_gateway_work(*handle));
}

// Takes one view through the phases of its document and tries to navigate in each: refused while
// Created, allowed once Attached even to another origin, refused again when Failed.
TEST_F(Documents, AFreshDocumentStaysBlankUntilAttachedAndOnlyItsOriginMayCall) {
    open_window("gateway-a", dashboard("/app/"));
    // Waits for the blank page to be in place first, so that finding the view there later really
    // means that the navigation was refused.
    ASSERT_TRUE(wait_for_page(view("gateway-a"), "location.href === 'about:blank'"));
    // Created: the guard refuses the dashboard itself.
    ASSERT_TRUE(view("gateway-a").navigate(dashboard("/app/")));
    // Non-blocking turns of the main loop give the navigation its chance to start. The condition
    // below is never true, so that pump runs its full time: a load that must not happen sends no
    // event to wait for.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    pump_until([] { return false; }, 1);
    EXPECT_EQ(eval(view("gateway-a"), "location.href"), "about:blank");

    // From here the same navigation that was just refused goes through; only the phase of the
    // document has changed.
    attach("gateway-a");
    ASSERT_NO_FATAL_FAILURE(go("gateway-a", dashboard("/app/")));
    const std::string token = make_ready("gateway-a");
    // Calls the command directly, past the injected scripts, with a made-up token. An "ok"
    // therefore rests on the origin's permission alone. Both outcomes land in window.answer for
    // polling, and the closing 0 keeps the promise from being the value of the expression.
    const std::string call = "__KORVI_INTERNALS__.invoke('gateway_request',{message:{type:'reconnect'},token:'t'})"
                             ".then(()=>window.answer='ok',e=>window.answer=String(e)),0";
    // The answer is cleared in the same evaluation that makes the call, so the wait below cannot
    // be satisfied by an older one.
    eval(view("gateway-a"), "window.answer=null;" + call);
    ASSERT_TRUE(wait_for_page(view("gateway-a"), "window.answer !== null"));
    EXPECT_EQ(eval(view("gateway-a"), "window.answer"), "ok");

    // An attached document may follow a link to another origin, which holds
    // no permission there.
    ASSERT_NO_FATAL_FAILURE(go("gateway-a", dashboard("/", other.get())));
    eval(view("gateway-a"), "window.answer=null;" + call);
    ASSERT_TRUE(wait_for_page(view("gateway-a"), "window.answer !== null"));
    EXPECT_EQ(eval(view("gateway-a"), "window.answer"), "Command gateway_request not allowed by ACL");
    // Only the call from the granted origin was recorded. The other was turned down before it
    // reached the command's handler.
    EXPECT_EQ(taken_requests().size(), 1u);

    // A failed document goes nowhere.
    windows->registry.lock()->windows.at("gateway-a").active->phase = DocumentPhase::Failed;
    ASSERT_TRUE(view("gateway-a").navigate(dashboard("/app/")));
    // Again a full wait for something that must not happen; the view has to stay on the other
    // origin's page, where the last allowed navigation left it.
    pump_until([] { return false; }, 1);
    EXPECT_EQ(eval(view("gateway-a"), "location.href"), dashboard("/", other.get()));
}

// Drives the injected scripts from the page's side: posts held back until the token is there, a
// refusal turned into a notice, the dismiss button, and a notice that arrives while a request is
// still open.
TEST_F(Documents, PostsWaitForTheReadyTokenAndANoticeCanBeDismissed) {
    open_window("gateway-a", dashboard("/app/"));
    attach("gateway-a");
    ASSERT_NO_FATAL_FAILURE(go("gateway-a", dashboard("/app/chat")));
    auto page = view("gateway-a");
    // The switch function's globals, from the configuration.
    EXPECT_EQ(eval(page, "window.__ZENTROVA_NATIVE_GATEWAYS__.currentId"), "primary");
    // Object.keys lists enumerable properties only. The name must not turn up when the dashboard
    // goes through the window's keys, whether or not the property exists.
    EXPECT_EQ(eval(page, "Object.keys(window).includes('__ZENTROVA_GATEWAY_HANDLERS__')"), false);
    EXPECT_EQ(eval(page, "typeof window.webkit.messageHandlers.zentrovaGateways.postMessage"), "function");

    // Posted before the ready event: sent after it, with its token, in order.
    eval(page, "window.webkit.messageHandlers.zentrovaGateways.postMessage({type:'select',gatewayId:'a'});"
               "window.webkit.messageHandlers.zentrovaGateways.postMessage({type:'reconnect'}), 0");
    // Runs the full time without a ready event, so the empty list below shows the posts being held
    // and not merely being slow.
    pump_until([] { return false; }, 1);
    EXPECT_TRUE(taken_requests().empty());
    const std::string token = make_ready("gateway-a");
    ASSERT_TRUE(pump_until([&] { return taken_requests().size() == 2; }));
    const auto sent = taken_requests();
    // The page's post carried no token; the script added the one from the ready event. The first
    // post is also the first one sent.
    EXPECT_EQ(sent[0]["args"], json({{"message", {{"type", "select"}, {"gatewayId", "a"}}}, {"token", token}}));
    EXPECT_EQ(sent[1]["args"]["message"], json({{"type", "reconnect"}}));
    EXPECT_EQ(sent[1]["url"], dashboard("/app/chat"));

    // A refused action shows its sentence in the notice; the dismiss button
    // hides it.
    {
        std::lock_guard lock(mutex);
        // Set before the post below, so that the answer to that very request already carries the
        // refusal.
        next_refusal = "That saved Gateway no longer exists.";
    }
    eval(page, "window.webkit.messageHandlers.zentrovaGateways.postMessage({type:'open-settings'}), 0");
    const std::string box = "document.querySelector('[role=alert]')";
    // The element is tested for first because the notice need not be in the page before something
    // has been shown; reading its style would throw otherwise.
    ASSERT_TRUE(wait_for_page(page, box + " && " + box + ".style.display === 'block'"));
    EXPECT_EQ(eval(page, box + ".querySelector('span').textContent"),
              "Gateway action failed: That saved Gateway no longer exists.");
    EXPECT_EQ(eval(page, box + ".querySelector('button').getAttribute('aria-label')"), "Dismiss Gateway notice");
    eval(page, box + ".querySelector('button').click(), 0");
    EXPECT_TRUE(wait_for_page(page, box + ".style.display === 'none'"));

    // A notice that arrives while a request is in flight outlives its success.
    {
        std::lock_guard lock(mutex);
        next_refusal.reset();
    }
    // Post and notice are in one evaluation on purpose. A script runs to its end before the page
    // handles an answer, so the notice is certain to arrive while the request is open.
    eval(page, "window.webkit.messageHandlers.zentrovaGateways.postMessage({type:'reconnect'});"
               "window.dispatchEvent(new CustomEvent('zentrova:gateway-notice',{detail:{message:'Stored in the clear.'}}))"
               ", 0");
    // Four in all: the two queued posts, the refused open-settings and this reconnect.
    ASSERT_TRUE(pump_until([&] { return taken_requests().size() == 4; }));
    // A call of the page's own, answered after the request's success: once
    // it is answered, the page has handled that success.
    eval(page, "window.after = false; __KORVI_INTERNALS__.invoke('gateway_request', {message: {type: 'reconnect'}, "
               "token: '" + token + "'}).then(() => window.after = true), 0");
    ASSERT_TRUE(wait_for_page(page, "window.after === true"));
    EXPECT_EQ(eval(page, box + ".style.display"), "block");
    EXPECT_EQ(eval(page, box + ".querySelector('span').textContent"), "Stored in the clear.");
}

// Checks where the scripts and notices apply: in the top document, on paths inside the base, and
// nowhere else in the same view.
TEST_F(Documents, ScriptsStayOutOfFramesAndPagesOutsideTheBase) {
    open_window("gateway-a", dashboard("/app/"));
    attach("gateway-a");
    ASSERT_NO_FATAL_FAILURE(go("gateway-a", dashboard("/app/?frame=1")));
    auto page = view("gateway-a");
    // The frame must have finished loading, or the "undefined" results below could come from
    // looking too early. Reading contentDocument works because the frame shares the page's origin,
    // so its origin is not what keeps the scripts out.
    ASSERT_TRUE(wait_for_page(page, "document.querySelector('iframe') && "
                                    "document.querySelector('iframe').contentDocument.readyState === 'complete'"));
    const std::string frame = "document.querySelector('iframe').contentWindow";
    EXPECT_EQ(eval(page, "typeof " + frame + ".__ZENTROVA_NATIVE_GATEWAYS__"), "undefined");
    EXPECT_EQ(eval(page, "typeof " + frame + ".__ZENTROVA_GATEWAY_NOTICE_INSTALLED__"), "undefined");
    // The counterpart to the two checks above: the marker is set in the top document, so its
    // absence in the frame tells something.
    EXPECT_EQ(eval(page, "window.__ZENTROVA_GATEWAY_NOTICE_INSTALLED__"), true);

    // The desktop's notice reaches the top document within the base only.
    make_ready("gateway-a");
    publish_window_script(*handle, "gateway-a", "Reconnect to continue.");
    ASSERT_TRUE(wait_for_page(page, "window.heard.length === 1"));
    EXPECT_EQ(eval(page, "window.heard[0]"), "Reconnect to continue.");
    // An empty list and not a missing one: the frame was listening too, and the notice did not
    // reach it.
    EXPECT_EQ(eval(page, frame + ".heard"), json::array());

    // The path starts with the same letters as the base "/app" but is not below it. A plain prefix
    // comparison would let it through; the match has to end at a slash or at the end of the path.
    ASSERT_NO_FATAL_FAILURE(go("gateway-a", dashboard("/application")));
    EXPECT_EQ(eval(page, "typeof window.__ZENTROVA_NATIVE_GATEWAYS__"), "undefined");
    EXPECT_EQ(eval(page, "typeof (window.webkit && window.webkit.messageHandlers.zentrovaGateways)"), "undefined");
    publish_window_script(*handle, "gateway-a", "Not for this page.");
    // A notice published after it proves the first one had its turn.
    ASSERT_NO_FATAL_FAILURE(go("gateway-a", dashboard("/app/")));
    publish_window_script(*handle, "gateway-a", "Back inside.");
    // Each page starts with a list of its own, so exactly one entry with the text below means that
    // the notice meant for the page outside the base was not delivered late.
    ASSERT_TRUE(wait_for_page(page, "window.heard.length === 1"));
    EXPECT_EQ(eval(page, "window.heard[0]"), "Back inside.");
}

// The document is attached and loaded, but make_ready is left out, so no token exists and a notice
// has to be kept.
TEST_F(Documents, ANoticeBeforeTheTokenWaitsAndOnlyTheLatestIsKept) {
    open_window("gateway-a", dashboard("/app/"));
    attach("gateway-a");
    ASSERT_NO_FATAL_FAILURE(go("gateway-a", dashboard("/app/")));
    publish_window_script(*handle, "gateway-a", "First.");
    publish_window_script(*handle, "gateway-a", "Second.");
    pump_until([] { return false; }, 1);
    // The page listens and has heard nothing; both notices were held back.
    EXPECT_EQ(eval(view("gateway-a"), "window.heard"), json::array());
    // There is one place for a kept notice, and the second one took it over from the first.
    EXPECT_EQ(window_deferred_notice(*windows, "gateway-a"), "Second.");
}

// Sends notices to "main" while it shows the app's own pages, with no entry, with an entry but no
// document, and on three different pages. In between it checks the way back from the connection
// settings to the Gateway.
TEST_F(Documents, AppPagesShowTheMainWindowsNotices) {
    korvi::WindowRecord record;
    record.label = "main";
    record.width = 480;
    record.height = 320;
    korvi::WebViewSettings settings;
    // Query and fragment are there to show that the page is recognised by its path.
    settings.url = "korvi://localhost/index.html?mode=connectionSettings#top";
    // As an init script this runs again for every page the view loads, so the list starts empty
    // after each navigation further down.
    settings.init_scripts.push_back(
        "if (window === window.top) { window.heard = []; addEventListener('zentrova:gateway-notice', "
        "e => window.heard.push(e.detail.message)); }");
    ASSERT_TRUE(handle->create_window(record, std::move(settings)));
    ASSERT_TRUE(pump_until([&] { return handle->get_webview("main").has_value(); }));
    auto page = view("main");
    ASSERT_TRUE(wait_for_page(page, "Array.isArray(window.heard) && document.readyState === 'complete'"));

    // No entry for "main": shown on the app page, whatever its query.
    publish_window_script(*handle, "main", "Open Connection Settings to retry.");
    ASSERT_TRUE(wait_for_page(page, "window.heard.length === 1"));
    // An entry without a document: shown, and kept for its first token.
    window_entry(*windows->registry.lock(), "main");
    // The entry was made in a statement of its own, whose lock ended with it; publishing has to
    // look at the same registry.
    publish_window_script(*handle, "main", "Kept as well.");
    ASSERT_TRUE(wait_for_page(page, "window.heard.length === 2"));
    // Without a document the notice goes both ways, shown now and kept. This differs from a loaded
    // dashboard without a token, where it is only kept.
    EXPECT_EQ(window_deferred_notice(*windows, "main"), "Kept as well.");

    // Back from the connection settings: nothing to do for the Primary, a
    // new document of the saved Gateway "main" was bound to otherwise.
    EXPECT_TRUE(return_main_window_to_gateway(*handle));
    EXPECT_FALSE(windows->registry.lock()->windows.at("main").pending);
    windows->registry.lock()->windows.at("main").gateway_id = "manual-1";
    const auto generation = windows->registry.lock()->windows.at("main").generation;
    // Succeeds as soon as the new document is recorded as pending, which the block below reads
    // back: one generation more, bound to the Gateway id set by hand above.
    EXPECT_TRUE(return_main_window_to_gateway(*handle));
    {
        auto locked = windows->registry.lock();
        const auto& entry = locked->windows.at("main");
        EXPECT_EQ(entry.generation, generation + 1);
        ASSERT_TRUE(entry.pending);
        EXPECT_EQ(entry.pending->document.gateway_id, "manual-1");
    }

    // Another app page is not one of the two.
    ASSERT_TRUE(page.navigate("korvi://localhost/quickchat.html"));
    // Waits for the listener on the new page, so that the notice below meets a page that could
    // have heard it.
    ASSERT_TRUE(wait_for_page(page, "location.pathname === '/quickchat.html' && Array.isArray(window.heard)"));
    publish_window_script(*handle, "main", "Not here.");
    // Here the call is refused outright: the window has left the connection settings, and leading
    // it back from another page would take away what it shows now.
    auto away = return_main_window_to_gateway(*handle);
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().message, "The connection settings document changed.");
    ASSERT_TRUE(page.navigate("korvi://localhost/gateways.html"));
    ASSERT_TRUE(wait_for_page(page, "location.pathname === '/gateways.html' && Array.isArray(window.heard) && "
                                    "document.readyState === 'complete'"));
    // Taken before the next notice is published: the one sent at the Quick Chat page was not
    // passed on to this page.
    EXPECT_EQ(eval(page, "window.heard.length"), 0);
    publish_window_script(*handle, "main", "On the Gateways page.");
    ASSERT_TRUE(wait_for_page(page, "window.heard.length === 1"));
    EXPECT_EQ(eval(page, "window.heard[0]"), "On the Gateways page.");
}

// Measures the notice over a dark page by its computed style and position, then stores a picture
// for the eye. The numbers are the test; the picture's content is not compared.
TEST_F(Documents, NoticeOverADarkDashboard) {
    // Set before the window opens, so that the page has it from the start. The setting belongs to
    // the whole process, not to one window.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    open_window("gateway-a", dashboard("/app/"));
    attach("gateway-a");
    ASSERT_NO_FATAL_FAILURE(go("gateway-a", dashboard("/app/?dark=1")));
    make_ready("gateway-a");
    publish_window_script(*handle, "gateway-a",
                          "The Gateway at 127.0.0.1 closed the connection. Reconnect to continue working.");
    auto page = view("gateway-a");
    ASSERT_TRUE(wait_for_page(page, "document.querySelector('[role=alert]')"));
    // All values come from one evaluation and so from one layout. The right value is the gap
    // between the notice and the window's edge, not a coordinate.
    const json box = eval(page, "(() => { const r = document.querySelector('[role=alert]').getBoundingClientRect();"
                                "const s = getComputedStyle(document.querySelector('[role=alert]'));"
                                "return {top: r.top, right: innerWidth - r.right, width: r.width, "
                                "background: s.backgroundColor, color: s.color, z: s.zIndex}; })()");
    EXPECT_EQ(box["top"], 56) << box;
    EXPECT_EQ(box["right"], 12) << box;
    // An upper bound only, because the width may come out smaller than the limit.
    EXPECT_LE(box["width"].get<double>(), 360.0) << box;
    EXPECT_EQ(box["background"], "rgb(14, 16, 21)") << box;
    EXPECT_EQ(box["color"], "rgb(246, 247, 251)") << box;
    // Computed styles are strings, hence the quotes; the position and width above are numbers.
    EXPECT_EQ(box["z"], "10000") << box;

    // Two layers: the optional tells whether the callback has run, the result inside whether the
    // snapshot worked. The wait looks at the first, the assertion after it at the second.
    std::optional<platform::Result<std::vector<std::uint8_t>>> png;
    page.snapshot_png([&](platform::Result<std::vector<std::uint8_t>> r) { png = std::move(r); });
    ASSERT_TRUE(pump_until([&] { return png.has_value(); }));
    ASSERT_TRUE(*png) << (*png).error().message;
    const std::filesystem::path dir = std::filesystem::path(ZENTROVA_ARTIFACT_DIR) / "gateway-windows";
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / "notice-dark.png", std::ios::binary);
    out.write(reinterpret_cast<const char*>((*png)->data()), static_cast<std::streamsize>((*png)->size()));
    // A low floor that rules out an empty or nearly empty file.
    EXPECT_GT((*png)->size(), 1000u);
}


// The answer a request gets when the window, document or Primary it was meant for is no longer the
// current one. It has the form the request helper returns: "err" with a sentence, or "ok" with the
// value.
const json k_cancelled = json{{"err", std::string(k_window_changed)}};

// Uses the full load path in place of attach and make_ready: the finished load itself must hand
// the page a token, and a reload must make that token worthless.
TEST_F(Documents, AFinishedLoadGetsItsTokenAndAReloadWithdrawsIt) {
    auto page = open_loaded_window("gateway-a", dashboard("/app/"));
    ASSERT_TRUE(wait_for_page(page, "location.pathname === '/app/' && window.readies && window.readies.length === 1"));
    const std::string token = eval(page, "window.readies[0].token").get<std::string>();
    EXPECT_EQ(token.size(), 36u);
    EXPECT_EQ(eval(page, "window.readies[0].snapshot"), native_gateways_snapshot(*windows, "gateway-a"));
    EXPECT_EQ(eval(page, "window.__ZENTROVA_NATIVE_GATEWAYS__.currentId"), "primary");
    // Both sides have to hold the same token, as the desktop compares a request's token with this
    // one.
    EXPECT_EQ(windows->registry.lock()->windows.at("gateway-a").active->granted_token, token);
    const int delivered = after_ready.load();
    EXPECT_EQ(delivered, 1);

    // From here requests get their real answers, the token check included.
    real_messages = true;
    EXPECT_EQ(request(page, json::object(), token), json({{"err", "Missing Gateway action."}}));
    // A message that is not an object is answered like one without a type. The next one shows that
    // the name of an action is matched with its case.
    EXPECT_EQ(request(page, "select", token), json({{"err", "Missing Gateway action."}}));
    EXPECT_EQ(request(page, {{"type", "Select"}}, token), json({{"err", "Unknown Gateway action."}}));
    EXPECT_EQ(request(page, {{"type", "open-settings"}}, token), json({{"ok", nullptr}}));
    EXPECT_TRUE(handle->get_window("gateway-settings"));
    // Without an id there is nothing to look up, and the answer is the one for a Gateway that does
    // not exist.
    EXPECT_EQ(request(page, {{"type", "set-primary"}}, token), json({{"err", "That saved Gateway no longer exists."}}));
    const auto generation = windows->registry.lock()->windows.at("gateway-a").generation;
    EXPECT_EQ(request(page, {{"type", "reconnect-cancel"}}, token), json({{"ok", nullptr}}));
    // Cancelling raises the generation by one, which is how work begun under the earlier number
    // can tell that it is out of date.
    EXPECT_EQ(windows->registry.lock()->windows.at("gateway-a").generation, generation + 1);
    // A token the page never received is refused whatever the message.
    EXPECT_EQ(request(page, json::object(), "not-the-token"), k_cancelled);

    ASSERT_TRUE(page.reload());
    // The old page satisfies the first two conditions until the reload commits, so the token must
    // also differ. Dumping it as JSON makes it a quoted script literal.
    ASSERT_TRUE(wait_for_page(page, "window.readies && window.readies.length === 1 && window.readies[0].token !== " +
                                        json(token).dump()));
    const std::string renewed = eval(page, "window.readies[0].token").get<std::string>();
    // An empty message with a current token was answered "Missing Gateway action." above. The
    // cancelled answer here shows that the token is checked before the message.
    EXPECT_EQ(request(page, json::object(), token), k_cancelled);
    // The complaint about the action means that the new token was accepted.
    EXPECT_EQ(request(page, {{"type", "Select"}}, renewed), json({{"err", "Unknown Gateway action."}}));
    EXPECT_EQ(after_ready.load(), delivered + 1);
}

// A new document view starts on about:blank and is sent on by its load task
// at a moment that varies: a blank page that commits or finishes after that
// is no ready page, so each document is made ready once, at its dashboard,
// and keeps that token.
TEST_F(Documents, ANewDocumentIsReadyOnceAtItsOwnPage) {
    // Repeated because the outcome depends on timing. Each round has a label of its own and so a
    // fresh view that starts on the blank page.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const std::string label = "gateway-" + std::to_string(round);
        // The counter runs on through the rounds, so each one measures from its own start.
        const int before = after_ready.load();
        auto page = open_loaded_window(label, dashboard("/app/"));
        ASSERT_TRUE(wait_for_page(page, "location.pathname === '/app/' && document.readyState === 'complete' && "
                                        "window.readies && window.readies.length === 1"));
        EXPECT_EQ(after_ready.load(), before + 1);
        // If the document had been readied twice, the desktop would hold a later token than the
        // first one the page was given.
        EXPECT_EQ(windows->registry.lock()->windows.at(label).active->granted_token,
                  eval(page, "window.readies[0].token").get<std::string>());
    }
}

// Sends the same valid challenge three times while only the state of the Primary changes: local,
// remote but down, and remote with a newer target.
TEST_F(Documents, ConnectAuthIsForTheCurrentRemotePrimaryOnly) {
    auto client = gateway_ws::new_gateway_client();
    client->started = true;  // no connect loop: the Gateway stays down
    handle->manage(client);
    // No wait may end on its own until the remote case: a local Primary's
    // refusal that waited for the connection would never come.
    auto timing = std::make_shared<GatewayPageTiming>(GatewayPageTiming{std::chrono::hours(1)});
    // The test keeps its own pointer to the timing it hands over, which lets it shorten the wait
    // later while the app goes on using the same object.
    handle->manage(timing);
    auto page = open_loaded_window("gateway-a", dashboard("/app/"));
    ASSERT_TRUE(wait_for_page(page, "window.readies && window.readies.length === 1"));
    const std::string token = eval(page, "window.readies[0].token").get<std::string>();
    real_messages = true;
    const json challenge{{"id", "c1"}, {"nonce", "nonce-1"}, {"signedAt", 1700000000000ULL}};
    const json message{{"type", "connectAuth"}, {"challenge", challenge}};

    // A challenge that is absent and one that is null get different sentences; both are refused
    // before the state of the Primary matters.
    EXPECT_EQ(request(page, {{"type", "connectAuth"}}, token),
              json({{"err", "Missing native authentication challenge."}}));
    EXPECT_EQ(request(page, {{"type", "connectAuth"}, {"challenge", nullptr}}, token),
              json({{"err", "Invalid native authentication challenge."}}));
    // A local Primary: refused before any wait.
    EXPECT_EQ(request(page, message, token), k_cancelled);

    // A remote Primary that is down: the wait runs out.
    timing->connection_wait = std::chrono::milliseconds(400);
    // Written straight into the registry, with the client still down. The same message that was
    // refused a moment ago now has a connection to wait for.
    windows->registry.lock()->primary_remote = true;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(request(page, message, token), json({{"err", std::string(k_connection_not_ready)}}));
    // The answer alone does not show that anything was waited for; the elapsed time does.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));

    // A Primary document of an older Primary target is refused at once.
    ++windows->registry.lock()->primary_generation;
    // The document still carries the Primary generation it was opened with, which now lags by one.
    // The answer is the cancelled one and not "connection not ready", so it did not come from the
    // wait running out.
    EXPECT_EQ(request(page, message, token), k_cancelled);
}

TEST_F(Documents, ARefusedPortFailsTheDocumentAndReportsIt) {
    // The fake Gateway is bound to a free port and destroyed at the end of the block. Nothing
    // listens on that port afterwards, and a connection to it is refused.
    std::uint16_t closed = 0;
    {
        fake_gateway::FakeGateway gone(fake_gateway::Options{false, 0, {}, {}});
        closed = gone.port();
    }
    struct Shown {
        std::string label;
        std::string message;
        bool forward = true;
    };
    // Shared and captured by value, so the list stays valid for as long as the callback does, even
    // past the end of this test.
    auto shown = std::make_shared<std::vector<Shown>>();
    report_primary_failures([shown](const korvi::AppHandle&, std::string_view label, std::string_view message,
                                    bool forward) {
        shown->push_back({std::string(label), std::string(message), forward});
        return platform::Result<void>{};
    });
    open_loaded_window("gateway-a", "http://127.0.0.1:" + std::to_string(closed) + "/app/");
    ASSERT_TRUE(pump_until([&] { return !shown->empty(); }));
    EXPECT_EQ(shown->front().label, "gateway-a");
    EXPECT_EQ(shown->front().message, k_load_failed);
    EXPECT_FALSE(shown->front().forward);
    {
        auto locked = windows->registry.lock();
        const auto& entry = locked->windows.at("gateway-a");
        EXPECT_EQ(entry.active->phase, DocumentPhase::Failed);
        // A failed load grants no token, so the page cannot send an accepted request.
        EXPECT_FALSE(entry.active->granted_token);
        EXPECT_FALSE(entry.pending);
    }
    // Keeps running after the first report, to catch a second one for the same failure.
    pump_until([] { return false; }, 1);
    EXPECT_EQ(shown->size(), 1u);
}

// A load that is given up for another one must leave no trace: no failure report, no extra token,
// and the document still Attached.
TEST_F(Documents, ACancelledLoadGivesNeitherATokenNorAFailure) {
    auto failures = std::make_shared<std::atomic<int>>(0);
    report_primary_failures([failures](const korvi::AppHandle&, std::string_view, std::string_view, bool) {
        ++*failures;
        return platform::Result<void>{};
    });
    auto page = open_loaded_window("gateway-a", dashboard("/app/"));
    ASSERT_TRUE(wait_for_page(page, "window.readies && window.readies.length === 1"));
    // A load that another load supersedes before it commits is cancelled.
    ASSERT_TRUE(page.navigate(dashboard("/app/slow")));
    // Waits until the server has seen the slow request, so that the next navigation interrupts a
    // load that is really under way.
    ASSERT_TRUE(pump_until([&] { return slow_requests.load() == 1; }));
    ASSERT_TRUE(page.navigate(dashboard("/app/next")));
    ASSERT_TRUE(wait_for_page(page, "location.pathname === '/app/next' && window.readies.length === 1"));
    // A late failure or a second ready event would need time to arrive, hence the full wait before
    // the counts are read.
    pump_until([] { return false; }, 3);
    EXPECT_EQ(failures->load(), 0);
    EXPECT_EQ(eval(page, "window.readies.length"), 1);
    EXPECT_EQ(windows->registry.lock()->windows.at("gateway-a").active->phase, DocumentPhase::Attached);
}


// Three attempts at changing the Primary, each stopping at a later point: refused before the
// question, cancelled at the question, and confirmed for a record that changed in the meantime.
TEST_F(Documents, SetPrimaryAsksFirstAndGivesUpWhatItStaged) {
    remote_gateway::RemoteGatewayRequest password_only;
    password_only.transport = "direct";
    password_only.url = "wss://pw.example";
    password_only.password = platform::SecretString("pw");
    auto pw = store->save_saved_gateway("Password only", std::nullopt, password_only);
    ASSERT_TRUE(pw) << pw.error().message;
    remote_gateway::RemoteGatewayRequest with_token;
    with_token.transport = "direct";
    with_token.url = "wss://tok.example";
    with_token.token = platform::SecretString("t0ken");
    auto tok = store->save_saved_gateway("Team Gateway", std::nullopt, with_token);
    ASSERT_TRUE(tok) << tok.error().message;

    auto page = open_loaded_window("gateway-a", dashboard("/app/"));
    ASSERT_TRUE(wait_for_page(page, "window.readies && window.readies.length === 1"));
    const std::string token = eval(page, "window.readies[0].token").get<std::string>();
    real_messages = true;
    EXPECT_EQ(request(page, json{{"type", "set-primary"}, {"id", pw->id}}, token),
              json({{"err", "Only a Gateway with a saved token can be made Primary."}}));
    // The missing token is found before the user is asked, so no dialog was opened.
    EXPECT_TRUE(dialogs->messages.empty());

    // "Cancel": nothing changes but the two raised generations.
    dialogs->message_rule = [](const korvi::MessageDialog&) { return false; };
    const auto generation = windows->registry.lock()->windows.at("gateway-a").generation;
    // The user's Cancel is an ordinary outcome and is answered with "ok", not with an error.
    EXPECT_EQ(request(page, json{{"type", "set-primary"}, {"id", tok->id}}, token), json({{"ok", nullptr}}));
    ASSERT_EQ(dialogs->messages.size(), 1u);
    EXPECT_EQ(dialogs->messages[0].title, "Change Primary Gateway");
    EXPECT_EQ(dialogs->messages[0].message, "Set Team Gateway as Primary? Quick Chat and the desktop connection will use "
                                            "this Gateway. Other saved Gateway windows stay open.");
    EXPECT_EQ(dialogs->messages[0].ok_label, "Set as Primary");
    EXPECT_EQ(dialogs->messages[0].cancel_label, "Cancel");
    {
        auto locked = windows->registry.lock();
        // One request raises the number by two although nothing is left pending, so what was
        // staged for the change was given up again.
        EXPECT_EQ(locked->windows.at("gateway-a").generation, generation + 2);
        EXPECT_FALSE(locked->windows.at("gateway-a").pending);
    }

    // "Set as Primary" after the saved Gateway was edited: nothing is queued.
    dialogs->message_rule = [this, id = tok->id, with_token](const korvi::MessageDialog&) {
        // The rule runs while the question is open. It saves a new token under the same id, which
        // changes the record's revision, and only then answers yes.
        auto edited = with_token;
        edited.token = platform::SecretString("n3w");
        EXPECT_TRUE(store->save_saved_gateway("Team Gateway", id, edited));
        return true;
    };
    // The confirmation was for the record as it stood when the question was put. With the record
    // edited since, the yes no longer counts and nothing is queued.
    EXPECT_EQ(request(page, json{{"type", "set-primary"}, {"id", tok->id}}, token), k_cancelled);
    EXPECT_FALSE(windows->registry.lock()->windows.at("gateway-a").pending);
}

// A dashboard that posts "set-primary" twice is asked once, and both posts
// hear the user's Cancel. A dialog still open when its page goes is taken
// off the screen, and the post that opened it hears that it was closed.
TEST_F(Documents, SetPrimaryAsksOnceForAPageAndItsDialogGoesWithThePage) {
    remote_gateway::RemoteGatewayRequest with_token;
    with_token.transport = "direct";
    with_token.url = "wss://tok.example";
    with_token.token = platform::SecretString("t0ken");
    auto tok = store->save_saved_gateway("Team Gateway", std::nullopt, with_token);
    ASSERT_TRUE(tok) << tok.error().message;
    auto page = open_loaded_window("gateway-a", dashboard("/app/"));
    ASSERT_TRUE(wait_for_page(page, "window.readies && window.readies.length === 1"));
    const std::string token = eval(page, "window.readies[0].token").get<std::string>();
    real_messages = true;

    const json message{{"type", "set-primary"}, {"id", tok->id}};
    // start_request returns without waiting, unlike request, so two posts can be open at once;
    // each answer is fetched later by the value kept here.
    const auto first = start_request(page, message, token);
    const auto second = start_request(page, message, token);
    // Each post reaches the actions as a task of its own: on a loaded
    // machine the second may come after the first has opened its dialog.
    ASSERT_TRUE(pump_until([&] { return windows->page_actions.in_hand("gateway-a", "set-primary") == 2; }));
    // No rule answers dialogs in this test, so the question stays pending until answer_message is
    // called. The lock covers the list while it is read.
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(dialogs->mutex);
        return dialogs->pending_messages.size() == 1;
    }));
    ASSERT_TRUE(korvi::TestDialogBackend::answer_message(*dialogs, false));
    EXPECT_EQ(answer_of(page, first), json({{"ok", nullptr}}));
    EXPECT_EQ(answer_of(page, second), json({{"ok", nullptr}}));
    // A second question could still come after the first is answered, so the loop runs on before
    // the count is taken.
    pump_until([] { return false; }, 1);
    EXPECT_EQ(dialogs->messages.size(), 1u) << "asked once";
    EXPECT_TRUE(dialogs->pending_messages.empty());

    // The earlier question is settled, so this post opens a new dialog. Posts share a question
    // only while it is open.
    const auto third = start_request(page, message, token);
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(dialogs->mutex);
        return dialogs->pending_messages.size() == 1;
    }));
    // The window lets its document go (as it does when the window closes).
    forget_gateway_window(*windows, *handle, "gateway-a");
    // Unlike Cancel, a dialog that goes with its page is an error for the post, since the user
    // never answered.
    EXPECT_EQ(answer_of(page, third), json({{"err", std::string(k_confirmation_closed)}}));
    EXPECT_EQ(dialogs->closed_messages, 1u);
    EXPECT_FALSE(korvi::TestDialogBackend::answer_message(*dialogs, true)) << "nothing is left to answer";
}

// A saved Gateway's document is checked against the store before it is
// readied; before anything has read the store, that read happens on the
// blocking pool, never on the main thread, which it could hold up on the
// credential store.
TEST_F(Documents, ASavedDocumentIsReadiedWithoutTheMainThreadReadingTheStore) {
    // Saved through another store on the same record: this app's store has
    // read nothing yet.
    saved_gateways::SavedGatewayStore writer("org.zentrova.korvi.gateway-profiles.test",
                                             std::make_unique<MemoryBackend>(store_save_delay_ms, store_record));
    remote_gateway::RemoteGatewayRequest request;
    request.transport = "direct";
    request.url = "wss://saved.example";
    auto saved = writer.save_saved_gateway("Saved", std::nullopt, request);
    ASSERT_TRUE(saved) << saved.error().message;
    // Read through the writer, because asking this app's store would load it and defeat the check
    // on the next line.
    const auto revision = writer.get_saved_gateway(saved->id)->revision;
    // The precondition of the whole test: with a registry already cached, no read would be needed
    // and the count at the end would prove nothing.
    ASSERT_FALSE(store->cached_registry());

    // The slow page gives the document time to become the saved Gateway's
    // before its load finishes.
    auto page = open_loaded_window("gateway-s", dashboard("/app/slow/"));
    {
        // Turns the document into the saved Gateway's by hand. The id and the revision are set
        // under one lock, so the check at the end of the load sees both or neither.
        auto locked = windows->registry.lock();
        auto& entry = locked->windows.at("gateway-s");
        entry.gateway_id = saved->id;
        entry.active->saved_revision = revision;
    }
    // The ready event shows that the check was made and passed: the read off the main thread found
    // the same revision.
    ASSERT_TRUE(wait_for_page(page, "window.readies && window.readies.length === 1"));
    EXPECT_EQ(store_main_thread_reads->load(), 0);
    EXPECT_EQ(windows->registry.lock()->windows.at("gateway-s").active->phase, DocumentPhase::Attached);
}

}  // namespace
}  // namespace zentrova_desktop::gateway_windows
