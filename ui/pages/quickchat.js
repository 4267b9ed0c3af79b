// The Quick Chat page: a composer with an agent chip, a message field, a
// send button and a collapsible reply area whose Canvas widgets the desktop
// lays over it as native views.
//
// The desktop re-checks everything itself (the page instance, its
// visibility generation, the Gateway generation), and the page adds its own
// guards so that an answer that arrives late never changes what the user
// sees: every asynchronous result is compared with the counter or generation
// that was current when it started.
//
// Each load is one page instance: a fresh session id, and an epoch from the
// document's time origin, so that a later load has a larger one. Chat events
// that arrive while a send is still unanswered are buffered, because the
// Gateway may stream before its acknowledgement reaches the page.
//
// Everything that comes from outside the page (agent names, replies, error
// sentences, widget titles) goes in as text, never as markup.
//
// It loads as a deferred classic script: this shell's page scheme does not
// load module script elements. The pure helpers are plain top-level
// declarations so that node can test them; start-up runs only where the
// page's document and the shell's page object are present.

const MAX_PENDING_CHAT_EVENTS = 64;
const ACCEPTED_TICK_MS = 450;
const HIDE_DELAY_MS = 120;
const HIDE_DELAY_REDUCED_MS = 45;
const POPOVER_GAP = 8;

const INLINE_WIDGET_DOCUMENTS_PATH = '/__zentrova__/canvas/documents';
const INLINE_WIDGET_MIN_HEIGHT = 160;
const INLINE_WIDGET_MAX_HEIGHT = 1200;
const INLINE_WIDGET_VIEWPORT_MAX_HEIGHT = 160;
const INLINE_WIDGET_DEFAULT_HEIGHT = 320;
const CANVAS_SURFACE_REFRESH_INTERVAL_MS = 480000;
const CANVAS_SURFACE_REFRESH_RETRY_MS = 5000;
const WIDGET_KEY_MAX_BYTES = 200;
const WIDGET_URL_MAX_BYTES = 4096;
// Targets are resolved against a host that can never exist.
const WIDGET_TARGET_ORIGIN = 'https://widget-target.invalid';

const TEXT = Object.freeze({
  thinking: 'Thinking…',
  thinkingReduced: '…',
  interrupted: 'Interrupted',
  interruptedDetail: 'Connection lost before the reply completed.',
  incomplete: 'Incomplete',
  incompleteDetail: 'Reply text is incomplete. Open Zentrova to recover it.',
  stopped: 'Stopped',
  stoppedMark: '(stopped)',
  error: 'Error',
  replyFailed: 'Gateway reply failed.',
  widgetUnavailable: 'Widget unavailable until the Gateway reconnects.',
  widgetFallbackTitle: 'Widget',
  unreachable: 'Gateway unreachable — retrying',
  noRoutingTarget: 'Gateway accepted the message without a routing target.',
  noRunId: 'Gateway accepted the message without a run ID.',
  gatewayChanged: 'Gateway changed before the Quick Chat reply was accepted.',
  otherReply: 'Gateway acknowledged a different Quick Chat reply.',
  notRecovered: 'The completed reply could not be recovered.',
  sendFailed: 'Could not send the message.',
  selectFailed: 'Could not select that agent.',
  settingsFailed: 'Could not open Quick Chat settings.',
  dashboardFailed: 'Could not open Zentrova.',
  shortcutFailed: 'Could not update the Quick Chat shortcut.',
  widgetFailed: 'Could not render the widget.',
  chooseAgent: 'Choose agent',
  choosePlaceholder: 'Choose an agent to send',
  capture: 'Press new shortcut',
  capturing: 'Press keys…',
  collapse: 'Collapse reply',
  expand: 'Expand reply',
});

const GATEWAY_STATE_TEXT = Object.freeze({
  'pairing-required': 'Approve this device in Zentrova (Nodes)',
  'credential-required': 'Gateway requires a credential — open Zentrova on the gateway host',
  'tls-failure': 'Gateway TLS trust failed — check the certificate fingerprint',
});

// ---------------------------------------------------------------------------
// Pure helpers

