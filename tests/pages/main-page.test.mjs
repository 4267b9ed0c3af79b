// The main page's pure helpers: install log lines, sizes, the remote form's
// request and its input rules, the discovery list's texts and decisions, and
// the build-dependent labels. The page itself, in a real web view, is the gui
// test of tests/app/main_page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

// Run as the page runs it, a classic script, in a context without a
// document: start-up does not run, and its top-level declarations are the
// helpers under test.
const source = readFileSync(fileURLToPath(new URL('../../ui/pages/main.js', import.meta.url)), 'utf8');
const page = vm.createContext({ URLSearchParams, structuredClone });
vm.runInContext(source + '\n;this.KNOWN_MODES = KNOWN_MODES; this.TAILNET_SUFFIX = TAILNET_SUFFIX;', page);

test('install log lines', () => {
  const cases = [
    ['{"event":"step","name":"git","status":"skip","reason":"exists"}', '– Git checkout skipped (exists)'],
    ['{"event":"step","name":"git","status":"skip"}', '– Git checkout skipped'],
    ['{"event":"step","name":"node","status":"start","version":"22.1.0"}', '→ Node runtime 22.1.0…'],
    ['{"event":"step","name":"zentrova","status":"start"}', '→ Zentrova CLI…'],
    ['{"event":"step","name":"gateway-service","status":"ok"}', '✓ Gateway service'],
    ['{"event":"step","name":"control-ui","status":"warn","reason":"slow disk"}', '! Control UI build: slow disk'],
    ['{"event":"step","name":"cli-build","status":"warn"}', '! CLI build'],
    ['{"event":"step","name":"brew","status":"ok"}', '✓ brew'],
    ['{"event":"done","ok":true,"version":"2026.12.1"}', '✓ Installed 2026.12.1'],
    ['{"event":"done","ok":true}', '✓ Installed'],
    // Left as they are: not JSON, no event, an unknown status, no name, a failed done.
    ['Downloading node…', 'Downloading node…'],
    ['', ''],
    ['{"name":"git","status":"ok"}', '{"name":"git","status":"ok"}'],
    ['[1,2]', '[1,2]'],
    ['"step"', '"step"'],
    ['{"event":"step","name":"git","status":"paused"}', '{"event":"step","name":"git","status":"paused"}'],
    ['{"event":"step","status":"ok"}', '{"event":"step","status":"ok"}'],
    ['{"event":"done","ok":false}', '{"event":"done","ok":false}'],
    // A step name is a table key, not an inherited property.
    ['{"event":"step","name":"toString","status":"ok"}', '✓ toString'],
  ];
  for (const [line, shown] of cases) assert.equal(page.formatInstallLine(line), shown, line);
});

test('sizes in the progress message', () => {
  const cases = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [5 * 1024 ** 2, '5.0 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [3 * 1024 ** 4, '3072.0 GB'],
    [Number.NaN, ''],
    [Infinity, ''],
    [undefined, ''],
    [null, ''],
    ['1024', ''],
  ];
  for (const [value, shown] of cases) assert.equal(page.formatSize(value), shown, String(value));
  assert.equal(page.progressMessage(1536, 5 * 1024 ** 3), '1.5 KB of 5.0 GB');
  assert.equal(page.progressMessage(2048, null), '2.0 KB downloaded');
});

