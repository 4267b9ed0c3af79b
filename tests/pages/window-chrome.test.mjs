// The title-bar script's decisions, run as the desktop runs it ("(" + script
// + ")(" + configuration + ")") against a small DOM: where it runs, the frame
// it asks for, the drag intent, the state it shows and the answers it drops.
// The script in a real web view is the gui test of tests/app/core/chrome.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const source = readFileSync(fileURLToPath(new URL('../../ui/pages/window-chrome.js', import.meta.url)), 'utf8');

// --- a small DOM: targets with capture and bubble listeners, elements in a tree ---

class Target {
  constructor(parent = null) {
    this.parentNode = parent;
    this.listeners = [];
  }
  addEventListener(type, fn, options) {
    const capture = typeof options === 'boolean' ? options : !!(options && options.capture);
    const once = !!(options && typeof options === 'object' && options.once);
    this.listeners.push({ type, fn, capture, once });
  }
  removeEventListener(type, fn, options) {
    const capture = typeof options === 'boolean' ? options : !!(options && options.capture);
    this.listeners = this.listeners.filter((l) => !(l.type === type && l.fn === fn && l.capture === capture));
  }
  dispatchEvent(event) {
    const path = [];
    for (let node = this; node; node = node.parentNode) path.unshift(node);
    const run = (node, capture) => {
      for (const l of node.listeners.slice()) {
        if (l.type !== event.type || l.capture !== capture) continue;
        if (l.once) node.removeEventListener(l.type, l.fn, l.capture);
        l.fn.call(node, event);
      }
    };
    for (const node of path) run(node, true);
    for (const node of path.slice().reverse()) run(node, false);
    return !event.defaultPrevented;
  }
}

class FakeEvent {
  constructor(type, init = {}) {
    Object.assign(this, { isTrusted: false, button: 0, buttons: 0, detail: 0, screenX: 0, screenY: 0 }, init);
    this.type = type;
    this.defaultPrevented = false;
  }
  preventDefault() { this.defaultPrevented = true; }
}

class ClassList {
  constructor() { this.names = new Set(); }
  add(...names) { for (const n of names) this.names.add(n); }
  remove(...names) { for (const n of names) this.names.delete(n); }
  contains(name) { return this.names.has(name); }
  toggle(name, force) {
    const on = force === undefined ? !this.names.has(name) : !!force;
    if (on) this.names.add(name); else this.names.delete(name);
    return on;
  }
}

class Element extends Target {
  constructor(tag) {
    super();
    this.tagName = tag;
    this.children = [];
    this.attributes = new Map();
    this.classList = new ClassList();
    this.hidden = false;
    this.textContent = '';
  }
  get className() { return [...this.classList.names].join(' '); }
  set className(text) { this.classList = new ClassList(); this.classList.add(...text.split(/\s+/).filter(Boolean)); }
  setAttribute(name, value) {
    if (name === 'class') this.className = String(value);
    this.attributes.set(name, String(value));
  }
  getAttribute(name) { return this.attributes.has(name) ? this.attributes.get(name) : null; }
  appendChild(child) {
    child.parentNode = this;
    this.children.push(child);
    return child;
  }
  find(match) {
    for (const child of this.children) {
      if (match(child)) return child;
      const inner = child.find(match);
      if (inner) return inner;
    }
    return null;
  }
}

