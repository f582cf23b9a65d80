// Test harness for the built page: a static server for ui/dist on 127.0.0.1, Debian's
// Chromium through playwright-core, and a fake of the shell's native end that records
// every call the page makes, answers it as the test says and emits events into the page.
import { createServer } from 'node:http';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const dist = resolve(fileURLToPath(new URL('../../dist', import.meta.url)));

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.mp4': 'video/mp4',
};

/** Serves ui/dist; `requests` lists every path asked for, with the wall-clock time. */
export async function startServer() {
  if (!existsSync(join(dist, 'index.html'))) throw new Error('ui/dist is missing: run `npm run build` first');
  const requests = [];
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    requests.push({ path, at: Date.now() });
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dist)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const url = `http://127.0.0.1:${server.address().port}/`;
  return { url, requests, close: () => new Promise((done) => server.close(done)) };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
}

// Runs in the page before its own script, on every load. The test's set-up arrives in the
// address's fragment: `rules` maps a command name to how the fake answers it: {reply}
// (default null), {error} (rejects like the engine, with an Error whose message is the
// text), {hold: true} (kept until the test settles it), and optionally {emitFirst: [[event,
// payload], ...]} emitted synchronously when the call arrives. `storage` replaces local
// storage once per test (`run` tells the tests apart), not again on a reload.
function installFakeShell() {
  const setup = JSON.parse(decodeURIComponent(location.hash.slice(1)) || '{}');
  if (setup.run && sessionStorage.getItem('fake-run') !== setup.run) {
    sessionStorage.setItem('fake-run', setup.run);
    localStorage.clear();
    for (const [key, value] of Object.entries(setup.storage ?? {})) localStorage.setItem(key, value);
  }
  const fake = {
    rules: setup.rules ?? {},
    calls: [],
    held: [],
    firstFrameAt: null,
    // As the shell does: the event's name, and its payload as JSON text.
    emit(name, payload) {
      window.__launcherBridge.event(name, JSON.stringify(payload));
    },
    // As the shell does: the call's id, and the result's JSON text or the error text, after the call returned.
    answer(id, outcome) {
      queueMicrotask(() => {
        if ('error' in outcome) window.__launcherBridge.reply(id, false, outcome.error);
        else window.__launcherBridge.reply(id, true, JSON.stringify(outcome.reply ?? null));
      });
    },
    settle(command, outcome) {
      const index = fake.held.findIndex((entry) => entry.command === command);
      if (index < 0) throw new Error(`no held call of ${command}`);
      const [entry] = fake.held.splice(index, 1);
      fake.answer(entry.id, outcome);
    },
  };
  // Every text the two status lines show, in order, however briefly.
  fake.statusHistory = { 'last-checked-label': [], 'last-updated-label': [] };
  new MutationObserver((records) => {
    for (const record of records) {
      const target = record.target.nodeType === Node.ELEMENT_NODE ? record.target : record.target.parentElement;
      const label = target?.closest?.('.status-label');
      const history = label && fake.statusHistory[label.id];
      const shown = label?.querySelector('.placeholder')?.textContent;
      if (history && shown && history[history.length - 1] !== shown) history.push(shown);
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
  window.__fake = fake;
  window.webkit = {
    messageHandlers: {
      launcher: {
        postMessage(text) {
          const message = JSON.parse(text);
          fake.calls.push({ command: message.command, payload: message.payload, at: performance.now() });
          // Centring is the page's first step at start-up: the next frame is its first frame.
          if (message.command === 'window.center' && fake.firstFrameAt === null) {
            requestAnimationFrame(() => {
              fake.firstFrameAt = performance.now();
            });
          }
          const rule = fake.rules[message.command] ?? {};
          for (const [name, payload] of rule.emitFirst ?? []) fake.emit(name, payload);
          if (rule.hold) fake.held.push({ command: message.command, id: message.id });
          else fake.answer(message.id, 'error' in rule ? { error: rule.error } : { reply: rule.reply });
        },
      },
    },
  };
}

/** A browser context with one tab for a test file; each `open` loads the page afresh in it. */
export async function newSession(browser, server) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 680 } });
  // The web-font service is unreachable from the test machine; fail it at once.
  await context.route(/^https:\/\/fonts\.(googleapis|gstatic)\.com\//, (route) => route.abort());
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.addInitScript(installFakeShell);
  let runs = 0;
  return {
    page,
    pageErrors,
    /** Loads the page with fresh storage (seeded with `storage`) and the fake's `rules`. */
    /** `waitUntil` as Playwright's navigation takes it ("commit" when a held request would stall "load"). */
    async open({ rules = {}, storage = {}, reducedMotion = 'no-preference', waitUntil = 'load' } = {}) {
      runs += 1;
      pageErrors.length = 0;
      await page.emulateMedia({ reducedMotion });
      await page.goto('about:blank');
      const setup = { run: `${Date.now()}-${runs}`, rules, storage };
      await page.goto(`${server.url}#${encodeURIComponent(JSON.stringify(setup))}`, { waitUntil });
      return page;
    },
    close: () => context.close(),
  };
}

export const calls = (page, command) =>
  page.evaluate((name) => window.__fake.calls.filter((call) => !name || call.command === name), command ?? null);

export const callNames = (page) => page.evaluate(() => window.__fake.calls.map((call) => call.command));

export const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);

export const settle = (page, command, outcome) =>
  page.evaluate(([c, o]) => window.__fake.settle(c, o), [command, outcome]);

/** Waits until the page has made a call of `command` (and it is held, if held). */
export const waitForCall = (page, command, count = 1) =>
  page.waitForFunction(
    ([name, n]) => window.__fake.calls.filter((call) => call.command === name).length >= n,
    [command, count],
  );

/** The texts the status line `id` has shown so far, in order. */
export const statusHistory = (page, id) => page.evaluate((labelId) => window.__fake.statusHistory[labelId], id);

export const text = (page, selector) => page.locator(selector).first().textContent();

/** Width of a bar's fill as the page set it inline, as a number of percent. */
export const barWidth = (page, id) =>
  page.evaluate((barId) => Number.parseFloat(document.querySelector(`#${barId} .progress-fill`).style.width), id);
