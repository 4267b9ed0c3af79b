// The Gateway notice and switch scripts, run as a Gateway document runs
// them (the notice script, then "(" + switch + ")(" + configuration + ")")
// against a small DOM: where they install themselves, which messages the
// notice shows, and how posts wait for the ready token and report failures.
// The scripts in a real web view are the gui tests of tests/app/gateway_windows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const page = (name) => readFileSync(fileURLToPath(new URL(`../../ui/pages/${name}`, import.meta.url)), 'utf8');
const noticeSource = page('gateway-notice.js');
const switchSource = page('gateway-switch.js');

class Target {
  constructor() { this.listeners = []; }
  addEventListener(type, fn, options) {
    this.listeners.push({ type, fn, once: !!(options && options.once) });
  }
  dispatchEvent(event) {
    for (const l of this.listeners.slice()) {
      if (l.type !== event.type) continue;
      if (l.once) this.listeners.splice(this.listeners.indexOf(l), 1);
      l.fn.call(this, event);
    }
    return true;
  }
}

class Style {
  constructor() { this.values = new Map(); }
  setProperty(name, value) { this.values.set(name, value); }
  getPropertyValue(name) { return this.values.get(name) || ''; }
}

class Element extends Target {
  constructor(tag) {
    super();
    this.tagName = tag;
    this.children = [];
    this.attributes = new Map();
    this.style = new Style();
    this.textContent = '';
    this.textWrites = 0;
  }
  setAttribute(name, value) { this.attributes.set(name, String(value)); }
  getAttribute(name) { return this.attributes.has(name) ? this.attributes.get(name) : null; }
  appendChild(child) { this.children.push(child); return child; }
  click() { this.dispatchEvent({ type: 'click' }); }
}

// A page at `href`; `top` false makes it a frame. Calls of gateway_request
// are answered by `answer(args)` (a promise).
function makePage(href, { top = true, answer = async () => ({}) } = {}) {
  const url = new URL(href);
  const window = new Target();
  const document = new Target();
  document.body = null;
  document.createElement = (tag) => new Element(tag);
  document.createElementNS = (_ns, tag) => new Element(tag);
  const calls = [];
  window.window = window;
  window.top = top ? window : {};
  window.document = document;
  window.location = { href: url.href, origin: url.origin, pathname: url.pathname };
  window.__KORVI_INTERNALS__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      return answer(args);
    }
  };
  class CustomEvent { constructor(type, init = {}) { this.type = type; this.detail = init.detail; } }
  class Event { constructor(type) { this.type = type; } }
  const context = vm.createContext(window);
  Object.assign(context, { CustomEvent, Event, Object, JSON, Error, String, Promise });
  const run = (source) => vm.runInContext(source, context);
  const addBody = () => {
    document.body = new Element('body');
    document.dispatchEvent({ type: 'DOMContentLoaded' });
  };
  const notices = [];
  window.addEventListener('zentrova:gateway-notice', (e) => notices.push(e.detail && e.detail.message));
  const clears = [];
  window.addEventListener('zentrova:gateway-notice-clear', () => clears.push(true));
  return { window, document, run, addBody, calls, notices, clears };
}

function install(p, config) {
  p.run(noticeSource + '\n(' + switchSource + ')(' + JSON.stringify(config) + ');');
}

const config = (over = {}) => ({ base: '/app', origin: 'https://gw.example', snapshot: { currentId: 'primary', gateways: [] }, ...over });
const notice = (p) => p.document.body && p.document.body.children[0];
const flush = () => new Promise((resolve) => setImmediate(resolve));
const send = (p, message) => p.window.dispatchEvent({ type: 'zentrova:gateway-notice', detail: { message } });
const ready = (p, token, snapshot = { currentId: 'x', gateways: [] }) =>
  p.window.dispatchEvent({ type: 'zentrova:gateway-ready', detail: { token, snapshot } });
const post = (p, message) => p.window.webkit.messageHandlers.zentrovaGateways.postMessage(message);

test('the switch and the notice install only in the top page within the base', () => {
  const cases = [
    ['https://gw.example/app', true],
    ['https://gw.example/app/chat', true],
    ['https://gw.example/application', false],
    ['https://gw.example/', false],
    ['https://other.example/app', false],
    ['http://gw.example/app', false],
  ];
  for (const [href, installed] of cases) {
    const p = makePage(href);
    install(p, config());
    assert.equal(p.window.__ZENTROVA_NATIVE_GATEWAYS__ !== undefined, installed, href);
    assert.equal(!!(p.window.webkit && p.window.webkit.messageHandlers.zentrovaGateways), installed, href);
    // The notice script is not scoped to the base: the desktop's guard is.
    assert.equal(p.window.__ZENTROVA_GATEWAY_NOTICE_INSTALLED__, true, href);
  }
  // A base written with its trailing slash and an empty base.
  const slash = makePage('https://gw.example/app/x');
  install(slash, config({ base: '/app/' }));
  assert.equal(JSON.stringify(slash.window.__ZENTROVA_NATIVE_GATEWAYS__), JSON.stringify(config().snapshot));
  const root = makePage('https://gw.example/anything');
  install(root, config({ base: '' }));
  assert.ok(root.window.__ZENTROVA_NATIVE_GATEWAYS__);

  const frame = makePage('https://gw.example/app', { top: false });
  install(frame, config());
  assert.equal(frame.window.__ZENTROVA_GATEWAY_NOTICE_INSTALLED__, undefined);
  assert.equal(frame.window.__ZENTROVA_NATIVE_GATEWAYS__, undefined);
  assert.equal(frame.window.webkit, undefined);
});

