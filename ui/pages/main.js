// The main window's own page: first-run welcome, the local or remote choice,
// the remote connection form and editor, the CLI installer, the local
// Gateway's service states, nearby Gateways and update notices. The desktop
// decides what to show (the "mode" query or the answer of `bootstrap`); the
// page never navigates by itself.
//
// Everything that comes from outside the page (discovered names, installer
// output, Gateway and error sentences) goes in as text, never as markup.
//
// It loads as a deferred classic script: this shell's page scheme does not
// load module script elements. The pure helpers are plain top-level
// declarations so that node can test them; start-up runs only where the
// page's document is present.

const DEFAULT_EYEBROW = 'DESKTOP COMPANION';
const GENERIC_ERROR = 'Zentrova could not complete the operation.';
const PORT_ERROR = 'Enter a Gateway port between 1 and 65535.';
const DEFAULT_REMOTE_PORT = 18789;
const REMOTE_SUBTITLE_NONE = 'Connect to a Gateway running elsewhere.';
const DISABLED_CARD_TOOLTIP = 'This gateway does not advertise a direct connection.';
const DISCOVERY_INTERVAL_MS = 2000;

// Hosts of this DNS suffix are reachable over the user's tailnet.
const TAILNET_SUFFIX = '.ts.net';

// How long the page waits for the desktop to load the next page after an
// action that hands the window over to it (see `armSettleFallback`).
const SETTLE_FALLBACK_MS = 15000;

const KNOWN_MODES = Object.freeze(['connectionSettings', 'remoteError', 'missingCli', 'reconnecting', 'stopped', 'error']);

const STEP_NAMES = Object.freeze({
  node: 'Node runtime',
  git: 'Git checkout',
  zentrova: 'Zentrova CLI',
  'gateway-service': 'Gateway service',
  'control-ui': 'Control UI build',
  'cli-build': 'CLI build',
});

function present(value) {
  return value !== undefined && value !== null && value !== '';
}

function hasText(value) {
  return typeof value === 'string' && value !== '';
}

// ---------------------------------------------------------------------------
// Pure helpers

function stepLabel(name) {
  return Object.prototype.hasOwnProperty.call(STEP_NAMES, name) ? STEP_NAMES[name] : String(name);
}

// One installer line as the log shows it. The installer speaks JSON records;
// anything else it prints is logged unchanged.
function formatInstallLine(line) {
  const text = typeof line === 'string' ? line : String(line ?? '');
  let record;
  try {
    record = JSON.parse(text);
  } catch {
    return text;
  }
  if (!record || typeof record !== 'object' || Array.isArray(record) || !('event' in record)) return text;
  if (record.event === 'done' && record.ok === true) {
    return present(record.version) ? '✓ Installed ' + String(record.version) : '✓ Installed';
  }
  if (record.event !== 'step' || !present(record.name)) return text;
  const name = stepLabel(record.name);
  switch (record.status) {
    case 'start':
      return '→ ' + name + (present(record.version) ? ' ' + String(record.version) : '') + '…';
    case 'ok':
      return '✓ ' + name;
    case 'skip':
      return '– ' + name + ' skipped' + (present(record.reason) ? ' (' + String(record.reason) + ')' : '');
    case 'warn':
      return '! ' + name + (present(record.reason) ? ': ' + String(record.reason) : '');
    default:
      return text;
  }
}

function formatSize(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '';
  const units = ['B', 'KB', 'MB', 'GB'];
  let amount = value;
  let unit = 0;
  while (amount >= 1024 && unit < units.length - 1) {
    amount /= 1024;
    unit += 1;
  }
  return (unit === 0 ? amount.toFixed(0) : amount.toFixed(1)) + ' ' + units[unit];
}

// The update banner's message for a download progress event.
function progressMessage(downloaded, total) {
  if (typeof total === 'number' && Number.isFinite(total)) {
    return formatSize(downloaded) + ' of ' + formatSize(total);
  }
  return formatSize(downloaded) + ' downloaded';
}

// The error rule of every command answer: a text as it is, else its message.
function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && hasText(error.message)) return error.message;
  return GENERIC_ERROR;
}

