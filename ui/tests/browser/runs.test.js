// Start-up, the update check, the download with its progress, repairs, completion
// events and PLAY, in Chromium against the built page and a fake shell.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import {
  barWidth,
  callNames,
  calls,
  emit,
  launchBrowser,
  newSession,
  settle,
  startServer,
  statusHistory,
  text,
  waitForCall,
} from './harness.js';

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

// No test may leave an uncaught error in the page.
afterEach(() => {
  expect(session.pageErrors).toEqual([]);
});

const open = (options) => session.open(options);

const UP_TO_DATE = { upToDate: true, filesNeedingUpdate: 0, filesToDownload: [] };
const FILES = [
  { path: 'system/ef.exe', source: 'game-files', size: 4000 },
  { path: 'data\\maps\\town.pak', source: 'updates', size: 6000 },
  { path: 'data/patch.bin', source: 'updates', size: 1000 },
];
const NEEDS = (files) => ({ upToDate: false, filesNeedingUpdate: files.length, filesToDownload: files });
const HOURS_AGO = (hours) => new Date(Date.now() - hours * 3600_000).toISOString();

const progress = (fields) => ({
  currentFileIndex: 0,
  totalFiles: 2,
  currentFilePath: 'system/ef.exe',
  currentFileBytes: 0,
  currentFileTotal: 4000,
  overallPercent: 0,
  totalBytesToDownload: 10000,
  totalBytesDownloaded: 0,
  speedBytesPerSec: 0,
  ...fields,
});

const BUSY_BUTTONS = ['#play-btn', '#check-files-btn', '#settings-btn', '#quick-repair-btn', '#full-repair-btn'];
const disabledStates = (page) =>
  page.evaluate((ids) => ids.map((id) => document.querySelector(id).disabled), BUSY_BUTTONS);
const panelActive = (page) => page.locator('.download-panel').evaluate((el) => el.classList.contains('download-active'));
const isReady = (page) => page.locator('#play-btn').evaluate((el) => el.classList.contains('ready'));
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const lastChecked = (page) => text(page, '#last-checked-label .placeholder');
const lastUpdated = (page) => text(page, '#last-updated-label .placeholder');
const errorShown = async (page) => !(await page.locator('#error-modal').evaluate((el) => el.hidden));

describe('start-up', () => {
  it('centres before showing, subscribes before the first check, and checks 100 ms after the first frame', async () => {
    const early = progress({ totalBytesDownloaded: 3 * 1048576, totalBytesToDownload: 8 * 1048576 });
    const page = await open({
      rules: { 'check_for_updates': { reply: UP_TO_DATE, emitFirst: [['download-progress', early]] } },
    });
    await waitForCall(page, 'check_for_updates');
    const names = await callNames(page);
    expect(names.indexOf('window.center')).toBe(0);
    expect(names.indexOf('window.show')).toBeGreaterThan(names.indexOf('window.center'));
    expect(names.indexOf('fetch_articles')).toBeLessThan(names.indexOf('check_for_updates'));

    // An event sent the moment the check arrives reaches the page: both listeners were in place.
    await expect.poll(() => text(page, '#download-size')).toBe('3.00 MB / 8.00 MB');

    const [check] = await calls(page, 'check_for_updates');
    const firstFrameAt = await page.evaluate(() => window.__fake.firstFrameAt);
    expect(check.at - firstFrameAt).toBeGreaterThanOrEqual(95);
    expect(check.at - firstFrameAt).toBeLessThan(5000);
    expect(check.payload).toEqual({});
  });

  it('shows the window while the web-font service has not answered, and takes the font once it does', async () => {
    const fontSheet = /^https:\/\/fonts\.googleapis\.com\//;
    let answerFontSheet;
    const fontSheetAnswered = new Promise((resolve) => {
      answerFontSheet = resolve;
    });
    const holdFontSheet = async (route) => {
      await fontSheetAnswered;
      await route.fulfill({ contentType: 'text/css', body: 'body { --web-font-sheet: applied; }' });
    };
    await session.page.context().route(fontSheet, holdFontSheet);
    try {
      // The page's load event waits for every style sheet, so only the navigation is awaited.
      const page = await open({ waitUntil: 'commit' });
      await waitForCall(page, 'window.show');
      const applied = () =>
        page.evaluate(() => getComputedStyle(document.body).getPropertyValue('--web-font-sheet').trim());
      expect(await applied()).toBe('');
      answerFontSheet();
      await expect.poll(applied).toBe('applied');
    } finally {
      answerFontSheet();
      await session.page.context().unroute(fontSheet, holdFontSheet);
    }
  });

  it('shows the window even when centring is refused', async () => {
    const page = await open({ rules: { 'window.center': { error: 'Command window.center not allowed by ACL' } } });
    await waitForCall(page, 'window.show');
    const names = await callNames(page);
    expect(names.filter((name) => name === 'window.show')).toHaveLength(1);
  });

  it('starts with the stored times, PLAY plain and enabled, and loads the video only after the first frame', async () => {
    const page = await open({
      rules: { 'check_for_updates': { hold: true } },
      storage: { 'launcher-last-checked': HOURS_AGO(3), 'launcher-last-updated': HOURS_AGO(1) },
    });
    expect(await lastUpdated(page)).toBe('1 hour ago');
    expect(await isReady(page)).toBe(false);
    await waitForCall(page, 'check_for_updates');
    expect(await lastChecked(page)).toBe('Checking…');

    const firstFrameWall = await page.evaluate(() => performance.timeOrigin + window.__fake.firstFrameAt);
    // The server's request log spans every test of the file: only this page's requests count.
    const videoRequests = () =>
      server.requests.filter((r) => r.path.includes('/assets/bg_video-') && r.at >= firstFrameWall - 50);
    await expect.poll(() => videoRequests().length).toBeGreaterThan(0);
    expect(videoRequests()[0].at - firstFrameWall).toBeGreaterThanOrEqual(180);
  });
});