// The script in a window at `href`, with the configuration the desktop would
// build. Every command call is recorded; `answer` settles it (at once by
// default), or the test settles it later when `answer` is null.
function load({
  origin = null, base = null, wait = false, href = 'korvi://localhost/', top = true, loading = false,
  modalLayers = null, answer = defaultAnswer, brand = true,
} = {}) {
  const url = new URL(href);
  const calls = [];
  const win = new Target();
  const documentNode = new Target(win);
  const html = new Element('html');
  html.parentNode = documentNode;
  const head = html.appendChild(new Element('head'));
  const body = html.appendChild(new Element('body'));
  if (brand) {
    const brandElement = body.appendChild(new Element('div'));
    brandElement.className = 'brand';
  }
  Object.assign(documentNode, {
    readyState: loading ? 'loading' : 'complete',
    documentElement: html,
    head,
    body,
    createElement: (tag) => new Element(tag),
    createElementNS: (ns, tag) => Object.assign(new Element(tag), { namespaceURI: ns }),
    querySelector: (selector) => {
      assert.ok(selector.startsWith('.'), selector);
      return html.find((e) => e.classList.contains(selector.slice(1)));
    },
  });
  if (modalLayers) documentNode.zentrovaModalLayers = new Set(modalLayers);
  const protocol = url.protocol;
  const global = {
    addEventListener: win.addEventListener.bind(win),
    removeEventListener: win.removeEventListener.bind(win),
    dispatchEvent: win.dispatchEvent.bind(win),
    document: documentNode,
    location: {
      href, protocol, pathname: url.pathname,
      origin: protocol === 'korvi:' ? `korvi://${url.host}` : url.origin,
    },
    setTimeout,
    CustomEvent: class extends FakeEvent { constructor(type, init = {}) { super(type, { detail: init.detail }); } },
    Event: FakeEvent,
    __KORVI_INTERNALS__: {
      invoke(cmd, args) {
        return new Promise((resolve, reject) => {
          const call = { cmd, args, action: cmd === 'window_chrome_drag' ? 'drag' : args.action, resolve, reject };
          calls.push(call);
          if (answer) answer(call);
        });
      },
    },
  };
  const context = vm.createContext(global);
  global.window = context;
  global.top = top ? context : {};
  const config = { platform: 'linux', origin, base, waitForDashboard: wait, css: '.zentrova-window-controls{}' };
  vm.runInContext('(' + source + ')', context)(config);
  win.window = context;

  const strip = () => body.find((e) => e.classList.contains('zentrova-window-drag-edge'));
  const controls = () => body.find((e) => e.classList.contains('zentrova-window-controls'));
  const button = (action) => controls().children.find((b) => b.getAttribute('data-action') === action);
  const notice = () => body.find((e) => e.classList.contains('zentrova-window-error'));
  return {
    calls, context, win, documentNode, html, head, body, strip, controls, button, notice,
    actions: () => calls.map((c) => c.action),
    // Events a user makes, dispatched through the window's capture phase first.
    fire(target, type, init = {}) {
      const event = new FakeEvent(type, { isTrusted: true, ...init });
      target.dispatchEvent(event);
      return event;
    },
    page(type, detail) { win.dispatchEvent(new FakeEvent(type, { detail })); },
    ready() {
      documentNode.readyState = 'interactive';
      documentNode.dispatchEvent(new FakeEvent('DOMContentLoaded'));
    },
  };
}

function defaultAnswer(call) {
  if (call.cmd === 'window_chrome_drag') return call.resolve(null);
  const state = { maximized: false, fullscreen: false, focused: true };
  if (call.args.action === 'state') state.history = { canGoBack: true, canGoForward: false };
  call.resolve(state);
}

const settle = () => new Promise((resolve) => setImmediate(resolve));
async function settled() {
  for (let i = 0; i < 5; i += 1) await settle();
}

test('runs only in the top frame, on its own origin and under its base', async () => {
  const cases = [
    [{}, true],
    [{ href: 'korvi://localhost/gateways.html?x=1' }, true],
    [{ href: 'https://gw.example/' }, false],
    [{ top: false }, false],
    [{ origin: 'https://gw.example', base: '', href: 'https://gw.example/any/path' }, true],
    [{ origin: 'https://gw.example', base: '/ui', href: 'https://gw.example/ui' }, true],
    [{ origin: 'https://gw.example', base: '/ui', href: 'https://gw.example/ui/chat' }, true],
    [{ origin: 'https://gw.example', base: '/ui', href: 'https://gw.example/uix' }, false],
    [{ origin: 'https://gw.example', base: '/ui', href: 'https://gw.example/' }, false],
    [{ origin: 'https://gw.example', base: '', href: 'https://gw.example:8443/' }, false],
    [{ origin: 'https://gw.example', base: '', href: 'korvi://localhost/' }, false],
    [{ origin: 'https://gw.example', base: '', href: 'https://gw.example/', top: false }, false],
    [{ origin: 'null', base: '', href: 'about:blank' }, false],
  ];
  for (const [options, runs] of cases) {
    const page = load(options);
    await settled();
    assert.equal(page.calls.length > 0, runs, JSON.stringify(options));
  }
});