function hasOwn(object, key) {
  return Object.prototype.hasOwnProperty.call(object, key);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The page instance's identity: a random UUID where the browser has one.
function newRendererSessionId(source, now, random) {
  if (source && typeof source.randomUUID === 'function') return source.randomUUID();
  return String(now) + '-' + random.toString(16).slice(2);
}

// The document's time origin in microseconds, at least 1.
function rendererEpochFrom(timeOrigin, now) {
  const base = typeof timeOrigin === 'number' && Number.isFinite(timeOrigin) && timeOrigin > 0 ? timeOrigin : now;
  return Math.max(1, Math.trunc(base * 1000));
}

// The sentence of a failed command: a text as it is, else its message.
function errorText(error, fallback) {
  if (typeof error === 'string' && error !== '') return error;
  if (error && typeof error.message === 'string' && error.message !== '') return error.message;
  return fallback;
}

function statusLineText(state, notice, sendError) {
  if (state === 'up') return sendError || '';
  // A trust failure names its cause whatever the connection's notice says.
  if (state === 'tls-failure') return GATEWAY_STATE_TEXT[state];
  if (notice) return notice;
  return hasOwn(GATEWAY_STATE_TEXT, state) ? GATEWAY_STATE_TEXT[state] : TEXT.unreachable;
}

function sendBlockedFor({ gatewayState, text, selectingAgent, sending, accepted, streaming }) {
  const trimmed = String(text ?? '').trim();
  if (gatewayState !== 'up' || trimmed === '' || selectingAgent || sending || accepted) return true;
  return streaming && trimmed.toLowerCase() !== '/stop';
}

function agentDisplayName(agent) {
  const name = agent && typeof agent.name === 'string' ? agent.name.trim() : '';
  if (name) return name;
  const id = agent && typeof agent.id === 'string' ? agent.id.trim() : '';
  return id || 'Agent';
}

// A hue per name, so that an agent keeps its colour between sessions.
function agentHue(name) {
  let hash = 0;
  for (const ch of String(name)) hash = (Math.imul(hash, 31) + ch.codePointAt(0)) >>> 0;
  return hash % 360;
}

function avatarImageUrl(url) {
  if (typeof url !== 'string') return null;
  const trimmed = url.trim();
  return /^(https?|data):/i.test(trimmed) ? trimmed : null;
}

function avatarFallback(agent) {
  const emoji = agent && typeof agent.emoji === 'string' ? agent.emoji.trim() : '';
  if (emoji) return emoji;
  const first = Array.from(agentDisplayName(agent))[0];
  return first ? first.toUpperCase() : 'A';
}

// The accelerator of a key press in the shortcut capture: the held
// modifiers, then the key's code; null for a key that cannot be a shortcut.
function acceleratorFromKey(event) {
  const code = event && typeof event.code === 'string' ? event.code : '';
  const usable = code === 'Space' || /^Key[A-Z]$/.test(code) || /^Digit[0-9]$/.test(code) ||
    /^F([1-9]|1[0-9]|2[0-4])$/.test(code);
  if (!usable) return null;
  const parts = [];
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  if (event.metaKey) parts.push('Super');
  if (parts.length === 0) return null;
  parts.push(code);
  return parts.join('+');
}

// Text of a chat message: its text blocks joined by a blank line, else its
// string content, else its `text`; '' for block content without text, null
// when there is nothing that could hold text.
function chatMessageText(message) {
  if (!isObject(message)) return null;
  const content = message.content;
  if (Array.isArray(content)) {
    const texts = content
      .filter((block) => isObject(block) && block.type === 'text' && typeof block.text === 'string')
      .map((block) => block.text);
    if (texts.length > 0) return texts.join('\n\n');
  }
  if (typeof content === 'string') return content;
  if (typeof message.text === 'string') return message.text;
  return Array.isArray(content) ? '' : null;
}

// The reply text after an event: a full message wins; a delta is appended,
// or replaces the text when it says so; a delta without a known beginning
// gives null, since the text it belongs to is not known.
function assembleChatDelta(current, payload) {
  if (isObject(payload) && isObject(payload.message)) {
    const full = chatMessageText(payload.message);
    if (full !== null) return full;
  }
  const delta = isObject(payload) ? payload.deltaText : undefined;
  if (typeof delta !== 'string') return current ?? null;
  if (payload.replace === true) return delta;
  if (current === null || current === undefined) return null;
  return current + delta;
}

function chatRunMatches(target, payload) {
  if (!target || !isObject(payload)) return false;
  if (payload.gatewayGeneration !== target.gatewayGeneration || payload.runId !== target.runId ||
    payload.sessionKey !== target.sessionKey) {
    return false;
  }
  return target.agentId === null || target.agentId === undefined || payload.agentId === target.agentId;
}

function isEndingState(state) {
  return state === 'final' || state === 'aborted' || state === 'error';
}

function sameRun(a, b) {
  return a.gatewayGeneration === b.gatewayGeneration && a.runId === b.runId && a.sessionKey === b.sessionKey &&
    a.agentId === b.agentId;
}

// One chat event into the buffer of a send in flight: one entry per run,
// its text combined as it arrives, at most MAX_PENDING_CHAT_EVENTS runs.
// Answers whether the oldest entry had to go.
function bufferChatEvent(buffer, payload, preparedTarget) {
  if (preparedTarget && !chatRunMatches(preparedTarget, payload)) return false;
  const index = buffer.findIndex((entry) => sameRun(entry, payload));
  const old = index >= 0 ? buffer[index] : null;
  if (old && isEndingState(old.state)) return false;
  const combined = assembleChatDelta(old ? chatMessageText(old.message) : null, payload);
  const entry = { ...payload };
  if (combined !== null) {
    const replaced = isObject(payload.message) ? payload.message : old && isObject(old.message) ? old.message : {};
    const blocks = Array.isArray(replaced.content)
      ? replaced.content.filter((block) => !(isObject(block) && block.type === 'text'))
      : [];
    entry.message = {
      role: typeof replaced.role === 'string' ? replaced.role : 'assistant',
      content: [{ type: 'text', text: combined }, ...blocks],
    };
    delete entry.missingTextBaseline;
  } else {
    entry.message = isObject(payload.message) ? payload.message : old ? old.message : undefined;
    if (entry.message === undefined) delete entry.message;
    const delta = typeof payload.deltaText === 'string' && payload.deltaText !== '';
    if ((old && old.missingTextBaseline === true) || delta) entry.missingTextBaseline = true;
  }
  if (index >= 0) buffer.splice(index, 1);
  let overflowed = false;
  if (buffer.length >= MAX_PENDING_CHAT_EVENTS) {
    buffer.shift();
    overflowed = true;
  }
  buffer.push(entry);
  return overflowed;
}

// Exactly "ok": the run had completed already, and the desktop recovered its
// reply. Another spelling of it is an accepted run whose events still come.
function statusSaysCompleted(status) {
  return status === 'ok';
}

// The content of a recovered reply: each message's text, then its widgets.
function recoveredReplyContent(messages) {
  const content = [];
  for (const message of messages) {
    const text = chatMessageText(message);
    if (text) content.push({ type: 'text', text });
    if (isObject(message) && Array.isArray(message.content)) {
      for (const block of message.content) if (isObject(block) && block.type === 'canvas') content.push(block);
    }
  }
  return content;
}

function utf8Length(text) {
  return new TextEncoder().encode(text).length;
}

// 32-bit FNV-1a over the text's code points.
function fnv1a32(text) {
  let hash = 2166136261;
  for (const ch of String(text)) {
    hash = (hash ^ ch.codePointAt(0)) >>> 0;
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

function boundedWidgetKey(key) {
  if (utf8Length(key) <= WIDGET_KEY_MAX_BYTES) return key;
  return 'widget-' + fnv1a32(key).toString(16).padStart(8, '0');
}

// The decoded segments of a path, or null when one is empty, does not decode
// (or settle within 8 rounds), or could leave its place (".", "..", "/", "\").
function decodePathSegments(path) {
  const parts = String(path).split('/');
  if (parts[0] !== '') return null;
  const segments = [];
  for (const part of parts.slice(1)) {
    if (part === '') return null;
    let value = part;
    let settled = false;
    for (let round = 0; round < 8; round += 1) {
      let next;
      try {
        next = decodeURIComponent(value);
      } catch {
        return null;
      }
      if (next === value) {
        settled = true;
        break;
      }
      value = next;
    }
    if (!settled || value === '.' || value === '..' || value.includes('/') || value.includes('\\')) return null;
    segments.push(value);
  }
  return segments;
}

// A widget document's path below the Canvas documents (with its query and
// fragment), or null. It must name a document and a file inside it, as the
// desktop requires of every widget URL.
function canonicalInlineWidgetTarget(value) {
  if (typeof value !== 'string') return null;
  const target = value.trim();
  if (!target.startsWith('/') || target.startsWith('//') || target.includes('\\')) return null;
  const cut = target.search(/[?#]/);
  const path = cut < 0 ? target : target.slice(0, cut);
  if (!path.startsWith(INLINE_WIDGET_DOCUMENTS_PATH + '/')) return null;
  const segments = decodePathSegments(path);
  if (!segments || segments.length < 5) return null;
  let resolved;
  try {
    resolved = new URL(target, WIDGET_TARGET_ORIGIN);
  } catch {
    return null;
  }
  if (resolved.origin !== WIDGET_TARGET_ORIGIN || resolved.pathname !== path) return null;
  return target;
}

function isLoopbackHostname(hostname) {
  const host = String(hostname).replace(/^\[+|\]+$/g, '').toLowerCase();
  if (host === 'localhost' || host.endsWith('.localhost') || host === '::1') return true;
  const parts = host.split('.');
  return parts.length === 4 && parts.every((part) => /^[0-9]{1,3}$/.test(part) && Number(part) <= 255) &&
    parts[0] === '127';
}

// The desktop's own rule for a widget URL, so that one widget the desktop
// would refuse is left out here instead of failing the whole snapshot: the
// last capability scope of the path is followed by the Canvas documents, a
// document and a file.
function capabilityDocumentUrl(url) {
  if (utf8Length(url) > WIDGET_URL_MAX_BYTES) return false;
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  const segments = decodePathSegments(parsed.pathname);
  if (!segments) return false;
  let scope = -1;
  for (let j = segments.length - 2; j >= 0; j -= 1) {
    if (segments[j] === '__zentrova__' && segments[j + 1] === 'cap') {
      scope = j;
      break;
    }
  }
  return scope >= 0 && segments.length >= scope + 8 && segments[scope + 2] !== '' &&
    segments[scope + 3] === '__zentrova__' && segments[scope + 4] === 'canvas' && segments[scope + 5] === 'documents';
}

// The widget document's URL under the Canvas surface, or null.
function resolveInlineWidgetUrl(surfaceUrl, target) {
  const canonical = canonicalInlineWidgetTarget(target);
  if (!canonical || typeof surfaceUrl !== 'string') return null;
  let surface;
  try {
    surface = new URL(surfaceUrl.trim());
  } catch {
    return null;
  }
  const secure = surface.protocol === 'https:' || (surface.protocol === 'http:' && isLoopbackHostname(surface.hostname));
  // An empty query or fragment is still one: the serialisation shows it.
  if (!secure || surface.username || surface.password || surface.href.includes('?') || surface.href.includes('#')) {
    return null;
  }
  const segments = decodePathSegments(surface.pathname);
  if (!segments || segments.length < 3) return null;
  const n = segments.length;
  if (segments[n - 3] !== '__zentrova__' || segments[n - 2] !== 'cap' || segments[n - 1] === '') return null;
  const url = surface.origin + surface.pathname + canonical;
  return capabilityDocumentUrl(url) ? url : null;
}

function preferredWidgetHeight(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return INLINE_WIDGET_DEFAULT_HEIGHT;
  return Math.min(INLINE_WIDGET_MAX_HEIGHT, Math.max(INLINE_WIDGET_MIN_HEIGHT, Math.trunc(value)));
}

// The Canvas widgets of an assistant message, in block order, with keys
// unique within the message.
function chatMessageWidgets(message) {
  if (!isObject(message) || typeof message.role !== 'string' || message.role.trim().toLowerCase() !== 'assistant' ||
    !Array.isArray(message.content)) {
    return [];
  }
  const widgets = [];
  const taken = new Set();
  for (const block of message.content) {
    if (!isObject(block) || block.type !== 'canvas' || !isObject(block.preview)) continue;
    const preview = block.preview;
    if (preview.kind !== 'canvas' || preview.surface !== 'assistant_message' || preview.render !== 'url') continue;
    if (preview.sandbox !== 'scripts' && preview.sandbox !== 'strict') continue;
    const target = canonicalInlineWidgetTarget(preview.url);
    if (!target) continue;
    const title = typeof preview.title === 'string' && preview.title.trim() ? preview.title.trim() : TEXT.widgetFallbackTitle;
    const viewId = typeof preview.viewId === 'string' ? preview.viewId.trim() : '';
    const base = boundedWidgetKey(viewId || target);
    let key = base;
    for (let n = 2; taken.has(key); n += 1) key = base + '-' + n;
    taken.add(key);
    widgets.push({ key, title, target, preferredHeight: preferredWidgetHeight(preview.preferredHeight), sandbox: preview.sandbox });
  }
  return widgets;
}

// The layouts of one snapshot: every widget whose URL resolves, all in the
// same host box, the active one visible when the reply is in view.
function widgetLayouts(widgets, surfaceUrl, rect, activeKey, showing) {
  const layouts = [];
  for (const widget of widgets) {
    const url = resolveInlineWidgetUrl(surfaceUrl, widget.target);
    if (!url) continue;
    layouts.push({
      key: widget.key, url, sandbox: widget.sandbox, x: rect.x, y: rect.y, width: rect.width, height: rect.height,
      visible: showing && widget.key === activeKey,
    });
  }
  return layouts;
}

function surfaceNeedsRefresh(surface, now) {
  if (!surface.observedUrl || now < surface.retryAt) return false;
  return !surface.url || now - surface.refreshedAt >= CANVAS_SURFACE_REFRESH_INTERVAL_MS;
}

// Where a popover goes: below its anchor box (the composer, or the chip or
// gear while the reply is open), or above the anchor when it would pass the
// window's bottom and fits there.
function popoverTop(anchorTop, anchorBottom, height, windowHeight) {
  const below = anchorBottom + POPOVER_GAP;
  if (below + height <= windowHeight - POPOVER_GAP) return below;
  const above = anchorTop - POPOVER_GAP - height;
  return above >= POPOVER_GAP ? above : below;
}

// The Canvas surface URL that widget URLs are built on. Its capability
// expires, so when a reply's widgets change and the URL in use is missing or
// 8 minutes old, a fresh one is asked for; a failed refresh is retried 5
// seconds later while widgets are shown. There is no periodic refresh.
// `deps`: invoke(command, args), generation() (the page's Gateway
// generation), now(), setTimer(task, ms), clearTimer(id), settled() (a
// refresh ended under the same generation) and retryWanted() (widgets are
// shown).
function newCanvasSurface(deps) {
  const surface = { url: null, observedUrl: null, refreshedAt: 0, retryAt: 0, refreshPromise: null, retryTimer: null };

  const cancelRetry = () => {
    if (surface.retryTimer !== null) deps.clearTimer(surface.retryTimer);
    surface.retryTimer = null;
  };

  // A Gateway state the page accepted: a new generation or another URL
  // replaces everything, and forgets a refresh still out.
  surface.observe = (generationChanged, announced) => {
    if (!generationChanged && announced === surface.observedUrl) return;
    surface.observedUrl = announced;
    surface.url = announced;
    surface.refreshedAt = announced ? deps.now() : 0;
    surface.retryAt = 0;
    cancelRetry();
    surface.refreshPromise = null;
  };

  surface.needsRefresh = () => surfaceNeedsRefresh(surface, deps.now());

  surface.scheduleRetry = () => {
    if (!deps.retryWanted() || !surface.observedUrl) return;
    cancelRetry();
    surface.retryTimer = deps.setTimer(() => {
      surface.retryTimer = null;
      if (surface.needsRefresh()) surface.refresh();
    }, Math.max(0, surface.retryAt - deps.now()));
  };

  surface.refresh = () => {
    if (surface.refreshPromise) return surface.refreshPromise;
    if (!surface.observedUrl || deps.now() < surface.retryAt) return Promise.resolve(surface.url);
    const generation = deps.generation();
    const observed = surface.observedUrl;
    const refresh = (async () => {
      let answer = null;
      try {
        answer = await deps.invoke('quickchat_refresh_widget_surface', { gatewayGeneration: generation, observedUrl: observed });
      } catch {
        answer = null;
      }
      if (deps.generation() !== generation || surface.observedUrl !== observed || surface.refreshPromise !== refresh) {
        return surface.url;
      }
      surface.refreshPromise = null;
      if (isObject(answer) && typeof answer.canvasSurfaceUrl === 'string' && answer.canvasSurfaceUrl !== '' &&
        answer.gatewayGeneration === generation) {
        surface.observedUrl = answer.canvasSurfaceUrl;
        surface.url = answer.canvasSurfaceUrl;
        surface.refreshedAt = deps.now();
        surface.retryAt = 0;
      } else {
        surface.url = null;
        surface.retryAt = deps.now() + CANVAS_SURFACE_REFRESH_RETRY_MS;
      }
      deps.settled();
      if (deps.retryWanted() && surface.observedUrl && (!surface.url || surface.needsRefresh())) surface.scheduleRetry();
      return surface.url;
    })();
    surface.refreshPromise = refresh;
    return refresh;
  };

  return surface;
}

// ---------------------------------------------------------------------------
// The page

const rendererSessionId = newRendererSessionId(globalThis.crypto, Date.now(), Math.random());
const rendererEpoch = rendererEpochFrom(globalThis.performance && globalThis.performance.timeOrigin, Date.now());

let visibilitySequence = 0;
let hiding = false;
let hideTimer = null;
let rendererAdmission = null;

let gatewayState = 'down';
let gatewayGeneration = null;
let gatewayNotice = '';
let gatewayDisconnectSequence = 0;

let agents = [];
let activeIdentity;
let draftAgentId;
let selectingAgent = false;
let identityRequestSequence = 0;

let sending = false;
let accepted = false;
let acceptedTimer = null;
let sendError = '';
let draftStopTarget = null;

let activeReply = null;
let replyExpanded = false;
let disclosureRevision = 0;

let pendingChatEvents = [];
let pendingChatTarget = null;
let pendingChatOverflow = false;

let openPopover = null;
let menuIndex = 0;
let popoverSequence = 0;
let capturingShortcut = false;
let shortcutStatus = { supported: false, enabled: false, accelerator: '' };

const surface = newCanvasSurface({
  invoke: (command, args) => invoke(command, args),
  generation: () => gatewayGeneration,
  now: () => Date.now(),
  setTimer: (task, ms) => setTimeout(task, ms),
  clearTimer: (id) => clearTimeout(id),
  settled: () => {
    if (activeReply) renderReplyWidgets();
  },
  retryWanted: () => activeReply !== null && activeReply.widgets.length > 0,
});

let syncSequence = 0;
let syncFrame = 0;
let waitingSnapshot = null;
let snapshotInFlight = false;

let bridge = null;
let ui = null;

function invoke(command, args) {
  return Promise.resolve(bridge.core.invoke(command, args));
}

function reducedMotion() {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function nextFrame(task) {
  requestAnimationFrame(() => task());
}

function streaming() {
  return activeReply !== null && activeReply.terminalState === null;
}

function replyAreaVisible() {
  return activeReply !== null && replyExpanded;
}

function snapshotExpanded() {
  return replyAreaVisible() || openPopover !== null;
}

// --- visibility

async function invokeVisibility(method, generation) {
  if (rendererAdmission) {
    const sequence = visibilitySequence;
    try {
      await rendererAdmission;
    } catch {
      // The admission's own failure is handled where it runs.
    }
    if (visibilitySequence !== sequence) return false;
  }
  return invoke(method, { sessionId: rendererSessionId, rendererEpoch, generation });
}

function clearAccepted() {
  if (acceptedTimer !== null) clearTimeout(acceptedTimer);
  acceptedTimer = null;
  accepted = false;
}

function reveal() {
  visibilitySequence += 1;
  const sequence = visibilitySequence;
  invokeVisibility('quickchat_activate', sequence).then(
    (answer) => {
      if (visibilitySequence !== sequence) return;
      if (answer !== true) {
        document.body.classList.remove('shown');
        return;
      }
      if (activeReply && activeReply.widgets.length > 0) scheduleWidgetSync();
    },
    () => {},
  );
  if (hideTimer !== null) clearTimeout(hideTimer);
  hideTimer = null;
  clearAccepted();
  hiding = false;
  closePopover({ resize: false, focus: false });
  renderStatus();
  renderSendButton();
  document.body.classList.remove('shown');
  nextFrame(() => {
    if (visibilitySequence !== sequence) return;
    document.body.classList.add('shown');
    ui.message.focus();
  });
  if (gatewayState === 'up') refreshAgents();
  refreshShortcut();
}

function requestHide() {
  if (hiding) return;
  visibilitySequence += 1;
  const sequence = visibilitySequence;
  hiding = true;
  clearChatBuffer();
  closePopover({ resize: false, focus: false });
  document.body.classList.remove('shown');
  hideTimer = setTimeout(async () => {
    hideTimer = null;
    let answer;
    let failure = null;
    try {
      answer = await invokeVisibility('quickchat_hide', sequence);
    } catch (error) {
      failure = error;
    }
    if (visibilitySequence !== sequence) return;
    if (failure !== null) {
      sendError = errorText(failure, TEXT.sendFailed);
      renderStatus();
      document.body.classList.add('shown');
      ui.message.focus();
    } else if (answer === true) {
      clearAccepted();
      clearReply();
    } else {
      document.body.classList.add('shown');
    }
    hiding = false;
  }, reducedMotion() ? HIDE_DELAY_REDUCED_MS : HIDE_DELAY_MS);
}

// --- Gateway state

function setGatewayState(payload) {
  if (!isObject(payload)) return;
  const generation = payload.gatewayGeneration;
  if (!Number.isSafeInteger(generation)) return;
  if (gatewayGeneration !== null && generation < gatewayGeneration) return;
  const previousState = gatewayState;
  const generationChanged = generation !== gatewayGeneration;
  gatewayGeneration = generation;
  gatewayState = typeof payload.state === 'string' ? payload.state : 'down';
  gatewayNotice = typeof payload.notice === 'string' ? payload.notice : '';
  if (typeof payload.accent === 'string') document.documentElement.style.setProperty('--accent', payload.accent);
  else document.documentElement.style.removeProperty('--accent');
  surface.observe(generationChanged, gatewayState === 'up' && typeof payload.canvasSurfaceUrl === 'string'
    ? payload.canvasSurfaceUrl : null);

  if (generationChanged || gatewayState !== 'up') {
    gatewayDisconnectSequence += 1;
    interruptReply();
  }
  renderStatus();
  renderSendButton();
  if (activeReply && activeReply.widgets.length > 0) renderReplyWidgets();
  if (gatewayState === 'up' && (previousState !== 'up' || generationChanged)) {
    if (activeReply && activeReply.pendingSilentFinal) {
      const held = activeReply.pendingSilentFinal;
      activeReply.pendingSilentFinal = null;
      applyChatEvent(held);
    }
    refreshAgents();
  }
}

function renderStatus() {
  const text = statusLineText(gatewayState, gatewayNotice, sendError);
  ui.status.textContent = text;
  ui.composer.classList.toggle('has-error', text !== '');
}

// --- agents and identity

async function refreshAgents() {
  const generation = gatewayGeneration;
  let list;
  try {
    list = await invoke('quickchat_agents', {});
  } catch {
    list = [];
  }
  if (gatewayGeneration !== generation) return;
  agents = Array.isArray(list) ? list.filter(isObject) : [];
  await refreshIdentity(generation);
}

async function refreshIdentity(generation) {
  identityRequestSequence += 1;
  const sequence = identityRequestSequence;
  let identity;
  try {
    identity = await invoke('quickchat_identity', {});
  } catch {
    identity = undefined;
  }
  if (gatewayGeneration !== generation || identityRequestSequence !== sequence) return;
  applyIdentity(identity);
}

function fillAvatar(element, agent) {
  element.replaceChildren();
  const name = agent ? agentDisplayName(agent) : '?';
  element.style.setProperty('--agent-hue', String(agentHue(name)));
  const fallback = () => {
    element.replaceChildren();
    element.textContent = agent ? avatarFallback(agent) : '?';
  };
  const url = agent ? avatarImageUrl(agent.avatarUrl) : null;
  if (!url) {
    fallback();
    return;
  }
  const image = document.createElement('img');
  image.alt = '';
  image.draggable = false;
  image.addEventListener('error', fallback, { once: true });
  image.src = url;
  element.append(image);
}

function applyIdentity(identity) {
  activeIdentity = identity;
  if (identity && ui.message.value.trim() !== '' && draftAgentId === undefined) draftAgentId = identity.id;
  fillAvatar(ui.agentAvatar, identity || null);
  const name = identity ? (typeof identity.name === 'string' && identity.name.trim()) || 'Agent' : null;
  ui.agentChip.title = identity ? name : TEXT.chooseAgent;
  ui.agentChip.setAttribute('aria-label', identity ? name : TEXT.chooseAgent);
  ui.message.placeholder = identity ? 'Message ' + name : TEXT.choosePlaceholder;
  renderSendButton();
  renderAgentList();
}

async function selectAgent(agent) {
  if (selectingAgent || sending || accepted || streaming()) return;
  selectingAgent = true;
  identityRequestSequence += 1;
  const generation = gatewayGeneration;
  renderSendButton();
  try {
    const identity = await invoke('quickchat_select_agent', { agentId: agent.id });
    if (gatewayGeneration !== generation) return;
    identityRequestSequence += 1;
    if (!activeIdentity || !identity || identity.id !== activeIdentity.id) clearReply();
    draftAgentId = undefined;
    applyIdentity(identity);
    closePopover({});
  } catch (error) {
    if (gatewayGeneration === generation) {
      sendError = errorText(error, TEXT.selectFailed);
      renderStatus();
    }
  } finally {
    selectingAgent = false;
    renderSendButton();
  }
}

function renderAgentList() {
  const items = agents.map((agent, index) => {
    const item = document.createElement('button');
    item.type = 'button';
    item.className = 'agent-item';
    item.setAttribute('role', 'menuitemradio');
    const current = !!activeIdentity && activeIdentity.id === agent.id;
    item.setAttribute('aria-checked', current ? 'true' : 'false');
    item.tabIndex = index === menuIndex ? 0 : -1;
    const avatar = document.createElement('span');
    avatar.className = 'avatar mini';
    fillAvatar(avatar, agent);
    const label = document.createElement('span');
    label.className = 'agent-name';
    label.textContent = agentDisplayName(agent);
    const check = document.createElement('span');
    check.className = 'agent-check';
    check.textContent = current ? '✓' : '';
    item.append(avatar, label, check);
    item.addEventListener('click', () => selectAgent(agent));
    return item;
  });
  ui.agentList.replaceChildren(...items);
}

function focusMenuItem(index) {
  const items = Array.from(ui.agentList.querySelectorAll('.agent-item'));
  if (items.length === 0) return;
  menuIndex = ((index % items.length) + items.length) % items.length;
  items.forEach((item, i) => {
    item.tabIndex = i === menuIndex ? 0 : -1;
  });
  items[menuIndex].focus();
}

// --- composer

function onDraftInput() {
  const text = ui.message.value.trim();
  if (text === '') draftAgentId = undefined;
  else if (draftAgentId === undefined && activeIdentity) draftAgentId = activeIdentity.id;
  draftStopTarget = null;
  sendError = '';
  renderStatus();
  renderSendButton();
}

function sendBlocked() {
  return sendBlockedFor({
    gatewayState, text: ui.message.value, selectingAgent, sending, accepted, streaming: streaming(),
  });
}

function renderSendButton() {
  const blocked = sendBlocked();
  ui.send.disabled = blocked || activeIdentity === null;
  ui.send.classList.toggle('sending', sending);
  ui.send.classList.toggle('accepted', accepted);
  ui.sendIcon.textContent = sending ? '' : accepted ? '✓' : '↑';
  ui.message.readOnly = sending || accepted;
  ui.agentChip.disabled = sending || accepted || selectingAgent || streaming();
}

async function send(openDashboard) {
  const text = ui.message.value.trim();
  if (sendBlocked()) return;
  if (activeIdentity === null) {
    openPopoverNamed('agents');
    return;
  }
  sending = true;
  const disconnects = gatewayDisconnectSequence;
  const sequence = visibilitySequence;
  const generation = gatewayGeneration;
  const revision = disclosureRevision;
  clearChatBuffer();
  sendError = '';
  renderStatus();
  renderSendButton();

  let expectedReply = draftStopTarget;
  if (!expectedReply && text.toLowerCase() === '/stop' && activeReply &&
    (activeReply.terminalState === null || activeReply.terminalState === 'disconnected')) {
    expectedReply = {
      gatewayGeneration: activeReply.gatewayGeneration, sessionKey: activeReply.sessionKey, agentId: activeReply.agentId,
    };
    draftStopTarget = { ...expectedReply, retryRunId: activeReply.runId };
  }
  const args = { message: text };
  const shownId = activeIdentity ? activeIdentity.id : undefined;
  if (!(draftAgentId !== undefined && draftAgentId !== shownId) && shownId !== undefined) args.displayedAgentId = shownId;
  if (expectedReply) args.expectedReply = expectedReply;

  let answer;
  try {
    answer = await invoke('quickchat_send', args);
    checkSendAnswer(answer, generation);
  } catch (error) {
    sending = false;
    clearChatBuffer();
    if (visibilitySequence !== sequence) {
      renderSendButton();
      return;
    }
    sendError = errorText(error, TEXT.sendFailed);
    renderStatus();
    renderSendButton();
    ui.message.focus();
    draftAgentId = undefined;
    refreshAgents();
    return;
  }

  sending = false;
  sendError = '';
  ui.message.value = '';
  draftAgentId = undefined;
  draftStopTarget = null;
  if (visibilitySequence !== sequence) {
    clearChatBuffer();
    renderStatus();
    renderSendButton();
    return;
  }
  accepted = true;
  if (typeof answer.aborted !== 'boolean') {
    startReply(answer, text, revision === disclosureRevision ? true : replyExpanded);
    activeReply.textIncomplete = pendingChatOverflow;
    const buffered = pendingChatEvents;
    pendingChatEvents = [];
    for (const event of buffered) applyChatEvent(event);
    applyRecoveredReply(answer);
    if (gatewayDisconnectSequence !== disconnects || gatewayState !== 'up') interruptReply();
  }
  clearChatBuffer();
  renderStatus();
  renderSendButton();
  if (openDashboard) showDashboard();
  acceptedTimer = setTimeout(() => {
    acceptedTimer = null;
    accepted = false;
    renderSendButton();
  }, ACCEPTED_TICK_MS);
}

// Throws the sentence of an answer that cannot start the reply it names.
function checkSendAnswer(answer, generation) {
  if (!isObject(answer) || typeof answer.sessionKey !== 'string') throw new Error(TEXT.noRoutingTarget);
  const stop = typeof answer.aborted === 'boolean';
  if (!stop && (typeof answer.runId !== 'string' || answer.runId === '')) throw new Error(TEXT.noRunId);
  if (answer.gatewayGeneration !== generation || gatewayGeneration !== generation) throw new Error(TEXT.gatewayChanged);
  if (!stop && pendingChatTarget && !chatRunMatches(pendingChatTarget, answer)) throw new Error(TEXT.otherReply);
  if (!stop && statusSaysCompleted(answer.status) && !Array.isArray(answer.recoveredMessages)) {
    throw new Error(TEXT.notRecovered);
  }
}

function showDashboard() {
  invoke('quickchat_show_dashboard', {}).catch((error) => {
    sendError = errorText(error, TEXT.dashboardFailed);
    renderStatus();
  });
}

// --- chat events

function clearChatBuffer() {
  pendingChatEvents = [];
  pendingChatTarget = null;
  pendingChatOverflow = false;
}

function prepareChatSend(payload) {
  if (!sending || !isObject(payload) || payload.gatewayGeneration !== gatewayGeneration) return;
  if (typeof payload.runId !== 'string' || payload.runId === '') return;
  if (typeof payload.sessionKey !== 'string' || payload.sessionKey === '') return;
  pendingChatTarget = { ...payload };
  pendingChatEvents = pendingChatEvents.filter((event) => chatRunMatches(pendingChatTarget, event));
}

function handleChatEvent(payload) {
  if (!isObject(payload)) return;
  if (sending && !chatRunMatches(activeReply, payload)) {
    if (bufferChatEvent(pendingChatEvents, payload, pendingChatTarget)) pendingChatOverflow = true;
    return;
  }
  applyChatEvent(payload);
}

function interruptReply() {
  if (!activeReply || activeReply.terminalState !== null) return;
  activeReply.terminalState = 'disconnected';
  ui.replyThinking.hidden = true;
  ui.reply.classList.add('has-error', 'is-terminal');
  ui.replyState.textContent = TEXT.interrupted;
  showReplyError(TEXT.interruptedDetail);
  renderSendButton();
}

function showReplyError(text) {
  ui.replyError.textContent = text;
  ui.replyError.hidden = text === '';
}

async function applyChatEvent(payload) {
  const reply = activeReply;
  if (!reply || reply.gatewayGeneration !== gatewayGeneration || !chatRunMatches(reply, payload)) return;
  if (reply.terminalState !== null) {
    if (reply.terminalState !== 'disconnected' || !isEndingState(payload.state)) return;
    if (payload.state === 'final' && assembleChatDelta(null, payload) === null) {
      if (hasOwn(payload, 'message') || hasOwn(payload, 'deltaText')) return;
      if (gatewayState !== 'up') {
        reply.pendingSilentFinal = payload;
        return;
      }
      let silent = false;
      try {
        silent = (await invoke('quickchat_confirm_silent_reply', {
          runId: reply.runId, gatewayGeneration: reply.gatewayGeneration,
        })) === true;
      } catch {
        silent = false;
      }
      if (!silent || activeReply !== reply || reply.gatewayGeneration !== gatewayGeneration ||
        reply.terminalState !== 'disconnected') {
        return;
      }
    }
    ui.reply.classList.remove('has-error');
    showReplyError('');
  }
  if (payload.missingTextBaseline === true) reply.textIncomplete = true;
  updateReplyWidgets(payload.message);
  const delta = typeof payload.deltaText === 'string' ? payload.deltaText : null;
  const messageText = isObject(payload.message) ? chatMessageText(payload.message) : null;
  if (delta !== null || messageText !== null) {
    const text = assembleChatDelta(reply.text, payload);
    if (text !== null) {
      reply.text = text;
      reply.textIncomplete = false;
      renderReplyText();
    } else if (delta) {
      reply.textIncomplete = true;
    }
  }
  if (payload.state === 'delta') {
    ui.replyThinking.hidden = true;
    return;
  }
  if (!isEndingState(payload.state)) return;
  reply.terminalState = payload.state;
  ui.replyThinking.hidden = true;
  ui.reply.classList.add('is-terminal');
  if (payload.state === 'final') {
    if (reply.textIncomplete) {
      ui.reply.classList.add('has-error');
      ui.replyState.textContent = TEXT.incomplete;
      showReplyError(TEXT.incompleteDetail);
    } else {
      ui.replyState.textContent = '';
    }
  } else if (payload.state === 'aborted') {
    reply.text = reply.text ? reply.text + '\n\n' + TEXT.stoppedMark : TEXT.stoppedMark;
    renderReplyText();
    ui.replyState.textContent = TEXT.stopped;
  } else {
    ui.reply.classList.add('has-error');
    ui.replyState.textContent = TEXT.error;
    const detail = typeof payload.errorMessage === 'string' && payload.errorMessage.trim() !== ''
      ? plainTextProviderRejection(payload.errorMessage) : TEXT.replyFailed;
    showReplyError(detail);
  }
  renderSendButton();
}

function applyRecoveredReply(answer) {
  const reply = activeReply;
  if (!reply) return;
  const ended = reply.terminalState !== null && reply.terminalState !== 'disconnected';
  if (ended && !reply.textIncomplete) return;
  if (!statusSaysCompleted(answer.status) || !Array.isArray(answer.recoveredMessages)) return;
  const routing = {
    runId: answer.runId, sessionKey: answer.sessionKey, agentId: answer.agentId, gatewayGeneration: answer.gatewayGeneration,
  };
  if (answer.recoveredMessages.length === 0) {
    applyChatEvent({ ...routing, state: 'final' });
    return;
  }
  const content = recoveredReplyContent(answer.recoveredMessages);
  if (reply.textIncomplete) {
    reply.terminalState = null;
    ui.reply.classList.remove('has-error', 'is-terminal');
    showReplyError('');
  }
  applyChatEvent({ ...routing, state: 'final', message: { role: 'assistant', content } });
}

// --- reply area

function startReply(answer, prompt, expanded) {
  activeReply = {
    runId: answer.runId,
    gatewayGeneration: answer.gatewayGeneration,
    sessionKey: answer.sessionKey,
    agentId: typeof answer.agentId === 'string' ? answer.agentId : null,
    terminalState: null,
    text: null,
    textIncomplete: false,
    widgets: [],
    activeWidgetKey: null,
    widgetRect: null,
    pendingSilentFinal: null,
  };
  ui.reply.classList.remove('has-error', 'is-terminal', 'has-widgets');
  ui.replyPrompt.textContent = prompt;
  ui.replyText.textContent = '';
  ui.replyState.textContent = '';
  showReplyError('');
  ui.replyWidgets.replaceChildren();
  ui.replyWidgets.hidden = true;
  ui.replyThinking.textContent = reducedMotion() ? TEXT.thinkingReduced : TEXT.thinking;
  ui.replyThinking.hidden = false;
  ui.replyAgentName.textContent = typeof answer.agentName === 'string' ? answer.agentName : '';
  replyExpanded = expanded;
  renderReplyArea();
  invoke('quickchat_set_expanded', { expanded: replyAreaVisible() }).catch(() => {});
  scheduleWidgetSync();
}

function clearReply() {
  activeReply = null;
  ui.replyPrompt.textContent = '';
  ui.replyText.textContent = '';
  ui.replyState.textContent = '';
  showReplyError('');
  ui.replyWidgets.replaceChildren();
  ui.replyWidgets.hidden = true;
  ui.replyThinking.hidden = true;
  ui.reply.classList.remove('has-error', 'is-terminal', 'has-widgets');
  renderReplyArea();
  renderSendButton();
  scheduleWidgetSync();
}

function renderReplyArea() {
  const open = replyAreaVisible();
  ui.reply.hidden = !open;
  ui.composer.classList.toggle('has-reply', open);
  ui.toggleReply.disabled = activeReply === null;
  const label = open ? TEXT.collapse : TEXT.expand;
  ui.toggleReply.title = label;
  ui.toggleReply.setAttribute('aria-label', label);
  ui.toggleReply.setAttribute('aria-expanded', open ? 'true' : 'false');
}

function renderReplyText() {
  ui.replyText.textContent = activeReply && activeReply.text !== null ? activeReply.text : '';
  scrollReplyToEnd();
}

function scrollReplyToEnd() {
  nextFrame(() => {
    ui.replyScroll.scrollTop = ui.replyScroll.scrollHeight;
  });
}

function toggleReply() {
  if (!activeReply) return;
  disclosureRevision += 1;
  replyExpanded = !replyExpanded;
  closePopover({ resize: false, focus: false });
  renderReplyArea();
  invoke('quickchat_set_expanded', { expanded: replyAreaVisible() }).catch(() => {});
  scheduleWidgetSync();
  ui.message.focus();
}

// --- widgets

function updateReplyWidgets(message) {
  const reply = activeReply;
  if (!reply || !isObject(message) || typeof message.role !== 'string' ||
    message.role.trim().toLowerCase() !== 'assistant' || !Array.isArray(message.content)) {
    return;
  }
  const widgets = chatMessageWidgets(message);
  if (JSON.stringify(widgets) === JSON.stringify(reply.widgets)) return;
  reply.widgets = widgets;
  if (!widgets.some((widget) => widget.key === reply.activeWidgetKey)) {
    reply.activeWidgetKey = widgets.length > 0 ? widgets[0].key : null;
  }
  if (widgets.length > 0 && surface.needsRefresh()) {
    // The cards say "unavailable" until the fresh URL is there.
    surface.refresh();
    surface.url = null;
  }
  renderReplyWidgets();
}

function renderReplyWidgets() {
  const reply = activeReply;
  const area = ui.replyWidgets;
  if (!reply || reply.widgets.length === 0) {
    area.replaceChildren();
    area.hidden = true;
    ui.reply.classList.remove('has-widgets');
    scheduleWidgetSync();
    return;
  }
  if (!reply.widgets.some((widget) => widget.key === reply.activeWidgetKey)) reply.activeWidgetKey = reply.widgets[0].key;
  const active = reply.widgets.find((widget) => widget.key === reply.activeWidgetKey);
  const parts = [];
  if (reply.widgets.length > 1) {
    const tabs = document.createElement('div');
    tabs.className = 'widget-tabs';
    tabs.setAttribute('role', 'tablist');
    for (const widget of reply.widgets) {
      const tab = document.createElement('button');
      tab.type = 'button';
      tab.className = 'widget-tab' + (widget.key === active.key ? ' active' : '');
      tab.setAttribute('role', 'tab');
      tab.setAttribute('aria-selected', widget.key === active.key ? 'true' : 'false');
      tab.textContent = widget.title;
      tab.addEventListener('click', () => {
        if (activeReply !== reply) return;
        reply.activeWidgetKey = widget.key;
        renderReplyWidgets();
      });
      tabs.append(tab);
    }
    parts.push(tabs);
  }
  const card = document.createElement('div');
  card.className = 'widget-card';
  const title = document.createElement('div');
  title.className = 'widget-title';
  title.textContent = active.title;
  card.append(title);
  const usable = reply.gatewayGeneration === gatewayGeneration && resolveInlineWidgetUrl(surface.url, active.target) !== null;
  if (usable) {
    const host = document.createElement('div');
    host.className = 'widget-host';
    host.style.height = Math.min(active.preferredHeight, INLINE_WIDGET_VIEWPORT_MAX_HEIGHT) + 'px';
    card.classList.add('hosting');
    card.append(host);
  } else {
    const unavailable = document.createElement('p');
    unavailable.className = 'widget-unavailable';
    unavailable.textContent = TEXT.widgetUnavailable;
    card.append(unavailable);
  }
  parts.push(card);
  area.replaceChildren(...parts);
  area.hidden = false;
  ui.reply.classList.add('has-widgets');
  scheduleWidgetSync();
  scrollReplyToEnd();
}

function scheduleWidgetSync() {
  syncSequence += 1;
  waitingSnapshot = null;
  if (syncFrame) return;
  syncFrame = requestAnimationFrame(() => {
    syncFrame = 0;
    waitingSnapshot = takeWidgetSnapshot(syncSequence);
    drainWidgetSnapshots();
  });
}

// Where an element is laid out in the window, without the transforms of the
// reveal animation: the native view must cover the box as it will stand.
function layoutBox(element) {
  let x = element.offsetLeft;
  let y = element.offsetTop;
  for (let parent = element.offsetParent; parent; parent = parent.offsetParent) {
    x += parent.offsetLeft + parent.clientLeft;
    y += parent.offsetTop + parent.clientTop;
  }
  return { x, y, width: element.offsetWidth, height: element.offsetHeight };
}

function takeWidgetSnapshot(sequence) {
  const reply = activeReply;
  if (reply && replyAreaVisible()) {
    const host = ui.replyWidgets.querySelector('.widget-host');
    if (host) {
      const box = layoutBox(host);
      if (box.width > 0 && box.height > 0) reply.widgetRect = box;
    }
  }
  const rect = reply ? reply.widgetRect : null;
  const usable = reply && reply.gatewayGeneration === gatewayGeneration && gatewayState === 'up' && rect &&
    rect.width > 0 && rect.height > 0;
  const showing = openPopover === null && replyAreaVisible();
  return {
    sequence,
    args: {
      widgets: usable ? widgetLayouts(reply.widgets, surface.url, rect, reply.activeWidgetKey, showing) : [],
      hasWidgets: !!reply && reply.widgets.length > 0,
      expanded: snapshotExpanded(),
      sessionId: rendererSessionId,
      rendererEpoch,
      generation: visibilitySequence,
      gatewayGeneration,
      surfaceUrl: surface.url,
    },
  };
}

function snapshotCurrent(snapshot) {
  const args = snapshot.args;
  return !hiding && args.generation === visibilitySequence && args.sessionId === rendererSessionId &&
    args.rendererEpoch === rendererEpoch && args.gatewayGeneration !== null &&
    args.gatewayGeneration === gatewayGeneration && args.surfaceUrl === surface.url;
}

async function drainWidgetSnapshots() {
  if (snapshotInFlight) return;
  snapshotInFlight = true;
  try {
    while (waitingSnapshot) {
      const snapshot = waitingSnapshot;
      waitingSnapshot = null;
      if (!snapshotCurrent(snapshot)) continue;
      try {
        await invoke('quickchat_sync_widgets', snapshot.args);
      } catch (error) {
        if (syncSequence === snapshot.sequence && snapshotCurrent(snapshot)) {
          sendError = errorText(error, TEXT.widgetFailed);
          renderStatus();
        }
      }
    }
  } finally {
    snapshotInFlight = false;
  }
}

// --- popovers and the shortcut

async function openPopoverNamed(name) {
  if (openPopover === name) {
    closePopover({});
    return;
  }
  popoverSequence += 1;
  const sequence = popoverSequence;
  try {
    await invoke('quickchat_set_expanded', { expanded: true });
  } catch (error) {
    if (popoverSequence !== sequence) return;
    sendError = errorText(error, TEXT.settingsFailed);
    renderStatus();
    return;
  }
  if (popoverSequence !== sequence) return;
  hidePopovers();
  openPopover = name;
  const element = name === 'agents' ? ui.agentMenu : ui.shortcutSettings;
  const anchor = name === 'agents' ? ui.agentChip : ui.shortcutButton;
  element.hidden = false;
  document.body.classList.add('overlay-open');
  anchor.setAttribute('aria-expanded', 'true');
  placePopover();
  if (activeReply && activeReply.widgets.length > 0) scheduleWidgetSync();
  if (name === 'agents') {
    renderAgentList();
    const current = agents.findIndex((agent) => activeIdentity && agent.id === activeIdentity.id);
    focusMenuItem(current >= 0 ? current : 0);
  } else {
    showShortcutError('');
    ui.shortcutCapture.focus();
  }
}

function placePopover() {
  if (openPopover === null) return;
  const element = openPopover === 'agents' ? ui.agentMenu : ui.shortcutSettings;
  const anchor = openPopover === 'agents' ? ui.agentChip : ui.shortcutButton;
  const box = (replyAreaVisible() ? anchor : ui.composer).getBoundingClientRect();
  const own = anchor.getBoundingClientRect();
  const height = element.offsetHeight;
  const width = element.offsetWidth;
  element.style.top = popoverTop(box.top, box.bottom, height, window.innerHeight) + 'px';
  const left = Math.max(POPOVER_GAP, Math.min(own.left, window.innerWidth - width - POPOVER_GAP));
  element.style.left = left + 'px';
}

function hidePopovers() {
  ui.agentMenu.hidden = true;
  ui.shortcutSettings.hidden = true;
  ui.agentChip.setAttribute('aria-expanded', 'false');
  ui.shortcutButton.setAttribute('aria-expanded', 'false');
  document.body.classList.remove('overlay-open');
  capturingShortcut = false;
  ui.shortcutCapture.textContent = TEXT.capture;
  ui.shortcutCapture.classList.remove('capturing');
}

function closePopover({ resize = true, focus = true }) {
  popoverSequence += 1;
  const wasOpen = openPopover !== null;
  openPopover = null;
  hidePopovers();
  if (resize) invoke('quickchat_set_expanded', { expanded: replyAreaVisible() }).catch(() => {});
  if (wasOpen && activeReply && activeReply.widgets.length > 0) scheduleWidgetSync();
  if (focus) ui.message.focus();
}

function showShortcutError(text) {
  ui.shortcutError.textContent = text;
  ui.shortcutError.hidden = text === '';
}

function applyShortcutStatus(status) {
  shortcutStatus = isObject(status) ? status : { supported: false, enabled: false, accelerator: '' };
  const supported = shortcutStatus.supported === true;
  ui.shortcutButton.hidden = !supported;
  ui.shortcutValue.textContent = typeof shortcutStatus.accelerator === 'string' ? shortcutStatus.accelerator : '';
  if (!supported && openPopover === 'shortcut') closePopover({});
}

async function refreshShortcut() {
  let status;
  try {
    status = await invoke('quickchat_shortcut', {});
  } catch {
    status = null;
  }
  applyShortcutStatus(status);
}

async function saveShortcut(accelerator) {
  capturingShortcut = false;
  ui.shortcutCapture.textContent = TEXT.capture;
  ui.shortcutCapture.classList.remove('capturing');
  try {
    applyShortcutStatus(await invoke('quickchat_set_shortcut', { accelerator }));
    showShortcutError('');
  } catch (error) {
    showShortcutError(errorText(error, TEXT.shortcutFailed));
    ui.shortcutCapture.focus();
  }
}

// --- keyboard

function onMessageKey(event) {
  if (event.defaultPrevented || event.isComposing || event.keyCode === 229) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    if (openPopover !== null) closePopover({});
    else requestHide();
    return;
  }
  if (event.key === 'Enter' && !event.shiftKey && openPopover === null) {
    event.preventDefault();
    send(event.ctrlKey || event.metaKey);
  }
}

function onPopoverKey(event) {
  if (openPopover === null) return;
  let handled = false;
  if (event.key === 'Escape') {
    closePopover({});
    handled = true;
  } else if (openPopover === 'agents') {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      focusMenuItem(menuIndex + (event.key === 'ArrowDown' ? 1 : -1));
      handled = true;
    } else if (event.key === 'Enter') {
      const agent = agents[menuIndex];
      if (agent) selectAgent(agent);
      handled = true;
    }
  } else if (capturingShortcut) {
    const accelerator = acceleratorFromKey(event);
    if (accelerator) {
      saveShortcut(accelerator);
      handled = true;
    }
  }
  if (handled) {
    event.preventDefault();
    event.stopPropagation();
  }
}

function onPointerDown(event) {
  if (openPopover === null) return;
  const inside = [ui.agentMenu, ui.shortcutSettings, ui.agentChip, ui.shortcutButton]
    .some((element) => element.contains(event.target));
  if (!inside) closePopover({ focus: false });
}

// --- start-up

function listen(event, handler) {
  return Promise.resolve(bridge.event.listen(event, (message) => handler(message ? message.payload : undefined)));
}

async function admit() {
  await listen('quickchat:shown', () => reveal());
  await listen('quickchat:hide-requested', () => requestHide());
  await listen('quickchat:gateway-state', setGatewayState);
  await listen('quickchat:chat-event', handleChatEvent);
  await listen('quickchat:send-prepared', prepareChatSend);
  return invoke('quickchat_ready', { sessionId: rendererSessionId, rendererEpoch });
}

function start() {
  const byId = (id) => document.getElementById(id);
  ui = {
    composer: byId('composer'), agentChip: byId('agent-chip'), agentAvatar: byId('agent-avatar'),
    reply: byId('reply'), replyAgentName: byId('reply-agent-name'), replyState: byId('reply-state'),
    replyScroll: byId('reply-scroll'), replyPrompt: byId('reply-prompt'), replyText: byId('reply-text'),
    replyThinking: byId('reply-thinking'), replyError: byId('reply-error'), replyWidgets: byId('reply-widgets'),
    status: byId('status'), message: byId('message'), toggleReply: byId('toggle-reply'),
    openDashboard: byId('open-dashboard'), shortcutButton: byId('shortcut-settings-button'), send: byId('send'),
    sendIcon: byId('send-icon'), agentMenu: byId('agent-menu'), agentList: byId('agent-list'),
    shortcutSettings: byId('shortcut-settings'), shortcutValue: byId('shortcut-value'),
    shortcutCapture: byId('shortcut-capture'), shortcutReset: byId('shortcut-reset'), shortcutError: byId('shortcut-error'),
  };
  ui.message.addEventListener('input', onDraftInput);
  ui.message.addEventListener('keydown', onMessageKey);
  ui.send.addEventListener('click', () => send(false));
  ui.toggleReply.addEventListener('click', toggleReply);
  ui.agentChip.addEventListener('click', () => openPopoverNamed('agents'));
  ui.shortcutButton.addEventListener('click', () => openPopoverNamed('shortcut'));
  ui.openDashboard.addEventListener('click', showDashboard);
  ui.shortcutCapture.addEventListener('click', () => {
    capturingShortcut = true;
    ui.shortcutCapture.textContent = TEXT.capturing;
    ui.shortcutCapture.classList.add('capturing');
    showShortcutError('');
  });
  ui.shortcutReset.addEventListener('click', () => saveShortcut(null));
  document.addEventListener('keydown', onPopoverKey, true);
  document.addEventListener('pointerdown', onPointerDown, true);
  window.addEventListener('resize', () => {
    placePopover();
    scheduleWidgetSync();
  });
  renderStatus();
  renderReplyArea();
  applyIdentity(undefined);

  const sequence = visibilitySequence;
  rendererAdmission = admit();
  rendererAdmission.then(
    (show) => {
      rendererAdmission = null;
      if (visibilitySequence !== sequence) return;
      if (show === true) reveal();
      else requestHide();
    },
    () => {
      rendererAdmission = null;
      if (visibilitySequence === sequence) requestHide();
    },
  );
}

if (typeof document !== 'undefined' && typeof window !== 'undefined' && window.__KORVI__) {
  bridge = window.__KORVI__;
  start();
}
