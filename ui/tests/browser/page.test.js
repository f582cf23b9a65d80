// News, the article dialog, the settings dialog and its storage, social links and the
// input guards, in Chromium against the built page and a fake shell.
import { createServer } from 'node:http';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { callNames, calls, launchBrowser, newSession, settle, startServer, text, waitForCall } from './harness.js';

let server;
let browser;
let session;

beforeAll(async () => {
  server = await startServer();
  browser = await launchBrowser();
  session = await newSession(browser, server);
});

afterAll(async () => {
  await session?.close();
  await browser?.close();
  await server?.close();
});

afterEach(() => {
  expect(session.pageErrors).toEqual([]);
});

// The first check finds nothing to fetch, so the busy buttons are free again at once.
const QUIET = { 'check_for_updates': { reply: { upToDate: true, filesNeedingUpdate: 0, filesToDownload: [] } } };
// Unless a test scripts the first check itself, it starts once that check is over: a check
// that began between two steps of a test would disable the settings button under it.
const open = async ({ rules = {}, ...rest } = {}) => {
  const page = await session.open({ rules: { ...QUIET, ...rules }, ...rest });
  if (!('check_for_updates' in rules)) {
    await waitForCall(page, 'check_for_updates');
    await page.waitForFunction(() => !document.getElementById('check-files-btn').disabled);
  }
  return page;
};
const hidden = (page, selector) => page.locator(selector).evaluate((el) => el.hidden);
const cardTexts = (page) =>
  page.$$eval('#articles-cards > .article-card', (cards) =>
    cards.map((card) => ({
      badge: card.querySelector('.article-card-badge')?.textContent ?? null,
      title: card.querySelector('.article-card-title').textContent,
    })),
  );

const article = (fields) => ({ badge: '', title: '', link: 'https://news.example/x', order: 0, description: '', ...fields });

describe('news', () => {
  it('lists the articles by order, without order first, equal orders as published', async () => {
    const articles = [
      article({ title: 'Second', order: 2, badge: 'Patch' }),
      { badge: 'Event', title: 'No order', link: '', description: '' },
      article({ title: 'First A', order: 1 }),
      article({ title: 'First B', order: 1, badge: '   ' }),
      article({ title: '<b>Tags</b> & more', order: 3, badge: '<i>x</i>' }),
    ];
    const page = await open({ rules: { 'fetch_articles': { reply: articles } } });
    await expect.poll(() => page.locator('.article-card').count()).toBe(5);
    expect(await cardTexts(page)).toEqual([
      { badge: 'Event', title: 'No order' },
      { badge: null, title: 'First A' },
      { badge: '   ', title: 'First B' },
      { badge: 'Patch', title: 'Second' },
      { badge: '<i>x</i>', title: '<b>Tags</b> & more' },
    ]);
    expect(await page.locator('#articles-cards b, #articles-cards i').count()).toBe(0);
    expect(await page.locator('.article-card').first().getAttribute('type')).toBe('button');
  });

  it.each([
    { name: 'a failed command', rule: { error: 'Failed to fetch articles: timeout' }, message: 'No news right now.' },
    { name: 'an empty list', rule: { reply: [] }, message: null },
    { name: 'a null reply', rule: { reply: null }, message: null },
  ])('with $name', async ({ rule, message }) => {
    const page = await open({ rules: { 'fetch_articles': rule } });
    await waitForCall(page, 'fetch_articles');
    await page.waitForTimeout(50);
    expect(await page.locator('.article-card').count()).toBe(0);
    const empty = page.locator('#articles-cards > p.articles-empty');
    if (message === null) expect(await empty.count()).toBe(0);
    else await expect.poll(() => empty.textContent()).toBe(message);
  });

  it('refresh reads "Refreshing…", counts down from 10 s and ends as "Refresh"', async () => {
    const page = await open({ rules: { 'fetch_articles': { reply: [] } } });
    const button = page.locator('#refresh-articles-btn');
    expect(await button.textContent()).toBe('Refresh News');
    // The cool-down's one-second steps are taken by hand: timers of 1000 ms are kept, not run.
    await page.evaluate(() => {
      const realSetTimeout = window.setTimeout.bind(window);
      window.__seconds = [];
      window.setTimeout = (callback, delay, ...rest) =>
        delay === 1000 ? window.__seconds.push(callback) : realSetTimeout(callback, delay, ...rest);
      window.__fake.rules.fetch_articles = { hold: true };
    });
    await button.click();
    expect(await button.textContent()).toBe('Refreshing…');
    expect(await button.isDisabled()).toBe(true);
    await waitForCall(page, 'fetch_articles', 2);
    await settle(page, 'fetch_articles', { error: 'Failed to fetch articles: offline' });
    await expect.poll(() => button.textContent()).toBe('Refresh (10s)');
    expect(await page.locator('.articles-empty').textContent()).toBe('No news right now.');

    const nextSecond = () =>
      page.evaluate(() => {
        const pending = window.__seconds.splice(0);
        pending.forEach((callback) => callback());
        return [pending.length, document.getElementById('refresh-articles-btn').textContent];
      });
    const seen = [];
    for (let second = 9; second >= 1; second -= 1) seen.push(await nextSecond());
    expect(seen).toEqual([9, 8, 7, 6, 5, 4, 3, 2, 1].map((n) => [1, `Refresh (${n}s)`]));
    expect(await button.isDisabled()).toBe(true);
    // A click while cooling down is ignored.
    await button.dispatchEvent('click');
    expect((await calls(page, 'fetch_articles')).length).toBe(2);
    expect(await nextSecond()).toEqual([1, 'Refresh']);
    expect(await button.isDisabled()).toBe(false);
    expect(await page.evaluate(() => window.__seconds.length)).toBe(0);
  });
});

