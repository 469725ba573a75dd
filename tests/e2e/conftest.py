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
  app.wait_exit()         the program's exit status once it has ended
"""
import json
import os
import shutil
import time
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options
from selenium.webdriver.webkitgtk.service import Service

HERE = Path(__file__).resolve().parent
APP = os.environ.get("KAVRI_APP", str(HERE.parents[1] / "build" / "kavriconverter"))
SCREENS = Path(os.environ.get("KAVRI_E2E_SCREENS", HERE.parents[1] / "build" / "e2e-screens"))
SCRATCH = Path(os.environ.get("KAVRI_E2E_SCRATCH", HERE.parents[1] / "build" / "e2e-scratch"))
DRIVER = shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"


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
        self.service = Service(executable_path=DRIVER, env=self.env, log_path=str(self.root / "driver.log"))
        self.service.start()
        self.driver = webdriver.Remote(command_executor=self.service.service_url, options=options)
        self.driver.set_script_timeout(20)
        self.wait_for("document.readyState === 'complete' && !!window.kavri")
        return self

    def wait_for(self, condition: str, timeout: float = 10.0):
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

    def wait_exit(self, timeout: float = 15.0) -> int:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.status_file.exists():
                return int(self.status_file.read_text().strip())
            time.sleep(0.05)
        raise AssertionError("the program did not exit")

    def screenshot(self, name: str):
        SCREENS.mkdir(parents=True, exist_ok=True)
        self.driver.save_screenshot(str(SCREENS / f"{name}.png"))

    def stop(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
            self.driver = None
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
    if not instance.status_file.exists():
        try:
            instance.screenshot(request.node.name)
        except Exception:
            pass
    instance.stop()
