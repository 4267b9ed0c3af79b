// The Gateways page's pure helpers: the connection a save sends, the texts of
// a row and of the status line, the list answer the page accepts, and how a
// change notice moves the page's ids. The page itself, in a real web view, is
// the gui test of tests/app/gateway_windows (gateways_page_test).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

// Run as the page runs it, a classic script, in a context without a
// document: start-up does not run, and its top-level declarations are the
// helpers under test.
const source = readFileSync(fileURLToPath(new URL('../../ui/pages/gateways.js', import.meta.url)), 'utf8');
const page = vm.createContext({});
vm.runInContext(source, page);

// Values made in the page's context compare by shape, not by prototype.
const plain = (value) => JSON.parse(JSON.stringify(value));

test('the connection a save sends', () => {
  const base = {
    transport: 'direct',
    url: '  wss://gw.example:443  ',
    sshTarget: ' me@host ',
    remotePort: '2222',
    tlsFingerprint: '  ',
    authMethod: 'token',
    token: '  secret  ',
    password: ' pass ',
  };
  const cases = [
    [{}, { transport: 'direct', url: 'wss://gw.example:443', token: 'secret', password: null }],
    [{ authMethod: 'password' }, { transport: 'direct', url: 'wss://gw.example:443', token: null, password: ' pass ' }],
    [{ token: '   ' }, { transport: 'direct', url: 'wss://gw.example:443', token: null, password: null }],
    [{ authMethod: 'password', password: '' }, { transport: 'direct', url: 'wss://gw.example:443', token: null, password: null }],
    // Only SSH connections carry a target, a port and a fingerprint.
    [{ transport: 'ssh' }, { transport: 'ssh', sshTarget: 'me@host', remotePort: 2222, tlsFingerprint: null, token: 'secret', password: null }],
    [{ transport: 'ssh', tlsFingerprint: ' ab ' }, { transport: 'ssh', sshTarget: 'me@host', remotePort: 2222, tlsFingerprint: 'ab', token: 'secret', password: null }],
    // Anything but "ssh" is a direct connection, anything but "password" a token.
    [{ transport: 'tunnel', authMethod: 'cookie' }, { transport: 'direct', url: 'wss://gw.example:443', token: 'secret', password: null }],
  ];
  for (const [change, sent] of cases) {
    assert.deepEqual(plain(page.buildConnection({ ...base, ...change })), sent, JSON.stringify(change));
  }
  assert.deepEqual(plain(page.buildConnection({})), { transport: 'direct', url: '', token: null, password: null });
});

test('row and status texts', () => {
  assert.equal(page.endpointText({ transport: 'direct', url: 'wss://gw.example/' }), 'wss://gw.example/');
  assert.equal(page.endpointText({ transport: 'ssh', sshTarget: 'me@host', remotePort: 2222 }), 'me@host · SSH · port 2222');
  assert.equal(page.endpointText({ transport: 'ssh', sshTarget: 'me@host', remotePort: null }), 'me@host · SSH · port 18789');
  assert.equal(page.endpointText({ transport: 'direct', url: null }), '');
  assert.equal(page.countText(1), '1 saved Gateway');
  assert.equal(page.countText(2), '2 saved Gateways');
  assert.equal(page.credentialHint(null), 'Only needed if your Gateway requires a token or password.');
  assert.equal(page.credentialHint({ hasToken: false, hasPassword: false }), 'Only needed if your Gateway requires a token or password.');
  for (const saved of [{ hasToken: true }, { hasPassword: true }]) {
    assert.equal(page.credentialHint(saved), 'Saved credentials stay hidden. Leave blank to keep them for the same connection.');
  }
  assert.equal(page.removeDescription('<b>Lab</b>'), 'Remove “<b>Lab</b>” from this computer? Its Gateway will keep running.');
  assert.equal(page.errorText('Enter the Gateway URL.'), 'Enter the Gateway URL.');
  assert.equal(page.errorText({ message: 'Failed.' }), 'Failed.');
  for (const odd of [undefined, null, '', {}, 7]) assert.equal(page.errorText(odd), 'Zentrova could not complete the operation.');
});

test('a list answer keeps only rows with an id and a name', () => {
  const kept = { id: 'manual-a', name: 'A' };
  assert.deepEqual(plain(page.listedProfiles({ profiles: [kept, { id: 7, name: 'B' }, { id: 'manual-c' }, null, 'x'] })), [kept]);
  for (const answer of [null, undefined, {}, { profiles: 'none' }]) assert.deepEqual(plain(page.listedProfiles(answer)), []);
});

test('a change notice moves the ids it names', () => {
  const ids = { editingId: 'manual-a', recoveryId: 'manual-a', removingId: 'manual-a', pendingRecovery: { id: 'manual-a', error: '' } };
  // An edit that moved the Gateway: the editor and the recovery follow it.
  assert.deepEqual(plain(page.followChange(ids, { previousId: 'manual-a', id: 'manual-b' })), {
    editingId: 'manual-b', recoveryId: 'manual-b', removingId: 'manual-a', pendingRecovery: null, closeDialog: true,
  });
  // A removal: the editor keeps its draft under the old id, the recovery has none.
  assert.deepEqual(plain(page.followChange(ids, { previousId: 'manual-a' })), {
    editingId: 'manual-a', recoveryId: null, removingId: 'manual-a', pendingRecovery: null, closeDialog: true,
  });
  // Another Gateway, or no previous id: nothing moves.
  for (const detail of [{ previousId: 'manual-z', id: 'manual-y' }, {}, null, { id: 'manual-b' }, { previousId: 3 }]) {
    assert.deepEqual(plain(page.followChange(ids, detail)), { ...ids, closeDialog: false }, JSON.stringify(detail));
  }
});
