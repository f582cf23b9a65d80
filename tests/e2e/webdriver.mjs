// A small WebDriver client for WebKitWebDriver: just what the end-to-end test
// needs (sessions, elements, clicks, scripts, screenshots).
import { spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriver {
  static async start({ port, env, log }) {
    const driver = new WebDriver(port);
    driver.process = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env, stdio: ['ignore', log ?? 'ignore', log ?? 'ignore'],
    });
    for (let i = 0; i < 100; i++) {
      try {
        const status = await driver.call('GET', '/status');
        if (status.ready !== false) return driver;
      } catch { /* not listening yet */ }
      await sleep(100);
    }
    driver.stop();
    throw new Error('WebKitWebDriver did not start');
  }

  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
  }

  async call(method, path, body) {
    const response = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await response.json();
    if (!response.ok || (reply.value && reply.value.error))
      throw new Error(`${method} ${path}: ${reply.value?.error}: ${reply.value?.message}`);
    return reply.value;
  }

  // Starts `binary` (the launcher) and attaches to its window.
  async newSession(binary) {
    const value = await this.call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
    });
    return new Session(this, value.sessionId);
  }

  stop() {
    this.process?.kill('SIGTERM');
  }
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  call(method, path, body) {
    return this.driver.call(method, `/session/${this.id}${path}`, body);
  }

  async find(selector) {
    const value = await this.call('POST', '/element', { using: 'css selector', value: selector });
    return value[ELEMENT];
  }

  // Clicks `selector`, retrying while it is not there or not clickable yet
  // (dialogs fade in).
  async click(selector, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      try {
        const element = await this.find(selector);
        await this.call('POST', `/element/${element}/click`, {});
        return;
      } catch (failure) {
        if (Date.now() > deadline) throw failure;
        await sleep(200);
      }
    }
  }

  script(body, ...args) {
    return this.call('POST', '/execute/sync', { script: body, args });
  }

  async screenshot() {
    return Buffer.from(await this.call('GET', '/screenshot'), 'base64');
  }

  async close() {
    try {
      await this.call('DELETE', '');
    } catch { /* the browser may be gone already */ }
  }
}