test('the app page hosts the title bar at once', async () => {
  const page = load();
  assert.equal(page.html.getAttribute('data-native-platform'), 'linux');
  assert.ok(page.html.classList.contains('zentrova-native-desktop'));
  assert.ok(page.html.classList.contains('zentrova-companion-chrome'));
  assert.equal(page.head.children.length, 0, 'app pages link the stylesheet themselves');
  assert.ok(page.controls().hidden, 'the buttons wait for the frame to go');
  await settled();
  assert.deepEqual(page.actions(), ['ready', 'state']);
  assert.equal(page.controls().hidden, false);
  assert.deepEqual(page.controls().children.map((b) => [b.getAttribute('data-action'), b.title]), [
    ['minimize', 'Minimize window'], ['toggle-maximize', 'Maximize window'], ['close', 'Close window'],
  ]);
  // The dashboard's drag handle, on window.webkit.messageHandlers made for it.
  assert.equal(typeof page.context.webkit.messageHandlers.zentrovaWindowDrag.postMessage, 'function');
  assert.equal(page.context.__ZENTROVA_WINDOW_HANDLERS__, page.context.webkit.messageHandlers);
  assert.ok(!Object.keys(page.context).includes('__ZENTROVA_WINDOW_HANDLERS__'));
  // The buttons request their own action.
  page.fire(page.button('minimize'), 'click');
  await settled();
  assert.equal(page.actions().at(-1), 'minimize');
});

test('a dashboard keeps the system frame until it announces the title bar', async () => {
  const page = load({ origin: 'https://gw.example', base: '', href: 'https://gw.example/', loading: true });
  await settled();
  assert.deepEqual(page.actions(), [], 'nothing before the document is ready');
  page.ready();
  await settled();
  assert.deepEqual(page.actions(), ['native-frame']);
  assert.equal(page.controls(), null);
  // Window state and history events change nothing before it is enabled.
  page.page('zentrova:window-state', { maximized: true, fullscreen: true, focused: false });
  page.page('zentrova:window-history-changed');
  await settled();
  assert.ok(!page.html.classList.contains('zentrova-window-fullscreen'));
  assert.deepEqual(page.actions(), ['native-frame']);

  page.page('zentrova:native-window-chrome-available');
  await settled();
  assert.deepEqual(page.actions(), ['native-frame', 'ready', 'state']);
  assert.equal(page.context.__ZENTROVA_NATIVE_WEB_CHROME__, true);
  assert.ok(page.html.classList.contains('zentrova-native-web-chrome'));
  assert.equal(page.head.children[0].tagName, 'style');
  assert.equal(page.head.children[0].textContent, '.zentrova-window-controls{}');
  assert.equal(page.controls().hidden, false);
  assert.equal(page.body.find((e) => e.classList.contains('brand')).listeners.length, 0,
    'a dashboard brings its own title bar');
  // Announced once: a second announcement builds nothing more.
  page.page('zentrova:native-window-chrome-available');
  await settled();
  assert.equal(page.body.children.filter((e) => e.classList.contains('zentrova-window-controls')).length, 1);
});

test('a dashboard that announces early installs when its document is ready', async () => {
  const page = load({ origin: 'https://gw.example', base: '', href: 'https://gw.example/', loading: true });
  page.page('zentrova:native-window-chrome-available');
  await settled();
  assert.deepEqual(page.actions(), []);
  page.ready();
  await settled();
  assert.deepEqual(page.actions(), ['ready', 'state']);
});

test('waiting for the dashboard holds state requests until the browser bridge is ready', async () => {
  const page = load({ origin: 'https://gw.example', base: '', href: 'https://gw.example/', wait: true });
  page.page('zentrova:native-window-chrome-available');
  page.page('zentrova:window-history-changed');
  await settled();
  assert.deepEqual(page.actions(), ['native-frame', 'ready']);
  page.page('zentrova:native-browser-ready');
  await settled();
  assert.deepEqual(page.actions(), ['native-frame', 'ready', 'ready', 'state']);
  page.page('zentrova:window-history-changed');
  await settled();
  assert.equal(page.actions().at(-1), 'state');
});