describe('article dialog', () => {
  const markdown = [
    '# Patch 1.2',
    'The forge now',
    'burns hotter.',
    '',
    '- Fixed *embers*',
    '- Added `code`',
    '',
    '| A | B |',
    '|---|---|',
    '| 1 | 2 |',
    '',
    'Read the [notes](https://news.example/notes) or the [wiki](/wiki/page).',
    '',
    '<script>window.__pwned = "script"</script>',
    '<img src="x" onerror="window.__pwned = \'onerror\'">',
    '[click me](javascript:window.__pwned=\'link\')',
    '<iframe src="javascript:parent.__pwned=\'frame\'"></iframe>',
  ].join('\n');

  it('renders GitHub Flavored Markdown, never runs script from it, and sends web links to the browser', async () => {
    const page = await open({
      rules: { 'fetch_articles': { reply: [article({ title: 'Patch notes', badge: 'Update', description: `\n  ${markdown}\n` })] } },
    });
    await page.click('.article-card');
    expect(await hidden(page, '#article-modal')).toBe(false);
    expect(await text(page, '#article-modal-title')).toBe('Patch notes');
    expect(await text(page, '#article-modal-badge')).toBe('Update');
    expect(await page.locator('#article-modal-badge').isVisible()).toBe(true);

    const body = page.locator('#article-modal-body');
    expect(await body.locator('h1').textContent()).toBe('Patch 1.2');
    expect(await body.locator('p').first().evaluate((p) => p.innerHTML)).toBe('The forge now\nburns hotter.');
    expect(await body.locator('br').count()).toBe(0);
    expect(await body.locator('ul > li').count()).toBe(2);
    expect(await body.locator('li em').textContent()).toBe('embers');
    expect(await body.locator('table td').count()).toBe(2);

    await page.waitForTimeout(200);
    expect(await page.evaluate(() => window.__pwned ?? null)).toBeNull();
    expect(await body.locator('script, iframe, [onerror]').count()).toBe(0);
    expect(await body.locator('a[href^="javascript"]').count()).toBe(0);

    const notes = body.locator('a', { hasText: 'notes' });
    expect(await notes.getAttribute('target')).toBe('_blank');
    expect(await notes.getAttribute('rel')).toBe('noopener noreferrer');
    const wiki = body.locator('a', { hasText: 'wiki' });
    expect(await wiki.getAttribute('target')).toBeNull();

    await notes.click();
    await waitForCall(page, 'opener.open_url');
    expect((await calls(page, 'opener.open_url'))[0].payload).toEqual({ url: 'https://news.example/notes' });
    expect(page.url()).toMatch(/^http:\/\/127\.0\.0\.1:/);

    // Close fades the dialog out, then hides it.
    await page.click('#article-modal-close');
    expect(await hidden(page, '#article-modal')).toBe(false);
    await expect.poll(() => hidden(page, '#article-modal')).toBe(true);
  });

  it('fetches nothing an article points to on another host; its own images still load', async () => {
    // Another origin on this machine that counts what it is asked for.
    const elsewhere = [];
    const other = createServer((req, res) => {
      elsewhere.push(req.url);
      res.writeHead(200, { 'content-type': 'image/png' }).end();
    });
    await new Promise((done) => other.listen(0, '127.0.0.1', done));
    try {
      const far = `http://127.0.0.1:${other.address().port}`;
      const remote = [
        `![remote](${far}/markdown.png)`,
        `<img src="${far}/img.png" alt="remote picture">`,
        `<img srcset="${far}/srcset.png 2x" alt="srcset">`,
        `<picture><source srcset="${far}/source.png"><img alt="picture"></picture>`,
        `<video src="${far}/video.mp4" poster="${far}/poster.png" autoplay></video>`,
        `<audio src="${far}/audio.mp3" autoplay></audio>`,
        `<input type="image" src="${far}/input.png">`,
        `<p style="background-image: url('${far}/style.png')">styled</p>`,
      ].join('\n\n');
      // Last, an image of the page's own origin: once it was asked for, the ones above were too.
      const own = '![own](/own-sentinel.png)';
      const page = await open({
        rules: { 'fetch_articles': { reply: [article({ title: 'Remote', description: `${remote}\n\n${own}` })] } },
      });
      await page.click('.article-card');
      await expect.poll(() => server.requests.some((r) => r.path === '/own-sentinel.png')).toBe(true);
      await page.waitForFunction(() =>
        Array.from(document.querySelectorAll('#article-modal-body img')).every((img) => img.complete),
      );
      expect(elsewhere).toEqual([]);
    } finally {
      await new Promise((done) => other.close(done));
    }
  });

  it('hides a blank badge and shows "No content." for a blank body', async () => {
    const page = await open({
      rules: { 'fetch_articles': { reply: [article({ title: 'Quiet', badge: '   ', description: ' \n\t ' })] } },
      reducedMotion: 'reduce',
    });
    await page.click('.article-card');
    expect(await page.locator('#article-modal').evaluate((el) => getComputedStyle(el).animationDuration)).toBe('0.001s');
    expect(await page.locator('#article-modal-badge').isVisible()).toBe(false);
    expect(await page.locator('#article-modal-body > p.articles-empty').textContent()).toBe('No content.');
    // With reduced motion the dialog is gone at once after a click on the backdrop.
    await page.click('#article-modal', { position: { x: 4, y: 4 } });
    await expect.poll(() => hidden(page, '#article-modal')).toBe(true);
  });
});

