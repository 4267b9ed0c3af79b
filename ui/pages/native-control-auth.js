// Native control authentication for a Gateway dashboard. The desktop applies
// this function to its configuration {base, gatewayUrl, legacyAuth, origin}
// in every Gateway document: the dashboard then asks the desktop for a
// signed connect proof instead of holding the Gateway's credentials itself.
// The desktop repeats every check of the calling document on its own side.
function zentrovaNativeControlAuth(config) {
  'use strict';
  const origin = String(config.origin);
  const base = String(config.base);
  const changed = 'The native dashboard document changed.';

  function pathWithinBase(path) {
    return base === '' || path === base || path.startsWith(base + '/');
  }

  function allowed() {
    try {
      return window.top === window && window.location.origin === origin && pathWithinBase(window.location.pathname);
    } catch (error) {
      return false;
    }
  }

  if (!allowed()) return;

  let documentToken;
  let markReady;
  const ready = new Promise(function (resolve) { markReady = resolve; });
  window.addEventListener('zentrova:gateway-ready', function (event) {
    const detail = event && event.detail;
    documentToken = detail ? detail.token : undefined;
    markReady();
  });

  function challengeId(challenge) {
    return challenge !== null && typeof challenge === 'object' ? challenge.id : undefined;
  }

  async function postMessage(raw) {
    const challenge = JSON.parse(raw);
    try {
      await ready;
      if (!allowed()) throw new Error(changed);
      const token = documentToken;
      const answer = await window.__KORVI_INTERNALS__.invoke('gateway_request', {
        message: { type: 'connectAuth', challenge: challenge },
        token: token
      });
      if (!allowed() || documentToken !== token) throw new Error(changed);
      return answer;
    } catch (error) {
      return { id: challengeId(challenge), error: String(error) };
    }
  }

  const legacy = config.legacyAuth !== null && typeof config.legacyAuth === 'object' ? config.legacyAuth : {};
  const auth = { gatewayUrl: config.gatewayUrl };
  for (const key of Object.keys(legacy)) auth[key] = legacy[key];
  // A dashboard that kept an older token must not prefer it over the
  // password the Gateway accepted.
  if (typeof legacy.password === 'string') auth.token = null;
  auth.nativeConnectAuth = true;

  function define(name, value) {
    Object.defineProperty(window, name, { value: value, configurable: true, enumerable: false, writable: false });
  }
  define('__ZENTROVA_NATIVE_CONTROL_AUTH__', auth);
  define('ZentrovaNativeGatewayAuth', { postMessage: postMessage });
}