test('the remote request and its input rules', () => {
  // Plain objects of this realm, for deepEqual.
  const build = (form) => JSON.parse(JSON.stringify(page.buildRemoteRequest(form)));
  const form = { transport: 'ssh', url: '', sshTarget: ' me@host ', port: '22', method: 'token', token: '', password: '' };
  const portError = { field: 'port', error: 'Enter a Gateway port between 1 and 65535.' };
  for (const port of ['', '  ', '0', '65536', '1.5', '-1', 'abc']) {
    assert.deepEqual(build({ ...form, port }), portError, `port ${JSON.stringify(port)}`);
  }
  assert.deepEqual(build({ ...form, port: ' 65535 ' }).request, {
    transport: 'ssh', url: null, sshTarget: 'me@host', token: null, password: null, remotePort: 65535,
  });
  assert.deepEqual(build({ ...form, sshTarget: '   ' }),
    { field: 'sshTarget', error: 'Enter an SSH target to continue.' });

  // Direct ignores the port field, whatever it holds.
  const direct = { ...form, transport: 'direct', url: ' https://gw.example.ts.net ', port: '0' };
  assert.deepEqual(build(direct).request, {
    transport: 'direct', url: 'https://gw.example.ts.net', sshTarget: null, token: null, password: null, remotePort: null,
  });
  assert.deepEqual(build({ ...direct, url: '' }), { field: 'url', error: 'Enter a Gateway URL to continue.' });

  // Only the chosen method's credential is sent, and only when not empty.
  const credentials = (method, token, password) => {
    const { request } = build({ ...direct, method, token, password });
    return [request.token, request.password];
  };
  assert.deepEqual(credentials('token', 'tok', 'stale'), ['tok', null]);
  assert.deepEqual(credentials('token', '', 'stale'), [null, null]);
  assert.deepEqual(credentials('password', 'stale', ' pw '), [null, ' pw ']);
  assert.deepEqual(credentials('password', 'stale', ''), [null, null]);
});

test('discovered gateways: endpoint, card rule and URL fill', () => {
  assert.equal(page.endpointText({ host: ' lab.local. ', port: 18789 }), 'lab.local:18789');
  assert.equal(page.endpointText({ host: 'fe80::1', port: 18789 }), 'fe80::1:18789');

  const cases = [
    [{ host: 'fe80::1', port: 18789, tls: false }, 'http://[fe80::1]:18789'],
    [{ host: '[fe80::1]', port: 443, tls: true }, 'https://[fe80::1]:443'],
    [{ host: ' lab.local. ', port: 18789, tls: true }, 'https://lab.local:18789'],
    [{ host: '192.168.1.5', port: 8080, tls: false }, 'http://192.168.1.5:8080'],
  ];
  for (const [gateway, url] of cases) assert.equal(page.discoveredUrl(gateway), url, JSON.stringify(gateway));

  const enabled = [
    [{ host: 'lab.local', tls: true, directReachable: false }, true],
    [{ host: 'lab.local', tls: false, directReachable: true }, true],
    [{ host: 'box.tail1234.TS.NET', tls: false, directReachable: false }, true],
    [{ host: 'box.tail1234.ts.net.', tls: false, directReachable: false }, true],
    [{ host: 'lab.local', tls: false, directReachable: false }, false],
    [{ host: 'ts.net.example.com', tls: false }, false],
    [{ host: 'evil-ts.net', tls: false }, false],
  ];
  for (const [gateway, expected] of enabled) assert.equal(page.cardEnabled(gateway), expected, JSON.stringify(gateway));
});

test('discovery texts and the redraw decision', () => {
  assert.equal(page.remoteSubtitle(0), 'Connect to a Gateway running elsewhere.');
  assert.equal(page.remoteSubtitle(1), '1 nearby Gateway found on your network.');
  assert.equal(page.remoteSubtitle(2), '2 nearby Gateways found on your network.');
  assert.equal(page.discoveryStatusText(0), 'SEARCHING');
  assert.equal(page.discoveryStatusText(3), '3 FOUND');

  const list = [{ name: 'Lab', host: 'lab.local', port: 18789, tls: false, directReachable: true }];
  const first = page.discoveryDecision(null, list);
  assert.equal(first.render, true);
  assert.equal(page.discoveryDecision(first.signature, structuredClone(list)).render, false);
  assert.equal(page.discoveryDecision(first.signature, [{ ...list[0], port: 18790 }]).render, true);
  // An empty list is drawn once too (its "Looking for…" line), then left alone.
  const empty = page.discoveryDecision(first.signature, []);
  assert.equal(empty.render, true);
  assert.equal(page.discoveryDecision(empty.signature, []).render, false);
});