describe('settings dialog', () => {
  it('opens on the settings page, keeps the chosen tab, and keeps its values across reloads', async () => {
    const page = await open({ reducedMotion: 'reduce' });
    expect(await hidden(page, '#settings-modal')).toBe(true);
    await page.click('#settings-btn');
    expect(await hidden(page, '#settings-modal')).toBe(false);
    expect(await page.locator('#page-settings').isVisible()).toBe(true);
    expect(await page.locator('#page-repair').isVisible()).toBe(false);
    expect(await page.inputValue('#limit-download-speed')).toBe('0');

    await page.fill('#limit-download-speed', '2.5');
    await page.check('#download-updates-only');
    expect(await page.evaluate(() => [localStorage.getItem('downloadSpeedLimit'), localStorage.getItem('downloadUpdatesOnly')]))
      .toEqual(['2.5', 'true']);

    await page.click('.modal-tab[data-tab="repair"]');
    expect(await page.locator('#page-repair').isVisible()).toBe(true);
    expect(await page.locator('#page-settings').isVisible()).toBe(false);
    await page.click('#settings-modal-close');
    await expect.poll(() => hidden(page, '#settings-modal')).toBe(true);
    await page.click('#settings-btn');
    expect(await page.locator('#page-repair').isVisible()).toBe(true);

    await page.reload();
    expect(await page.inputValue('#limit-download-speed')).toBe('2.5');
    expect(await page.isChecked('#download-updates-only')).toBe(true);

    // An emptied field is stored empty and sends no limit.
    await page.click('#settings-btn');
    await page.fill('#limit-download-speed', '');
    await page.uncheck('#download-updates-only');
    expect(await page.evaluate(() => [localStorage.getItem('downloadSpeedLimit'), localStorage.getItem('downloadUpdatesOnly')]))
      .toEqual(['', 'false']);
    const fresh = await open({
      rules: { 'check_for_updates': { reply: { upToDate: false, filesNeedingUpdate: 1, filesToDownload: [{ path: 'a', source: 'game-files', size: 1 }] } } },
      storage: { downloadSpeedLimit: '' },
    });
    await waitForCall(fresh, 'download_updates');
    expect((await calls(fresh, 'download_updates'))[0].payload.args.speedLimitMbps).toBe(0);
  });

  it('reads the stored values again each time it opens', async () => {
    const page = await open({ storage: { downloadSpeedLimit: '7', downloadUpdatesOnly: 'yes' }, reducedMotion: 'reduce' });
    expect(await page.inputValue('#limit-download-speed')).toBe('7');
    expect(await page.isChecked('#download-updates-only')).toBe(false);
    await page.evaluate(() => {
      localStorage.setItem('downloadSpeedLimit', '1.5');
      localStorage.setItem('downloadUpdatesOnly', 'true');
    });
    await page.click('#settings-btn');
    expect(await page.inputValue('#limit-download-speed')).toBe('1.5');
    expect(await page.isChecked('#download-updates-only')).toBe(true);
  });

  it('fades in over a second and reopening during the fade-out keeps it open', async () => {
    const page = await open();
    await page.click('#settings-btn');
    const fade = (p) => p.locator('#settings-modal').evaluate((el) => {
      const style = getComputedStyle(el);
      return [style.animationName, style.animationDuration, style.animationFillMode];
    });
    expect(await fade(page)).toEqual(['fadeIn', '1s', 'both']);
    // A click on the backdrop starts the fade-out; opening again at once cancels the pending hide.
    const during = await page.evaluate(() => {
      const overlay = document.getElementById('settings-modal');
      overlay.dispatchEvent(new MouseEvent('click', { bubbles: true }));
      const fading = [overlay.hidden, getComputedStyle(overlay).animationName];
      document.getElementById('settings-btn').click();
      return fading;
    });
    expect(during).toEqual([false, 'fadeOut']);
    await page.waitForTimeout(1600);
    expect(await hidden(page, '#settings-modal')).toBe(false);
  });
});

