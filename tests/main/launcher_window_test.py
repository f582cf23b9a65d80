"""The launcher itself under Xvfb: the real page and the back end's commands,
driven from outside through WebDriver. The executable is copied into a
temporary installation directory first, so that what the commands write
stays there."""

import argparse
import json
import os
import shutil
import socket
import sys
import time
import unittest

from webdriver_client import App, Display, TempHome, WebDriver, WebDriverError, free_port, raw_bridge_call, wait_for

LAUNCHER = None
SHIPPED = None
WEB_PROCESS_REFUSAL = None
STACK_THREAD_REFUSAL = None
SCREENSHOTS = None
TITLE = "Quorsan Launcher"
# Software rendering on a busy machine can be slow to bring the page up.
SHOW_TIMEOUT = 90

# Calls the launcher handler directly (the page's bridge module is inside its
# bundle) and hands back the reply or the rejection's text.
def raw_call(command, payload):
    return raw_bridge_call(json.dumps(command), json.dumps(payload))


def listening_tcp_ports():
    """The local TCP ports something listens on, as this process's network sees them."""
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A":  # LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


class LauncherTest(unittest.TestCase):
    def setUp(self):
        self.home = TempHome()
        self.addCleanup(self.home.cleanup)
        self.install_dir = os.path.join(self.home.path, "Emberfall")
        os.makedirs(self.install_dir)
        self.binary = os.path.join(self.install_dir, "launcher")
        shutil.copy2(LAUNCHER, self.binary)
        self.display = Display()
        self.addCleanup(self.display.close)

    def start(self):
        app = App(self.binary, self.display, self.home.path)
        self.addCleanup(app.kill)
        return app

    def connect(self, app):
        driver = WebDriver(app)
        self.addCleanup(driver.close)
        return driver

    def call(self, driver, command, payload=None):
        return driver.call(raw_call(command, payload or {}))

    def close(self, driver, app):
        try:
            driver.execute("window.webkit.messageHandlers.launcher.postMessage("
                           "JSON.stringify({id: 0, command: 'window.close', payload: {}})); return null;")
        except WebDriverError:
            pass
        return app.wait(30)

    def test_hidden_until_the_page_centres_and_shows_it(self):
        app = self.start()
        wait_for(lambda: self.display.windows(TITLE), what="the window created")
        self.assertEqual(self.display.windows(TITLE, only_visible=True), [], "created hidden")
        shown = wait_for(lambda: self.display.windows(TITLE, only_visible=True), timeout=SHOW_TIMEOUT,
                         what="the page showing the window")[0]
        self.assertEqual(self.display.geometry(shown), ((1920 - 1100) // 2, (1080 - 680) // 2, 1100, 680))
        # The compiled-in 32 x 32 window icon.
        icon = self.display.run("xprop", "-id", str(shown), "_NET_WM_ICON").stdout
        self.assertEqual(icon.count("Icon ("), 1, icon[:200])
        self.assertIn("Icon (32 x 32):", icon)
        time.sleep(3)  # the page's first frames, news and the first check
        self.display.screenshot(os.path.join(SCREENSHOTS, "launcher-window.png"))
        driver = self.connect(app)
        self.assertEqual(driver.execute("return [location.href, document.title]"),
                         ["app://localhost/index.html", "Quorsan Launcher"])
        # The background video plays and loops (the engine's media player does not read the
        # page's scheme; the page falls back to Media Source Extensions, which the shell enables).
        samples = []

        def wrapped():
            samples.append(driver.execute("const v = document.querySelector('.launcher-bg-video');"
                                          "return [v.paused, v.currentTime, v.duration];"))
            times = [t for paused, t, _ in samples if not paused]
            return any(later < earlier for earlier, later in zip(times, times[1:]))

        # Software decoding of the background video is slow on a busy machine: allow it time.
        try:
            wait_for(wrapped, timeout=120, interval=0.5, what="the video looping")
        except AssertionError as failure:
            raise AssertionError(f"{failure}; last samples {samples[-3:]}") from None

        # The page's title bar moves the window; a double click in it changes nothing.
        x, y, _, _ = self.display.geometry(shown)
        xdo = self.display.xdotool
        xdo("mousemove", str(x + 300), str(y + 20))
        time.sleep(0.2)
        xdo("mousedown", "1")
        time.sleep(0.3)
        for step in range(1, 6):
            xdo("mousemove", str(x + 300 - 30 * step), str(y + 20 + 20 * step))
            time.sleep(0.05)
        xdo("mouseup", "1")
        wait_for(lambda: self.display.geometry(shown) == (x - 150, y + 100, 1100, 680), timeout=5,
                 what="the window dragged by its title bar")
        xdo("click", "--repeat", "2", "--delay", "80", "1")
        time.sleep(0.5)
        self.assertEqual(self.display.geometry(shown), (x - 150, y + 100, 1100, 680))
        self.assertEqual(self.close(driver, app), 0)

    def test_a_web_engine_that_cannot_start_is_reported_and_ends_with_101(self):
        # The refusal is preloaded into every process the launcher starts. The page process's
        # sandbox mounts a /tmp of its own, which would hide the library when the checkout lives
        # under /tmp and let the page process start after all; what is tested here is the
        # launcher's answer to a page process that ends at once, so this one run has no sandbox.
        app = App(self.binary, self.display, self.home.path,
                  extra_env={"LD_PRELOAD": WEB_PROCESS_REFUSAL, "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"})
        self.addCleanup(app.kill)
        # The launcher's own window is never shown without a page: what shows is the message box.
        box = wait_for(lambda: self.display.windows(TITLE, only_visible=True), timeout=SHOW_TIMEOUT,
                       what="the message box")[0]
        self.assertNotEqual(self.display.geometry(box)[2:], (1100, 680))
        self.assertIsNone(app.process.poll(), "the launcher must wait for the message box to be dismissed")
        xdo = self.display.xdotool
        x, y, width, height = self.display.geometry(box)
        xdo("mousemove", str(x + width // 2), str(y + height // 2))
        xdo("windowfocus", "--sync", str(box))
        xdo("key", "Return")
        self.assertEqual(app.wait(30), 101)
        # One line, and only that: not the engine's own diagnostics before it.
        self.assertEqual([line for line in app.output.splitlines() if line.strip()],
                         ["error while running the application: the web engine could not be started"],
                         app.output)

    def test_no_thread_for_the_context_ends_with_101_before_any_window(self):
        app = App(self.binary, self.display, self.home.path, extra_env={"LD_PRELOAD": STACK_THREAD_REFUSAL})
        self.addCleanup(app.kill)
        self.assertEqual(app.wait(30), 101)
        self.assertEqual(app.output.splitlines(), ["unable to create thread with 8MiB stack"])
        self.assertEqual(self.display.windows(TITLE), [], "no window was ever created")

    def test_the_shipped_launcher_refuses_automation(self):
        if not SHIPPED:
            self.skipTest("this build's launcher allows automation (QL_WEBDRIVER)")
        shutil.copy2(SHIPPED, self.binary)
        app = self.start()
        wait_for(lambda: self.display.windows(TITLE, only_visible=True), timeout=SHOW_TIMEOUT,
                 what="the page showing the window")
        with self.assertRaises(AssertionError):
            WebDriver(app, session_timeout=10)
        self.assertIsNone(app.process.poll(), "still running")

    def test_the_shipped_launcher_opens_no_inspector_to_the_machine(self):
        if not SHIPPED:
            self.skipTest("this build's launcher allows automation (QL_WEBDRIVER)")
        shutil.copy2(SHIPPED, self.binary)
        # The remote inspector (WEBKIT_INSPECTOR_SERVER, which App sets) and the inspector's
        # web server: from either, any local process could run script in the page.
        http_port = free_port()
        app = App(self.binary, self.display, self.home.path,
                  extra_env={"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{http_port}"})
        self.addCleanup(app.kill)
        wait_for(lambda: self.display.windows(TITLE, only_visible=True), timeout=SHOW_TIMEOUT,
                 what="the page showing the window")
        self.assertIsNone(app.process.poll(), "still running")
        for port in (app.port, http_port):
            with self.subTest(port=port):
                self.assertNotIn(port, listening_tcp_ports())
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", port), timeout=10).close()

    def test_commands_through_the_bridge(self):
        app = self.start()
        driver = self.connect(app)
        wait_for(lambda: driver.execute("return typeof window.__launcherBridge") == "object",
                 timeout=SHOW_TIMEOUT, what="the page's bridge")
        cases = [
            ("get_install_dir", {}, {"ok": self.install_dir}),
            ("download_updates", {}, {"error": "command download_updates missing required key args",
                                      "type": "string"}),
            ("repair_check", {"args": {}}, {"error": "invalid args `args` for command `repair_check`: "
                                                     "missing field `mode`", "type": "string"}),
            ("cancel_download", {}, {"ok": None}),
            ("greet", {}, {"error": "Command greet not allowed by ACL", "type": "string"}),
            ("window.start_dragging", {}, {"error": "Command window.start_dragging not allowed by ACL",
                                           "type": "string"}),
            ("window.maximize", {}, {"error": "Command window.maximize not allowed by ACL", "type": "string"}),
        ]
        for command, payload, expected in cases:
            with self.subTest(command=command):
                self.assertEqual(self.call(driver, command, payload), expected)

    def test_download_events_from_the_workers_reach_the_page(self):
        app = self.start()
        driver = self.connect(app)
        wait_for(lambda: driver.execute("return typeof window.__launcherBridge") == "object",
                 timeout=SHOW_TIMEOUT, what="the page's bridge")
        driver.execute("window.seenEvents = []; const event = window.__launcherBridge.event;"
                       "window.__launcherBridge.event = (name, payload) => {"
                       "  window.seenEvents.push([name, JSON.parse(payload)]); event(name, payload); };")
        outcome = self.call(driver, "download_updates", {"args": {"filesToDownload": [], "speedLimitMbps": 0}})
        self.assertIn("ok", outcome, outcome)
        events = wait_for(lambda: [e for e in driver.execute("return window.seenEvents")
                                   if e[0] == "download-complete"], what="download-complete")
        self.assertEqual(len(events), 1)

    def test_closing_the_window_during_a_download_ends_the_process(self):
        # A file server that takes connections and never answers: the page's own check and the
        # download below stay in flight until the window closes.
        silent = socket.socket()
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        with open(os.path.join(self.install_dir, "launcher-settings.json"), "w") as f:
            json.dump({"fileServerBaseUrl": "https://127.0.0.1:%d" % silent.getsockname()[1]}, f)
        app = App(self.binary, self.display, self.home.path, extra_env={"no_proxy": "*", "NO_PROXY": "*"})
        self.addCleanup(app.kill)
        driver = self.connect(app)
        wait_for(lambda: driver.execute("return typeof window.__launcherBridge") == "object",
                 timeout=SHOW_TIMEOUT, what="the page's bridge")
        driver.execute("window.downloadOutcome = null;" + raw_call(
            "download_updates",
            {"args": {"filesToDownload": [{"path": "data/big.pak", "source": "game-files",
                                           "size": 1 << 30}], "speedLimitMbps": 0}})
                       + ".then((v) => { window.downloadOutcome = {ok: v}; },"
                         " (e) => { window.downloadOutcome = {error: e}; });")
        time.sleep(2)
        self.assertIsNone(driver.execute("return window.downloadOutcome"), "the download is still running")
        closed_at = time.monotonic()
        self.assertEqual(self.close(driver, app), 0)
        self.assertLess(time.monotonic() - closed_at, 10, "the running download does not hold the exit")

    def test_close_exits_zero_and_stored_data_survives_a_restart(self):
        app = self.start()
        driver = self.connect(app)
        wait_for(lambda: driver.execute("return document.readyState") == "complete", timeout=SHOW_TIMEOUT,
                 what="the page")
        driver.execute("localStorage.setItem('downloadSpeedLimit', '12');")
        self.assertEqual(self.close(driver, app), 0)
        self.assertTrue(os.path.isdir(os.path.join(self.home.path, "data", "com.quorsan.launcher")))

        again = self.start()
        driver = self.connect(again)
        self.assertEqual(driver.execute("return localStorage.getItem('downloadSpeedLimit')"), "12")
        self.assertEqual(self.close(driver, again), 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True, help="the build that allows automation")
    parser.add_argument("--shipped", help="the launcher as shipped, when it has no automation")
    parser.add_argument("--web-process-refusal", required=True,
                        help="a library that, preloaded, makes the web engine's page process fail to start")
    parser.add_argument("--stack-thread-refusal", required=True,
                        help="a library that, preloaded, makes a thread with an 8 MiB stack fail to start")
    parser.add_argument("--screenshots", required=True)
    options, rest = parser.parse_known_args()
    LAUNCHER = os.path.abspath(options.launcher)
    STACK_THREAD_REFUSAL = os.path.abspath(options.stack_thread_refusal)
    SHIPPED = os.path.abspath(options.shipped) if options.shipped else None
    WEB_PROCESS_REFUSAL = os.path.abspath(options.web_process_refusal)
    SCREENSHOTS = options.screenshots
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