test('drag intent', async () => {
  const press = { button: 0, buttons: 1, detail: 1, screenX: 100, screenY: 20 };
  const move = (dx, dy, buttons = 1) => ['mousemove', { buttons, screenX: 100 + dx, screenY: 20 + dy }];
  const cases = [
    ['less than 4 px of motion', [['mousedown', press], move(2, 2), move(3, 0)], []],
    ['released before moving', [['mousedown', press], ['mouseup', {}], move(10, 0)], []],
    ['the primary button no longer held', [['mousedown', press], move(10, 0, 0), move(12, 0)], []],
    ['4 px or more: exactly one drag', [['mousedown', press], move(4, 0), move(9, 0), move(20, 5)], ['drag']],
    ['diagonal past the threshold', [['mousedown', press], move(3, 3)], ['drag']],
    ['the window lost focus', [['mousedown', press], ['blur', {}], move(10, 0)], []],
    ['a double click toggles maximize', [['mousedown', { ...press, detail: 2 }], move(10, 0)], ['toggle-maximize']],
    ['any even click count', [['mousedown', { ...press, detail: 4 }], move(10, 0)], ['toggle-maximize']],
    ['a triple click is a press', [['mousedown', { ...press, detail: 3 }], move(10, 0)], ['drag']],
    ['the secondary button', [['mousedown', { ...press, button: 2, buttons: 2 }], move(10, 0, 2)], []],
    ['a press a script made', [['mousedown', { ...press, isTrusted: false }], move(10, 0)], []],
    ['a move a script made', [['mousedown', press], ['mousemove', { isTrusted: false, buttons: 1, screenX: 200 }]],
      []],
  ];
  for (const handle of ['strip', 'brand']) {
    for (const [name, events, expected] of cases) {
      const page = load();
      await settled();
      const before = page.calls.length;
      const target = handle === 'strip' ? page.strip() : page.body.find((e) => e.classList.contains('brand'));
      for (const [type, init] of events) {
        const on = type === 'mousedown' ? target : page.win;
        const event = page.fire(on, type, init);
        if (type === 'mousedown' && init.button === 0 && init.isTrusted !== false) {
          assert.ok(event.defaultPrevented, 'the handle keeps the press from selecting text');
        }
      }
      await settled();
      assert.deepEqual(page.calls.slice(before).map((c) => c.action), expected, `${handle}: ${name}`);
    }
  }
});

test('the dashboard drag handle follows the same press rules', async () => {
  const page = load({ origin: 'https://gw.example', base: '', href: 'https://gw.example/' });
  page.page('zentrova:native-window-chrome-available');
  await settled();
  const handle = page.context.webkit.messageHandlers.zentrovaWindowDrag;
  const titleBar = page.body.appendChild(new Element('div'));
  let cancelFirst = false;
  titleBar.addEventListener('mousedown', (event) => {
    if (cancelFirst) event.preventDefault();
    handle.postMessage({ ignored: true });
  });
  const press = { button: 0, buttons: 1, detail: 1, screenX: 50, screenY: 10 };
  const before = page.calls.length;

  page.fire(titleBar, 'mousedown', press);
  page.fire(page.win, 'mousemove', { buttons: 1, screenX: 60, screenY: 10 });
  page.fire(titleBar, 'mousedown', { ...press, detail: 2 });
  // A press that a page handler cancelled before the handle ran.
  cancelFirst = true;
  page.fire(titleBar, 'mousedown', press);
  page.fire(page.win, 'mousemove', { buttons: 1, screenX: 60, screenY: 10 });
  cancelFirst = false;
  // A call outside any press, and one after its press's turn has passed.
  handle.postMessage();
  page.fire(page.win, 'mousemove', { buttons: 1, screenX: 90, screenY: 10 });
  page.fire(titleBar.parentNode, 'mouseup', {});
  await settled();
  assert.deepEqual(page.calls.slice(before).map((c) => c.action), ['drag', 'toggle-maximize']);

  const late = { ...press };
  const stale = new FakeEvent('mousedown', { isTrusted: true, ...late });
  page.win.dispatchEvent(stale);
  await new Promise((resolve) => setTimeout(resolve, 5));
  handle.postMessage();
  page.fire(page.win, 'mousemove', { buttons: 1, screenX: 90, screenY: 10 });
  await settled();
  assert.deepEqual(page.calls.slice(before).map((c) => c.action), ['drag', 'toggle-maximize']);
});

