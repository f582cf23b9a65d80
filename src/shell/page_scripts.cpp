#include "shell/page_scripts.h"

namespace ql::shell {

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
      handler.postMessage(JSON.stringify({ command: 'opener.open_url', payload: { url: url.href } }))
        .catch(function () {});
    }
  });
})();)js";
}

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
    const sheets = Array.from(document.querySelectorAll('link[rel~="stylesheet"], style'));
    return Promise.all(sheets.map(function (node) {
      if (node instanceof HTMLStyleElement) return Promise.resolve(node.textContent || '');
      return fetch(node.href).then(function (r) { return r.ok ? r.text() : ''; }).catch(function () { return ''; });
    })).then(function (texts) {
      const found = [];
      texts.forEach(function (text) { collect(text, found); });
      rules = found;
    });
  }

  function regionOf(element) {
    for (let node = element; node && node.nodeType === 1; node = node.parentElement) {
      const inline = node.getAttribute('style');
      const inlineMatch = inline && declaration.exec('{' + inline);
      if (inlineMatch) return inlineMatch[1].toLowerCase() === 'drag';
      let region = null;
      for (const rule of rules) {
        try { if (node.matches(rule.selector)) region = rule.drag; } catch (_) { /* selector the engine rejects */ }
      }
      if (region !== null) return region;
    }
    return false;
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', load);
  else load();
  window.addEventListener('load', load);

  window.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || event.detail > 1 || !rules) return;
    const target = event.composedPath()[0];
    if (!(target instanceof Element) || !regionOf(target)) return;
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.launcherDrag;
    if (handler) handler.postMessage('');
  }, true);
})();)js";
}

}  // namespace ql::shell
