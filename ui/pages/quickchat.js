// Quick Chat page: its renderer session with the desktop. Each load is one
// page instance (a fresh session id, and an epoch from the document's time
// origin, so a later load has a larger one); each hide or reveal it starts
// carries the next visibility generation. The desktop applies only the
// newest instance's newest request and answers false to the others.
(function () {
  'use strict';

  const bridge = window.__KORVI__;
  if (!bridge) return;

  function newSessionId() {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
    return Date.now().toString(36) + '-' + Math.random().toString(36).slice(2);
  }

  const sessionId = newSessionId();
  const origin = typeof performance.timeOrigin === 'number' ? performance.timeOrigin : Date.now();
  const rendererEpoch = Math.max(1, Math.floor(origin * 1000));
  let generation = 0;

  function invoke(command, args) {
    return Promise.resolve(bridge.core.invoke(command, args));
  }

  function listen(event, handler) {
    return Promise.resolve(bridge.event.listen(event, (message) => handler(message ? message.payload : undefined)));
  }

  function showContent(visible) {
    document.documentElement.dataset.visible = visible ? 'true' : 'false';
  }

  function report(error) {
    const line = document.getElementById('quickchat-status');
    if (line) line.textContent = String(error);
  }

  let started = null;

  // Requests made before the start-up answer wait for it.
  function hide() {
    const mine = ++generation;
    return started
      .then(() => invoke('quickchat_hide', { sessionId, rendererEpoch, generation: mine }))
      .then((applied) => {
        if (applied === true) showContent(false);
        else showContent(true);
      }, report);
  }

  function activate() {
    const mine = ++generation;
    return started
      .then(() => invoke('quickchat_activate', { sessionId, rendererEpoch, generation: mine }))
      .then((applied) => showContent(applied === true), report);
  }

  function gatewayState(payload) {
    if (payload && typeof payload.state === 'string') document.documentElement.dataset.gateway = payload.state;
  }

  async function start() {
    await Promise.all([
      listen('quickchat:shown', () => activate()),
      listen('quickchat:hide-requested', () => hide()),
      listen('quickchat:gateway-state', gatewayState),
      listen('quickchat:chat-event', () => {}),
      listen('quickchat:send-prepared', () => {}),
    ]);
    const show = await invoke('quickchat_ready', { sessionId, rendererEpoch });
    showContent(show === true);
  }

  started = start().catch(report);
  window.__ZENTROVA_QUICKCHAT_SESSION__ = { sessionId, rendererEpoch };
})();