// The arguments of `connect_remote_gateway` from the form's raw values, or the
// field to mark and the sentence to show. Nothing is sent on an input error.
function buildRemoteRequest(form) {
  const transport = form.transport === 'ssh' ? 'ssh' : 'direct';
  const endpoint = String((transport === 'ssh' ? form.sshTarget : form.url) ?? '').trim();
  if (!endpoint) {
    return transport === 'ssh'
      ? { field: 'sshTarget', error: 'Enter an SSH target to continue.' }
      : { field: 'url', error: 'Enter a Gateway URL to continue.' };
  }
  let port = null;
  if (transport === 'ssh') {
    const raw = String(form.port ?? '').trim();
    const value = raw === '' ? Number.NaN : Number(raw);
    if (!Number.isInteger(value) || value < 1 || value > 65535) return { field: 'port', error: PORT_ERROR };
    port = value;
  }
  const method = form.method === 'password' ? 'password' : 'token';
  const token = method === 'token' && hasText(form.token) ? form.token : null;
  const password = method === 'password' && hasText(form.password) ? form.password : null;
  return {
    request: {
      transport,
      url: transport === 'direct' ? endpoint : null,
      sshTarget: transport === 'ssh' ? endpoint : null,
      token,
      password,
      remotePort: port,
    },
  };
}

// The advertised host without surrounding spaces and one trailing dot.
function trimHost(host) {
  const trimmed = String(host ?? '').trim();
  return trimmed.endsWith('.') ? trimmed.slice(0, -1) : trimmed;
}

function bracketHost(host) {
  return host.includes(':') && !host.startsWith('[') ? '[' + host + ']' : host;
}

function endpointText(gateway) {
  return trimHost(gateway.host) + ':' + String(gateway.port);
}

function isTailnetHost(host) {
  return trimHost(host).toLowerCase().endsWith(TAILNET_SUFFIX);
}

function cardEnabled(gateway) {
  return gateway.tls === true || gateway.directReachable === true || isTailnetHost(gateway.host);
}

function discoveredUrl(gateway) {
  return (gateway.tls === true ? 'https' : 'http') + '://' + bracketHost(trimHost(gateway.host)) + ':' + String(gateway.port);
}

// Whether a discovery answer needs drawing: only when its JSON text differs
// from the last one drawn, so that an unchanged list keeps focus and hover.
function discoveryDecision(lastSignature, answer) {
  const signature = JSON.stringify(answer ?? null);
  return { render: signature !== lastSignature, signature };
}

function discoveryStatusText(count) {
  return count > 0 ? String(count) + ' FOUND' : 'SEARCHING';
}

function remoteSubtitle(count) {
  if (count <= 0) return REMOTE_SUBTITLE_NONE;
  return String(count) + ' nearby Gateway' + (count === 1 ? '' : 's') + ' found on your network.';
}

// "JIT" or "AOT (experimental)" for a build that carries its own runtime.
function runtimeLabel(build) {
  if (!build || typeof build !== 'object') return null;
  if (build.runtimeFlavor === 'jit') return 'JIT';
  if (build.runtimeFlavor === 'aot') return 'AOT (experimental)';
  return null;
}

function runtimeFooterText(build) {
  if (!runtimeLabel(build)) return null;
  const base = build.runtimeFlavor === 'jit' ? 'BUNDLED JIT' : 'BUNDLED AOT · EXPERIMENTAL';
  return hasText(build.testProfile) ? base + ' · PROFILE ' + build.testProfile.toUpperCase() : base;
}

function runtimeTooltip(build) {
  return 'Zentrova ' + String(build && present(build.version) ? build.version : '');
}

function bundledInstallLine(build) {
  const label = runtimeLabel(build);
  return label ? 'Bundled with app v' + String(build.version ?? '') + ' · ' + label : null;
}

function installButtonLabel(build) {
  return runtimeLabel(build) ? 'Install bundled Zentrova' : 'Install Zentrova';
}

function installHint(build) {
  return runtimeLabel(build)
    ? "Installs this app's bundled Zentrova runtime in ~/.zentrova. Update the desktop app to change versions."
    : 'Installs Zentrova and its managed runtime in ~/.zentrova.';
}

function installingDescription(build) {
  return runtimeLabel(build)
    ? "This app's bundled Zentrova runtime is being installed in your home directory."
    : 'Zentrova and its managed runtime are being installed in your home directory.';
}

function localSubtitle(build) {
  const line = bundledInstallLine(build);
  return line ? line + '. Installs and starts automatically.' : 'Private to this computer. Installs and starts automatically.';
}

