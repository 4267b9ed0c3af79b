// The Quick Chat page's pure helpers: reply text assembly, the chat-event
// buffer, the provider rejection text, the status line and the send rule,
// avatars and the shortcut capture; the widgets of a message (heights, keys
// and their FNV-1a bound), widget targets and surfaces, the layouts of a
// snapshot; and the Canvas surface refresh under fake timers. The page
// itself, in a real web view against the fake Gateway, is the gui test of
// tests/app/quickchat/gui.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

// Run as the page runs them, two classic scripts, in a context without a
// document: start-up does not run, and the top-level declarations are the
// helpers under test.
const read = (name) => readFileSync(fileURLToPath(new URL('../../ui/pages/' + name, import.meta.url)), 'utf8');
const page = vm.createContext({ TextEncoder, URL });
vm.runInContext(read('provider-rejection-text.generated.js'), page);
vm.runInContext(read('quickchat.js') + '\n;this.MAX_PENDING_CHAT_EVENTS = MAX_PENDING_CHAT_EVENTS;', page);

// Plain objects of this realm, for deepEqual.
const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

const DOCS = '/__zentrova__/canvas/documents';
const SURFACE = 'https://gw.example/base/__zentrova__/cap/tok';

test('the text of a chat message and of a reply after each event', () => {
  const texts = [
    [{ content: [{ type: 'text', text: 'a' }, { type: 'canvas' }, { type: 'text', text: 'b' }] }, 'a\n\nb'],
    [{ content: [{ type: 'text', text: 7 }, { type: 'canvas' }] }, ''],
    [{ content: 'plain' }, 'plain'],
    [{ content: [], text: 'fallback' }, 'fallback'],
    [{ text: 'only text' }, 'only text'],
    [{ content: 42 }, null],
    [{}, null],
    [null, null],
    ['text', null],
  ];
  for (const [message, expected] of texts) assert.equal(page.chatMessageText(message), expected, JSON.stringify(message));

  const deltas = [
    ['Hel', { deltaText: 'lo' }, 'Hello'],
    ['Hello', { deltaText: 'Bye', replace: true }, 'Bye'],
    [null, { deltaText: 'lo' }, null],
    [null, { deltaText: 'Hi', replace: true }, 'Hi'],
    ['kept', {}, 'kept'],
    [null, {}, null],
    ['old', { message: { content: 'snapshot' }, deltaText: 'x' }, 'snapshot'],
    ['old', { message: { content: 9 }, deltaText: '!' }, 'old!'],
    ['old', { deltaText: 5 }, 'old'],
  ];
  for (const [current, payload, expected] of deltas) {
    assert.equal(page.assembleChatDelta(current, payload), expected, JSON.stringify([current, payload]));
  }
});

test('a provider rejection is shown as plain text only when its escaping is exact', () => {
  const cases = [
    ['LLM request rejected: rate limit \\(429\\)\\.', 'LLM request rejected: rate limit (429).'],
    ['LLM request rejected: a\\_b\\-c', 'LLM request rejected: a_b-c'],
    // Escaping the unescaped text again must give the summary back exactly.
    ['LLM request rejected: path C:\\Users', 'LLM request rejected: path C:\\Users'],
    ['LLM request rejected: 50\\% off', 'LLM request rejected: 50% off'],
    ['LLM request rejected: plain', 'LLM request rejected: plain'],
    ['Other: a\\.b', 'Other: a\\.b'],
    ['LLM request rejected: trailing \\', 'LLM request rejected: trailing \\'],
  ];
  for (const [summary, shown] of cases) assert.equal(page.plainTextProviderRejection(summary), shown, summary);
});

