// The Gateways page: the saved Gateways with Open, Edit and Remove, and the
// editor that adds or changes one. It runs in the Gateways manager window
// and as the recovery page of a Gateway window whose document failed, where
// the desktop hands it the failure (__ZENTROVA_GATEWAY_RECOVERY__ and the
// "zentrova:gateway-recovery" event) and its "Open" switches that window.
//
// Every change goes through `gateway_profile_request`; one call runs at a
// time, and change notices that arrive meanwhile become one reload once it
// ends. Everything the desktop or a Gateway provides (names, addresses,
// error sentences) goes in as text, never as markup.
//
// It loads as a deferred classic script: this shell's page scheme does not
// load module script elements. The pure helpers are plain top-level
// declarations so that node can test them; start-up runs only where the
// page's document is present.

const DEFAULT_REMOTE_PORT = 18789;
const GENERIC_ERROR = 'Zentrova could not complete the operation.';
const RECOVERY_GLOBAL = '__ZENTROVA_GATEWAY_RECOVERY__';
const HINT_DEFAULT = 'Only needed if your Gateway requires a token or password.';
const HINT_SAVED = 'Saved credentials stay hidden. Leave blank to keep them for the same connection.';
const REMOVED_ELSEWHERE = 'This saved Gateway was removed elsewhere. Your draft is preserved; Save adds it again.';
const LOAD_FAILED = 'Could not load saved Gateways.';
const NAME_REQUIRED = 'Enter a Gateway name.';

// ---------------------------------------------------------------------------
// Pure helpers

function isText(value) {
  return typeof value === 'string';
}

// The rejection of a command as the error box shows it.
function errorText(error) {
  if (isText(error) && error !== '') return error;
  if (error && typeof error === 'object' && isText(error.message) && error.message !== '') return error.message;
  return GENERIC_ERROR;
}

// The line under a saved Gateway's name.
function endpointText(profile) {
  if (profile && profile.transport === 'ssh') {
    const port = Number.isInteger(profile.remotePort) ? profile.remotePort : DEFAULT_REMOTE_PORT;
    return String(profile.sshTarget ?? '') + ' · SSH · port ' + port;
  }
  return String(profile?.url ?? '');
}

// The status line under a list that the editor does not hide.
function countText(count) {
  return count + ' saved ' + (count === 1 ? 'Gateway' : 'Gateways');
}

function credentialHint(profile) {
  return profile && (profile.hasToken === true || profile.hasPassword === true) ? HINT_SAVED : HINT_DEFAULT;
}

function removeDescription(name) {
  return 'Remove “' + String(name) + '” from this computer? Its Gateway will keep running.';
}

// The `connection` of a save, from the editor's raw values.
function buildConnection(form) {
  const transport = form.transport === 'ssh' ? 'ssh' : 'direct';
  const method = form.authMethod === 'password' ? 'password' : 'token';
  const connection = { transport };
  if (transport === 'ssh') {
    connection.sshTarget = String(form.sshTarget ?? '').trim();
    connection.remotePort = Number(form.remotePort);
    const fingerprint = String(form.tlsFingerprint ?? '').trim();
    connection.tlsFingerprint = fingerprint === '' ? null : fingerprint;
  } else {
    connection.url = String(form.url ?? '').trim();
  }
  const token = String(form.token ?? '').trim();
  connection.token = method === 'token' && token !== '' ? token : null;
  const password = String(form.password ?? '');
  connection.password = method === 'password' && password !== '' ? password : null;
  return connection;
}

// The profiles of a "list" answer that the page can show: an id and a name
// that are texts.
function listedProfiles(answer) {
  const profiles = answer && Array.isArray(answer.profiles) ? answer.profiles : [];
  return profiles.filter((p) => p && typeof p === 'object' && isText(p.id) && isText(p.name));
}

// What a change notice does to the page's ids: the edited Gateway and the
// recovered one follow an edit to their new id, a pending recovery of the
// old id is dropped, and the remove dialog for it closes.
function followChange(ids, detail) {
  const next = { ...ids, closeDialog: false };
  const previous = detail && isText(detail.previousId) ? detail.previousId : null;
  if (previous === null) return next;
  const id = isText(detail.id) ? detail.id : null;
  if (next.editingId === previous && id !== null) next.editingId = id;
  if (next.recoveryId === previous) next.recoveryId = id;
  if (next.pendingRecovery && next.pendingRecovery.id === previous) next.pendingRecovery = null;
  if (next.removingId === previous) next.closeDialog = true;
  return next;
}

