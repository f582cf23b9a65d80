/*
 * Supplies two self-contained scripts as constant text. Each wraps itself in a function called at
 * once, so its helpers stay out of the page's global scope, and each listens on the window and
 * posts to its own native message handler. When that handler is absent, nothing is posted. The
 * handler names are spelled out inside the script text, so renaming a handler in native code means
 * changing them here too.
 */
#include "shell/page_scripts.h"

namespace ql::shell {

// Listens in the bubbling phase, so page handlers on inner elements run first and can keep a click
// by calling preventDefault. The composed path also finds links inside open shadow trees. SVG
// links keep href and target in animated values, hence baseVal. A relative href such as
// "notes.html" resolves on the page's "app:" base, is not in the scheme list and is left to the
// engine. The list only filters clicks; the native side checks the scheme again against the
// permission set.
std::string_view link_handling_script() {
    return R"js((function () {
  'use strict';
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find(function (node) {
      return node instanceof HTMLAnchorElement || node instanceof SVGAElement;
    });
    if (!anchor) return;
    const href = anchor instanceof SVGAElement ? anchor.href.baseVal : anchor.getAttribute('href');
    if (!href) return;
    const target = anchor instanceof SVGAElement ? anchor.target.baseVal : anchor.target;
    if (target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(href, document.baseURI); } catch (_) { return; }
    if (!schemes.includes(url.protocol)) return;
    event.preventDefault();
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.launcher;
    if (handler) {
      // Id 0 is no call the page's bridge waits for: the answer is dropped.
      handler.postMessage(JSON.stringify({ id: 0, command: 'opener.open_url', payload: { url: url.href } }));
    }
  });
})();)js";
}

// Rules are null until the first load finishes, and presses before that are ignored; each later
// load replaces the whole list. Elements are looked up anew on each press, so ones added later
// count. For one element a later rule overrides an earlier one, whatever their specificity, and an
// inline style overrides both. A "no-drag" button inside a "drag" title bar follows it in document
// order, so its box decides and a press there moves nothing. Listening in the capture phase sees
// the press before handlers on inner elements can stop it.
std::string_view drag_region_script() {
    return R"js((function () {
  'use strict';
  // The web engine ignores "app-region", and unknown properties never reach
  // the CSS object model, so the declarations are read from the style text.
  const declaration = /(?:^|[;{\s])(?:-webkit-)?app-region\s*:\s*(no-drag|drag)\b/i;
  let rules = null;

  function collect(text, into) {
    const cleaned = text.replace(/\/\*[\s\S]*?\*\//g, '');
    const rule = /([^{}]+)\{([^{}]*)\}/g;
    let match;
    while ((match = rule.exec(cleaned)) !== null) {
      const found = declaration.exec('{' + match[2]);
      if (found) into.push({ selector: match[1].trim(), drag: found[1].toLowerCase() === 'drag' });
    }
  }

  function load() {
    // Only the page's own style sheets: a font service's sheet declares no regions.
    const own = location.protocol + '//' + location.host + '/';
    const sheets = Array.from(document.querySelectorAll('link[rel~="stylesheet"], style'))
      .filter(function (node) { return node instanceof HTMLStyleElement || node.href.startsWith(own); });
    return Promise.all(sheets.map(function (node) {
      if (node instanceof HTMLStyleElement) return Promise.resolve(node.textContent || '');
      return fetch(node.href).then(function (r) { return r.ok ? r.text() : ''; }).catch(function () { return ''; });
    })).then(function (texts) {
      const found = [];
      texts.forEach(function (text) { collect(text, found); });
      rules = found;
    });
  }

  // As the engines that honour "app-region" do: the regions are boxes, not
  // hit targets. A point is in a drag region when the last declared element
  // in document order whose box holds it is a drag region, whatever lies on
  // top of it (an overlay without a declaration does not cover the title bar).
  function declaredElements() {
    const found = new Map();
    for (const rule of rules) {
      let matches = [];
      try { matches = document.querySelectorAll(rule.selector); } catch (_) { /* selector the engine rejects */ }
      for (const element of matches) found.set(element, rule.drag);
    }
    for (const element of document.querySelectorAll('[style]')) {
      const inline = declaration.exec('{' + element.getAttribute('style'));
      if (inline) found.set(element, inline[1].toLowerCase() === 'drag');
    }
    return Array.from(found.entries()).sort(function (a, b) {
      return a[0].compareDocumentPosition(b[0]) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1;
    });
  }

  function dragRegionAt(x, y) {
    let drag = false;
    for (const [element, isDrag] of declaredElements()) {
      for (const box of element.getClientRects()) {
        if (x >= box.left && x < box.right && y >= box.top && y < box.bottom) {
          drag = isDrag;
          break;
        }
      }
    }
    return drag;
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', load);
  else load();
  window.addEventListener('load', load);

  window.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || event.detail > 1 || !rules) return;
    if (!dragRegionAt(event.clientX, event.clientY)) return;
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.launcherDrag;
    if (handler) handler.postMessage('');
  }, true);
})();)js";
}

}  // namespace ql::shell