function continueLabel(build, firstRunPhase) {
  return runtimeLabel(build) && firstRunPhase === 'missingCli' ? 'Install bundled Zentrova' : 'Continue';
}

// A development build without a runtime of its own asks for a release channel.
function wantsReleaseChannel(build) {
  return !!build && build.releaseBuild === false && !runtimeLabel(build);
}

function installChannel(build, selected) {
  return runtimeLabel(build) ? 'stable' : selected;
}

function startingActivity(action) {
  return (action === 'restart' ? 'Restarting' : 'Starting') + ' gateway…';
}

function modeFromSearch(search) {
  const mode = new URLSearchParams(search || '').get('mode');
  return KNOWN_MODES.includes(mode) ? mode : null;
}

// ---------------------------------------------------------------------------
// The page

const state = {
  primaryAction: null,
  updateAction: null,
  discoveryPending: false,
  discoverySignature: null,
  firstRunBuild: null,
  firstRunPhase: null,
  selectedConnection: 'local',
  remoteTransport: 'direct',
  remoteConnectionPending: false,
  editingConnection: false,
  activeRemoteRetry: null,
  settleTimer: null,
};

function $(id) {
  return document.getElementById(id);
}

function show(id, visible) {
  $(id).classList.toggle('hidden', !visible);
}

function isShown(id) {
  return !$(id).classList.contains('hidden');
}

