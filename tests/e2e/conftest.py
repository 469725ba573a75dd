"""The e2e harness: each test gets the real kavriconverter (started by WebKitWebDriver through
run-app.sh with --automation) with its own HOME, XDG folders and TMPDIR, and leaves a screenshot
of the window in build/e2e-screens/.

Helpers for tests:
  app.call(script)        run an async script; `done(value)` ends it, e.g.
                          app.call("kavri.invoke('get_jobs').then(done, e => done({error: e}))")
  app.invoke(name, args)  -> {"value": ...} or {"error": text}
  app.queue_dialog_answer(value)   the next file dialog answers `value` (None = cancelled)
  app.drop(paths)         raise a drop of these paths on the window
  app.log_text()          the program's log file
  app.run_ending(script)  run a script that ends the program (its answer may never come)
  app.wait_exit()         the program's exit status once it has ended
  app.screenshot(name)    build/e2e-screens/NAME.png, once the page has painted its state

and for the page and the fixtures: wait_until(predicate, what), wait_for_value(read, expected),
wait_for_paint(driver), text(driver, id), shown(driver, id),
make_clip(path, seconds), ffmpeg_processes(), tiny_swf(path), and loopback_site(...) with requests_made(log) for the
loopback HTTP(S) server. Waits are for states; CEILING only ends a hung run.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import threading
import time
from contextlib import contextmanager
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.webkitgtk.options import Options
from selenium.webdriver.webkitgtk.service import Service

HERE = Path(__file__).resolve().parent
APP = os.environ.get("KAVRI_APP", str(HERE.parents[1] / "build" / "kavriconverter"))
SCREENS = Path(os.environ.get("KAVRI_E2E_SCREENS", HERE.parents[1] / "build" / "e2e-screens"))
SCRATCH = Path(os.environ.get("KAVRI_E2E_SCRATCH", HERE.parents[1] / "build" / "e2e-scratch"))
DRIVER = shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"
SERVER = HERE.parent / "support" / "http_test_server.py"
FFMPEG = shutil.which("ffmpeg")
# Waits are for states; this ceiling only ends a hung run, far beyond an honest wait on a busy machine.
CEILING = 180.0


class App:
    def __init__(self, root: Path):
        self.root = root
        self.home = root / "home"
        self.env = dict(os.environ)
        folders = {
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.home / ".config",
            "XDG_DATA_HOME": self.home / ".local" / "share",
            "XDG_CACHE_HOME": self.home / ".cache",
            "TMPDIR": root / "tmp",
        }
        for name, folder in folders.items():
            folder.mkdir(parents=True, exist_ok=True)
            self.env[name] = str(folder)
        self.tmp = folders["TMPDIR"]
        self.starts = 0
        self.status_file = root / "exit-status"
        self.answers_file = root / "dialog-answers"
        self.drop_file = root / "drop.json"
        self.env.update({
            "KAVRI_APP": APP,
            "KAVRI_E2E_STATUS_FILE": str(self.status_file),
            "KAVRI_AUTOMATION_DIALOG_ANSWERS": str(self.answers_file),
            "KAVRI_AUTOMATION_DROP_FILE": str(self.drop_file),
        })
        self.driver = None
        self.service = None

    def start(self):
        options = Options()
        options.binary_location = str(HERE / "run-app.sh")
        options.add_argument("--automation")
        # The driver matches this against the name the program gives its automation sessions.
        options.set_capability("browserName", "kavriconverter")
        options.set_capability("version", None)
        options.set_capability("platform", None)
        self.driver = self.open_session(options)
        self.driver.set_script_timeout(CEILING)
        self.wait_for("document.readyState === 'complete' && !!window.kavri")
        self.wait_for_shown_window()
        return self

    def open_session(self, options):
        """The driver's session with a started program. A program that ends before the session
        exists (it could not reach the display) leaves the driver waiting for good: that start is
        given up and made once more; a second such end fails the test with the program's output."""
        for attempt in (1, 2):
            # Each start has its own status file, so a program stopped before cannot pass for this one.
            self.starts += 1
            self.status_file = self.root / f"exit-status-{self.starts}"
            self.env["KAVRI_E2E_STATUS_FILE"] = str(self.status_file)
            log = self.root / f"driver-{self.starts}.log"
            self.service = Service(executable_path=DRIVER, env=self.env, log_path=str(log))
            self.service.start()
            opened = {}

            def connect():
                try:
                    opened["driver"] = webdriver.Remote(command_executor=self.service.service_url, options=options)
                except Exception as error:  # the driver was stopped, or refused the session
                    opened["error"] = error

            connecting = threading.Thread(target=connect, daemon=True)
            connecting.start()
            end = time.monotonic() + CEILING
            while connecting.is_alive() and not self.status_file.exists() and time.monotonic() < end:
                connecting.join(0.05)
            if "driver" in opened:
                return opened["driver"]
            output = log.read_text(errors="replace") if log.exists() else ""
            self.service.stop()
            self.service = None
            connecting.join(CEILING)
            if "error" in opened and not self.status_file.exists():
                raise opened["error"]
            if attempt == 2 or not self.status_file.exists():
                raise AssertionError(f"the program did not start a session: {output}")
            print(f"the program ended before its session began, starting it again: {output}")

    def wait_for_shown_window(self):
        """Returns once the window is shown, the page laid out at the window's size and painted.

        The program shows its window some 300 ms after start; the page loads before, unseen, in a
        viewport of 0 x 0 where a click is refused and nothing counts as displayed. A test acts as
        a user does: on the shown window."""
        size = self.call("kavri.window.innerSize().then(done)")
        self.wait_for("document.visibilityState === 'visible'"
                      f" && innerWidth === {size['width']} && innerHeight === {size['height']}")
        wait_for_paint(self.driver)

    def wait_for(self, condition: str, timeout: float = CEILING):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                if self.driver.execute_script(f"return !!({condition});"):
                    return
            except Exception:
                pass
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {condition}")

    def call(self, script: str):
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];\n" + script)

    def invoke(self, name: str, args=None):
        return self.call(
            f"kavri.invoke({json.dumps(name)}, {json.dumps(args or {})})"
            ".then(v => done({value: v}), e => done({error: e}));")

    def queue_dialog_answer(self, value):
        with open(self.answers_file, "a", encoding="utf-8") as f:
            f.write(json.dumps(value) + "\n")

    def drop(self, paths):
        staging = self.root / "drop.staging"
        staging.write_text(json.dumps([str(p) for p in paths]), encoding="utf-8")
        os.replace(staging, self.drop_file)

    def log_file(self) -> Path:
        return Path(self.env["XDG_DATA_HOME"]) / "kavriconverter" / "logs" / "kavriconverter.log"

    def log_text(self) -> str:
        return self.log_file().read_text(encoding="utf-8")

    def started_at(self) -> float:
        return float(Path(str(self.status_file) + ".started").read_text().strip())

    def run_ending(self, script: str):
        """Runs a script that makes the program end. The program may be gone before the driver
        has the script's answer: that error is expected, the exit status tells the outcome."""
        try:
            self.driver.execute_script(script)
        except WebDriverException:
            pass

    def wait_exit(self, timeout: float = CEILING) -> int:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.status_file.exists():
                return int(self.status_file.read_text().strip())
            time.sleep(0.05)
        raise AssertionError("the program did not exit")

    def screenshot(self, name: str):
        SCREENS.mkdir(parents=True, exist_ok=True)
        wait_for_paint(self.driver)
        self.driver.save_screenshot(str(SCREENS / f"{name}.png"))

    def close(self, name: str):
        """Takes the screenshot `name` unless the program has exited, then stops it."""
        if not self.status_file.exists():
            try:
                self.screenshot(name)
            except Exception:
                pass
        self.stop()

    def stop(self):
        """Ends the session and waits until the program has ended, so no window of it outlives
        the test."""
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
            self.driver = None
            wait_until(self.status_file.exists, "the program to end")
        if self.service is not None:
            self.service.stop()
            self.service = None