// ---------------------------------------------------------------------------
// The page

const state = {
  profiles: [],
  selectedId: null,
  editingId: null,
  removingId: null,
  busy: false,
  profilesReady: false,
  recoveryId: null,
  refreshPending: false,
};

function $(id) {
  return document.getElementById(id);
}

function show(id, visible) {
  $(id).hidden = !visible;
}

// The shell's bridge is looked up at each call, never kept.
function invoke(command, args) {
  try {
    const bridge = window.__KORVI__;
    if (bridge && bridge.core && typeof bridge.core.invoke === 'function') {
      return Promise.resolve(bridge.core.invoke(command, args));
    }
    const internals = window.__KORVI_INTERNALS__;
    if (internals && typeof internals.invoke === 'function') return Promise.resolve(internals.invoke(command, args));
    return Promise.reject('The desktop bridge is unavailable.');
  } catch (error) {
    return Promise.reject(error);
  }
}

function request(message) {
  return invoke('gateway_profile_request', { message });
}

function setStatus(text) {
  $('status').textContent = text;
  show('status', text !== '');
}

function showError(text) {
  $('error').textContent = text;
  show('error', text !== '');
}

function hideError() {
  showError('');
}

function pendingRecovery() {
  const detail = window[RECOVERY_GLOBAL];
  return detail && typeof detail === 'object' ? detail : null;
}

// ----- busy and the rules of the form

function controls() {
  const panel = document.querySelector('.gateways-panel');
  return [...panel.querySelectorAll('button, input, select'), $('remove-cancel'), $('remove-confirm')];
}

function applyTransport() {
  const ssh = $('gateway-transport').value === 'ssh';
  show('url-field', !ssh);
  show('ssh-fields', ssh);
  $('gateway-url').required = !ssh;
  $('gateway-url').disabled = state.busy || ssh;
  for (const id of ['gateway-ssh-target', 'gateway-port']) {
    $(id).required = ssh;
    $(id).disabled = state.busy || !ssh;
  }
  $('gateway-fingerprint').disabled = state.busy || !ssh;
}

function concealCredentials(concealed) {
  for (const id of ['gateway-token', 'gateway-password']) $(id).type = concealed ? 'password' : 'text';
  const toggle = $('toggle-credential');
  const label = concealed ? 'Show credential' : 'Hide credential';
  toggle.setAttribute('aria-pressed', String(!concealed));
  toggle.setAttribute('aria-label', label);
  toggle.title = label;
}

function applyAuthentication() {
  const password = $('gateway-auth-method').value === 'password';
  show('token-label', !password);
  show('gateway-token', !password);
  show('password-label', password);
  show('gateway-password', password);
  $('gateway-token').disabled = state.busy || password;
  $('gateway-password').disabled = state.busy || !password;
}

function setBusy(busy) {
  state.busy = busy;
  for (const control of controls()) control.disabled = busy;
  $('profiles').setAttribute('aria-busy', String(busy));
  $('editor').setAttribute('aria-busy', String(busy));
  if (busy) return;
  applyTransport();
  applyAuthentication();
  if (state.refreshPending) {
    runStep(load);
  } else {
    applyPendingRecovery();
  }
}

// Every command of the page: one at a time, its failure in the error box.
async function runStep(step) {
  if (state.busy) return;
  hideError();
  setBusy(true);
  try {
    await step();
  } catch (error) {
    showError(errorText(error));
  }
  setBusy(false);
}

function requestRefresh() {
  state.refreshPending = true;
  if (!state.busy) runStep(load);
}

// ----- the list

function rowButton(label, name, action) {
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = label;
  button.setAttribute('aria-label', label + ' ' + name);
  button.disabled = state.busy;
  button.addEventListener('click', action);
  return button;
}

function trashIcon() {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  for (const d of ['M4 7h16', 'M10 11v6', 'M14 11v6', 'M6 7l1 13h10l1-13', 'M9 7V4h6v3']) {
    const path = document.createElementNS(ns, 'path');
    path.setAttribute('d', d);
    svg.appendChild(path);
  }
  return svg;
}