test('the notice shows text messages only, once per page, and waits for the body', () => {
  const p = makePage('https://gw.example/app');
  install(p, config());
  p.run(noticeSource); // a second copy in the same page does nothing
  send(p, 'Before the body.');
  assert.equal(notice(p), null);
  p.addBody();
  assert.equal(p.document.body.children.length, 1);
  const box = notice(p);
  assert.equal(box.getAttribute('role'), 'alert');
  assert.equal(box.getAttribute('aria-atomic'), 'true');
  assert.equal(box.children[0].textContent, 'Before the body.');
  assert.equal(box.style.getPropertyValue('display'), 'block');
  for (const ignored of ['', '   \n\t', 42, null, undefined]) send(p, ignored);
  assert.equal(box.children[0].textContent, 'Before the body.');
  p.window.dispatchEvent({ type: 'zentrova:gateway-notice', detail: null });

  const dismiss = box.children[1];
  assert.equal(dismiss.type, 'button');
  assert.equal(dismiss.getAttribute('aria-label'), 'Dismiss Gateway notice');
  const icon = dismiss.children[0];
  assert.equal(icon.getAttribute('aria-hidden'), 'true');
  assert.equal(icon.getAttribute('focusable'), 'false');
  assert.equal(icon.children[0].getAttribute('d'), 'm6 6 12 12M6 18 18 6');
  dismiss.click();
  assert.equal(box.style.getPropertyValue('display'), 'none');
  send(p, 'Again.');
  assert.equal(box.style.getPropertyValue('display'), 'block');
  assert.equal(p.document.body.children.length, 1);
  p.window.dispatchEvent({ type: 'zentrova:gateway-notice-clear' });
  assert.equal(box.style.getPropertyValue('display'), 'none');
  // The body rendered after a clear shows nothing.
  p.document.dispatchEvent({ type: 'DOMContentLoaded' });
  assert.equal(box.style.getPropertyValue('display'), 'none');
});

test('posts wait for the ready token and go out in order with it', async () => {
  const p = makePage('https://gw.example/app');
  install(p, config());
  const changed = [];
  p.window.addEventListener('zentrova:native-gateways-changed', (e) => changed.push(e.detail));
  await post(p, { type: 'select', gatewayId: 'a' });
  await post(p, { type: 'reconnect' });
  assert.equal(p.calls.length, 0);
  ready(p, 'token-1', { currentId: 'a', gateways: [] });
  assert.deepEqual(p.window.__ZENTROVA_NATIVE_GATEWAYS__, { currentId: 'a', gateways: [] });
  assert.deepEqual(changed, [{ currentId: 'a', gateways: [] }]);
  await flush();
  assert.deepEqual(p.calls, [
    { cmd: 'gateway_request', args: { message: { type: 'select', gatewayId: 'a' }, token: 'token-1' } },
    { cmd: 'gateway_request', args: { message: { type: 'reconnect' }, token: 'token-1' } },
  ]);
  assert.equal(p.clears.length, 2);
  // The desktop's snapshot changes replace the global.
  p.window.dispatchEvent({ type: 'zentrova:native-gateways-changed', detail: { currentId: 'b', gateways: [] } });
  assert.equal(p.window.__ZENTROVA_NATIVE_GATEWAYS__.currentId, 'b');
});

test('failures show under the current token only, and a notice raised meanwhile stays', async () => {
  let settle;
  const p = makePage('https://gw.example/app', {
    answer: () => new Promise((resolve, reject) => { settle = { resolve, reject }; })
  });
  install(p, config());
  ready(p, 'token-1');

  let done = post(p, { type: 'open-settings' });
  settle.reject('That saved Gateway no longer exists.');
  await done;
  assert.deepEqual(p.notices, ['Gateway action failed: That saved Gateway no longer exists.']);

  done = post(p, { type: 'reconnect' });
  send(p, 'Credentials were stored in the clear.');
  settle.resolve({});
  await done;
  assert.equal(p.clears.length, 0);

  // Answers to requests of an earlier token report nothing.
  done = post(p, { type: 'reconnect' });
  ready(p, 'token-2');
  settle.reject(new Error('Gone.'));
  await done;
  done = post(p, { type: 'reconnect' });
  ready(p, 'token-3');
  settle.resolve({});
  await done;
  assert.equal(p.notices.length, 2);
  assert.equal(p.clears.length, 0);
});

test('the handler registry stays reachable and hidden from enumeration', () => {
  const p = makePage('https://gw.example/app');
  p.window.webkit = { messageHandlers: { korvi: { postMessage() {} } } };
  install(p, config());
  assert.equal(p.window.__ZENTROVA_GATEWAY_HANDLERS__, p.window.webkit.messageHandlers);
  assert.ok(!Object.keys(p.window).includes('__ZENTROVA_GATEWAY_HANDLERS__'));
  assert.equal(typeof p.window.webkit.messageHandlers.korvi.postMessage, 'function');
  assert.equal(typeof p.window.webkit.messageHandlers.zentrovaGateways.postMessage, 'function');
});