describe('social links', () => {
  it('hands web addresses to the browser and ignores "#" and empty ones', async () => {
    const page = await open();
    await page.click('#social-website');
    await page.click('#social-discord');
    await waitForCall(page, 'opener.open_url', 2);
    const opened = (await calls(page, 'opener.open_url')).map((call) => call.payload.url);
    expect(opened).toEqual([
      await page.getAttribute('#social-website', 'href'),
      await page.getAttribute('#social-discord', 'href'),
    ]);
    expect(opened.every((url) => url.startsWith('https://'))).toBe(true);

    for (const address of ['#', '']) {
      await page.evaluate((href) => document.getElementById('social-website').setAttribute('href', href), address);
      const prevented = await page.evaluate(() => {
        const click = new MouseEvent('click', { bubbles: true, cancelable: true });
        document.getElementById('social-website').dispatchEvent(click);
        return click.defaultPrevented;
      });
      expect(prevented).toBe(true);
    }
    expect((await calls(page, 'opener.open_url')).length).toBe(2);
    expect(await page.evaluate(() => location.hash.length > 1)).toBe(true);
  });
});

describe('window buttons', () => {
  it('minimise and close the window', async () => {
    const page = await open();
    await page.click('#titlebar-minimize');
    await page.click('#titlebar-close');
    await waitForCall(page, 'window.close');
    const names = await callNames(page);
    expect(names).toContain('window.minimize');
  });
});