function profileRow(profile) {
  const row = document.createElement('li');
  row.className = 'gateway-row';
  row.dataset.id = profile.id;
  const text = document.createElement('div');
  text.className = 'gateway-text';
  const name = document.createElement('strong');
  name.className = 'gateway-name';
  name.textContent = profile.name;
  const endpoint = document.createElement('span');
  endpoint.className = 'gateway-endpoint';
  endpoint.textContent = endpointText(profile);
  text.append(name, endpoint);
  if (profile.id === state.selectedId) {
    const tag = document.createElement('span');
    tag.className = 'gateway-tag';
    tag.textContent = 'Selected Gateway';
    text.append(tag);
  }
  const actions = document.createElement('div');
  actions.className = 'gateway-actions';
  const remove = rowButton('Remove', profile.name, () => openRemoveDialog(profile));
  remove.className = 'remove-button';
  remove.title = 'Remove ' + profile.name;
  remove.replaceChildren(trashIcon());
  actions.append(
    rowButton('Open', profile.name, () => runStep(() => openProfile(profile))),
    rowButton('Edit', profile.name, () => openEditor(profile)),
    remove,
  );
  row.append(text, actions);
  return row;
}

function renderRows() {
  $('profiles').replaceChildren(...state.profiles.map(profileRow));
  show('empty', state.profiles.length === 0);
}

async function load() {
  state.refreshPending = false;
  state.profilesReady = false;
  show('retry', false);
  let answer;
  try {
    answer = await request({ action: 'list' });
  } catch (error) {
    setStatus(LOAD_FAILED);
    show('retry', true);
    throw error;
  }
  // A newer change notice may already have moved the ids; its reload shows
  // the list as it is now.
  if (state.refreshPending) return;
  state.profiles = listedProfiles(answer);
  state.selectedId = answer && isText(answer.selectedId) ? answer.selectedId : null;
  renderRows();
  setStatus(state.profiles.length > 0 && $('editor').hidden ? countText(state.profiles.length) : '');
  const pending = pendingRecovery();
  if (pending && state.recoveryId !== null && state.editingId === state.recoveryId && isText(pending.id)) {
    state.editingId = pending.id;
  }
  if (state.editingId !== null && !state.profiles.some((p) => p.id === state.editingId)) {
    state.editingId = null;
    $('editor-heading').textContent = 'Add Gateway';
    $('credential-hint').textContent = HINT_DEFAULT;
    setStatus(REMOVED_ELSEWHERE);
  }
  state.profilesReady = true;
}

async function openProfile(profile) {
  await request({ action: 'open', id: profile.id });
  setStatus('Opened ' + profile.name + ' in a separate window.');
}

// ----- the editor

function resetForm() {
  $('editor').reset();
  $('gateway-name').setCustomValidity('');
  concealCredentials(true);
}

function openEditor(profile) {
  hideError();
  resetForm();
  state.editingId = profile ? profile.id : null;
  $('editor-heading').textContent = profile ? 'Edit Gateway' : 'Add Gateway';
  if (profile) {
    $('gateway-name').value = profile.name;
    $('gateway-transport').value = profile.transport === 'ssh' ? 'ssh' : 'direct';
    $('gateway-url').value = profile.url ?? '';
    $('gateway-ssh-target').value = profile.sshTarget ?? '';
    $('gateway-port').value = String(Number.isInteger(profile.remotePort) ? profile.remotePort : DEFAULT_REMOTE_PORT);
    $('gateway-fingerprint').value = profile.tlsFingerprint ?? '';
    $('gateway-auth-method').value = profile.hasPassword === true ? 'password' : 'token';
  }
  // A form reset leaves the section as it was.
  $('advanced').open = !!profile && isText(profile.tlsFingerprint) && profile.tlsFingerprint !== '';
  $('credential-hint').textContent = credentialHint(profile);
  applyTransport();
  applyAuthentication();
  setStatus('');
  show('list-view', false);
  show('back', true);
  show('editor', true);
  $('gateway-name').focus();
}

function closeEditor() {
  resetForm();
  show('editor', false);
  show('back', false);
  show('list-view', true);
  $('manage-heading').focus();
  state.editingId = null;
}

