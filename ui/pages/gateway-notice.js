// The Gateway notice: a small alert box in the top-level page that shows the
// latest "zentrova:gateway-notice" message until the page clears it or the
// user dismisses it. Installed once per page; frames get nothing. Its
// presentation is inline, with fallbacks, since a dashboard may predate the
// desktop's shared styles.
(() => {
  'use strict';
  if (window !== window.top || window.__ZENTROVA_GATEWAY_NOTICE_INSTALLED__) return;
  window.__ZENTROVA_GATEWAY_NOTICE_INSTALLED__ = true;

  const svgNs = 'http://www.w3.org/2000/svg';
  let message = null;
  let notice = null;
  let text = null;

  function css(element, properties) {
    for (const [name, value] of Object.entries(properties)) element.style.setProperty(name, value);
  }

  function clear() {
    message = null;
    if (notice) notice.style.setProperty('display', 'none');
  }

  function create() {
    notice = document.createElement('div');
    notice.setAttribute('role', 'alert');
    notice.setAttribute('aria-atomic', 'true');
    css(notice, {
      position: 'fixed',
      top: '56px',
      right: '12px',
      'z-index': '10000',
      'max-width': 'min(360px, 90vw)',
      'box-sizing': 'border-box',
      padding: '12px 44px 12px 12px',
      border: '1px solid currentColor',
      'border-radius': '8px',
      background: 'var(--bg, #0e1015)',
      color: 'var(--text, #f6f7fb)',
      font: '13px/1.5 var(--font-body, system-ui, sans-serif)',
      'overflow-wrap': 'anywhere',
      'word-break': 'break-word'
    });
    text = document.createElement('span');
    const dismiss = document.createElement('button');
    dismiss.type = 'button';
    dismiss.setAttribute('aria-label', 'Dismiss Gateway notice');
    css(dismiss, {
      position: 'absolute',
      top: '6px',
      right: '6px',
      width: '28px',
      height: '28px',
      'min-width': '0',
      padding: '0',
      border: '0',
      background: 'transparent',
      color: 'inherit',
      display: 'flex',
      'align-items': 'center',
      'justify-content': 'center',
      cursor: 'pointer'
    });
    const icon = document.createElementNS(svgNs, 'svg');
    icon.setAttribute('viewBox', '0 0 24 24');
    icon.setAttribute('width', '18');
    icon.setAttribute('height', '18');
    icon.setAttribute('fill', 'none');
    icon.setAttribute('stroke', 'currentColor');
    icon.setAttribute('stroke-width', '2');
    icon.setAttribute('stroke-linecap', 'round');
    icon.setAttribute('stroke-linejoin', 'round');
    icon.setAttribute('aria-hidden', 'true');
    icon.setAttribute('focusable', 'false');
    css(icon, { display: 'block', width: '18px', height: '18px' });
    const cross = document.createElementNS(svgNs, 'path');
    cross.setAttribute('d', 'm6 6 12 12M6 18 18 6');
    icon.appendChild(cross);
    dismiss.appendChild(icon);
    dismiss.addEventListener('click', clear);
    notice.appendChild(text);
    notice.appendChild(dismiss);
    document.body.appendChild(notice);
  }

  function render() {
    if (!message || !document.body) return;
    if (!notice) create();
    if (text.textContent !== message) text.textContent = message;
    notice.style.setProperty('display', 'block');
  }

  window.addEventListener('zentrova:gateway-notice', (event) => {
    const detail = event ? event.detail : undefined;
    const value = detail !== null && typeof detail === 'object' ? detail.message : undefined;
    if (typeof value !== 'string' || value.trim() === '') return;
    message = value;
    render();
  });
  window.addEventListener('zentrova:gateway-notice-clear', clear);
  // A message that arrived before the body existed.
  document.addEventListener('DOMContentLoaded', render, { once: true });
})();
