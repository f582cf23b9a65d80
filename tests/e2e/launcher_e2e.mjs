// End-to-end test: the real launcher window (the test build that admits a
// WebDriver) under Xvfb, against a sample release published with
// launcher-publish and served by nginx over HTTPS on 127.0.0.1.
//
//   node tests/e2e/launcher_e2e.mjs --build BUILD_DIR [--keep]
//
// 1. First start: the page checks and downloads everything; the files on
//    disk equal the release, each fetched once.
// 2. PLAY starts the stand-in game (its marker file appears) and the window
//    is minimised.
// 3. Second start: the cheap path; the server sees the version request (and
//    the page's news request) and nothing else.
// 4. A damaged file is found and fetched again by a quick repair, alone.
// 5. A full repair fetches every file again.
import { execFileSync, spawn } from 'node:child_process';
import {
  cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { WebDriver } from './webdriver.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const argv = process.argv.slice(2);
const build = resolve(argv[argv.indexOf('--build') + 1] ?? 'build/release');
const keep = argv.includes('--keep');

const launcherBuilt = join(build, 'src/main/launcher_under_test');
const publishBin = join(build, 'tools/publish/launcher-publish');
for (const needed of [launcherBuilt, publishBin]) {
  if (!existsSync(needed)) {
    console.error(`e2e: ${needed} is not built`);
    process.exit(1);
  }
}

const work = mkdtempSync(join(build, 'e2e-'));
const release = join(work, 'release');
const published = join(work, 'www/launcher-files');
const serverState = join(work, 'server');
const install = join(work, 'install');
const shots = join(work, 'screenshots');
const settingsFile = join(install, 'launcher-settings.json');
const marker = join(install, 'ef-started.marker');
const versionCache = join(install, 'version-cache.txt');
const TITLE = 'Quorsan Launcher';

const started = Date.now();
const failures = [];
function say(text) {
  console.log(`==== [${((Date.now() - started) / 1000).toFixed(1).padStart(5)}s] ${text}`);
}
function check(name, ok, detail = '') {
  console.log(`  ${ok ? 'ok  ' : 'FAIL'} ${name}${detail ? `: ${detail}` : ''}`);
  if (!ok) failures.push(name);
  return ok;
}
function run(command, args, options = {}) {
  return execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options });
}
async function waitFor(what, condition, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    let value;
    try {
      value = await condition();
    } catch { value = false; }
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs / 1000} s waiting for ${what}`);
    await sleep(250);
  }
}

// ------------------------------------------------------------ the display
const children = [];
function startChild(command, args, env) {
  const child = spawn(command, args, { env, stdio: 'ignore' });
  children.push(child);
  return child;
}
async function startDisplay() {
  for (let n = 140; n < 200; n++) {
    if (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) continue;
    const xvfb = startChild('Xvfb', [`:${n}`, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], process.env);
    try {
      await waitFor('Xvfb', () => existsSync(`/tmp/.X11-unix/X${n}`), 5000);
    } catch {
      xvfb.kill();
      continue;
    }
    const display = `:${n}`;
    // A window manager, so that minimising is what it is on a desktop.
    startChild('openbox', ['--sm-disable'], { ...process.env, DISPLAY: display });
    await sleep(500);
    return display;
  }
  throw new Error('no free X display');
}

// ------------------------------------------------------------- the server
function accessLog() {
  const log = join(serverState, 'access.log');
  return readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => {
    const [method, uri, status] = line.split(' ');
    return { method, path: decodeURIComponent(uri.replace(/^\/launcher-files\//, '')), status: Number(status) };
  });
}
function clearAccessLog() {
  writeFileSync(join(serverState, 'access.log'), '');
}
const isFile = (request) => /^(game-files|updates)\//.test(request.path);
const count = (requests, path) => requests.filter((r) => r.path === path).length;

function releaseFiles() {
  const files = [];
  const walk = (folder) => {
    for (const name of readdirSync(folder)) {
      const full = join(folder, name);
      if (statSync(full).isDirectory()) walk(full);
      else files.push(relative(release, full));
    }
  };
  walk(join(release, 'game-files'));
  walk(join(release, 'updates'));
  return files.sort();
}

function verifyClient() {
  try {
    return { ok: true, text: run(publishBin, ['verify', published, '--settings', settingsFile, '--client', install]) };
  } catch (failure) {
    return { ok: false, text: `${failure.stdout}${failure.stderr}` };
  }
}

// ----------------------------------------------------------- the window
function launcherWindows(display) {
  try {
    return run('xdotool', ['search', '--name', `^${TITLE}$`], { env: { ...process.env, DISPLAY: display } })
      .split('\n').filter(Boolean);
  } catch { return []; }
}
function windowState(display, id) {
  try {
    const text = run('xprop', ['-id', id, 'WM_STATE'], { env: { ...process.env, DISPLAY: display } });
    return /window state: (\w+)/.exec(text)?.[1] ?? 'none';
  } catch { return 'gone'; }
}
const pageIdle = (session) => session.script(`
  const play = document.getElementById('play-btn');
  return play.classList.contains('ready') && !play.disabled &&
         !document.querySelector('.download-panel').classList.contains('download-active');`);
async function saveShot(session, name) {
  try {
    writeFileSync(join(shots, name), await session.screenshot());
  } catch (failure) {
    console.log(`  (no screenshot ${name}: ${failure.message})`);
  }
}
function stopStandIn() {
  const pid = /pid (\d+)/.exec(existsSync(marker) ? readFileSync(marker, 'utf8') : '')?.[1];
  if (pid) {
    try { process.kill(Number(pid)); } catch { /* already gone */ }
  }
}

// ------------------------------------------------------------------ test
let driver;
let session;
try {
  say(`preparing ${work}`);
  mkdirSync(install, { recursive: true });
  mkdirSync(shots, { recursive: true });
  mkdirSync(published, { recursive: true });
  // Small: the large file is 16 MiB here (the demo's is hundreds).
  run('bash', [join(root, 'scripts/demo/make-release.sh'), release, '16']);
  const baseUrl = run('bash', [join(root, 'scripts/demo/server.sh'), 'start', serverState, published]).trim();
  cpSync(join(serverState, 'ca.pem'), join(install, 'ca.pem'));
  writeFileSync(settingsFile, JSON.stringify({ fileServerBaseUrl: baseUrl, caFile: 'ca.pem' }));
  run(publishBin, [release, published, '--version', '1.4.0', '--news', join(release, 'news'),
    '--settings', settingsFile]);
  cpSync(launcherBuilt, join(install, 'launcher'));
  const files = releaseFiles();
  say(`release of ${files.length} files served at ${baseUrl}`);

  const display = await startDisplay();
  const xdg = join(work, 'xdg');
  const env = {
    ...process.env, DISPLAY: display,
    // A fresh profile: the page's stored settings start empty.
    XDG_DATA_HOME: join(xdg, 'data'), XDG_CACHE_HOME: join(xdg, 'cache'), XDG_CONFIG_HOME: join(xdg, 'config'),
  };
  driver = await WebDriver.start({ port: 20000 + Math.floor(Math.random() * 40000), env });

  // 1 ------------------------------------------------------------------
  say('first start: check and download everything');
  clearAccessLog();
  session = await driver.newSession(join(install, 'launcher'));
  await waitFor('the first download', async () => existsSync(versionCache) && await pageIdle(session), 240000);
  await saveShot(session, '1-first-start-done.png');
  let verified = verifyClient();
  check('files on disk equal the release', verified.ok, verified.text.trim().split('\n').pop());
  let requests = accessLog();
  const fetched = requests.filter(isFile);
  check('every release file fetched exactly once', files.every((f) => count(fetched, f) === 1) &&
        fetched.length === files.length, `${fetched.length} file requests for ${files.length} files`);
  check('all requests answered 200', requests.every((r) => r.status === 200),
    requests.filter((r) => r.status !== 200).map((r) => `${r.path} ${r.status}`).join(', '));
  check('the file list fetched once', count(requests, 'listfile.qx') === 1);
  check('the version cache holds 1.4.0', readFileSync(versionCache, 'utf8').trim() === '1.4.0');

  // 2 ------------------------------------------------------------------
  say('PLAY');
  await session.click('#play-btn');
  const playedAt = Date.now();
  check('the stand-in game started (marker file)', await waitFor('the marker', () => existsSync(marker), 15000)
    .then(() => true, () => false), existsSync(marker) ? readFileSync(marker, 'utf8').trim() : 'no marker');
  const minimised = await waitFor('the window to minimise', () => {
    const states = launcherWindows(display).map((id) => windowState(display, id));
    return states.includes('Iconic') && states;
  }, 10000).catch(() => launcherWindows(display).map((id) => windowState(display, id)));
  check('the launcher window is minimised', Array.isArray(minimised) && minimised.includes('Iconic'),
    `window states ${JSON.stringify(minimised)} ${((Date.now() - playedAt) / 1000).toFixed(1)} s after PLAY`);
  stopStandIn();
  await session.close();
  session = undefined;
  await waitFor('the launcher to close', () => launcherWindows(display).length === 0, 15000);

  // 3 ------------------------------------------------------------------
  say('second start: the cheap path');
  rmSync(marker, { force: true });
  clearAccessLog();
  session = await driver.newSession(join(install, 'launcher'));
  await waitFor('the version request', () => count(accessLog(), 'version.xq') >= 1, 60000);
  await waitFor('the page to settle', () => pageIdle(session), 30000);
  await sleep(2000);
  requests = accessLog();
  const others = requests.filter((r) => r.path !== 'version.xq' && r.path !== 'articles.qx');
  check('one version request', count(requests, 'version.xq') === 1, `${count(requests, 'version.xq')}`);
  check('no file list, no file requests', others.length === 0, others.map((r) => r.path).join(', '));
  await saveShot(session, '2-second-start.png');

  // 4 ------------------------------------------------------------------
  say('quick repair of a damaged file');
  const damaged = 'game-files/data/maps/Hollow Crest.map';
  const damagedLocal = join(install, 'data/maps/Hollow Crest.map');
  const bytes = readFileSync(damagedLocal);
  bytes[bytes.length >> 1] ^= 0xff;
  writeFileSync(damagedLocal, bytes);
  check('the damage is visible to verify', !verifyClient().ok);
  clearAccessLog();
  await session.click('#settings-btn');
  await session.click('.modal-tab[data-tab="repair"]');
  await session.click('#quick-repair-btn');
  await waitFor('the damaged file to be fetched', () => count(accessLog(), damaged) === 1, 60000);
  await waitFor('the repair to end', () => pageIdle(session), 60000);
  requests = accessLog();
  check('only the damaged file fetched', requests.filter(isFile).map((r) => r.path).join(',') === damaged,
    requests.filter(isFile).map((r) => r.path).join(', '));
  verified = verifyClient();
  check('files on disk equal the release after the quick repair', verified.ok,
    verified.text.trim().split('\n').pop());

  // 5 ------------------------------------------------------------------
  say('full repair');
  clearAccessLog();
  await session.click('#settings-btn');
  await session.click('#full-repair-btn');
  await waitFor('every file to be fetched again', () => accessLog().filter(isFile).length >= files.length, 240000);
  await waitFor('the repair to end', () => pageIdle(session), 60000);
  requests = accessLog().filter(isFile);
  check('every file fetched again, once', files.every((f) => count(requests, f) === 1) &&
        requests.length === files.length, `${requests.length} file requests for ${files.length} files`);
  verified = verifyClient();
  check('files on disk equal the release after the full repair', verified.ok,
    verified.text.trim().split('\n').pop());
  await saveShot(session, '3-after-full-repair.png');
} catch (failure) {
  check('the run completed', false, failure.stack ?? String(failure));
} finally {
  if (session) await session.close();
  driver?.stop();
  stopStandIn();
  try { run('bash', [join(root, 'scripts/demo/server.sh'), 'stop', serverState]); } catch { /* nothing to stop */ }
  for (const child of children.reverse()) child.kill();
}

say(failures.length ? `${failures.length} check(s) failed: ${failures.join('; ')}` : 'all checks passed');
console.log(`  screenshots and logs: ${shots}`);
if (!failures.length && !keep) {
  for (const bulky of [release, join(work, 'www'), install, join(work, 'xdg')]) rmSync(bulky, { recursive: true, force: true });
}
process.exit(failures.length ? 1 : 0);