test('the chat-event buffer keeps one combined entry per run', () => {
  const run = (id, extra) => ({ gatewayGeneration: 4, runId: id, sessionKey: 's', agentId: null, ...extra });
  const buffer = [];
  page.bufferChatEvent(buffer, run('r1', { state: 'delta', deltaText: 'Hel', replace: true }), null);
  page.bufferChatEvent(buffer, run('r1', { state: 'delta', deltaText: 'lo' }), null);
  page.bufferChatEvent(buffer, run('r2', { state: 'delta', deltaText: 'x' }), null);
  assert.deepEqual(buffer.map((e) => e.runId), ['r1', 'r2']);
  assert.deepEqual(plain(buffer[0].message), { role: 'assistant', content: [{ type: 'text', text: 'Hello' }] });
  assert.equal(buffer[0].missingTextBaseline, undefined);
  assert.equal(buffer[1].missingTextBaseline, true, 'a delta without its beginning marks the text incomplete');

  // A snapshot's other blocks and role stay behind the combined text.
  const canvas = { type: 'canvas', preview: {} };
  page.bufferChatEvent(buffer, run('r1', {
    state: 'delta', message: { role: 'Assistant', content: [{ type: 'text', text: 'Hello there' }, canvas] },
  }), null);
  assert.equal(buffer[1].runId, 'r1', 'an updated entry moves to the end');
  assert.deepEqual(plain(buffer[1].message), {
    role: 'Assistant', content: [{ type: 'text', text: 'Hello there' }, canvas],
  });
  page.bufferChatEvent(buffer, run('r1', { state: 'final' }), null);
  page.bufferChatEvent(buffer, run('r1', { state: 'delta', deltaText: 'late' }), null);
  assert.equal(buffer[1].state, 'final', 'nothing follows an ending');
  assert.equal(page.chatMessageText(buffer[1].message), 'Hello there');

  // Once the send is announced, only its run is buffered.
  const prepared = { gatewayGeneration: 4, runId: 'r3', sessionKey: 's', agentId: null };
  const announced = [];
  page.bufferChatEvent(announced, run('r2', { state: 'delta', deltaText: 'x' }), prepared);
  page.bufferChatEvent(announced, run('r3', { state: 'delta', deltaText: 'y', replace: true }), prepared);
  assert.deepEqual(announced.map((e) => e.runId), ['r3']);

  // More runs than the buffer holds: the oldest goes, and that is reported.
  const full = [];
  let overflowed = false;
  for (let i = 0; i <= page.MAX_PENDING_CHAT_EVENTS; i += 1) {
    overflowed = page.bufferChatEvent(full, run('run' + i, { state: 'delta', deltaText: 'x', replace: true }), null);
  }
  assert.equal(full.length, page.MAX_PENDING_CHAT_EVENTS);
  assert.equal(overflowed, true);
  assert.equal(full[0].runId, 'run1');
});

test('a run matches its target, and an agent-less target any agent', () => {
  const target = { gatewayGeneration: 2, runId: 'r', sessionKey: 's', agentId: null };
  assert.equal(page.chatRunMatches(target, { gatewayGeneration: 2, runId: 'r', sessionKey: 's', agentId: 'x' }), true);
  assert.equal(page.chatRunMatches({ ...target, agentId: 'a' }, { ...target, agentId: 'b' }), false);
  assert.equal(page.chatRunMatches(target, { ...target, gatewayGeneration: 3 }), false);
  assert.equal(page.chatRunMatches(target, { ...target, runId: 'other' }), false);
  assert.equal(page.chatRunMatches(target, { ...target, sessionKey: 'other' }), false);
  assert.equal(page.chatRunMatches(null, target), false);
});

test('a recovered reply is its messages’ texts and widgets, and only "ok" itself is a completed run', () => {
  const canvas = { type: 'canvas', preview: { kind: 'canvas' } };
  const content = page.recoveredReplyContent([
    { role: 'assistant', content: [{ type: 'text', text: 'one' }, canvas] },
    { role: 'assistant', content: 'two' },
    { role: 'assistant', content: [] },
  ]);
  assert.deepEqual(plain(content), [{ type: 'text', text: 'one' }, canvas, { type: 'text', text: 'two' }]);
  assert.equal(page.chatMessageText({ content }), 'one\n\ntwo');
  assert.equal(page.statusSaysCompleted('ok'), true);
  for (const status of ['OK', ' Ok ', 'ok ', 'started', 'in_flight', '', undefined]) {
    assert.equal(page.statusSaysCompleted(status), false, status);
  }
});

