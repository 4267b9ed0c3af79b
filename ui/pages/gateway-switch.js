(config) => {
  // The Gateway switch of a Gateway document: the dashboard posts Gateway
  // actions through window.webkit.messageHandlers.zentrovaGateways, and the
  // desktop answers them with the token it hands the page in
  // "zentrova:gateway-ready". Messages posted before that event wait for it.
  // Inert outside the top window of the document's origin and base path.
  'use strict';
  if (window !== window.top || !config || location.origin !== config.origin) return;
  let base = typeof config.base === 'string' ? config.base : '';
  if (base.endsWith('/')) base = base.slice(0, -1);
  if (base && location.pathname !== base && !location.pathname.startsWith(base + '/')) return;

  const internals = window.__KORVI_INTERNALS__;
  const invoke = internals && typeof internals.invoke === 'function' ? internals.invoke.bind(internals) : null;
  let token = null;
  let noticeVersion = 0;
  let queue = [];

  window.addEventListener('zentrova:gateway-notice', () => {
    noticeVersion += 1;
  });

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function showError(error) {
    window.dispatchEvent(new CustomEvent('zentrova:gateway-notice', {
      detail: { message: 'Gateway action failed: ' + errorText(error) }
    }));
  }

  async function post(message) {
    if (!token) {
      queue.push(message);
      return;
    }
    const sentToken = token;
    const sentVersion = noticeVersion;
    try {
      if (!invoke) throw new Error('The desktop is unavailable.');
      await invoke('gateway_request', { message, token: sentToken });
      // A notice the action itself raised (a warning about credential
      // storage, say) stays standing.
      if (token === sentToken && noticeVersion === sentVersion) {
        window.dispatchEvent(new Event('zentrova:gateway-notice-clear'));
      }
    } catch (error) {
      if (token === sentToken) showError(error);
    }
  }

  window.__ZENTROVA_NATIVE_GATEWAYS__ = config.snapshot;
  window.addEventListener('zentrova:native-gateways-changed', (event) => {
    window.__ZENTROVA_NATIVE_GATEWAYS__ = event.detail;
  });
  window.addEventListener('zentrova:gateway-ready', (event) => {
    const detail = event && event.detail !== null && typeof event.detail === 'object' ? event.detail : {};
    token = detail.token;
    window.__ZENTROVA_NATIVE_GATEWAYS__ = detail.snapshot;
    window.dispatchEvent(new CustomEvent('zentrova:native-gateways-changed', { detail: detail.snapshot }));
    const waiting = queue;
    queue = [];
    for (const message of waiting) post(message);
  });

  if (!window.webkit) window.webkit = {};
  if (!window.webkit.messageHandlers) window.webkit.messageHandlers = {};
  const handlers = window.webkit.messageHandlers;
  // WebKit caches its handler registry weakly; holding it keeps this
  // adapter on it.
  Object.defineProperty(window, '__ZENTROVA_GATEWAY_HANDLERS__', {
    value: handlers, configurable: true, enumerable: false, writable: false
  });
  Object.defineProperty(handlers, 'zentrovaGateways', {
    value: { postMessage: post }, configurable: true, enumerable: false, writable: false
  });
}