// The shell's bridge is looked up at each call, never kept.
function invoke(command, args) {
  try {
    const bridge = window.__KORVI__;
    if (!bridge || !bridge.core || typeof bridge.core.invoke !== 'function') {
      return Promise.reject('The desktop bridge is unavailable.');
    }
    return Promise.resolve(args === undefined ? bridge.core.invoke(command) : bridge.core.invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

function listen(event, handler) {
  const bridge = window.__KORVI__;
  if (!bridge || !bridge.event || typeof bridge.event.listen !== 'function') return Promise.resolve();
  return Promise.resolve(bridge.event.listen(event, handler));
}

// ----- screens

function render({ eyebrow = DEFAULT_EYEBROW, title, description, dot = 'working', activity = null, install = false }) {
  clearSettleFallback();
  const build = state.firstRunBuild;
  $('eyebrow').textContent = eyebrow;
  $('title').textContent = title;
  $('description').textContent = description;
  $('status-dot').className = 'status-dot ' + dot;
  $('activity-label').textContent = activity ?? '';
  show('activity', activity !== null);
  $('install-button').textContent = installButtonLabel(build);
  const bundled = bundledInstallLine(build);
  $('bundled-install').textContent = bundled ?? '';
  show('bundled-install', bundled !== null);
  show('channel-label', !runtimeLabel(build));
  show('channel', !runtimeLabel(build));
  $('install-hint').textContent = installHint(build);
  show('install-controls', install);
  show('action-controls', false);
  show('edit-connection', false);
  show('welcome-screen', false);
  show('connection-choices', false);
  show('discovery', true);
  state.primaryAction = null;
}

function renderWithAction(screen, label, action) {
  render(screen);
  state.primaryAction = action;
  $('primary-action').textContent = label;
  show('action-controls', true);
}

function showConnecting() {
  render({ title: 'Connecting to Zentrova', description: 'Finding your gateway and preparing Zentrova.', activity: 'Checking local services…' });
}

function showStarting(action) {
  render({
    eyebrow: 'GATEWAY',
    title: 'One moment',
    description: 'Zentrova is waiting for the local gateway to become healthy.',
    activity: startingActivity(action),
  });
}

function showWelcome() {
  render({
    eyebrow: 'WELCOME',
    title: 'Welcome to Zentrova',
    description:
      'Your personal AI assistant, living wherever you choose. It answers questions, works with your files and apps, and can chat with you wherever you are.',
    dot: 'idle',
  });
  show('discovery', false);
  show('welcome-screen', true);
}

function showConnectionChoice(setupError) {
  const error = hasText(setupError) ? setupError : null;
  render({
    eyebrow: 'CHOOSE YOUR GATEWAY',
    title: 'Where should your assistant live?',
    description:
      error ?? 'Most people choose this computer. Zentrova installs everything and keeps your assistant running in the background.',
    dot: error ? 'error' : 'idle',
  });
  $('local-subtitle').textContent = localSubtitle(state.firstRunBuild);
  show('connection-local', true);
  $('connection-local').disabled = false;
  show('connection-remote', true);
  show('connection-choices', true);
  show('setup-nav', true);
  show('setup-back', true);
  show('setup-progress', true);
  selectCard(state.selectedConnection);
}

function showLocalSetup() {
  render({
    eyebrow: 'FIRST-RUN SETUP',
    title: 'Preparing your companion',
    description: 'Zentrova is preparing your assistant on this computer.',
    activity: 'Starting your local Gateway…',
  });
}

function showReleaseChannel() {
  render({
    eyebrow: 'FIRST-RUN SETUP',
    title: 'Choose a release channel',
    description: 'This development build works best with a matching Zentrova release channel.',
    install: true,
  });
}

function showInstalling() {
  render({
    eyebrow: 'INSTALLING',
    title: 'Preparing your companion',
    description: installingDescription(state.firstRunBuild),
    activity: 'Installing Zentrova…',
  });
  show('log-wrap', true);
}

function showInstallFailed(error) {
  render({ eyebrow: 'SETUP ISSUE', title: 'Zentrova needs attention', description: error, dot: 'error', install: true });
}

// The install controls stay beside "Try again": a broken managed CLI can only
// be replaced by installing it again.
function showRetry(error) {
  renderWithAction(
    { eyebrow: 'CONNECTION ISSUE', title: 'Zentrova needs attention', description: error, dot: 'error', install: true },
    'Try again',
    () => connectStep(),
  );
  show('log-wrap', false);
}

function showRemoteRetry(detail) {
  state.editingConnection = true;
  renderWithAction(
    {
      eyebrow: 'REMOTE GATEWAY',
      title: 'Connection needs attention',
      description: hasText(detail) ? detail : 'Open Connection Settings to check the remote Gateway.',
      dot: 'error',
    },
    'Retry',
    remoteRetry,
  );
  show('discovery', false);
  show('edit-connection', true);
}

function showCliRequired() {
  render({
    eyebrow: 'CLI REQUIRED',
    title: 'Zentrova needs the CLI',
    description: 'Install the Zentrova CLI to connect to a local Gateway.',
    dot: 'idle',
    install: true,
  });
}

function showReconnecting() {
  render({
    eyebrow: 'GATEWAY OFFLINE',
    title: 'Reconnecting',
    description: 'The gateway connection dropped. Zentrova will reconnect automatically.',
    activity: 'Retrying every few seconds…',
  });
}

function showStopped() {
  renderWithAction(
    {
      eyebrow: 'GATEWAY STOPPED',
      title: 'Zentrova is standing by',
      description: 'The gateway is stopped. The desktop companion will remain available in the tray.',
      dot: 'idle',
    },
    'Start Gateway',
    () => connectStep('start'),
  );
}

// After "Continue" on an unconfigured first run, and after a successful
// install, the desktop normally replaces this page by the next one. It may
// decline to (for instance when the window's navigation policy refuses the
// load), and the page would then sit on its spinner for ever. So when no new
// page has arrived after a while, ask the desktop again where things stand
// and draw what it answers. Any screen drawn in the meantime cancels this.
function armSettleFallback() {
  clearSettleFallback();
  state.settleTimer = setTimeout(() => {
    state.settleTimer = null;
    connectStep();
  }, SETTLE_FALLBACK_MS);
}

function clearSettleFallback() {
  if (state.settleTimer !== null) {
    clearTimeout(state.settleTimer);
    state.settleTimer = null;
  }
}

// ----- the connect step and the local path

async function connectStep(action) {
  if (action) {
    showStarting(action);
    try {
      await invoke('gateway_action', { action });
    } catch (error) {
      showRetry(errorText(error));
    }
    return;
  }
  showConnecting();
  let status;
  try {
    status = await invoke('bootstrap');
  } catch (error) {
    showRetry(errorText(error));
    return;
  }
  const phase = status && typeof status === 'object' ? status.phase : undefined;
  if (phase === 'missingCli' || phase === 'unconfigured') {
    state.firstRunPhase = phase;
    if (wantsReleaseChannel(state.firstRunBuild)) $('channel').value = 'dev';
    if (hasText(status.setupError)) showConnectionChoice(status.setupError);
    else showWelcome();
  } else if (phase === 'remoteError') {
    showRemoteRetry(status.detail);
  }
  // Any other phase: the desktop loads the page that fits into the window.
}

function selectCard(kind) {
  if (state.editingConnection && kind !== 'remote') return;
  state.selectedConnection = kind;
  for (const [id, card] of [['connection-local', 'local'], ['connection-remote', 'remote']]) {
    $(id).classList.toggle('selected', card === kind);
    $(id).setAttribute('aria-pressed', String(card === kind));
  }
  $('footer-mode').textContent = kind === 'remote' ? 'REMOTE GATEWAY' : 'LOCAL GATEWAY';
  show('remote-details', kind === 'remote');
  const continueShown = kind === 'local' && !state.editingConnection;
  $('setup-continue').textContent = continueLabel(state.firstRunBuild, state.firstRunPhase);
  show('setup-continue', continueShown);
  show('discovery', kind === 'remote');
  if (kind === 'remote') refreshDiscovery();
}

async function localContinue() {
  if (state.firstRunPhase === 'unconfigured') {
    showLocalSetup();
    try {
      await invoke('bootstrap', { explicitLocal: true });
      armSettleFallback();
    } catch (error) {
      showRetry(errorText(error));
    }
    return;
  }
  if (wantsReleaseChannel(state.firstRunBuild)) {
    showReleaseChannel();
    return;
  }
  install();
}

function setLogStatus(text) {
  $('log-status').textContent = text;
}

function appendLog(text) {
  const log = $('install-log');
  log.append(document.createTextNode(text + '\n'));
  log.scrollTop = log.scrollHeight;
}

async function install() {
  const button = $('install-button');
  const channel = $('channel');
  button.disabled = true;
  channel.disabled = true;
  $('install-log').textContent = '';
  setLogStatus('RUNNING');
  show('log-wrap', true);
  showInstalling();
  try {
    await invoke('install_cli', { channel: installChannel(state.firstRunBuild, channel.value) });
    setLogStatus('COMPLETE');
    armSettleFallback();
  } catch (error) {
    const message = errorText(error);
    setLogStatus('FAILED');
    appendLog(message);
    showInstallFailed(message);
  } finally {
    button.disabled = false;
    channel.disabled = false;
  }
}

// ----- the remote form

const REMOTE_FIELDS = { url: 'remote-url', sshTarget: 'remote-ssh-target', port: 'remote-port' };

function setFeedback(message, isError) {
  const line = $('remote-feedback');
  line.textContent = message;
  line.classList.toggle('error', !!isError);
  line.setAttribute('role', isError ? 'alert' : 'status');
  show('remote-feedback', true);
}

function hideFeedback() {
  const line = $('remote-feedback');
  line.textContent = '';
  line.classList.remove('error');
  show('remote-feedback', false);
}

function markInvalid(id, invalid) {
  $(id).classList.toggle('invalid', invalid);
  if (invalid) $(id).setAttribute('aria-invalid', 'true');
  else $(id).removeAttribute('aria-invalid');
}

function setTransport(transport) {
  state.remoteTransport = transport === 'ssh' ? 'ssh' : 'direct';
  for (const [id, value] of [['remote-transport-direct', 'direct'], ['remote-transport-ssh', 'ssh']]) {
    $(id).classList.toggle('selected', value === state.remoteTransport);
    $(id).setAttribute('aria-pressed', String(value === state.remoteTransport));
  }
  show('remote-url-field', state.remoteTransport === 'direct');
  show('remote-ssh-fields', state.remoteTransport === 'ssh');
  hideFeedback();
}

function concealCredentials(concealed) {
  for (const id of ['remote-token', 'remote-password']) $(id).type = concealed ? 'password' : 'text';
  const toggle = $('toggle-remote-credential');
  const label = concealed ? 'Show credential' : 'Hide credential';
  toggle.setAttribute('aria-pressed', String(!concealed));
  toggle.setAttribute('aria-label', label);
  toggle.title = label;
}

function applyAuthMethod() {
  const method = $('remote-auth-method').value === 'password' ? 'password' : 'token';
  $('remote-token').value = '';
  $('remote-password').value = '';
  concealCredentials(true);
  for (const [kind, input, label] of [['token', 'remote-token', 'remote-token-label'], ['password', 'remote-password', 'remote-password-label']]) {
    const chosen = kind === method;
    show(input, chosen);
    show(label, chosen);
    $(input).disabled = !chosen;
  }
  hideFeedback();
}

function readRemoteForm() {
  return {
    transport: state.remoteTransport,
    url: $('remote-url').value,
    sshTarget: $('remote-ssh-target').value,
    port: $('remote-port').value,
    method: $('remote-auth-method').value,
    token: $('remote-token').value,
    password: $('remote-password').value,
  };
}

function setConnectButtonsDisabled(disabled) {
  $('remote-connect').disabled = disabled;
  $('setup-continue').disabled = disabled;
}

async function connectRemote() {
  if (state.remoteConnectionPending) return;
  const built = buildRemoteRequest(readRemoteForm());
  if (built.error) {
    const id = REMOTE_FIELDS[built.field];
    markInvalid(id, true);
    $(id).focus();
    setFeedback(built.error, true);
    return;
  }
  markInvalid(state.remoteTransport === 'ssh' ? 'remote-ssh-target' : 'remote-url', false);
  markInvalid('remote-port', false);
  state.remoteConnectionPending = true;
  setConnectButtonsDisabled(true);
  setFeedback('Preparing the remote Gateway…', false);
  try {
    await invoke('connect_remote_gateway', built.request);
    setFeedback('Opening the remote Gateway…', false);
  } catch (error) {
    setFeedback(errorText(error), true);
  } finally {
    state.remoteConnectionPending = false;
    setConnectButtonsDisabled(false);
  }
}

// ----- the remote retry and the connection-settings editor

async function remoteRetry() {
  const attempt = {};
  state.activeRemoteRetry = attempt;
  const button = $('primary-action');
  button.disabled = true;
  try {
    const answer = await invoke('bootstrap', { remoteRetry: true });
    if (state.activeRemoteRetry === attempt && answer && answer.phase === 'remoteError') showRemoteRetry(answer.detail);
  } catch (error) {
    if (state.activeRemoteRetry === attempt) showRemoteRetry(errorText(error));
  } finally {
    button.disabled = false;
  }
}

async function openEditor() {
  // A late answer of an earlier retry must not replace the editor.
  state.activeRemoteRetry = null;
  state.editingConnection = true;
  render({
    eyebrow: 'REMOTE GATEWAY',
    title: 'Connection Settings',
    description: 'Update the remote Gateway address or authentication.',
    dot: 'idle',
  });
  show('connection-choices', true);
  show('connection-local', false);
  $('connection-local').disabled = true;
  show('connection-remote', false);
  show('setup-nav', true);
  show('setup-back', true);
  show('setup-progress', false);
  selectCard('remote');
  $('remote-auth-method').value = 'token';
  applyAuthMethod();
  $('remote-credential-hint').textContent = 'Saved credentials stay hidden. Leave blank to keep them for the same connection.';

  let answer;
  try {
    answer = await invoke('bootstrap', { connectionSettings: true });
  } catch (error) {
    setFeedback(errorText(error), true);
    return;
  }
  const remote = answer && typeof answer === 'object' ? answer.remote : null;
  if (remote && typeof remote === 'object') {
    setTransport(remote.transport === 'ssh' ? 'ssh' : 'direct');
    $('remote-url').value = hasText(remote.url) ? remote.url : '';
    $('remote-ssh-target').value = hasText(remote.sshTarget) ? remote.sshTarget : '';
    $('remote-port').value = String(present(remote.remotePort) ? remote.remotePort : DEFAULT_REMOTE_PORT);
  }
  if (answer && hasText(answer.detail)) setFeedback(answer.detail, true);
  if (remote && typeof remote === 'object') {
    state.primaryAction = remoteRetry;
    $('primary-action').textContent = 'Retry';
    show('action-controls', true);
  }
}

async function closeSettings() {
  const back = $('setup-back');
  back.disabled = true;
  try {
    await invoke('close_connection_settings');
  } catch (error) {
    setFeedback(errorText(error), true);
  } finally {
    back.disabled = false;
  }
}

// ----- nearby Gateways

function setDiscoveryStatus(text) {
  $('discovery-status').textContent = text;
}

async function refreshDiscovery() {
  if (state.discoveryPending) return;
  state.discoveryPending = true;
  try {
    const answer = await invoke('discover_gateways');
    const decision = discoveryDecision(state.discoverySignature, answer);
    if (decision.render) {
      state.discoverySignature = decision.signature;
      renderDiscovery(Array.isArray(answer) ? answer.filter((entry) => entry && typeof entry === 'object') : []);
    }
  } catch {
    state.discoverySignature = null;
    setDiscoveryStatus('UNAVAILABLE');
  } finally {
    state.discoveryPending = false;
  }
}

function renderDiscovery(gateways) {
  const count = gateways.length;
  setDiscoveryStatus(discoveryStatusText(count));
  $('remote-subtitle').textContent = remoteSubtitle(count);
  const list = $('gateway-list');
  list.replaceChildren();
  if (count === 0) {
    const empty = document.createElement('li');
    empty.className = 'gateway-empty';
    empty.textContent = 'Looking for nearby Zentrova gateways…';
    list.append(empty);
    return;
  }
  for (const gateway of gateways) list.append(gatewayCard(gateway));
}

function gatewayCard(gateway) {
  const item = document.createElement('li');
  const card = document.createElement('button');
  card.type = 'button';
  card.className = 'gateway-card';
  const enabled = cardEnabled(gateway);
  card.disabled = !enabled;
  if (!enabled) card.title = DISABLED_CARD_TOOLTIP;

  const text = document.createElement('span');
  text.className = 'gateway-text';
  const name = document.createElement('span');
  name.className = 'gateway-name';
  name.textContent = hasText(gateway.name) ? gateway.name : trimHost(gateway.host);
  const endpoint = document.createElement('span');
  endpoint.className = 'gateway-endpoint';
  endpoint.textContent = endpointText(gateway);
  text.append(name, endpoint);

  const badge = document.createElement('span');
  badge.className = gateway.tls === true ? 'badge gateway-badge secure' : 'badge gateway-badge';
  badge.textContent = gateway.tls === true ? 'TLS' : 'HTTP';

  card.append(text, badge);
  card.addEventListener('click', () => openDiscovered(gateway, card));
  item.append(card);
  return item;
}

async function openDiscovered(gateway, card) {
  if (state.selectedConnection === 'remote' && isShown('connection-choices')) {
    setTransport('direct');
    $('remote-url').value = discoveredUrl(gateway);
    markInvalid('remote-url', false);
    connectRemote();
    return;
  }
  card.disabled = true;
  try {
    await invoke('connect_discovered_gateway', { host: gateway.host, port: gateway.port, tls: gateway.tls });
    setDiscoveryStatus('WINDOW OPENED');
  } catch {
    setDiscoveryStatus('CONNECT FAILED');
  } finally {
    card.disabled = !cardEnabled(gateway);
  }
}

// ----- the update banner

function drawBanner({ title, message, action = null, actionLabel = '', progress = null }) {
  $('update-title').textContent = title;
  $('update-message').textContent = message;
  state.updateAction = action;
  $('update-action').textContent = actionLabel;
  show('update-action', action !== null);
  setProgress(progress);
  show('update-banner', true);
}

// null hides the bar; {} is an indeterminate bar; {max, value} a measured one.
function setProgress(progress) {
  const bar = $('update-progress');
  if (progress === null) {
    show('update-progress', false);
    return;
  }
  if (typeof progress.max === 'number' && progress.max > 0) {
    bar.max = progress.max;
    bar.value = Math.min(Math.max(Number(progress.value) || 0, 0), progress.max);
  } else {
    bar.removeAttribute('value');
  }
  show('update-progress', true);
}

function versionOf(payload) {
  return payload && present(payload.version) ? String(payload.version) : '';
}

function manualUpdateNotice(version) {
  const notice = {
    title: 'Update available v' + version,
    message: 'Install the latest system package from the release page.',
    actionLabel: 'Open download page',
  };
  const action = async () => {
    let drawn = notice;
    try {
      await invoke('open_release_page');
    } catch (error) {
      drawn = { ...notice, title: 'Could not open release page', message: errorText(error) };
    }
    if (state.updateAction === action && isShown('update-banner')) drawBanner({ ...drawn, action });
  };
  drawBanner({ ...notice, action });
}

const EVENTS = [
  ['install-progress', (payload) => {
    if (payload && payload.line !== undefined && payload.line !== null) appendLog(formatInstallLine(String(payload.line)));
  }],
  ['updater://not-available', () => drawBanner({ title: 'Zentrova is up to date', message: 'No update is available.' })],
  ['updater://available', (payload) => drawBanner({
    title: 'Update available v' + versionOf(payload) + ' — downloading…',
    message: 'Downloading in the background…',
    progress: {},
  })],
  ['updater://progress', (payload) => {
    const downloaded = payload ? payload.downloaded : undefined;
    const total = payload ? payload.total : undefined;
    const measured = typeof total === 'number' && Number.isFinite(total);
    setProgress(measured ? { max: total, value: downloaded } : {});
    $('update-message').textContent = progressMessage(downloaded, measured ? total : null);
  }],
  ['updater://ready', (payload) => drawBanner({
    title: 'Update ready',
    message: 'Version v' + versionOf(payload) + ' is installed and ready.',
    actionLabel: 'Restart to update',
    action: () => { invoke('relaunch').catch(() => {}); },
  })],
  ['updater://available-manual', (payload) => manualUpdateNotice(versionOf(payload))],
  ['updater://error', (payload) => drawBanner({
    title: 'Update check failed',
    message: payload && present(payload.message) ? String(payload.message) : GENERIC_ERROR,
  })],
];

// ----- start-up

function attachHandlers() {
  $('install-button').addEventListener('click', () => install());
  $('welcome-continue').addEventListener('click', () => showConnectionChoice(null));
  $('connection-local').addEventListener('click', () => selectCard('local'));
  $('connection-remote').addEventListener('click', () => selectCard('remote'));
  $('setup-back').addEventListener('click', () => (state.editingConnection ? closeSettings() : showWelcome()));
  $('setup-continue').addEventListener('click', () => localContinue());
  $('remote-details').addEventListener('submit', (event) => {
    event.preventDefault();
    connectRemote();
  });
  $('remote-auth-method').addEventListener('change', applyAuthMethod);
  $('toggle-remote-credential').addEventListener('click', () => {
    concealCredentials($('remote-token').type === 'text');
  });
  $('remote-transport-direct').addEventListener('click', () => setTransport('direct'));
  $('remote-transport-ssh').addEventListener('click', () => setTransport('ssh'));
  for (const id of ['remote-url', 'remote-ssh-target', 'remote-port', 'remote-token', 'remote-password']) {
    $(id).addEventListener('input', () => {
      markInvalid(id, false);
      hideFeedback();
    });
  }
  $('primary-action').addEventListener('click', () => {
    if (state.primaryAction) state.primaryAction();
  });
  $('edit-connection').addEventListener('click', () => openEditor());
  $('update-action').addEventListener('click', () => {
    if (state.updateAction) state.updateAction();
  });
  $('update-dismiss').addEventListener('click', () => show('update-banner', false));
}

function showRuntimeFooter() {
  const text = runtimeFooterText(state.firstRunBuild);
  const label = $('runtime-flavor');
  if (text) {
    label.textContent = text;
    label.title = runtimeTooltip(state.firstRunBuild);
  }
  show('runtime-flavor', !!text);
  show('runtime-separator', !!text);
}

function openMode(mode) {
  switch (mode) {
    case 'connectionSettings': return openEditor();
    case 'remoteError': return showRemoteRetry(null);
    case 'missingCli': return showCliRequired();
    case 'reconnecting': return showReconnecting();
    case 'stopped': return showStopped();
    case 'error': return showRetry('The last gateway action failed. Check the service, then retry.');
    default: return connectStep();
  }
}

// The page's animations cost a repaint per frame whether or not anyone can
// see them; with the window hidden or minimised the class pauses them all.
function followVisibility(doc) {
  const apply = () => doc.documentElement.classList.toggle('page-hidden', doc.visibilityState === 'hidden');
  doc.addEventListener('visibilitychange', apply);
  apply();
}

async function start() {
  followVisibility(document);
  attachHandlers();
  for (const [name, handler] of EVENTS) {
    try {
      await listen(name, (event) => handler(event ? event.payload : undefined));
    } catch {
      // The page still works without that notice.
    }
  }
  invoke('updater_ready').catch(() => {});
  refreshDiscovery();
  setInterval(refreshDiscovery, DISCOVERY_INTERVAL_MS);
  const mode = modeFromSearch(window.location.search);
  try {
    const build = await invoke('build_info');
    state.firstRunBuild = build && typeof build === 'object' ? build : null;
  } catch {
    state.firstRunBuild = null;
  }
  showRuntimeFooter();
  openMode(mode);
}

if (typeof document !== 'undefined' && document.getElementById('title')) start();