describe('input guards', () => {
  it.each([
    { key: 'F12', mods: {}, filtered: true },
    { key: 'F12', mods: { shiftKey: true }, filtered: true },
    { key: 'r', mods: { ctrlKey: true }, filtered: true },
    { key: 'r', mods: { metaKey: true }, filtered: true },
    { key: 'R', mods: { ctrlKey: true, shiftKey: true }, filtered: false },
    { key: 'r', mods: {}, filtered: false },
    { key: 'I', mods: { ctrlKey: true, shiftKey: true }, filtered: true },
    { key: 'J', mods: { metaKey: true, shiftKey: true }, filtered: true },
    { key: 'C', mods: { ctrlKey: true, shiftKey: true }, filtered: true },
    { key: 'I', mods: { ctrlKey: true }, filtered: false },
    { key: 'i', mods: { ctrlKey: true, shiftKey: true }, filtered: false },
    { key: 'U', mods: { ctrlKey: true }, filtered: true },
    { key: 'u', mods: { ctrlKey: true }, filtered: true },
    { key: 'c', mods: { ctrlKey: true }, filtered: false },
    { key: 'F5', mods: {}, filtered: false },
    { key: 'a', mods: {}, filtered: false },
  ])('$key with $mods filtered: $filtered', async ({ key, mods, filtered }) => {
    const page = session.page.url().startsWith(server.url) ? session.page : await open();
    const prevented = await page.evaluate(
      ([k, m]) => {
        const event = new KeyboardEvent('keydown', { key: k, ...m, bubbles: true, cancelable: true });
        document.getElementById('limit-download-speed').dispatchEvent(event);
        return event.defaultPrevented;
      },
      [key, mods],
    );
    expect(prevented).toBe(filtered);
  });

  it('suppresses the context menu, in text fields too', async () => {
    const page = await open();
    const prevented = await page.evaluate(() =>
      ['#play-btn', '#limit-download-speed', 'body'].map((selector) => {
        const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        document.querySelector(selector).dispatchEvent(event);
        return event.defaultPrevented;
      }),
    );
    expect(prevented).toEqual([true, true, true]);
  });
});

describe('look', () => {
  // The largest channel difference between two screenshots of the same area, decoded in the page.
  const largestDifference = (page, before, after) =>
    page.evaluate(async ([a, b]) => {
      const pixels = async (png) => {
        const image = new Image();
        image.src = `data:image/png;base64,${png}`;
        await image.decode();
        const canvas = document.createElement('canvas');
        canvas.width = image.width;
        canvas.height = image.height;
        const context = canvas.getContext('2d');
        context.drawImage(image, 0, 0);
        return context.getImageData(0, 0, canvas.width, canvas.height).data;
      };
      const [first, second] = [await pixels(a), await pixels(b)];
      let largest = 0;
      for (let i = 0; i < first.length; i += 1) largest = Math.max(largest, Math.abs(first[i] - second[i]));
      return largest;
    }, [before.toString('base64'), after.toString('base64')]);

  it.each([
    { name: 'an action button', selector: '#check-files-btn' },
    { name: 'a social link', selector: '#social-website' },
  ])('the hover halo of $name can be seen', async ({ selector }) => {
    const page = await open();
    await expect.poll(() => page.locator('#check-files-btn').isEnabled()).toBe(true);
    // A still picture: no video behind, no easing between the two shots.
    await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; } .launcher-bg-video { display: none; }' });
    const box = await page.locator(selector).boundingBox();
    const clip = { x: Math.floor(box.x - 8), y: Math.floor(box.y - 8), width: Math.ceil(box.width + 16), height: Math.ceil(box.height + 16) };
    await page.hover(selector);
    const withHalo = await page.screenshot({ clip });
    const noHalo = await page.addStyleTag({ content: `${selector}::before { opacity: 0 !important; }` });
    const withoutHalo = await page.screenshot({ clip });
    await noHalo.evaluate((tag) => tag.remove());
    expect(await largestDifference(page, withHalo, withoutHalo)).toBeGreaterThanOrEqual(10);
  });
});