test('the status line, the send rule and the texts of the page', () => {
  assert.equal(page.statusLineText('up', '', ''), '');
  assert.equal(page.statusLineText('up', 'a notice', 'Could not send the message.'), 'Could not send the message.');
  assert.equal(page.statusLineText('down', 'Reconnecting to studio', 'ignored'), 'Reconnecting to studio');
  assert.equal(page.statusLineText('down', '', ''), 'Gateway unreachable — retrying');
  assert.equal(page.statusLineText('toString', '', ''), 'Gateway unreachable — retrying');
  assert.equal(page.statusLineText('pairing-required', '', ''), 'Approve this device in Zentrova (Nodes)');
  assert.equal(page.statusLineText('credential-required', '', ''),
    'Gateway requires a credential — open Zentrova on the gateway host');
  assert.equal(page.statusLineText('tls-failure', 'a notice', ''),
    'Gateway TLS trust failed — check the certificate fingerprint');

  const base = { gatewayState: 'up', text: 'hi', selectingAgent: false, sending: false, accepted: false, streaming: false };
  assert.equal(page.sendBlockedFor(base), false);
  const blocked = [
    { gatewayState: 'down' }, { text: ' \n ' }, { selectingAgent: true }, { sending: true }, { accepted: true },
    { streaming: true },
  ];
  for (const change of blocked) assert.equal(page.sendBlockedFor({ ...base, ...change }), true, JSON.stringify(change));
  for (const text of ['/stop', ' /STOP ', '/Stop']) {
    assert.equal(page.sendBlockedFor({ ...base, streaming: true, text }), false, text);
  }

  assert.equal(page.errorText('Plain sentence.', 'fallback'), 'Plain sentence.');
  assert.equal(page.errorText(new Error('From an error.'), 'fallback'), 'From an error.');
  assert.equal(page.errorText({}, 'Could not send the message.'), 'Could not send the message.');
  assert.equal(page.errorText('', 'fallback'), 'fallback');
});

test('avatars: names, hues, images and fallbacks', () => {
  assert.equal(page.agentDisplayName({ name: '  Ada ', id: 'a' }), 'Ada');
  assert.equal(page.agentDisplayName({ name: ' ', id: ' main ' }), 'main');
  assert.equal(page.agentDisplayName({}), 'Agent');
  // hash × 31 + code point, in 32 bits, modulo 360.
  let hash = 0n;
  for (const ch of 'Zentrova ✨') hash = (hash * 31n + BigInt(ch.codePointAt(0))) % 2n ** 32n;
  assert.equal(page.agentHue('Zentrova ✨'), Number(hash % 360n));
  assert.equal(page.agentHue(''), 0);
  assert.equal(page.avatarImageUrl(' HTTPS://cdn.example/a.png '), 'HTTPS://cdn.example/a.png');
  assert.equal(page.avatarImageUrl('data:image/png;base64,AA'), 'data:image/png;base64,AA');
  for (const url of ['javascript:alert(1)', 'file:///etc/passwd', '//cdn.example/a.png', 42]) {
    assert.equal(page.avatarImageUrl(url), null, String(url));
  }
  assert.equal(page.avatarFallback({ emoji: ' 🦊 ', name: 'Fox' }), '🦊');
  assert.equal(page.avatarFallback({ name: 'émile' }), 'É');
  assert.equal(page.avatarFallback({ name: '𝒜lpha' }), '𝒜', 'a whole character, not half of one');
  assert.equal(page.avatarFallback({}), 'A');
});

