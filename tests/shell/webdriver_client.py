"""Drives a WebKitGTK application from outside for the window tests: its own
Xvfb display (optionally with a window manager), the application started with
the inspector server that WebKitWebDriver attaches to, a minimal WebDriver
client over HTTP, and real X input through xdotool."""

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


class Display:
    """A private X server, so tests never touch the user's desktop and can
    run side by side."""

    def __init__(self, window_manager=False, size="1920x1080x24"):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            # -noreset: without it the server resets whenever its last client leaves, and a
            # program started in that moment cannot open the display.
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        self.server_output = None
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        self.window_manager = None
        if window_manager:
            self.window_manager = subprocess.Popen(
                ["openbox", "--sm-disable"], env=self.env(),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").returncode == 0
                     and "window id" in self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout,
                     what="the window manager")

    def env(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.name
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def run(self, *args):
        return subprocess.run(list(args), env=self.env(), capture_output=True, text=True)

    def xdotool(self, *args):
        return self.run("xdotool", *args)

    def windows(self, title, only_visible=False):
        args = ["search"] + (["--onlyvisible"] if only_visible else []) + ["--name", f"^{title}$"]
        # A window destroyed while the search walks the tree makes it stop with an
        # X error and list nothing; such a search is made again.
        for _ in range(10):
            found = self.xdotool(*args)
            if "X Error" not in found.stderr and "BadWindow" not in found.stderr:
                break
            time.sleep(0.05)
        return [int(w) for w in found.stdout.split()]

    def geometry(self, window):
        out = self.xdotool("getwindowgeometry", "--shell", str(window)).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def window_state(self, window):
        return self.run("xprop", "-id", str(window), "WM_STATE", "_NET_WM_STATE").stdout

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.run("import", "-window", "root", path)
        return path

    def close(self):
        for process in (self.window_manager, self.server):
            if process:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()


class App:
    """The application under test, started by the test (so that its exit code
    is seen) with the inspector server WebKitWebDriver attaches to."""

    def __init__(self, binary, display, data_home, extra_env=None):
        self.port = free_port()
        env = display.env()
        env["XDG_DATA_HOME"] = os.path.join(data_home, "data")
        env["XDG_CACHE_HOME"] = os.path.join(data_home, "cache")
        env["XDG_CONFIG_HOME"] = os.path.join(data_home, "config")
        env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{self.port}"
        env.update(extra_env or {})
        self.started_at = time.monotonic()
        self.output_path = os.path.join(data_home, f"output-{self.port}.txt")
        with open(self.output_path, "w") as output:
            self.process = subprocess.Popen([binary], env=env, stdout=output, stderr=subprocess.STDOUT)

    def wait(self, timeout=20):
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise AssertionError("the application did not exit")
        with open(self.output_path) as output:
            self.output = output.read()
        return code

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class WebDriverError(Exception):
    pass


class WebDriver:
    def __init__(self, app, session_timeout=30):
        self.port = free_port()
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", f"--target=127.0.0.1:{app.port}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for(self._ready, what="WebKitWebDriver")
        # The inspector server of the application comes up with its process.
        try:
            self.session = wait_for(self._new_session, timeout=session_timeout, interval=0.2,
                                    what="a WebDriver session")
        except AssertionError:
            self.driver.terminate()
            self.driver.wait()
            raise

    def _ready(self):
        try:
            self._request("GET", "/status")
            return True
        except (OSError, WebDriverError):
            return False

    def _new_session(self):
        try:
            value = self._request("POST", "/session", {"capabilities": {"alwaysMatch": {}}})
            return value["sessionId"]
        except (OSError, WebDriverError):
            return None

    def _request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"null").get("value")
        except urllib.error.HTTPError as failure:
            detail = failure.read().decode(errors="replace")
            raise WebDriverError(f"{failure.code}: {detail}") from None

    def execute(self, script, *args):
        return self._request("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """`script` ends by calling arguments[arguments.length - 1] with its result."""
        return self._request("POST", f"/session/{self.session}/execute/async",
                             {"script": script, "args": list(args)})

    def call(self, expression):
        """Awaits a promise-valued page expression: {"ok": value} or {"error": reason}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            f"Promise.resolve().then(() => {expression}).then("
            "  (value) => done({ok: value === undefined ? null : value}),"
            "  (reason) => done({error: reason, type: typeof reason}));")

    def screenshot(self, path):
        png = self._request("GET", f"/session/{self.session}/screenshot")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(png))
        return path

    def close(self):
        try:
            self._request("DELETE", f"/session/{self.session}", timeout=10)
        except (OSError, WebDriverError):
            pass
        self.driver.terminate()
        try:
            self.driver.wait(5)
        except subprocess.TimeoutExpired:
            self.driver.kill()


# Ids far above the page's own count, so that no answer to the page's calls is taken.
_raw_call_ids = iter(range(1 << 40, 1 << 41))


def raw_bridge_call(command_js, payload_js="{}"):
    """A promise-valued page expression that posts a call straight to the engine's message
    handler, without the page's bridge module, and settles with the answer that names its
    id: resolved with the parsed reply, rejected with the error text."""
    return raw_bridge_message("JSON.stringify({id: %d, command: %s, payload: %s})"
                              % (next(_raw_call_ids), command_js, payload_js))


def raw_bridge_message(message_js):
    """As raw_bridge_call, for any message text with a numeric "id"."""
    return ("new Promise((resolve, reject) => {"
            " const message = %s; const id = JSON.parse(message).id;"
            " const bridge = window.__launcherBridge; const reply = bridge.reply;"
            " bridge.reply = (answered, ok, text) => {"
            "   if (answered !== id) return reply(answered, ok, text);"
            "   bridge.reply = reply;"
            "   if (ok) resolve(JSON.parse(text)); else reject(text); };"
            " window.webkit.messageHandlers.launcher.postMessage(message); })" % message_js)


class TempHome:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="ql-window-test-")

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)
