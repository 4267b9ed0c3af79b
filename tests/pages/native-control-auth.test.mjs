// The native control page function against a stand-in window: where it runs,
// the globals it defines, and how postMessage waits, calls the desktop and
// notices a document change. The real WebKit run is the gui test of
// tests/app/native_auth.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const source = readFileSync(fileURLToPath(new URL('../../ui/pages/native-control-auth.js', import.meta.url)), 'utf8');

const defaults = { base: '/ui', gatewayUrl: 'wss://gw.example:8443/ui/', legacyAuth: {}, origin: 'https://gw.example:8443' };

// A window at `href`; `framed` makes it a frame of another window. Calls of
// the desktop go to `invoke`.
function makeWindow(href, { framed = false, invoke } = {}) {
  const events = new EventTarget();
  const win = {
    location: new URL(href),
    addEventListener: events.addEventListener.bind(events),
    dispatchEvent: events.dispatchEvent.bind(events),
    calls: [],
  };
  win.top = framed ? {} : win;
  win.__KORVI_INTERNALS__ = {
    invoke(cmd, args) {
      win.calls.push({ cmd, args });
      return invoke ? invoke(cmd, args) : Promise.resolve({ id: args.message.challenge.id, result: { ok: true } });
    },
  };
  return win;
}

function inject(win, config = {}) {
  const script = '(' + source + '\n)(' + JSON.stringify({ ...defaults, ...config }) + ');';
  new Function('window', script)(win);
}

function ready(win, token) {
  win.dispatchEvent(Object.assign(new Event('zentrova:gateway-ready'), { detail: { token, snapshot: {} } }));
}

const challenge = JSON.stringify({ id: 'c1', nonce: 'n', signedAt: 1 });

test('runs only in a top-level document of the origin at or below the base', () => {
  const cases = [
    ['https://gw.example:8443/ui', {}, true],
    ['https://gw.example:8443/ui/chat?x=1', {}, true],
    ['https://gw.example:8443/uix', {}, false],
    ['https://gw.example:8443/', {}, false],
    ['https://gw.example/ui', {}, false],
    ['http://gw.example:8443/ui', {}, false],
    ['https://gw.example:8443/anything', { base: '' }, true],
    ['https://gw.example/', { base: '', origin: 'https://gw.example' }, true],
  ];
  for (const [href, config, expected] of cases) {
    const win = makeWindow(href);
    inject(win, config);
    assert.equal('ZentrovaNativeGatewayAuth' in win, expected, href);
    assert.equal('__ZENTROVA_NATIVE_CONTROL_AUTH__' in win, expected, href);
  }
  const framed = makeWindow('https://gw.example:8443/ui/chat', { framed: true });
  inject(framed);
  assert.equal('ZentrovaNativeGatewayAuth' in framed, false);
});

test('the page globals carry the legacy credential and are fixed but configurable', () => {
  const cases = [
    [{}, { gatewayUrl: defaults.gatewayUrl, nativeConnectAuth: true }],
    [{ token: 't' }, { gatewayUrl: defaults.gatewayUrl, token: 't', nativeConnectAuth: true }],
    [{ password: 'p' }, { gatewayUrl: defaults.gatewayUrl, password: 'p', token: null, nativeConnectAuth: true }],
  ];
  for (const [legacyAuth, expected] of cases) {
    const win = makeWindow('https://gw.example:8443/ui/');
    inject(win, { legacyAuth });
    assert.deepEqual(win.__ZENTROVA_NATIVE_CONTROL_AUTH__, expected);
    assert.deepEqual(Object.keys(win.__ZENTROVA_NATIVE_CONTROL_AUTH__), Object.keys(expected));
  }
  const win = makeWindow('https://gw.example:8443/ui/');
  inject(win);
  for (const name of ['__ZENTROVA_NATIVE_CONTROL_AUTH__', 'ZentrovaNativeGatewayAuth']) {
    const descriptor = Object.getOwnPropertyDescriptor(win, name);
    assert.equal(descriptor.writable, false, name);
    assert.equal(descriptor.enumerable, false, name);
    assert.equal(descriptor.configurable, true, name);
  }
  assert.equal(typeof win.ZentrovaNativeGatewayAuth.postMessage, 'function');
});

test('postMessage waits for the first ready event and sends the latest token', async () => {
  const win = makeWindow('https://gw.example:8443/ui/chat');
  inject(win);
  const pending = win.ZentrovaNativeGatewayAuth.postMessage(challenge);
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.equal(win.calls.length, 0);
  ready(win, 'doc-1');
  assert.deepEqual(await pending, { id: 'c1', result: { ok: true } });
  assert.deepEqual(win.calls, [{
    cmd: 'gateway_request',
    args: { message: { type: 'connectAuth', challenge: { id: 'c1', nonce: 'n', signedAt: 1 } }, token: 'doc-1' },
  }]);
  ready(win, 'doc-2');
  await win.ZentrovaNativeGatewayAuth.postMessage(challenge);
  assert.equal(win.calls[1].args.token, 'doc-2');
});

test('a text that is not JSON rejects without a reply', async () => {
  const win = makeWindow('https://gw.example:8443/ui/');
  inject(win);
  ready(win, 'doc-1');
  await assert.rejects(win.ZentrovaNativeGatewayAuth.postMessage('{not json'), SyntaxError);
  assert.equal(win.calls.length, 0);
});

test('failures resolve to the challenge id and the error text', async () => {
  let release;
  const win = makeWindow('https://gw.example:8443/ui/', {
    invoke: () => new Promise((resolve) => { release = resolve; }),
  });
  inject(win);
  ready(win, 'doc-1');
  // A new document token while the desktop answers.
  const pending = win.ZentrovaNativeGatewayAuth.postMessage(challenge);
  await new Promise((resolve) => setTimeout(resolve, 0));
  ready(win, 'doc-2');
  release({ id: 'c1', result: {} });
  assert.deepEqual(await pending, { id: 'c1', error: 'Error: The native dashboard document changed.' });

  // The document moved out of the base meanwhile.
  const moved = win.ZentrovaNativeGatewayAuth.postMessage(challenge);
  await new Promise((resolve) => setTimeout(resolve, 0));
  win.location = new URL('https://gw.example:8443/elsewhere');
  release({ id: 'c1', result: {} });
  assert.deepEqual(await moved, { id: 'c1', error: 'Error: The native dashboard document changed.' });
  assert.deepEqual(await win.ZentrovaNativeGatewayAuth.postMessage(challenge),
    { id: 'c1', error: 'Error: The native dashboard document changed.' });

  // The desktop's refusal comes through as its own sentence.
  const refused = makeWindow('https://gw.example:8443/ui/', {
    invoke: () => Promise.reject('Invalid native authentication challenge.'),
  });
  inject(refused);
  ready(refused, 'doc-1');
  assert.deepEqual(await refused.ZentrovaNativeGatewayAuth.postMessage(challenge),
    { id: 'c1', error: 'Invalid native authentication challenge.' });
});