test('the buttons and classes follow the window state', async () => {
  const page = load();
  await settled();
  const maximize = page.button('toggle-maximize');
  const cases = [
    [{ maximized: true, fullscreen: false, focused: true }, 'Restore window', 'true', false, false],
    [{ maximized: false, fullscreen: false, focused: false }, 'Maximize window', 'false', false, true],
    [{ maximized: false, fullscreen: true, focused: true }, 'Maximize window', 'false', true, false],
  ];
  for (const [state, label, flag, fullscreen, unfocused] of cases) {
    page.page('zentrova:window-state', state);
    const seen = [maximize.title, maximize.getAttribute('aria-label'), maximize.getAttribute('data-maximized'),
      page.html.classList.contains('zentrova-window-fullscreen'),
      page.html.classList.contains('zentrova-window-unfocused')];
    assert.deepEqual(seen, [label, label, flag, fullscreen, unfocused], JSON.stringify(state));
  }
  // The answer to "ready" is applied too.
  const second = load({ answer: (call) => call.resolve({ maximized: true, fullscreen: false, focused: true }) });
  await settled();
  assert.equal(second.button('toggle-maximize').title, 'Restore window');
});

test('a state answer overtaken by a newer request is dropped', async () => {
  const page = load({ answer: null });
  await settled();
  const [ready, first] = page.calls;
  ready.resolve({ maximized: false, fullscreen: false, focused: true });
  page.page('zentrova:window-history-changed');
  await settled();
  const second = page.calls[2];
  assert.deepEqual([first.action, second.action], ['state', 'state']);
  const seen = [];
  page.win.addEventListener('zentrova:native-history-state', (event) => seen.push(event.detail));

  second.resolve({ maximized: false, fullscreen: false, focused: true, history: { canGoBack: true, canGoForward: false } });
  await settled();
  first.resolve({ maximized: false, fullscreen: false, focused: true, history: { canGoBack: false, canGoForward: true } });
  await settled();
  assert.deepEqual(JSON.parse(JSON.stringify(seen)), [{ canGoBack: true, canGoForward: false }]);
  assert.deepEqual(JSON.parse(JSON.stringify(page.context.__ZENTROVA_NATIVE_HISTORY__)),
    { canGoBack: true, canGoForward: false });

  // An overtaken failure shows nothing either.
  page.page('zentrova:window-history-changed');
  page.page('zentrova:window-history-changed');
  await settled();
  const [older, newer] = page.calls.slice(3);
  newer.resolve({ maximized: false, fullscreen: false, focused: true });
  older.reject('The window document changed.');
  await settled();
  assert.ok(page.notice().hidden);
});

test('modal dialogs bring the system frame back, in the order the page decided', async () => {
  const page = load({ answer: null });
  await settled();
  page.calls[0].resolve({ maximized: false, fullscreen: false, focused: true });
  page.calls[1].resolve({ maximized: false, fullscreen: false, focused: true });
  await settled();
  assert.equal(page.controls().hidden, false);

  page.page('zentrova:native-modal-state', { open: true });
  page.page('zentrova:native-modal-state', { open: false });
  await settled();
  // The second waits for the first to settle.
  assert.deepEqual(page.actions().slice(2), ['native-frame']);
  page.calls[2].resolve({ maximized: false, fullscreen: false, focused: true });
  await settled();
  assert.deepEqual(page.actions().slice(2), ['native-frame', 'ready']);
  page.calls[3].resolve({ maximized: false, fullscreen: false, focused: true });
  await settled();
  assert.equal(page.controls().hidden, false);

  // A modal that is already open when the script starts.
  const open = load({ modalLayers: ['dialog'] });
  await settled();
  assert.deepEqual(open.actions(), ['native-frame', 'state']);
  assert.ok(open.controls().hidden);
  open.page('zentrova:native-modal-state', { open: false });
  await settled();
  assert.equal(open.actions().at(-1), 'ready');
  assert.equal(open.controls().hidden, false);
});

test('a failed action shows the notice until the next success', async () => {
  let fail = false;
  const page = load({
    answer: (call) => (fail ? call.reject('window not found') : defaultAnswer(call)),
  });
  await settled();
  fail = true;
  page.fire(page.button('close'), 'click');
  await settled();
  assert.equal(page.notice().hidden, false);
  assert.equal(page.notice().getAttribute('role'), 'alert');
  assert.equal(page.notice().textContent, 'Window action failed: window not found');
  fail = false;
  page.fire(page.button('minimize'), 'click');
  await settled();
  assert.ok(page.notice().hidden);
});