test('the shortcut capture takes a modifier and a key it can register', () => {
  const key = (code, mods = {}) => ({ code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
  const cases = [
    [key('KeyK', { ctrlKey: true, altKey: true }), 'Ctrl+Alt+KeyK'],
    [key('Space', { metaKey: true, shiftKey: true, ctrlKey: true }), 'Ctrl+Shift+Super+Space'],
    [key('Digit7', { altKey: true }), 'Alt+Digit7'],
    [key('F24', { shiftKey: true }), 'Shift+F24'],
    [key('F1', { ctrlKey: true }), 'Ctrl+F1'],
    [key('KeyK'), null],
    [key('F25', { ctrlKey: true }), null],
    [key('Enter', { ctrlKey: true }), null],
    [key('ArrowUp', { ctrlKey: true }), null],
    [key('Numpad1', { ctrlKey: true }), null],
    [key('ControlLeft', { ctrlKey: true }), null],
  ];
  for (const [event, accelerator] of cases) assert.equal(page.acceleratorFromKey(event), accelerator, event.code);
});

test('widget heights and keys, and the FNV-1a bound on long keys', () => {
  const heights = [[50, 160], [5000, 1200], [undefined, 320], [240.9, 240], [160, 160], [Number.NaN, 320],
    [Infinity, 320], ['300', 320], [null, 320], [-5, 160]];
  for (const [value, height] of heights) assert.equal(page.preferredWidgetHeight(value), height, String(value));

  // FNV-1a over code points, with known vectors for ASCII.
  const reference = (text) => {
    let hash = 2166136261n;
    for (const ch of text) hash = ((hash ^ BigInt(ch.codePointAt(0))) * 16777619n) % 2n ** 32n;
    return Number(hash);
  };
  assert.equal(page.fnv1a32(''), 0x811c9dc5);
  assert.equal(page.fnv1a32('a'), 0xe40c292c);
  assert.equal(page.fnv1a32('foobar'), 0xbf9cf968);
  for (const text of ['€uro', '😀 grin', 'mixed ñ and 中文']) assert.equal(page.fnv1a32(text), reference(text), text);

  assert.equal(page.boundedWidgetKey('a'.repeat(200)), 'a'.repeat(200));
  const long = 'a'.repeat(201);
  assert.equal(page.boundedWidgetKey(long), 'widget-' + reference(long).toString(16).padStart(8, '0'));
  assert.match(page.boundedWidgetKey(long), /^widget-[0-9a-f]{8}$/);
  // Bytes of UTF-8 count, not characters.
  assert.equal(page.boundedWidgetKey('é'.repeat(100)), 'é'.repeat(100));
  assert.match(page.boundedWidgetKey('é'.repeat(101)), /^widget-[0-9a-f]{8}$/);
  // A hash below 0x10000000 keeps its eight digits.
  let small = null;
  for (let i = 0; small === null; i += 1) if (reference('k'.repeat(201) + i) < 0x10000000) small = 'k'.repeat(201) + i;
  assert.match(page.boundedWidgetKey(small), /^widget-0[0-9a-f]{7}$/);
});

test('the widgets of a message', () => {
  const block = (preview) => ({
    type: 'canvas',
    preview: { kind: 'canvas', surface: 'assistant_message', render: 'url', sandbox: 'scripts', ...preview },
  });
  const message = {
    role: ' Assistant ',
    content: [
      { type: 'text', text: 'hi' },
      block({ url: DOCS + '/a/index.html', viewId: 'chart', title: ' Chart ', preferredHeight: 50 }),
      block({ url: DOCS + '/b/index.html', viewId: 'chart', sandbox: 'strict' }),
      block({ url: DOCS + '/c/index.html?x=1', viewId: ' chart ', preferredHeight: 5000 }),
      block({ url: ' ' + DOCS + '/d/main.html#top ' }),
      block({ url: DOCS + '/e/index.html', viewId: 'x'.repeat(201) }),
      block({ url: DOCS + '/../x/index.html' }),
      block({ url: DOCS + '/f/index.html', render: 'inline' }),
      block({ url: DOCS + '/f/index.html', sandbox: 'Scripts' }),
      block({ url: DOCS + '/f/index.html', surface: 'panel' }),
      { type: 'canvas', url: DOCS + '/g/index.html' },
      { type: 'image', preview: { kind: 'canvas' } },
    ],
  };
  const widgets = plain(page.chatMessageWidgets(message));
  assert.deepEqual(widgets.map((w) => w.key), [
    'chart', 'chart-2', 'chart-3', DOCS + '/d/main.html#top', widgets[4].key,
  ]);
  assert.match(widgets[4].key, /^widget-[0-9a-f]{8}$/);
  assert.deepEqual(widgets[0], { key: 'chart', title: 'Chart', target: DOCS + '/a/index.html', preferredHeight: 160, sandbox: 'scripts' });
  assert.equal(widgets[1].sandbox, 'strict');
  assert.equal(widgets[1].title, 'Widget');
  assert.equal(widgets[1].preferredHeight, 320);
  assert.equal(widgets[2].preferredHeight, 1200);
  assert.equal(widgets[3].target, DOCS + '/d/main.html#top');
  assert.deepEqual(plain(page.chatMessageWidgets({ ...message, role: 'user' })), []);
  assert.deepEqual(plain(page.chatMessageWidgets({ role: 'assistant', content: 'text' })), []);
});

test('widget targets', () => {
  const accepted = [
    [DOCS + '/doc/index.html', DOCS + '/doc/index.html'],
    ['  ' + DOCS + '/doc/index.html?a=1#b  ', DOCS + '/doc/index.html?a=1#b'],
    [DOCS + '/doc/sub/app.js', DOCS + '/doc/sub/app.js'],
    [DOCS + '/d%20oc/index.html', DOCS + '/d%20oc/index.html'],
  ];
  for (const [value, target] of accepted) assert.equal(page.canonicalInlineWidgetTarget(value), target, value);
  const refused = [
    DOCS + '/doc/../x/index.html', DOCS + '/doc/%2e%2e/index.html', DOCS + '/doc/%252e%252e/index.html',
    DOCS + '/a%2Fb/index.html', DOCS + '/a%5Cb/index.html', DOCS + '/doc//index.html', '/' + DOCS + '/doc/index.html',
    DOCS + '/doc\\index.html', '/__zentrova__/canvas/other/doc/index.html', '/__zentrova__/cap/T/index.html',
    DOCS + '/doc/index.html/', DOCS + '/doc/50%/index.html', DOCS + '/doc/%FF.html',
    // A document without a file in it is refused, as the desktop refuses it.
    DOCS + '/doc', DOCS + '/doc?x=1', DOCS + '/',
    'https://gw.example' + DOCS + '/doc/index.html', DOCS + '/doc/a b.html', 42, null,
  ];
  for (const value of refused) assert.equal(page.canonicalInlineWidgetTarget(value), null, String(value));
});

test('widget URLs under a Canvas surface', () => {
  const target = DOCS + '/doc/index.html?v=1';
  const resolved = [
    [SURFACE, SURFACE + target],
    [' ' + SURFACE + ' ', SURFACE + target],
    ['http://localhost:8123/__zentrova__/cap/t', 'http://localhost:8123/__zentrova__/cap/t' + target],
    ['http://app.localhost/__zentrova__/cap/t', 'http://app.localhost/__zentrova__/cap/t' + target],
    ['http://127.8.9.10/__zentrova__/cap/t', 'http://127.8.9.10/__zentrova__/cap/t' + target],
    ['http://[::1]:9/__zentrova__/cap/t', 'http://[::1]:9/__zentrova__/cap/t' + target],
    ['https://GW.Example/__zentrova__/cap/t', 'https://gw.example/__zentrova__/cap/t' + target],
  ];
  for (const [surface, url] of resolved) assert.equal(page.resolveInlineWidgetUrl(surface, target), url, surface);
  const unresolved = [
    SURFACE + '?x=1', SURFACE + '?', SURFACE + '#frag', 'https://me@gw.example/__zentrova__/cap/tok',
    'https://me:pw@gw.example/__zentrova__/cap/tok', 'http://10.0.0.1/__zentrova__/cap/tok',
    'http://gw.example/__zentrova__/cap/tok', 'ftp://gw.example/__zentrova__/cap/tok',
    'https://gw.example/__zentrova__/cap', 'https://gw.example/__zentrova__/cap/', 'https://gw.example/cap/tok',
    'https://gw.example/__zentrova__/capability/tok', 'https://gw.example/x//__zentrova__/cap/tok', 'not a url', null,
  ];
  for (const surface of unresolved) assert.equal(page.resolveInlineWidgetUrl(surface, target), null, String(surface));
  assert.equal(page.resolveInlineWidgetUrl(SURFACE, DOCS + '/doc'), null);
  // A target that names another capability scope inside the documents would
  // be refused by the desktop, so it gets no URL here either.
  assert.equal(page.resolveInlineWidgetUrl(SURFACE, DOCS + '/__zentrova__/cap/other/f'), null);
  assert.equal(page.resolveInlineWidgetUrl(SURFACE, DOCS + '/doc/index.html?' + 'q'.repeat(4096)), null,
    'longer than the desktop takes');
});

test('the layouts of a snapshot', () => {
  const widgets = [
    { key: 'a', title: 'A', target: DOCS + '/a/index.html', preferredHeight: 160, sandbox: 'scripts' },
    { key: 'b', title: 'B', target: DOCS + '/b', preferredHeight: 160, sandbox: 'strict' },
    { key: 'c', title: 'C', target: DOCS + '/c/index.html', preferredHeight: 320, sandbox: 'strict' },
  ];
  const rect = { x: 25, y: 210.5, width: 590, height: 160 };
  const layouts = plain(page.widgetLayouts(widgets, SURFACE, rect, 'c', true));
  assert.deepEqual(layouts, [
    { key: 'a', url: SURFACE + DOCS + '/a/index.html', sandbox: 'scripts', ...rect, visible: false },
    { key: 'c', url: SURFACE + DOCS + '/c/index.html', sandbox: 'strict', ...rect, visible: true },
  ]);
  // Collapsed: every layout hidden, the box kept so the views keep their documents.
  assert.deepEqual(plain(page.widgetLayouts(widgets, SURFACE, rect, 'c', false)).map((l) => [l.visible, l.y]),
    [[false, 210.5], [false, 210.5]]);
  assert.deepEqual(plain(page.widgetLayouts(widgets, null, rect, 'c', true)), []);
});

test('a popover goes below its anchor, or above when it would pass the bottom', () => {
  assert.equal(page.popoverTop(16, 116, 200, 520), 124);
  assert.equal(page.popoverTop(400, 430, 200, 520), 192, 'above the anchor');
  assert.equal(page.popoverTop(16, 116, 200, 152), 124, 'below when it fits neither way');
});

// The refresh under fake timers: the desktop's answers are scripted.
function surfaceUnderTest(answers) {
  const calls = [];
  const state = { generation: 7, settled: 0, widgets: true };
  const surface = page.newCanvasSurface({
    invoke: (command, args) => {
      calls.push({ command, args: plain(args) });
      const answer = answers.shift();
      return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
    },
    generation: () => state.generation,
    now: () => Date.now(),
    setTimer: (task, ms) => setTimeout(task, ms),
    clearTimer: (id) => clearTimeout(id),
    settled: () => {
      state.settled += 1;
    },
    retryWanted: () => state.widgets,
  });
  return { surface, calls, state };
}

test('the Canvas surface is refreshed when it is missing or eight minutes old, and retried five seconds after a failure', async (t) => {
  mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 1_000_000 });
  t.after(() => mock.timers.reset());
  const fresh = 'https://gw.example/__zentrova__/cap/new';
  const answers = [new Error('Gateway unreachable — retrying'), { gatewayGeneration: 7, canvasSurfaceUrl: fresh }];
  const { surface, calls, state } = surfaceUnderTest(answers);

  surface.observe(true, SURFACE);
  assert.equal(surface.url, SURFACE);
  assert.equal(surface.needsRefresh(), false, 'an announced URL is fresh');
  mock.timers.tick(480_000 - 1);
  assert.equal(surface.needsRefresh(), false);
  mock.timers.tick(1);
  assert.equal(surface.needsRefresh(), true, 'eight minutes later it is due');

  // A failed refresh leaves no URL in use and is retried after 5 seconds.
  const first = surface.refresh();
  assert.equal(surface.refresh(), first, 'a refresh in flight is shared');
  assert.equal(await first, null);
  assert.deepEqual(calls, [{ command: 'quickchat_refresh_widget_surface', args: { gatewayGeneration: 7, observedUrl: SURFACE } }]);
  assert.equal(state.settled, 1);
  assert.equal(await surface.refresh(), null, 'nothing is asked before the retry time');
  assert.equal(calls.length, 1);
  mock.timers.tick(4_999);
  assert.equal(calls.length, 1);
  mock.timers.tick(1);
  assert.equal(calls.length, 2, 'the retry timer refreshes');
  assert.equal(await surface.refreshPromise, fresh);
  assert.equal(surface.url, fresh);
  assert.equal(surface.observedUrl, fresh);
  assert.equal(surface.needsRefresh(), false);
  mock.timers.tick(600_000);
  assert.equal(calls.length, 2, 'there is no periodic refresh');
});

