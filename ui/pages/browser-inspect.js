// The element under a point of a browser tab's page, as the dashboard sees it; the desktop calls the function inside the template with (x, y).
export const browserInspectScript = String.raw`function zentrovaInspectBrowserElement(x, y) {
  const element = document.elementFromPoint(x, y);
  if (!element) return null;
  const attribute = (name) => element.getAttribute(name) || '';
  let name = attribute('aria-label') || attribute('alt') || attribute('title') ||
    (element.textContent || '').replace(/\s+/g, ' ').trim();
  if (name.length > 120) {
    const last = name.charCodeAt(119);
    name = name.slice(0, last >= 0xd800 && last <= 0xdbff ? 119 : 120);
  }
  const box = element.getBoundingClientRect();
  return {
    tag: element.tagName.toLowerCase(),
    id: element.id || '',
    classes: Array.from(element.classList).slice(0, 6),
    role: attribute('role'),
    name,
    rect: { x: box.x, y: box.y, width: box.width, height: box.height },
    focusable: typeof element.tabIndex === 'number' && element.tabIndex >= 0,
  };
}`;