describe('background video', () => {
  const videoState = (page) =>
    page.locator('video.launcher-bg-video').evaluate((video) => ({
      blob: video.src.startsWith('blob:'),
      source: video.currentSrc.replace(/^.*\/assets\//, '/assets/').replace(/-[\w-]{8}\./, '-HASH.'),
      playing: !video.paused && video.readyState >= 2,
    }));

  it('plays its source muted and looping once loaded', async () => {
    const page = await open({ rules: { 'check_for_updates': { hold: true } } });
    await expect.poll(() => videoState(page), { timeout: 15_000 }).toEqual({ blob: false, source: '/assets/bg_video-HASH.mp4', playing: true });
  });

  it('falls back to Media Source Extensions when the media player cannot fetch the file', async () => {
    // As on an engine whose media player cannot use the shell's scheme: media requests fail, fetch works.
    const refuseMedia = (route) => (route.request().resourceType() === 'media' ? route.abort() : route.continue());
    await session.page.route('**/assets/bg_video-*.mp4', refuseMedia);
    try {
      const page = await open({ rules: { 'check_for_updates': { hold: true } } });
      await expect.poll(() => videoState(page), { timeout: 15_000 }).toMatchObject({ blob: true, playing: true });
      const duration = await page.locator('video.launcher-bg-video').evaluate((video) => video.duration);
      expect(duration).toBeGreaterThan(4);
      expect(duration).toBeLessThan(5);
    } finally {
      await session.page.unroute('**/assets/bg_video-*.mp4', refuseMedia);
    }
  });
});

describe('update check', () => {
  it('with nothing to fetch: full bars, PLAY ready, times written, no download', async () => {
    const page = await open({
      rules: { 'check_for_updates': { reply: UP_TO_DATE } },
      storage: { 'launcher-last-checked': HOURS_AGO(50), 'launcher-last-updated': HOURS_AGO(2) },
    });
    await expect.poll(() => isReady(page)).toBe(true);
    expect(await statusHistory(page, 'last-checked-label')).toEqual(['Never', '2 days ago', 'Checking…', 'Done.']);
    expect(await statusHistory(page, 'last-updated-label')).toEqual(['Never', '2 hours ago']);
    expect(await text(page, '#percent-number')).toBe('100');
    expect(await barWidth(page, 'overall-progress')).toBe(100);
    expect(await barWidth(page, 'current-progress')).toBe(100);
    expect(await page.locator('#overall-progress').getAttribute('aria-valuenow')).toBe('100');
    const checkedAt = await stored(page, 'launcher-last-checked');
    expect(checkedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(Date.now() - Date.parse(checkedAt)).toBeLessThan(10_000);
    expect(await disabledStates(page)).toEqual([false, false, false, false, false]);
    expect(await panelActive(page)).toBe(false);
    expect(await callNames(page)).not.toContain('download_updates');
  });

  it('downloads what is missing, with progress that never runs the overall bar backwards', async () => {
    const page = await open({
      rules: { 'check_for_updates': { reply: NEEDS(FILES.slice(0, 2)) }, 'download_updates': { hold: true } },
      storage: { 'launcher-last-updated': HOURS_AGO(5) },
    });
    await waitForCall(page, 'download_updates');
    const [download] = await calls(page, 'download_updates');
    expect(download.payload).toEqual({ args: { filesToDownload: FILES.slice(0, 2), speedLimitMbps: 0 } });
    expect(await lastChecked(page)).toBe('Done.');
    expect(await disabledStates(page)).toEqual([true, true, true, true, true]);
    expect(await panelActive(page)).toBe(true);
    await expect(page.locator('#download-file').isVisible()).resolves.toBe(true);

    // First event of the run: a new file, so the current bar jumps to 0 without easing.
    const first = progress({ currentFileBytes: 2000, overallPercent: 20, totalBytesDownloaded: 2000, speedBytesPerSec: 1024 });
    const fillRightAfter = await page.evaluate((payload) => {
      window.__fake.emit('download-progress', payload);
      const fill = document.querySelector('#current-progress .progress-fill');
      return { width: fill.style.width, transition: fill.style.transition };
    }, first);
    expect(fillRightAfter).toEqual({ width: '0%', transition: 'none' });
    expect(await barWidth(page, 'overall-progress')).toBe(20);
    expect(await text(page, '#download-file')).toBe('[0/2] ef.exe');
    expect(await text(page, '#download-size')).toBe('1.95 KB / 9.77 KB');
    expect(await text(page, '#download-speed')).toBe('1.00 KB/s');
    expect(await text(page, '#download-time-remaining')).toBe('0:08');
    expect(await text(page, '#percent-number')).toBe('20');

    // Same file: the bar follows its bytes, eased again after the jump.
    await emit(page, 'download-progress', progress({ currentFileBytes: 3000, overallPercent: 40, totalBytesDownloaded: 4000, speedBytesPerSec: 61 }));
    expect(await barWidth(page, 'current-progress')).toBe(75);
    await expect.poll(() => page.locator('#current-progress .progress-fill').evaluate((el) => el.style.transition)).toBe('');
    expect(await text(page, '#download-time-remaining')).toBe('1:39');

    // Overall falls back: the bar stays, the number follows the event.
    await emit(page, 'download-progress', progress({ currentFileBytes: 3500, overallPercent: 35.5, totalBytesDownloaded: 4500 }));
    expect(await barWidth(page, 'overall-progress')).toBe(40);
    expect(await text(page, '#percent-number')).toBe('36');
    expect(await text(page, '#download-time-remaining')).toBe('0:00');
    expect(await text(page, '#download-speed')).toBe('0 KB/s');

    // Next file (reported with a backslash path): current bar back to 0, counter advances.
    await emit(page, 'download-progress', progress({ currentFileIndex: 1, currentFilePath: 'data\\maps\\town.pak', currentFileBytes: 600, currentFileTotal: 6000, overallPercent: 46, totalBytesDownloaded: 4600 }));
    expect(await barWidth(page, 'current-progress')).toBe(0);
    expect(await text(page, '#download-file')).toBe('[1/2] town.pak');
    await emit(page, 'download-progress', progress({ currentFileIndex: 1, currentFilePath: 'data\\maps\\town.pak', currentFileBytes: 600, currentFileTotal: null, overallPercent: 46, totalBytesDownloaded: 4600 }));
    expect(await barWidth(page, 'current-progress')).toBe(50);

    await emit(page, 'download-complete', { success: true });
    expect(await barWidth(page, 'overall-progress')).toBe(100);
    expect(await barWidth(page, 'current-progress')).toBe(100);
    expect(await text(page, '#percent-number')).toBe('100');
    expect(await text(page, '#download-file')).toBe('[1/2] town.pak');
    expect(await isReady(page)).toBe(false);

    await settle(page, 'download_updates', { reply: null });
    await expect.poll(() => isReady(page)).toBe(true);
    expect(await lastUpdated(page)).toBe('just now');
    expect(Date.now() - Date.parse(await stored(page, 'launcher-last-updated'))).toBeLessThan(10_000);
    expect(await disabledStates(page)).toEqual([false, false, false, false, false]);
    expect(await panelActive(page)).toBe(false);
    expect(await errorShown(page)).toBe(false);
  });

  it('with "Download only updates" sends only update entries, with the stored speed limit', async () => {
    const page = await open({
      rules: { 'check_for_updates': { reply: NEEDS(FILES) }, 'download_updates': { reply: null } },
      storage: { downloadUpdatesOnly: 'true', downloadSpeedLimit: '2.5' },
    });
    await waitForCall(page, 'download_updates');
    const [download] = await calls(page, 'download_updates');
    expect(download.payload).toEqual({ args: { filesToDownload: FILES.slice(1), speedLimitMbps: 2.5 } });
    await expect.poll(() => lastUpdated(page)).toBe('just now');
  });

  it('with "Download only updates" and only base files left counts as complete', async () => {
    const updatedAt = HOURS_AGO(30);
    const page = await open({
      rules: { 'check_for_updates': { reply: NEEDS(FILES.slice(0, 1)) } },
      storage: { downloadUpdatesOnly: 'true', 'launcher-last-updated': updatedAt },
    });
    await expect.poll(() => isReady(page)).toBe(true);
    expect(await text(page, '#percent-number')).toBe('100');
    expect(await lastUpdated(page)).toBe('1 day ago');
    expect(await stored(page, 'launcher-last-updated')).toBe(updatedAt);
    expect(await stored(page, 'launcher-last-checked')).not.toBeNull();
    expect(await callNames(page)).not.toContain('download_updates');
  });

  it('that fails shows the error line and dialog, keeps the stored time and allows a new check', async () => {
    const checkedAt = HOURS_AGO(4);
    const failure = 'Failed to fetch version: <b>503</b> Service Unavailable';
    const page = await open({
      rules: { 'check_for_updates': { error: failure } },
      storage: { 'launcher-last-checked': checkedAt },
    });
    await expect.poll(() => errorShown(page)).toBe(true);
    expect(await text(page, '#error-modal-message')).toBe(failure);
    expect(await page.locator('#error-modal-message b').count()).toBe(0);
    expect(await lastChecked(page)).toBe(`Error: ${failure}`);
    expect(await stored(page, 'launcher-last-checked')).toBe(checkedAt);
    expect(await disabledStates(page)).toEqual([false, false, false, false, false]);
    expect(await panelActive(page)).toBe(false);
    expect(await isReady(page)).toBe(false);

    await page.click('#error-modal-ok');
    expect(await errorShown(page)).toBe(false);

    // "error" allows a new run; this one fails in the download instead.
    await page.evaluate(() => {
      window.__fake.rules.check_for_updates = { reply: { upToDate: false, filesNeedingUpdate: 1, filesToDownload: [{ path: 'a', source: 'updates', size: 1 }] } };
      window.__fake.rules.download_updates = { error: 'Failed to write file: disk full' };
    });
    await page.click('#check-files-btn');
    await expect.poll(() => errorShown(page)).toBe(true);
    expect(await text(page, '#error-modal-message')).toBe('Failed to write file: disk full');
    expect(await lastChecked(page)).toBe('Error: Failed to write file: disk full');
    expect(Date.parse(await stored(page, 'launcher-last-checked'))).toBeGreaterThan(Date.parse(checkedAt));

    // Close button and backdrop close the dialog too; a click on the panel does not.
    await page.click('#error-modal .modal-content', { position: { x: 30, y: 100 } });
    expect(await errorShown(page)).toBe(true);
    await page.click('#error-modal', { position: { x: 5, y: 5 } });
    expect(await errorShown(page)).toBe(false);
  });

  it('ignores a second start while one runs', async () => {
    const page = await open({ rules: { 'check_for_updates': { hold: true } } });
    await waitForCall(page, 'check_for_updates');
    await page.locator('#check-files-btn').evaluate((button) => {
      button.disabled = false;
      button.click();
    });
    await page.waitForTimeout(50);
    expect((await calls(page, 'check_for_updates')).length).toBe(1);
  });
});

describe('completion events', () => {
  it('show a failure other than "cancelled" and fill the bars on success, in any state', async () => {
    const page = await open({ rules: { 'check_for_updates': { hold: true } } });
    await waitForCall(page, 'check_for_updates');
    const cases = [
      { payload: { success: false, error: 'cancelled' }, shown: null },
      { payload: { success: false }, shown: null },
      { payload: { success: false, error: '' }, shown: null },
      { payload: { error: 'Failed to download data/x.pak: no success key' }, shown: null },
      { payload: { success: false, error: 'Cancelled' }, shown: 'Cancelled' },
      { payload: { success: false, error: 'Failed to download data/x.pak: 404 Not Found' }, shown: 'Failed to download data/x.pak: 404 Not Found' },
    ];
    for (const { payload, shown } of cases) {
      const trace = JSON.stringify(payload);
      await emit(page, 'download-complete', payload);
      expect(await errorShown(page), trace).toBe(shown !== null);
      if (shown !== null) expect(await text(page, '#error-modal-message'), trace).toBe(shown);
      expect(await barWidth(page, 'overall-progress'), trace).toBe(0);
      await page.evaluate(() => {
        document.getElementById('error-modal').hidden = true;
      });
    }
    await emit(page, 'download-complete', { success: true });
    expect(await barWidth(page, 'overall-progress')).toBe(100);
    expect(await text(page, '#percent-number')).toBe('100');
    expect(await panelActive(page)).toBe(true);
  });

  it('note a replaced launcher in the download panel until the restart, and only then', async () => {
    const page = await open({ rules: { 'check_for_updates': { hold: true } } });
    await waitForCall(page, 'check_for_updates');
    const noteShown = () => page.locator('#launcher-updated-note').isVisible();
    for (const payload of [
      { success: true },
      { success: true, launcherUpdated: false },
      { success: false, error: 'cancelled', launcherUpdated: true },
      { success: true, launcherUpdated: 'yes' },
    ]) {
      await emit(page, 'download-complete', payload);
      expect(await noteShown(), JSON.stringify(payload)).toBe(false);
    }
    await emit(page, 'download-complete', { success: true, launcherUpdated: true });
    expect(await noteShown()).toBe(true);
    expect(await text(page, '#launcher-updated-note')).toBe('Launcher updated: restart it to use the new version.');
    expect(await errorShown(page)).toBe(false);

    // A later run does not hide it: the running launcher is still the old one.
    await settle(page, 'check_for_updates', { reply: UP_TO_DATE });
    await page.click('#check-files-btn');
    await emit(page, 'download-complete', { success: true });
    expect(await noteShown()).toBe(true);
  });
});

describe('repair', () => {
  const openRepairTab = async (page) => {
    await page.click('#settings-btn');
    await page.click('.modal-tab[data-tab="repair"]');
  };

  it('fetches every listed file, even with "Download only updates", and leaves the check line alone', async () => {
    const page = await open({
      rules: {
        'check_for_updates': { reply: UP_TO_DATE },
        'repair_check': { hold: true },
        'download_updates': { hold: true },
      },
      storage: { downloadUpdatesOnly: 'true' },
    });
    await expect.poll(() => lastChecked(page)).toBe('Done.');
    await openRepairTab(page);
    await page.click('#quick-repair-btn');
    await waitForCall(page, 'repair_check');
    expect((await calls(page, 'repair_check'))[0].payload).toEqual({ args: { mode: 'quick' } });
    expect(await panelActive(page)).toBe(true);
    expect(await text(page, '#percent-number')).toBe('0');
    // The settings dialog fades out and is then hidden.
    await expect.poll(() => page.locator('#settings-modal').evaluate((el) => el.hidden)).toBe(true);

    await settle(page, 'repair_check', { reply: NEEDS(FILES) });
    await waitForCall(page, 'download_updates');
    expect((await calls(page, 'download_updates'))[0].payload.args.filesToDownload).toEqual(FILES);
    expect((await calls(page, 'download_updates'))[0].payload.args).not.toHaveProperty('wholeFiles');
    await settle(page, 'download_updates', { reply: null });
    await expect.poll(() => lastUpdated(page)).toBe('just now');
    expect(await text(page, '#percent-number')).toBe('100');
    expect(await lastChecked(page)).toBe('Done.');
    expect(await disabledStates(page)).toEqual([false, false, false, false, false]);
    expect(await panelActive(page)).toBe(false);
  });

  it('full re-downloads every file whole, reusing nothing on disk', async () => {
    const page = await open({
      rules: {
        'check_for_updates': { reply: UP_TO_DATE },
        'repair_check': { reply: NEEDS(FILES) },
        'download_updates': { reply: null },
      },
    });
    await expect.poll(() => lastChecked(page)).toBe('Done.');
    await openRepairTab(page);
    await page.click('#full-repair-btn');
    await waitForCall(page, 'download_updates');
    const [download] = await calls(page, 'download_updates');
    expect(download.payload.args.filesToDownload).toEqual(FILES);
    expect(download.payload.args.wholeFiles).toBe(true);
  });

  it('that finds nothing fills the bars and stores no time', async () => {
    const checkedAt = HOURS_AGO(6);
    const updatedAt = HOURS_AGO(7);
    const page = await open({
      rules: { 'check_for_updates': { error: 'Failed to fetch version: offline' }, 'repair_check': { reply: UP_TO_DATE } },
      storage: { 'launcher-last-checked': checkedAt, 'launcher-last-updated': updatedAt },
      reducedMotion: 'reduce',
    });
    await expect.poll(() => errorShown(page)).toBe(true);
    await page.click('#error-modal-close');
    await openRepairTab(page);
    await page.click('#full-repair-btn');
    await expect.poll(() => isReady(page)).toBe(true);
    expect((await calls(page, 'repair_check'))[0].payload).toEqual({ args: { mode: 'full' } });
    expect(await barWidth(page, 'overall-progress')).toBe(100);
    expect(await stored(page, 'launcher-last-checked')).toBe(checkedAt);
    expect(await stored(page, 'launcher-last-updated')).toBe(updatedAt);
    expect(await lastChecked(page)).toBe('Error: Failed to fetch version: offline');
    expect(await lastUpdated(page)).toBe('7 hours ago');
  });

  it('that fails shows the error and returns to idle', async () => {
    const page = await open({
      rules: { 'check_for_updates': { reply: UP_TO_DATE }, 'repair_check': { error: 'Failed to fetch listfile: 404 Not Found' } },
      reducedMotion: 'reduce',
    });
    await expect.poll(() => lastChecked(page)).toBe('Done.');
    await openRepairTab(page);
    await page.click('#quick-repair-btn');
    await expect.poll(() => errorShown(page)).toBe(true);
    expect(await text(page, '#error-modal-message')).toBe('Failed to fetch listfile: 404 Not Found');
    expect(await lastChecked(page)).toBe('Done.');
    expect(await disabledStates(page)).toEqual([false, false, false, false, false]);
    expect(await panelActive(page)).toBe(false);
  });
});

describe('PLAY', () => {
  it('starts the game, then minimises the window', async () => {
    const page = await open({ rules: { 'check_for_updates': { reply: UP_TO_DATE } } });
    await expect.poll(() => isReady(page)).toBe(true);
    await page.click('#play-btn');
    await waitForCall(page, 'window.minimize');
    const names = await callNames(page);
    expect(names.indexOf('launch_game')).toBeLessThan(names.indexOf('window.minimize'));
  });

  it('shows a failure to start and leaves the window alone', async () => {
    const page = await open({
      rules: { 'check_for_updates': { reply: UP_TO_DATE }, 'launch_game': { error: 'Failed to launch game: not found' } },
    });
    await expect.poll(() => isReady(page)).toBe(true);
    await page.click('#play-btn');
    await expect.poll(() => errorShown(page)).toBe(true);
    expect(await text(page, '#error-modal-message')).toBe('Failed to launch game: not found');
    expect(await callNames(page)).not.toContain('window.minimize');
  });
});
