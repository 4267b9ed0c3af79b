// The title bar that a page draws in place of the system frame. The desktop
// calls this function at the start of every document of a window, with
// {platform, origin, base, waitForDashboard, css}: without an origin it
// serves the app's own pages, with one a Gateway dashboard of that origin
// under that base path, which keeps the system frame until it announces that
// it can host the title bar.
function (config) {
  'use strict';

  if (window !== window.top) return;
  const dashboard = typeof config.origin === 'string';
  if (dashboard) {
    // An opaque origin ("null") is never a dashboard's.
    if (config.origin === 'null' || location.origin !== config.origin) return;
    const base = typeof config.base === 'string' ? config.base : '';
    if (base && location.pathname !== base && !location.pathname.startsWith(base + '/')) return;
  } else if (location.protocol !== 'korvi:') {
    return;
  }
  const internals = window.__KORVI_INTERNALS__;
  if (!internals || typeof internals.invoke !== 'function') return;
  const invoke = internals.invoke;

  const SVG = 'http://www.w3.org/2000/svg';
  const DRAG_THRESHOLD = 4;
  const BUTTONS = [
    { action: 'minimize', label: 'Minimize window', parts: [['path', { d: 'M3 8h10' }]] },
    {
      action: 'toggle-maximize',
      label: 'Maximize window',
      parts: [
        ['rect', { class: 'maximize', x: '3.5', y: '3.5', width: '9', height: '9' }],
        ['path', { class: 'restore', d: 'M5.5 3.5v-1h8v8h-1m-10-6h8v8h-8z' }],
      ],
    },
    { action: 'close', label: 'Close window', parts: [['path', { d: 'm3.5 3.5 9 9m0-9-9 9' }]] },
  ];

  let enabled = !dashboard;
  let installed = false;
  let ready = !config.waitForDashboard;
  const layers = document.zentrovaModalLayers;
  let modalOpen = !!(layers && layers.size > 0);
  let stateSequence = 0;
  let chromeSync = Promise.resolve();
  let syncsPending = 0;
  let press = null;
  let pendingDrag = null;
  let controls = null;
  let maximizeButton = null;
  let errorNotice = null;

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function showError(error) {
    if (!errorNotice) return;
    errorNotice.textContent = 'Window action failed: ' + errorText(error);
    errorNotice.hidden = false;
  }

  function hideError() {
    if (errorNotice) errorNotice.hidden = true;
  }

  function applyState(state) {
    if (!enabled || !state || typeof state !== 'object') return;
    const root = document.documentElement;
    root.classList.toggle('zentrova-window-fullscreen', state.fullscreen === true);
    root.classList.toggle('zentrova-window-unfocused', state.focused !== true);
    if (maximizeButton) {
      const maximized = state.maximized === true;
      const label = maximized ? 'Restore window' : 'Maximize window';
      maximizeButton.title = label;
      maximizeButton.setAttribute('aria-label', label);
      maximizeButton.setAttribute('data-maximized', maximized ? 'true' : 'false');
    }
  }

  function succeeded(action, answer) {
    if (action === 'ready') applyState(answer);
    if (answer && typeof answer === 'object' && answer.history && typeof answer.history === 'object') {
      const history = {
        canGoBack: answer.history.canGoBack === true,
        canGoForward: answer.history.canGoForward === true,
      };
      window.__ZENTROVA_NATIVE_HISTORY__ = history;
      window.dispatchEvent(new CustomEvent('zentrova:native-history-state', { detail: history }));
    }
    if ((action === 'ready' || action === 'native-frame') && controls) controls.hidden = modalOpen;
    hideError();
  }

  // A "state" answer that a newer "state" request has overtaken is dropped,
  // whether it succeeded or failed.
  function request(action) {
    let sequence = 0;
    if (action === 'state') {
      if (!enabled || !ready) return Promise.resolve();
      sequence = ++stateSequence;
    }
    let call;
    try {
      call = action === 'drag'
        ? invoke('window_chrome_drag', {})
        : invoke('window_chrome_request', { action: action });
    } catch (error) {
      call = Promise.reject(error);
    }
    return Promise.resolve(call).then(function (answer) {
      if (sequence && sequence !== stateSequence) return;
      succeeded(action, answer);
    }, function (error) {
      if (sequence && sequence !== stateSequence) return;
      showError(error);
    });
  }

  // Frame changes reach the window in the order the page decided them: each
  // waits for the one before it, and the first goes out at once.
  function synchronize() {
    const action = !enabled || modalOpen ? 'native-frame' : 'ready';
    const send = function () { return request(action); };
    syncsPending += 1;
    const sent = syncsPending === 1 ? send() : chromeSync.then(send);
    chromeSync = sent.then(function () { syncsPending -= 1; });
    return chromeSync;
  }

  // A move drag starts only after the pointer travelled a few pixels: the
  // window system's move grab would swallow the clicks of a double click.
  function dragHandle() {
    const current = press;
    if (!enabled || !current || current.event.defaultPrevented) return;
    press = null;
    const clicks = current.event.detail;
    if (clicks > 1 && clicks % 2 === 0) {
      pendingDrag = null;
      request('toggle-maximize');
      return;
    }
    pendingDrag = { x: current.x, y: current.y };
  }

  function onHandleMouseDown(event) {
    dragHandle();
    if (event.button === 0) event.preventDefault();
  }

  window.addEventListener('mousedown', function (event) {
    pendingDrag = null;
    if (!event.isTrusted || event.button !== 0) return;
    const current = { event: event, x: event.screenX, y: event.screenY };
    press = current;
    setTimeout(function () {
      if (press === current) press = null;
    }, 0);
  }, true);
  window.addEventListener('mouseup', function () { pendingDrag = null; }, true);
  window.addEventListener('blur', function () { pendingDrag = null; });
  window.addEventListener('mousemove', function (event) {
    if (!event.isTrusted || !pendingDrag) return;
    if ((event.buttons & 1) === 0) {
      pendingDrag = null;
      return;
    }
    if (Math.hypot(event.screenX - pendingDrag.x, event.screenY - pendingDrag.y) < DRAG_THRESHOLD) return;
    pendingDrag = null;
    request('drag');
  }, true);

  function exposeDragHandle() {
    try {
      if (!window.webkit) {
        Object.defineProperty(window, 'webkit', { value: {}, configurable: true, writable: true });
      }
      const webkit = window.webkit;
      if (!webkit.messageHandlers) webkit.messageHandlers = {};
      const handlers = webkit.messageHandlers;
      handlers.zentrovaWindowDrag = { postMessage: function () { dragHandle(); } };
      Object.defineProperty(window, '__ZENTROVA_WINDOW_HANDLERS__', {
        value: handlers, enumerable: false, configurable: true, writable: false,
      });
    } catch (error) {
      // A page that sealed these objects keeps its own title bar without
      // our handle; the buttons still work.
    }
  }

  function icon(parts) {
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 16 16');
    svg.setAttribute('aria-hidden', 'true');
    for (const [tag, attributes] of parts) {
      const part = document.createElementNS(SVG, tag);
      for (const name of Object.keys(attributes)) part.setAttribute(name, attributes[name]);
      svg.appendChild(part);
    }
    return svg;
  }

  function install() {
    if (installed || !enabled) return;
    installed = true;
    exposeDragHandle();
    const root = document.documentElement;
    root.setAttribute('data-native-platform', String(config.platform));
    root.classList.add('zentrova-native-desktop', dashboard ? 'zentrova-native-web-chrome' : 'zentrova-companion-chrome');
    if (dashboard && typeof config.css === 'string') {
      const style = document.createElement('style');
      style.textContent = config.css;
      (document.head || root).appendChild(style);
    }
    const host = document.body || root;

    const edge = document.createElement('div');
    edge.className = 'zentrova-window-drag-edge';
    edge.setAttribute('aria-hidden', 'true');
    edge.addEventListener('mousedown', onHandleMouseDown);
    host.appendChild(edge);
    if (!dashboard) {
      const brand = document.querySelector('.brand');
      if (brand) brand.addEventListener('mousedown', onHandleMouseDown);
    }

    controls = document.createElement('div');
    controls.className = 'zentrova-window-controls';
    controls.setAttribute('role', 'group');
    controls.setAttribute('aria-label', 'Window controls');
    controls.hidden = true;
    for (const button of BUTTONS) {
      const element = document.createElement('button');
      element.type = 'button';
      element.setAttribute('data-action', button.action);
      element.title = button.label;
      element.setAttribute('aria-label', button.label);
      element.appendChild(icon(button.parts));
      element.addEventListener('click', function () { request(button.action); });
      if (button.action === 'toggle-maximize') {
        element.setAttribute('data-maximized', 'false');
        maximizeButton = element;
      }
      controls.appendChild(element);
    }
    host.appendChild(controls);

    errorNotice = document.createElement('div');
    errorNotice.className = 'zentrova-window-error';
    errorNotice.setAttribute('role', 'alert');
    errorNotice.hidden = true;
    host.appendChild(errorNotice);

    synchronize();
    request('state');
  }

  window.addEventListener('zentrova:window-state', function (event) { applyState(event.detail); });
  window.addEventListener('zentrova:native-modal-state', function (event) {
    if (!enabled) return;
    modalOpen = !!(event.detail && event.detail.open);
    synchronize();
  });
  window.addEventListener('zentrova:window-history-changed', function () { request('state'); });
  window.addEventListener('zentrova:native-browser-ready', function () {
    ready = true;
    if (enabled) synchronize().then(function () { return request('state'); });
  });

  if (dashboard) {
    window.addEventListener('zentrova:native-window-chrome-available', function () {
      enabled = true;
      window.__ZENTROVA_NATIVE_WEB_CHROME__ = true;
      if (document.readyState !== 'loading') install();
    }, { once: true });
  }

  function documentReady() {
    if (enabled) install();
    else synchronize();
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', documentReady, { once: true });
  } else {
    documentReady();
  }
}
