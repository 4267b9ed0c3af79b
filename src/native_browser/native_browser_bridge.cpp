/*
 * Ties one dashboard document in window "main" to the native browser through an injected adapter
 * script and a token made for that document. Enabling stores the document as not ready, the start
 * of its page gives it a new generation, and its finished load marks it ready; requests are
 * authorized and tab state is sent only from then on. Background tasks carry the generation they
 * were started for and give up when it has moved on. They take turns on the task lock, which they
 * keep across waits, while the lock on the fields covers short stretches without a wait.
 */
#include "native_browser/native_browser_bridge.hpp"

#include <utility>
#include <vector>

#include "context/app_context.hpp"
#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "core/url_helpers.hpp"
#include "core/windows.hpp"
#include "gateway_windows/window_pages.hpp"
#include "korvi/format.hpp"
#include "native_browser/native_browser.hpp"
#include "native_browser/native_browser_dispatch.hpp"
#include "native_browser/native_browser_surface.hpp"
#include "platform/crypto.hpp"
#include "platform/fatal.hpp"
#include "platform/json/write.hpp"
#include "window_chrome/window_chrome.hpp"

namespace zentrova_desktop::native_browser_bridge {

namespace {

using platform::url::Url;

// The adapter the dashboard runs at document start, inside the guard. The
// token is the first line's constant; the rest is the contract with the
// page: its handlers wait for the ready event, then call the commands with
// the token.
constexpr std::string_view k_adapter_body = R"JS(  'use strict';
  const internals = window.__KORVI_INTERNALS__;
  if (!internals || typeof internals.invoke !== 'function') return;
  let markReady;
  const ready = new Promise(function (resolve) { markReady = resolve; });
  window.addEventListener('zentrova:native-browser-ready', function () { markReady(); }, { once: true });
  const invoke = internals.invoke.bind(internals);
  const define = function (target, name, value) {
    Object.defineProperty(target, name, { value: value, configurable: true });
  };
  const browser = {
    postMessage: async function (message) {
      await ready;
      if (message?.type === 'present') message = { ...message, devicePixelRatio: window.devicePixelRatio };
      try {
        return await invoke('native_browser_request', { message: message, token: token });
      } catch (error) {
        return { ok: false, error: String(error) };
      }
    },
  };
  if (!window.webkit) define(window, 'webkit', {});
  if (!window.webkit.messageHandlers) define(window.webkit, 'messageHandlers', {});
  const handlers = window.webkit.messageHandlers;
  // WebKit may make its registry's wrapper anew once page code holds it no
  // longer; this document's handlers must outlive that.
  define(window, '__ZENTROVA_NATIVE_BROWSER_HANDLERS__', handlers);
  define(handlers, 'zentrovaBrowser', browser);
  define(handlers, 'zentrovaLink', browser);
  let held;
  let holding = false;
  const accept = function (snapshot) {
    if (holding && !(snapshot?.revision > held?.revision)) return held;
    held = snapshot;
    holding = true;
    window.__ZENTROVA_NATIVE_DEVICE_SETTINGS__ = snapshot;
    window.dispatchEvent(new CustomEvent('zentrova:native-device-settings-changed', { detail: snapshot }));
    return snapshot;
  };
  define(window, '__ZENTROVA_ACCEPT_NATIVE_DEVICE_SETTINGS__', accept);
  let settingsQueue = Promise.resolve();
  const deviceSettings = {
    postMessage: function (message) {
      const request = settingsQueue.then(async function () {
        await ready;
        const result = await invoke('native_device_settings_request', { message: message, token: token });
        const type = message?.type;
        if (type === 'chrome-extension-setup' || type === 'open') return result;
        return accept(result);
      });
      settingsQueue = request.catch(function () {});
      return request;
    },
  };
  define(handlers, 'zentrovaDeviceSettings', deviceSettings);
  const openPanel = function (panel) {
    return deviceSettings.postMessage({ type: 'open', panel: panel }).catch(function (error) {
      window.dispatchEvent(new CustomEvent('zentrova:gateway-notice', {
        detail: { message: 'Desktop setup action failed: ' + String(error) },
      }));
    });
  };
  const setup = {};
  Object.defineProperty(setup, 'currentGateway', {
    get: function () {
      const known = window.__ZENTROVA_NATIVE_GATEWAYS__;
      const gateways = Array.isArray(known?.gateways) ? known.gateways : [];
      const entry = gateways.find(function (gateway) { return gateway?.id === known.currentId; });
      if (!entry) return undefined;
      return { name: entry.kind === 'local' ? 'This computer' : entry.name, kind: entry.kind };
    },
  });
  define(setup, 'openAiSetup', function () { return openPanel('ai-setup'); });
  define(setup, 'openGateways', function () { return openPanel('gateways'); });
  define(setup, 'reviewPermissions', function () { return openPanel('permissions'); });
  define(window, '__ZENTROVA_NATIVE_SETUP__', setup);
  define(window, '__ZENTROVA_NATIVE_BROWSER_TOKEN__', token);)JS";

// Settles the promise the adapter's handlers await: messages the page posted earlier stay pending
// until this event comes.
constexpr std::string_view k_ready_script = "window.dispatchEvent(new Event(\"zentrova:native-browser-ready\"));";

// A JSON string literal that no page text can end early.
std::string literal(std::string_view text) {
    // ASCII-only output also escapes characters such as U+2028, and the replace handler puts a
    // replacement character for invalid UTF-8, where the default handler would throw.
    return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// "/app//" becomes "/app" and "/" becomes empty; the guard script takes an empty base as the whole
// origin.
std::string without_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

std::string adapter_script(std::string_view token) {
    return "  const token = " + literal(token) + ";\n" + std::string(k_adapter_body);
}

bool is_within(std::string_view url, const BridgedDocument& document) {
    auto base = Url::parse(document.base);
    // A base that does not parse contains no address, so the checks built on this refuse.
    return base && gateway_windows::url_is_within_base(url, *base);
}

// The document as the checks read it: bridged and ready.
std::optional<BridgeFields> ready_fields(const korvi::AppHandle& app) {
    auto bridge = app.try_state<NativeBrowserBridgeState>();
    if (!bridge) return std::nullopt;
    auto fields = bridge->fields.lock_or(std::string(k_bridge_unavailable));
    if (!fields || !(*fields)->document || !(*fields)->ready) return std::nullopt;
    // A copy made under the lock, which ends here: callers compare against one consistent set of
    // fields without holding up its writers.
    return **fields;
}

std::shared_ptr<NativeBrowserBridgeState> bridge_of(const korvi::AppHandle& app) {
    auto bridge = app.try_state<NativeBrowserBridgeState>();
    // For callers that cannot do their work without the bridge; the page load handler and the
    // queries use try_state and simply do nothing instead.
    if (!bridge) platform::fatal("the native browser bridge is not managed");
    return bridge;
}

// The capability of the dashboard's origin in window "main", once per origin.
platform::Result<void> grant_dashboard_origin(BridgeFields& fields, const korvi::AppHandle& app,
                                              const Url& dashboard_url) {
    // The origin is the key, so two dashboards under different paths of one host and port share a
    // single grant.
    const std::string origin = dashboard_url.origin().serialize();
    if (fields.granted_origins.contains(origin)) return {};
    auto capability = app_context::make_runtime_capability(app_context::RuntimeCapabilityKind::NativeBrowser,
                                                           windows::k_main_label, dashboard_url.href());
    if (!capability) return std::unexpected(capability.error());
    // The shell's permission table has a lock of its own and never waits for
    // the main thread, so the bridge's lock may stay held meanwhile.
    if (auto added = app.add_capability(*capability); !added) return added;
    // Remembered only after the shell took the capability, so a failed grant is tried again at the
    // next enabling.
    fields.granted_origins.insert(origin);
    return {};
}

boost::asio::awaitable<void> announce_native_browser_ready(korvi::AppHandle app, korvi::WebView webview,
                                                           std::uint64_t generation, bool started, bool stale) {
    // The shared pointer lives in the coroutine's frame and keeps the bridge alive across every
    // wait below.
    const auto held = bridge_of(app);
    NativeBrowserBridgeState& bridge = *held;
    // Announcements and resets run one after the other, waits included. The generation is compared
    // only once the turn has come: an announcement made for 5 does nothing when the bridge has
    // reached 6 by then.
    auto permit = co_await bridge.task_lock.acquire();
    if (!permit) co_return;
    {
        auto fields = bridge.fields.lock_or(std::string(k_bridge_unavailable));
        if (!fields || (*fields)->generation != generation) co_return;
    }
    auto browser = app.try_state<native_browser::NativeBrowserState>();
    if (started) {
        // The new page has shown no tab yet.
        if (!browser) co_return;
        auto inner = co_await browser->lock();
        inner->presentations.clear();
        // The next presentation places the tabs again; nobody waits for this.
        (void)co_await native_browser_surface::sync_browser_surface_layout(app, *inner);
        co_return;
    }
    // Done before `ready` is set, so a newly enabled document cannot have requests authorized
    // while tabs of the one before it are still being closed.
    if (stale) co_await close_native_browser_tabs(app);
    auto current = webview.url();
    if (!current) co_return;
    std::string script;
    {
        auto fields = bridge.fields.lock_or(std::string(k_bridge_unavailable));
        // Closing the tabs may have taken a while, so the generation is compared again. If another
        // dashboard was enabled meanwhile, its own `tabs_stale` mark must survive for its first
        // announcement, which is why the flag is cleared only after this test.
        if (!fields || (*fields)->generation != generation) co_return;
        (*fields)->tabs_stale = false;
        const auto& document = (*fields)->document;
        // Without a document there is nobody to announce to, though stale tabs have been closed by
        // then. A page that has moved outside the dashboard's base is not announced to either, and
        // the bridge stays as it was.
        if (!document || !is_within(*current, *document)) co_return;
        auto url = Url::parse(document->url);
        if (!url) co_return;
        (*fields)->ready = true;
        // Built under the lock from the document just marked ready, but run after the lock is
        // released.
        script = native_browser_guard_script(*url, k_ready_script);
    }
    // The page sees, in this order: the ready event, the tab state, the
    // device settings.
    webview.eval(std::move(script));
    // A publication made before `ready` was set produced no script, so this is the one that tells
    // the page which tabs exist.
    if (browser) {
        auto inner = co_await browser->lock();
        publish_native_browser_state(*inner, app);
    }
    if (auto hooks = app.try_state<NativeBrowserBridgeHooks>(); hooks && hooks->push_device_settings) {
        hooks->push_device_settings(app);
    }
}

// The second half of reset_native_browser_bridge, a task of its own because closing views has to
// be awaited. The publication at its end raises the revision but sends nothing: no document can
// become ready while this holds the task lock.
boost::asio::awaitable<void> finish_native_browser_reset(korvi::AppHandle app) {
    const auto held = bridge_of(app);
    NativeBrowserBridgeState& bridge = *held;
    auto permit = co_await bridge.task_lock.acquire();
    if (!permit) co_return;
    {
        auto fields = bridge.fields.lock_or(std::string(k_bridge_unavailable));
        // A dashboard enabled meanwhile closes the old tabs at its first
        // ready announcement.
        if (!fields || (*fields)->document) co_return;
    }
    co_await close_native_browser_tabs(app);
}

}  // namespace

// Answers in three ways: an error, an empty optional when this dashboard is already bridged and
// the page can stay as it is, or the script that has to be injected with the next load.
platform::Result<std::optional<std::string>> enable_native_browser(NativeBrowserBridgeState& bridge,
                                                                   const korvi::AppHandle& app,
                                                                   const Url& dashboard_url, bool force) {
    auto fields = bridge.fields.lock_or(std::string(k_bridge_unavailable));
    if (!fields) return std::unexpected(fields.error());
    BridgeFields& now = **fields;
    // The same dashboard means the same origin and the same path apart from trailing slashes; the
    // query is not compared, so "/app" and "/app/?x=1" match. With `force` the comparison is
    // skipped and a new token is made regardless.
    if (!force && now.document) {
        auto bridged = Url::parse(now.document->url);
        if (bridged && bridged->origin().same_origin(dashboard_url.origin()) &&
            without_trailing_slashes(bridged->pathname()) == without_trailing_slashes(dashboard_url.pathname())) {
            return std::optional<std::string>();
        }
    }
    // Comes before any change to the fields, so a refused grant leaves the earlier document, its
    // token and its generation in force.
    if (auto granted = grant_dashboard_origin(now, app, dashboard_url); !granted) {
        return platform::fail(korvi::format("Could not enable the native browser: {}", granted.error().message));
    }
    // Announcements still queued for the earlier document no longer match and end without effect.
    ++now.generation;
    std::string token = platform::crypto::uuid_v4();
    // The adapter is wrapped in the guard, while the window chrome script follows outside it and
    // is handed the dashboard's address itself.
    std::string script = native_browser_guard_script(dashboard_url, adapter_script(token));
    script += "\n";
    script += window_chrome::native_desktop_init_script(dashboard_url.href(), true);
    now.document = BridgedDocument{dashboard_url.href(), dashboard_url.href(), std::move(token)};
    now.document_generation = now.generation;
    // The new document's token is refused until its finished load has been announced, and the
    // stale mark makes that announcement close the earlier document's tabs first.
    now.ready = false;
    now.tabs_stale = true;
    return std::optional<std::string>(std::move(script));
}

void reset_native_browser_bridge(NativeBrowserBridgeState& bridge, const korvi::AppHandle& app) {
    if (auto fields = bridge.fields.lock_or(std::string(k_bridge_unavailable))) {
        // Raised even though no document follows, so that an announcement already queued cannot
        // act on the bridge after the reset.
        ++(*fields)->generation;
        (*fields)->document.reset();
        (*fields)->ready = false;
        (*fields)->tabs_stale = true;
    }
    // Spawned once the lock's scope has ended, since the task takes the same lock itself.
    native_browser::spawn_browser_task(app, finish_native_browser_reset(app));
}

void native_browser_page_loaded(korvi::WebView& webview, bool started, const std::optional<std::string>& token) {
    const korvi::AppHandle app = webview.app();
    auto bridge = app.try_state<NativeBrowserBridgeState>();
    if (!bridge) return;
    std::uint64_t generation = 0;
    bool stale = false;
    {
        auto fields = bridge->fields.lock_or(std::string(k_bridge_unavailable));
        if (!fields) return;
        BridgeFields& now = **fields;
        if (!now.document) {
            // With no document held, a token can only belong to one that was since reset, so its
            // late load event is ignored. A page without a token still counts as a new page when
            // it starts.
            if (token) return;
            if (started) ++now.generation;
        } else {
            // An event without the held token comes from some other page, for example the one
            // being replaced after enabling; letting it through would move the generation on or
            // announce the new document too early.
            if (!token || !platform::crypto::constant_time_equal(*token, now.document->token)) return;
            if (started) {
                // Each start is a generation of its own, also for a reload with the same token.
                // Enabled as 4, the document becomes 5 when its page starts, and the finished load
                // keeps 5, so its announcement matches; a reload makes it 6, and work begun for 5
                // is no longer current.
                ++now.generation;
                now.document_generation = now.generation;
                now.ready = false;
            }
        }
        // Both values are taken under the lock that judged the event, so the task is judged later
        // by the state this page load left behind.
        generation = now.generation;
        stale = now.tabs_stale;
    }
    if (started) window_chrome::enable_system_decorations(webview);
    native_browser::spawn_browser_task(app, announce_native_browser_ready(app, webview, generation, started, stale));
}

void forget_native_browser_window(NativeBrowserBridgeState& bridge, std::string_view label) {
    // Grants are made for window "main" alone. Once they are forgotten, the next enabling asks the
    // shell again, even for an origin it had before.
    if (label != windows::k_main_label) return;
    auto fields = bridge.fields.lock_or(std::string(k_bridge_unavailable));
    if (fields) (*fields)->granted_origins.clear();
}

platform::Result<bool> open_bridged_dashboard(const gateway_windows::MainDocument& document,
                                              const korvi::AppHandle& app, const Url& dashboard_url, std::uint64_t,
                                              desktop_state::NavigationState& navigation, DesktopState& state) {
    // False tells the caller that nothing was loaded and that the bridge was left untouched.
    if (!document.load_now) return false;
    const auto bridge = bridge_of(app);
    // Forced, because the page is loaded anew in any case and needs a script with a fresh token;
    // an empty answer is therefore treated as a failure below.
    auto adapter = enable_native_browser(*bridge, app, dashboard_url, true);
    if (!adapter || !*adapter) return platform::fail(std::string(k_native_browser_unprepared));
    std::string script = document.script + "\n" + **adapter;
    auto loaded = gateway_windows::load_gateway_page(app, dashboard_url, std::move(script), 1, std::string("primary"));
    if (loaded) return true;

    // The failed load is undone before the settings page is loaded: the navigation gets a new
    // generation, and the bridge lets go of a document that never appeared.
    ++navigation.navigation_generation;
    navigation.retained = false;
    reset_native_browser_bridge(*bridge, app);
    auto settings = url_helpers::append_mode_query(state, "connectionSettings");
    // The sentence below is what the user learns; a window that could not
    // show the settings either was given the app page by the load itself.
    (void)gateway_windows::load_gateway_page(app, settings, std::nullopt, 0, std::nullopt);
    return platform::fail(std::string(k_remote_open_failed));
}

// Wraps a script so that it runs only in the top frame, on the dashboard's origin and under its
// path. The script is pasted into the function body, so a `return` at its top level ends the whole
// run, which the token scripts rely on, and it must not declare another `base` there.
std::string native_browser_guard_script(const Url& url, std::string_view script) {
    std::string out = "(() => {\n";
    out += "  if (window !== window.top || location.origin !== " + literal(url.origin().serialize()) + ") return;\n";
    out += "  const base = " + literal(without_trailing_slashes(url.pathname())) + ";\n";
    // The added slash keeps siblings out: with base "/app", "/app" and "/app/x" pass while
    // "/apple" does not.
    out += "  if (base && location.pathname !== base && !location.pathname.startsWith(base + \"/\")) return;\n";
    out += "  ";
    out += script;
    out += "\n})();";
    return out;
}

// The payload is pasted in as a JavaScript expression without quoting, so callers must pass
// finished JSON text. Nothing is returned until the document is ready.
std::optional<std::string> native_browser_token_scripts(NativeBrowserBridgeState& bridge, std::string_view payload,
                                                        TokenScriptKind kind) {
    std::optional<Url> url;
    std::string token;
    {
        auto fields = bridge.fields.lock_or(std::string(k_bridge_unavailable));
        if (!fields || !(*fields)->document || !(*fields)->ready) return std::nullopt;
        auto parsed = Url::parse((*fields)->document->url);
        if (!parsed) return std::nullopt;
        url = std::move(*parsed);
        token = literal((*fields)->document->token);
    }
    // The script may reach the window after another page has taken its place; that page holds a
    // different token or none, and the script ends there without effect.
    std::string body = "\n  if (window.__ZENTROVA_NATIVE_BROWSER_TOKEN__ !== " + token + ") return;\n";
    // Tab state replaces what the page had, while device settings go through the adapter's accept
    // function, which keeps the newer snapshot: with revision 7 held, a pushed 6 changes nothing.
    if (kind == TokenScriptKind::state) {
        body += "  window.__ZENTROVA_NATIVE_BROWSER__ = " + std::string(payload) + ";\n";
        body += "  window.dispatchEvent(new CustomEvent(\"zentrova:native-browser-state\", "
                "{detail: window.__ZENTROVA_NATIVE_BROWSER__}));\n";
    } else {
        body += "  window.__ZENTROVA_ACCEPT_NATIVE_DEVICE_SETTINGS__(" + std::string(payload) + ");\n";
    }
    return native_browser_guard_script(*url, body);
}

void publish_native_browser_state(native_browser::NativeBrowserInner& inner, const korvi::AppHandle& app) {
    // The caller holds the registry's lock. The number rises even if nothing can be sent below, so
    // the next state the page does receive is still higher than its last one.
    ++inner.revision;
    nlohmann::json tabs = nlohmann::json::array();
    for (const auto& tab : inner.tabs) {
        tabs.push_back(native_browser_messages::write_browser_tab_state(native_browser::browser_tab_state(tab)));
    }
    const std::string payload =
        platform::json::to_compact_text(nlohmann::json{{"revision", inner.revision}, {"tabs", std::move(tabs)}});
    auto main = app.get_webview(windows::k_main_label);
    auto bridge = app.try_state<NativeBrowserBridgeState>();
    if (!main || !bridge) return;
    if (auto script = native_browser_token_scripts(*bridge, payload, TokenScriptKind::state)) main->eval(std::move(*script));
}

boost::asio::awaitable<void> close_native_browser_tabs(korvi::AppHandle app) {
    auto browser = app.try_state<native_browser::NativeBrowserState>();
    if (!browser) co_return;
    // Kept to the end, through every wait for a view, so other users of the registry queue up and
    // then find it empty.
    auto inner = co_await browser->lock();
    inner->presentations.clear();
    std::vector<native_browser::BrowserTab> tabs = std::move(inner->tabs);
    // A moved-from vector is valid but its contents are unspecified, so it is emptied explicitly.
    inner->tabs.clear();
    for (const auto& tab : tabs) {
        auto view = app.get_webview(tab.label);
        if (!view) continue;
        // A view that cannot be reached or closed now is gone with its
        // window; the next tab follows either way.
        if (auto confirmed = co_await native_browser_dispatch::confirm_web_view(*view); !confirmed) continue;
        // Named before the wait: g++ 12 destroys a lambda temporary inside a
        // co_await expression twice.
        auto close = [closing = *view](WebKitWebView*) { return closing.close(); };
        (void)co_await native_browser_dispatch::run_on_view(*view, std::move(close));
    }
    // Downloads are kept by the label of their tab, and no tab is left to own one. The single
    // publication after this shows the page an empty list in one step instead of one per closed
    // tab.
    inner->downloads.clear();
    publish_native_browser_state(*inner, app);
}

// For work that outlasts a request. The generation tells a reload apart from the load the work
// began with, even when the address is still the same.
bool native_browser_document_is_current(const korvi::AppHandle& app, std::uint64_t generation) {
    auto main = app.get_webview(windows::k_main_label);
    if (!main) return false;
    auto current = main->url();
    if (!current) return false;
    auto fields = ready_fields(app);
    return fields && fields->document_generation == generation && is_within(*current, *fields->document);
}

// Unlike native_browser_document_is_current, this asks nothing about which load it is: any ready
// dashboard page in window "main" will do.
bool native_browser_view_is_current(const korvi::AppHandle& app, const korvi::WebView& webview) {
    if (webview.label() != windows::k_main_label) return false;
    auto current = webview.url();
    if (!current) return false;
    auto fields = ready_fields(app);
    return fields && is_within(*current, *fields->document);
}

std::optional<std::string> is_tracked_bridge_webview(NativeBrowserBridgeState& bridge) {
    auto fields = bridge.fields.lock_or(std::string(k_bridge_unavailable));
    if (!fields || !(*fields)->document) return std::nullopt;
    // Given out whether or not the document is ready, since native_browser_page_loaded needs the
    // token for the very events that lead up to readiness.
    return (*fields)->document->token;
}

// Every condition must hold: the window "main", a ready document, its token, and an address under
// its base. The answer is a copy with the generation, which later steps can hand to
// native_browser_document_is_current.
std::optional<DocumentAuthority> authorize_bridged_document(NativeBrowserBridgeState& bridge,
                                                            const korvi::WebView& caller, std::string_view token) {
    if (caller.label() != windows::k_main_label) return std::nullopt;
    auto current = caller.url();
    if (!current) return std::nullopt;
    auto fields = bridge.fields.lock_or(std::string(k_bridge_unavailable));
    if (!fields || !(*fields)->document || !(*fields)->ready) return std::nullopt;
    const BridgedDocument& document = *(*fields)->document;
    // An empty token is what a page that was never handed one sends.
    if (document.token.empty() || !platform::crypto::constant_time_equal(token, document.token)) return std::nullopt;
    // The right token alone is not enough: a page that has since moved outside the dashboard's
    // base is refused.
    if (!is_within(*current, document)) return std::nullopt;
    return DocumentAuthority{document, (*fields)->document_generation};
}

}  // namespace zentrova_desktop::native_browser_bridge