describe('markup', () => {
  it('starts with the texts and state of the layout', async () => {
    const page = await open({ rules: { 'window.center': { hold: true }, 'check_for_updates': { hold: true } } });
    // Once the first check is out (and held), nothing else changes the page under the test.
    await waitForCall(page, 'check_for_updates');
    const initial = await page.evaluate(() => ({
      title: document.title,
      lang: document.documentElement.lang,
      titlebar: document.querySelector('.titlebar-title').textContent,
      time: document.querySelector('.download-time').textContent,
      file: document.getElementById('download-file').textContent,
      size: document.getElementById('download-size').textContent,
      percent: document.getElementById('percent-number').textContent + document.querySelector('.percent-sign').textContent,
      dialogsHidden: [...document.querySelectorAll('.modal-overlay')].map((o) => o.hidden),
      video: (() => {
        const v = document.querySelector('video.launcher-bg-video');
        return [v.muted, v.loop, v.preload, v.getAttribute('aria-hidden'), v.querySelector('source').type];
      })(),
      buttons: [...document.querySelectorAll('button')].every((b) => b.type === 'button'),
      bars: [...document.querySelectorAll('.progress-bar')].map((b) => [b.id, b.getAttribute('role'), b.querySelectorAll('.progress-fill').length]),
      assets: [...document.querySelectorAll('script[src], link[rel=stylesheet], img, source')].map((e) => e.getAttribute('src') ?? e.getAttribute('href')),
    }));
    expect(initial.title).toBe('Quorsan Launcher');
    expect(initial.lang).toBe('en');
    expect(initial.titlebar).toBe('Emberfall Launcher');
    expect(initial.time).toBe('Time remaining: --:-- (0 KB/s)');
    expect(initial.file).toBe('[0/0] Ready');
    expect(initial.size).toBe('0 MB / 0 MB');
    expect(initial.percent).toBe('0%');
    expect(initial.dialogsHidden).toEqual([true, true, true]);
    expect(initial.video).toEqual([true, true, 'none', 'true', 'video/mp4']);
    expect(initial.buttons).toBe(true);
    expect(initial.bars).toEqual([['overall-progress', 'progressbar', 1], ['current-progress', 'progressbar', 1]]);
    const local = initial.assets.filter((a) => a.startsWith('/assets/'));
    expect(local.map((a) => a.replace(/-[\w-]{8}\./, '-HASH.'))).toEqual([
      '/assets/index-HASH.js',
      '/assets/index-HASH.css',
      '/assets/bg_video-HASH.mp4',
      '/assets/logo-HASH.png',
    ]);
    // The time and file lines show only while the panel is active.
    for (const active of [false, true]) {
      await page.locator('.download-panel').evaluate((el, on) => el.classList.toggle('download-active', on), active);
      expect(await page.locator('.download-file').isVisible()).toBe(active);
      expect(await page.locator('.download-time').isVisible()).toBe(active);
      expect(await page.locator('.download-size').isVisible()).toBe(true);
    }
  });
});
