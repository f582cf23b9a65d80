"""The real shell window under Xvfb, driven from outside: WebDriver runs script
in the page, xdotool sends real X input, xprop and ImageMagick look at the
window. The host is shell_test_host (the test page and test commands)."""

import argparse
import json
import os
import stat
import subprocess
import sys
import time
import unittest

from webdriver_client import (App, Display, TempHome, WebDriver, WebDriverError, raw_bridge_call,
                              raw_bridge_message, wait_for)

HOST = None
# A file manager on the session bus that records the items it is asked to show.
FAKE_FILE_MANAGER = r"""
import sys
from gi.repository import Gio, GLib

shown, ready = sys.argv[1], sys.argv[2]
interface = Gio.DBusNodeInfo.new_for_xml(
    "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
    "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup_id' direction='in'/>"
    "</method></interface></node>").interfaces[0]

def on_call(connection, sender, path, interface_name, method, parameters, invocation):
    with open(shown, "a") as f:
        f.write("".join(uri + "\n" for uri in parameters.unpack()[0]))
    invocation.return_value(None)

def on_bus(connection, name):
    connection.register_object("/org/freedesktop/FileManager1", interface, on_call, None, None)

def on_name(connection, name):
    open(ready, "w").close()

Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *_: sys.exit(1))
GLib.MainLoop().run()
"""
SCREENSHOTS = None
TITLE = "Shell Test"
WIDTH, HEIGHT = 1100, 680
SCREEN_WIDTH, SCREEN_HEIGHT = 1920, 1080


class ShellWindow:
    """One run of the host: display, process, WebDriver session."""

    def __init__(self, home, window_manager=False, extra_env=None, display=None):
        self.own_display = display is None
        self.display = display or Display(window_manager=window_manager)
        self.app = App(HOST, self.display, home, extra_env)
        self.driver = WebDriver(self.app)
        wait_for(lambda: self.driver.execute("return document.documentElement.dataset.ready") == "yes",
                 what="the test page")

    def call(self, expression):
        return self.driver.call(expression)

    def show(self):
        self.call("bridge.appWindow.center()")
        self.call("bridge.appWindow.show()")
        return wait_for(lambda: self.display.windows(TITLE, only_visible=True), what="the window shown")[0]

    def close_from_page(self):
        try:
            self.driver.execute("bridge.appWindow.close(); return null;")
        except WebDriverError:
            pass  # the session may end with the window before it answers
        return self.app.wait()

    def stop(self):
        try:
            self.driver.close()
        finally:
            self.app.kill()
            if self.own_display:
                self.display.close()