test('the error rule', () => {
  assert.equal(page.errorText('Gateway operation queue is unavailable.'), 'Gateway operation queue is unavailable.');
  assert.equal(page.errorText(''), '');
  assert.equal(page.errorText(new Error('boom')), 'boom');
  assert.equal(page.errorText({ message: 'from object' }), 'from object');
  for (const other of [undefined, null, 42, {}, { message: '' }, new Error()]) {
    assert.equal(page.errorText(other), 'Zentrova could not complete the operation.', String(other));
  }
});

test('build-dependent labels', () => {
  const release = { version: '2026.12.7', releaseBuild: true, platform: 'linux', runtimeFlavor: null, testProfile: null };
  const jit = { ...release, runtimeFlavor: 'jit' };
  const aot = { ...release, runtimeFlavor: 'aot', testProfile: 'smoke' };
  const dev = { ...release, releaseBuild: false };

  assert.equal(page.runtimeLabel(jit), 'JIT');
  assert.equal(page.runtimeLabel(aot), 'AOT (experimental)');
  for (const none of [release, null, undefined, { ...release, runtimeFlavor: 'JIT' }]) assert.equal(page.runtimeLabel(none), null);

  assert.equal(page.runtimeFooterText(jit), 'BUNDLED JIT');
  assert.equal(page.runtimeFooterText(aot), 'BUNDLED AOT · EXPERIMENTAL · PROFILE SMOKE');
  assert.equal(page.runtimeFooterText(release), null);
  assert.equal(page.runtimeTooltip(jit), 'Zentrova 2026.12.7');

  assert.equal(page.localSubtitle(jit), 'Bundled with app v2026.12.7 · JIT. Installs and starts automatically.');
  assert.equal(page.localSubtitle(null), 'Private to this computer. Installs and starts automatically.');
  assert.equal(page.bundledInstallLine(aot), 'Bundled with app v2026.12.7 · AOT (experimental)');
  assert.equal(page.bundledInstallLine(release), null);
  assert.equal(page.installButtonLabel(jit), 'Install bundled Zentrova');
  assert.equal(page.installButtonLabel(null), 'Install Zentrova');
  assert.equal(page.continueLabel(jit, 'missingCli'), 'Install bundled Zentrova');
  assert.equal(page.continueLabel(jit, 'unconfigured'), 'Continue');
  assert.equal(page.continueLabel(release, 'missingCli'), 'Continue');

  // A failed build_info behaves as a release build without a runtime.
  assert.equal(page.wantsReleaseChannel(dev), true);
  assert.equal(page.wantsReleaseChannel({ ...dev, runtimeFlavor: 'jit' }), false);
  assert.equal(page.wantsReleaseChannel(release), false);
  assert.equal(page.wantsReleaseChannel(null), false);
  assert.equal(page.installChannel(jit, 'dev'), 'stable');
  assert.equal(page.installChannel(dev, 'beta'), 'beta');

  assert.equal(page.startingActivity('start'), 'Starting gateway…');
  assert.equal(page.startingActivity('restart'), 'Restarting gateway…');
});

test('only the known modes are taken from the address', () => {
  for (const mode of page.KNOWN_MODES) assert.equal(page.modeFromSearch('?mode=' + mode), mode);
  for (const search of ['', '?', '?mode=unconfigured', '?mode=remoteOpening', '?mode=remoteDashboard', '?mode=STOPPED', '?other=stopped']) {
    assert.equal(page.modeFromSearch(search), null, search);
  }
});

test('animations follow the window: hidden or minimised pauses them, shown again resumes', () => {
  const classes = new Set();
  const listeners = {};
  const doc = {
    visibilityState: 'hidden',
    documentElement: { classList: { toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)) } },
    addEventListener: (name, listener) => { listeners[name] = listener; },
  };
  page.followVisibility(doc);
  assert.ok(classes.has('page-hidden'), 'a page that starts hidden starts paused');
  for (const [visibility, paused] of [['visible', false], ['hidden', true], ['visible', false]]) {
    doc.visibilityState = visibility;
    listeners.visibilitychange();
    assert.equal(classes.has('page-hidden'), paused, visibility);
  }
});