function readForm() {
  return {
    transport: $('gateway-transport').value,
    url: $('gateway-url').value,
    sshTarget: $('gateway-ssh-target').value,
    remotePort: $('gateway-port').value,
    tlsFingerprint: $('gateway-fingerprint').value,
    authMethod: $('gateway-auth-method').value,
    token: $('gateway-token').value,
    password: $('gateway-password').value,
  };
}

function save() {
  if (state.busy) return;
  const name = $('gateway-name').value.trim();
  $('gateway-name').setCustomValidity(name === '' ? NAME_REQUIRED : '');
  if (!$('editor').reportValidity()) return;
  const message = { action: 'save', name, connection: buildConnection(readForm()) };
  if (state.editingId !== null) message.id = state.editingId;
  runStep(async () => {
    await request(message);
    closeEditor();
    await load();
    setStatus('Saved ' + name + '.');
  });
}

// ----- the remove dialog

function modalState(open) {
  window.dispatchEvent(new CustomEvent('zentrova:native-modal-state', { detail: { open } }));
}

function openRemoveDialog(profile) {
  if (state.busy) return;
  state.removingId = profile.id;
  $('remove-description').textContent = removeDescription(profile.name);
  $('remove-dialog').showModal();
  $('remove-cancel').focus();
  modalState(true);
}

function confirmRemove() {
  const id = state.removingId;
  if (id === null) return;
  $('remove-dialog').close();
  runStep(async () => {
    await request({ action: 'remove', id });
    if (state.editingId === id) closeEditor();
    await load();
  });
}

// ----- what the desktop tells the page

function applyPendingRecovery() {
  if (state.busy || !state.profilesReady) return;
  const detail = pendingRecovery();
  if (!detail) return;
  delete window[RECOVERY_GLOBAL];
  const id = isText(detail.id) ? detail.id : null;
  const profile = state.profiles.find((p) => p.id === id);
  if ($('editor').hidden && profile) openEditor(profile);
  state.recoveryId = id;
  const error = isText(detail.error) ? detail.error : '';
  if (error.trim() !== '') {
    showError(error);
  } else {
    hideError();
  }
}

function onProfilesChanged(event) {
  const next = followChange(
    {
      editingId: state.editingId,
      recoveryId: state.recoveryId,
      removingId: state.removingId,
      pendingRecovery: pendingRecovery(),
    },
    event ? event.detail : null,
  );
  state.editingId = next.editingId;
  state.recoveryId = next.recoveryId;
  if (!next.pendingRecovery) delete window[RECOVERY_GLOBAL];
  if (next.closeDialog) $('remove-dialog').close();
  requestRefresh();
}

function onRecovery(event) {
  const detail = event ? event.detail : null;
  if (detail && typeof detail === 'object') window[RECOVERY_GLOBAL] = detail;
  requestRefresh();
}

// ----- start-up

function attachHandlers() {
  $('add').addEventListener('click', () => openEditor(null));
  $('back').addEventListener('click', () => {
    closeEditor();
    hideError();
    setStatus('');
    $('add').focus();
  });
  $('retry').addEventListener('click', () => runStep(load));
  $('editor').addEventListener('submit', (event) => {
    event.preventDefault();
    save();
  });
  $('gateway-name').addEventListener('input', () => $('gateway-name').setCustomValidity(''));
  $('gateway-transport').addEventListener('change', applyTransport);
  $('gateway-auth-method').addEventListener('change', () => {
    $('gateway-token').value = '';
    $('gateway-password').value = '';
    concealCredentials(true);
    applyAuthentication();
  });
  $('toggle-credential').addEventListener('click', () => concealCredentials($('gateway-token').type === 'text'));
  $('remove-cancel').addEventListener('click', () => $('remove-dialog').close());
  $('remove-confirm').addEventListener('click', confirmRemove);
  $('remove-dialog').addEventListener('close', () => {
    state.removingId = null;
    modalState(false);
  });
  window.addEventListener('zentrova:gateway-profiles-changed', onProfilesChanged);
  window.addEventListener('zentrova:gateway-recovery', onRecovery);
}

if (typeof document !== 'undefined' && document.getElementById('profiles')) {
  attachHandlers();
  runStep(load);
}