class ShellWindowTest(unittest.TestCase):
    def setUp(self):
        self.home = TempHome()
        self.addCleanup(self.home.cleanup)

    def start(self, **options):
        window = ShellWindow(self.home.path, **options)
        self.addCleanup(window.stop)
        return window

    def test_hidden_until_the_page_shows_it_then_centred_and_fixed(self):
        window = self.start()
        self.assertTrue(window.display.windows(TITLE), "the window exists")
        self.assertEqual(window.display.windows(TITLE, only_visible=True), [], "hidden before the page asks")
        time.sleep(1.0)  # the page has loaded and still nothing shows
        self.assertEqual(window.display.windows(TITLE, only_visible=True), [])
        shown = window.show()
        self.assertEqual(window.display.geometry(shown),
                         ((SCREEN_WIDTH - WIDTH) // 2, (SCREEN_HEIGHT - HEIGHT) // 2, WIDTH, HEIGHT))
        self.assertEqual(window.driver.execute("return document.hasFocus()"), True)
        time.sleep(0.5)
        path = window.display.screenshot(os.path.join(SCREENSHOTS, "shell-window.png"))
        self.assertGreater(os.path.getsize(path), 0)

    def test_round_trip_reply_and_rejection_text(self):
        window = self.start()
        cases = [
            ("bridge.invoke('echo', {a: 1, nested: {list: [1, 'two', null]}, text: 'é \"q\" </script>'})",
             {"ok": {"a": 1, "nested": {"list": [1, "two", None]}, "text": 'é "q" </script>'}}),
            ("bridge.invoke('echo')", {"ok": {}}),
            ("bridge.invoke('reply_from_worker', {from: 'worker'})", {"ok": {"from": "worker"}}),
            ("bridge.invoke('fail', {text: 'Failed to fetch listfile: 404 Not Found'})",
             {"error": "Failed to fetch listfile: 404 Not Found", "type": "string"}),
            ("bridge.invoke('fail', {text: 'Error: with a colon'})",
             {"error": "Error: with a colon", "type": "string"}),
            ("bridge.invoke('drop_reply')", {"error": "The command ended without a reply", "type": "string"}),
        ]
        for expression, expected in cases:
            with self.subTest(expression=expression):
                self.assertEqual(window.call(expression), expected)

    def test_requests_outside_the_permission_set_are_refused_by_name(self):
        window = self.start()
        for name in ["greet", "window.start_dragging", "window.maximize", "window.hide", "window.set_title",
                     "check_for_updates", "Echo"]:
            with self.subTest(name=name):
                self.assertEqual(window.call(f"bridge.invoke({json.dumps(name)})"),
                                 {"error": f"Command {name} not allowed by ACL", "type": "string"})
        # Straight through the engine's message handler, without bridge.js.
        self.assertEqual(window.call(raw_bridge_call("'window.start_resize_dragging'")),
                         {"error": "Command window.start_resize_dragging not allowed by ACL", "type": "string"})
        # A malformed call that names its id is answered by it; one without an id cannot be and
        # changes nothing.
        for message, error in [('{"id": 77, "command": 7}', "Invalid bridge message: no command"),
                               ('{"id": 78}', "Invalid bridge message: no command")]:
            with self.subTest(message=message):
                self.assertEqual(window.call(raw_bridge_message(json.dumps(message))),
                                 {"error": error, "type": "string"})
        window.driver.execute("window.webkit.messageHandlers.launcher.postMessage('not json');"
                              "window.webkit.messageHandlers.launcher.postMessage("
                              "JSON.stringify({command: 'window.close'}))")
        self.assertEqual(window.call("bridge.invoke('echo', {after: 'malformed'})"), {"ok": {"after": "malformed"}})
        self.assertIsNone(window.app.process.poll(), "an unnumbered close is not carried out")

    def test_event_from_a_worker_thread_reaches_the_listener_unexecuted(self):
        window = self.start()
        hostile = '"); window.pwned = 1; ("</script><script>window.pwned = 2</script>\u2028'
        window.call("bridge.invoke('emit_from_worker', {payload: JSON.stringify({text: %s, n: 7})})"
                    % json.dumps(hostile))
        received = wait_for(lambda: window.driver.execute("return window.received"), what="the event")
        self.assertEqual(received, [{"event": "test-event", "payload": {"text": hostile, "n": 7}}])
        # A hostile event name stays a name.
        window.call("bridge.invoke('emit_from_worker', {name: %s, payload: '1'})" % json.dumps(hostile))
        time.sleep(0.5)
        self.assertIsNone(window.driver.execute("return window.pwned === undefined ? null : window.pwned"))
        # Unlistening stops delivery.
        window.driver.execute("window.stop = null; bridge.listen('test-event', () => window.late = true)"
                              ".then((unlisten) => unlisten());")
        window.call("bridge.invoke('emit_from_worker', {payload: '\"again\"'})")
        wait_for(lambda: len(window.driver.execute("return window.received")) == 2, what="the second event")
        self.assertIsNone(window.driver.execute("return window.late === undefined ? null : true"))
        self.assertEqual(window.driver.execute("return window.received[1].payload"), "again")

    def test_events_the_page_sends_reach_its_listeners(self):
        window = self.start()
        self.assertEqual(window.call("bridge.emit('test-event', {from: 'page', list: [1, 2]})"), {"ok": None})
        self.assertEqual(window.call("bridge.emitToWindow('main', 'test-event', 'to main')"), {"ok": None})
        self.assertEqual(window.call("bridge.emitToWindow('other', 'test-event', 'to nobody')"), {"ok": None})
        self.assertEqual(window.driver.execute("return window.received"), [
            {"event": "test-event", "payload": {"from": "page", "list": [1, 2]}},
            {"event": "test-event", "payload": "to main"},
        ])

    def test_title_bar_drags_the_window_and_no_drag_areas_do_not(self):
        window = self.start()
        shown = window.show()
        x, y, _, _ = window.display.geometry(shown)
        xdo = window.display.xdotool

        def drag(from_x, from_y, by_x, by_y):
            xdo("mousemove", str(from_x), str(from_y))
            time.sleep(0.2)
            xdo("mousedown", "1")
            time.sleep(0.3)
            for step in range(1, 6):
                xdo("mousemove", str(from_x + by_x * step // 5), str(from_y + by_y * step // 5))
                time.sleep(0.05)
            xdo("mouseup", "1")
            time.sleep(0.4)
            return window.display.geometry(shown)[:2]

        def settles_at(position):
            # A busy machine may still be moving the window after the pause above.
            try:
                wait_for(lambda: window.display.geometry(shown)[:2] == position, timeout=5.0)
            except AssertionError:
                self.assertEqual(window.display.geometry(shown)[:2], position)

        # The title bar (its text takes no pointer events) moves the window.
        drag(x + 500, y + 20, -120, 60)
        x, y = x - 120, y + 60
        settles_at((x, y))
        # An element with an inline drag region moves it too.
        drag(x + 50, y + 220, 40, 30)
        x, y = x + 40, y + 30
        settles_at((x, y))
        # The button over the bar is a no-drag area; plain content is no region.
        self.assertEqual(drag(x + WIDTH - 24, y + 20, -200, 100), (x, y))
        self.assertEqual(drag(x + 600, y + 500, -200, 100), (x, y))
        # A double click in the title bar changes nothing.
        xdo("mousemove", str(x + 500), str(y + 20))
        xdo("click", "--repeat", "2", "--delay", "80", "1")
        time.sleep(0.5)
        self.assertEqual(window.display.geometry(shown), (x, y, WIDTH, HEIGHT))

    def install_default_handler(self):
        """A stand-in for the desktop's default application of web, mail and phone addresses
        and of folders, as the desktop declares one: a desktop entry made the default in
        mimeapps.list. It records each address it is given, one a line."""
        opened = os.path.join(self.home.path, "opened.txt")
        program = os.path.join(self.home.path, "bin", "record-opened")
        os.makedirs(os.path.dirname(program))
        with open(program, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
        os.chmod(program, stat.S_IRWXU)
        kinds = ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
                 "x-scheme-handler/tel", "inode/directory"]
        applications = os.path.join(self.home.path, "data", "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, "record-opened.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Record opened\nNoDisplay=true\n"
                    f'Exec="{program}" %u\nMimeType={";".join(kinds)};\n')
        os.makedirs(os.path.join(self.home.path, "config"))
        with open(os.path.join(self.home.path, "config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join(f"{kind}=record-opened.desktop\n" for kind in kinds))
        return opened

    def test_links_open_in_the_default_handler(self):
        opened = self.install_default_handler()
        # No session bus: no file manager to select an item, so its folder is opened.
        no_bus = "unix:path=" + os.path.join(self.home.path, "no-bus")
        window = self.start(extra_env={"DBUS_SESSION_BUS_ADDRESS": no_bus})
        shown = window.show()
        x, y, _, _ = window.display.geometry(shown)

        def read_opened():
            if not os.path.exists(opened):
                return []
            with open(opened) as f:
                return f.read().split("\n")[:-1]

        def click(element_id):
            box = window.driver.execute(
                "const r = document.getElementById(arguments[0]).getBoundingClientRect();"
                "return [Math.round(r.left + 5), Math.round(r.top + r.height / 2)];", element_id)
            window.display.xdotool("mousemove", str(x + box[0]), str(y + box[1]))
            window.display.xdotool("click", "1")
            time.sleep(0.6)

        click("external-link")  # target "_blank", https
        wait_for(read_opened, what="the default handler")
        self.assertEqual(read_opened(), ["https://example.org/news?a=1"])
        click("file-link")  # target "_blank" but a file address: left to the page, which goes nowhere
        click("same-window-link")  # no target: a navigation away from the page, refused
        click("relative-link")  # on the page's own origin, but not the page: refused as well
        self.assertEqual(read_opened(), ["https://example.org/news?a=1"])
        self.assertEqual(window.driver.execute("return location.href"), "app://localhost/index.html")
        self.assertEqual(window.driver.execute("return document.documentElement.dataset.ready"), "yes")

        self.assertEqual(window.call("bridge.openUrl('mailto:support@example.org')"), {"ok": None})
        for url in ["javascript:window.pwned=1", "file:///etc/passwd", "app://localhost/index.html", "relative"]:
            with self.subTest(url=url):
                self.assertEqual(window.call(f"bridge.openUrl({json.dumps(url)})"),
                                 {"error": f"Not allowed to open URL {url}", "type": "string"})
        wait_for(lambda: len(read_opened()) == 2, what="the mailto address")
        self.assertEqual(read_opened(), ["https://example.org/news?a=1", "mailto:support@example.org"])

        # Revealing an item opens the folder that holds it.
        folder = os.path.join(self.home.path, "Emberfall game")
        os.makedirs(os.path.join(folder, "system"))
        item = os.path.join(folder, "system")
        self.assertEqual(window.call(f"bridge.showInFolder({json.dumps(item)})"), {"ok": None})
        wait_for(lambda: len(read_opened()) == 3, what="the revealed folder")
        self.assertEqual(read_opened()[2], folder)  # GIO hands a local folder over as its path
        refused = [
            ("system/ef.exe", "Failed to reveal system/ef.exe: not an absolute path"),
            (os.path.join(folder, "missing.pak"),
             f"Failed to reveal {os.path.join(folder, 'missing.pak')}: no such file or folder"),
        ]
        for path, text in refused:
            with self.subTest(path=path):
                self.assertEqual(window.call(f"bridge.showInFolder({json.dumps(path)})"),
                                 {"error": text, "type": "string"})
        self.assertEqual(window.call("bridge.invoke('opener.show_in_folder', {})"),
                         {"error": "Missing path", "type": "string"})
        time.sleep(0.5)
        self.assertEqual(len(read_opened()), 3)

    def start_session_bus_with_file_manager(self, shown):
        """A private session bus with the fake file manager on it; its address."""
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                "--address=unix:path=" + os.path.join(self.home.path, "bus")],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (bus.kill(), bus.wait(), bus.stdout.close()))
        address = bus.stdout.readline().strip()
        ready = os.path.join(self.home.path, "file-manager-ready")
        # GObject's Python bindings come with the system's Python, which may not be the one
        # running the tests.
        python = next((p for p in (sys.executable, "/usr/bin/python3")
                       if subprocess.run([p, "-c", "import gi"], capture_output=True).returncode == 0), None)
        if python is None:
            self.skipTest("no Python with GObject's bindings (python3-gi) for the fake file manager")
        manager = subprocess.Popen([python, "-c", FAKE_FILE_MANAGER, shown, ready],
                                   env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
        self.addCleanup(lambda: (manager.kill(), manager.wait()))
        wait_for(lambda: os.path.exists(ready), what="the file manager on the bus")
        return address

    def test_show_in_folder_selects_the_item_in_the_file_manager(self):
        opened = self.install_default_handler()
        shown = os.path.join(self.home.path, "shown.txt")
        address = self.start_session_bus_with_file_manager(shown)
        window = self.start(extra_env={"DBUS_SESSION_BUS_ADDRESS": address})
        item = os.path.join(self.home.path, "Emberfall game", "system", "ef 1.exe")
        os.makedirs(os.path.dirname(item))
        open(item, "w").close()
        self.assertEqual(window.call(f"bridge.showInFolder({json.dumps(item)})"), {"ok": None})
        wait_for(lambda: os.path.exists(shown), what="the file manager asked to show the item")
        with open(shown) as f:
            self.assertEqual(f.read().splitlines(), ["file://" + item.replace(" ", "%20")])
        # The file manager answered: the folder is not opened besides.
        self.assertEqual(window.call("bridge.invoke('echo')"), {"ok": {}})
        self.assertFalse(os.path.exists(opened))

    def test_zoom_hot_keys_do_nothing(self):
        window = self.start()
        window.show()
        width = window.driver.execute("return document.documentElement.clientWidth")
        self.assertEqual(width, WIDTH)
        for keys in ["ctrl+plus", "ctrl+equal", "ctrl+minus"]:
            window.display.xdotool("key", keys)
        window.display.xdotool("keydown", "ctrl")
        window.display.xdotool("click", "4")
        window.display.xdotool("keyup", "ctrl")
        time.sleep(0.5)
        self.assertEqual(window.driver.execute("return document.documentElement.clientWidth"), WIDTH)

    def test_minimise_with_a_window_manager(self):
        window = self.start(window_manager=True)
        shown = window.show()
        self.assertNotIn("Iconic", window.display.window_state(shown))
        self.assertEqual(window.call("bridge.appWindow.minimize()"), {"ok": None})
        wait_for(lambda: "Iconic" in window.display.window_state(shown), what="the window minimised")

    def test_two_starts_are_two_independent_windows_and_processes(self):
        # No single-instance guard: a second start on the same desktop, with the same
        # data folders, gets a process and a window of its own.
        first = self.start()
        second = self.start(display=first.display)
        self.assertNotEqual(first.app.process.pid, second.app.process.pid)
        for window in (first, second):
            window.call("bridge.appWindow.show()")
        shown = wait_for(lambda: len(first.display.windows(TITLE, only_visible=True)) == 2
                         and first.display.windows(TITLE, only_visible=True), what="both windows shown")
        self.assertEqual(len(set(shown)), 2)
        # Closing one ends that process only; the other keeps answering.
        self.assertEqual(first.close_from_page(), 0)
        self.assertIsNone(second.app.process.poll(), "the second start keeps running")
        self.assertEqual(second.call("bridge.invoke('echo', {still: 'here'})"), {"ok": {"still": "here"}})
        # The server takes the closed window down on its own time after the process ends.
        remaining = wait_for(lambda: len(second.display.windows(TITLE, only_visible=True)) == 1
                             and second.display.windows(TITLE, only_visible=True), what="one window left")
        self.assertIn(remaining[0], shown)
        self.assertEqual(second.close_from_page(), 0)

    def test_closing_exits_zero_and_local_storage_survives_a_restart(self):
        window = self.start()
        window.driver.execute("localStorage.setItem('launcher-last-checked', '2026-12-16T04:00:00Z');")
        self.assertEqual(window.close_from_page(), 0)
        data_folder = os.path.join(self.home.path, "data", "com.quorsan.launcher.shell-test")
        self.assertTrue(os.path.isdir(data_folder), "the engine's data lives in the identifier's folder")

        again = self.start()
        self.assertEqual(again.driver.execute("return localStorage.getItem('launcher-last-checked')"),
                         "2026-12-16T04:00:00Z")
        self.assertEqual(again.close_from_page(), 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--screenshots", required=True)
    options, rest = parser.parse_known_args()
    HOST = os.path.abspath(options.host)
    SCREENSHOTS = options.screenshots
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