test('a refresh answer counts only for its own generation and observed URL', async (t) => {
  mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 5_000_000 });
  t.after(() => mock.timers.reset());
  let answer;
  const pending = new Promise((resolve) => {
    answer = resolve;
  });
  const { surface, state } = surfaceUnderTest([pending, { gatewayGeneration: 8, canvasSurfaceUrl: 'https://x/__zentrova__/cap/y' }]);
  surface.observe(true, null);
  assert.equal(surface.needsRefresh(), false, 'nothing to refresh without an observed URL');
  surface.observe(true, SURFACE);
  surface.url = null;
  const crossed = surface.refresh();
  // A reconnect announces another surface while the refresh is out.
  state.generation = 8;
  surface.observe(true, 'https://gw.example/__zentrova__/cap/after');
  answer({ gatewayGeneration: 7, canvasSurfaceUrl: 'https://gw.example/__zentrova__/cap/stale' });
  assert.equal(await crossed, 'https://gw.example/__zentrova__/cap/after');
  assert.equal(surface.url, 'https://gw.example/__zentrova__/cap/after');
  assert.equal(state.settled, 0, 'an overtaken refresh redraws nothing');

  // An answer for another generation is a failure; no retry without widgets.
  state.widgets = false;
  surface.url = null;
  state.generation = 9;
  assert.equal(await surface.refresh(), null);
  assert.equal(surface.retryTimer, null);
  assert.ok(surface.retryAt > Date.now());
});