@pytest.fixture
def app_root(request):
    root = SCRATCH / request.node.name
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    return root


@pytest.fixture
def app(request, app_root):
    """A started program; the test's screenshot is taken when it ends (unless it exited)."""
    instance = App(app_root).start()
    yield instance
    instance.close(request.node.name)


JS_WAIT_FOR_PAINT = """
const done = arguments[arguments.length - 1];
document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
"""


def wait_until(predicate, what: str, timeout: float = CEILING):
    """Polls `predicate` until it gives a true value, which it returns."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f'timed out waiting for {what}')


def wait_for_value(read, expected, timeout: float = CEILING):
    """Polls `read` until it gives `expected`; returns the last value read, so that the caller's
    assert names the difference when it never came."""
    end = time.monotonic() + timeout
    value = read()
    while value != expected and time.monotonic() < end:
        time.sleep(0.05)
        value = read()
    return value


def wait_for_paint(driver):
    """Returns once the page has painted what it shows now: its fonts loaded, then two animation frames."""
    driver.execute_async_script(JS_WAIT_FOR_PAINT)


def text(driver, element_id):
    return driver.execute_script("return document.getElementById(arguments[0]).textContent;", element_id)


def shown(driver, element_id):
    return driver.find_element(By.ID, element_id).is_displayed()


def make_clip(path, seconds, size='320x240'):
    assert FFMPEG, 'ffmpeg is needed for this test'
    subprocess.run([FFMPEG, '-v', 'error', '-y', '-f', 'lavfi', '-i', f'testsrc=size={size}:rate=25',
                    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100', '-t', str(seconds),
                    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
                    '-shortest', str(path)], check=True)
    return path


def ffmpeg_processes():
    """The ffmpeg processes on the machine, read from /proc only: (id, argv as bytes, state
    letter) each; a process that ends while it is read is left out."""
    found = []
    for entry in Path('/proc').iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv = (entry / 'cmdline').read_bytes().rstrip(b'\0').split(b'\0')
            state = (entry / 'stat').read_text().rsplit(')', 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if os.path.basename(argv[0]) == b'ffmpeg':
            found.append((int(entry.name), argv, state))
    return found


def tiny_swf(path):
    """An uncompressed SWF 8: a 320 x 240 stage, 12 fps, one empty frame."""
    nbits, values = 15, [0, 320 * 20, 0, 240 * 20]
    bits = format(nbits, '05b') + ''.join(format(v, f'0{nbits}b') for v in values)
    bits += '0' * (-len(bits) % 8)
    rect = int(bits, 2).to_bytes(len(bits) // 8, 'big')
    body = rect + struct.pack('<HH', 12 << 8, 1) + struct.pack('<H', 1 << 6) + struct.pack('<H', 0)
    path.write_bytes(b'FWS' + bytes([8]) + struct.pack('<I', 8 + len(body)) + body)
    return path


@contextmanager
def loopback_site(root, port_file, log, what, cert=None, key=None):
    """Runs tests/support/http_test_server.py on `root` (HTTPS with `cert` and `key`); yields its
    origin. `what` names it in the start-up failure."""
    tls = ['--cert', str(cert), '--key', str(key)] if cert else []
    process = subprocess.Popen([sys.executable, str(SERVER), '--root', str(root), '--port-file', str(port_file),
                                '--log', str(log), *tls])
    try:
        end = time.monotonic() + CEILING
        while not port_file.exists():
            assert time.monotonic() < end, f'{what} did not start'
            time.sleep(0.05)
        yield f'{"https" if cert else "http"}://127.0.0.1:{port_file.read_text().strip()}'
    finally:
        process.terminate()
        process.wait(timeout=5)


def requests_made(log):
    return log.read_text().splitlines() if log.exists() else []
