"""The window, the script bridge and the close handling, driven through the real program."""
import http.server
import json
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import CEILING, App, loopback_site, wait_until

TITLE = "Kavri Video Converter"


def window_viewable() -> bool:
    out = subprocess.run(["xwininfo", "-name", TITLE], capture_output=True, text=True)
    return out.returncode == 0 and "IsViewable" in out.stdout


def test_window_appears_about_300_ms_after_start_hidden_before(app_root):
    # The window of the test before may still be closing: only this program's window counts.
    wait_until(lambda: not window_viewable(), "the earlier test's window to close")
    app = App(app_root)
    seen_at = []
    stop = threading.Event()

    def watch():
        while not stop.is_set() and not seen_at:
            if window_viewable():
                seen_at.append(time.time())
            time.sleep(0.01)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        app.start()
        deadline = time.monotonic() + CEILING
        while not seen_at and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        stop.set()
        watcher.join()
    try:
        assert seen_at, "the window never became visible"
        delay = seen_at[0] - app.started_at()
        # Hidden for its first 300 ms; how much later it shows depends on the machine's load.
        assert delay >= 0.3, f"shown {delay:.3f} s after start"
        assert app.call("kavri.window.isVisible().then(done)") is True
        assert app.call("kavri.window.innerSize().then(done)") == {"width": 1200, "height": 780}
        app.screenshot("window_shown")
    finally:
        app.stop()


def test_unknown_command_rejects_with_not_found(app):
    assert app.invoke("x") == {"error": "Command x not found"}
    assert app.invoke("GET_JOBS") == {"error": "Command GET_JOBS not found"}


def test_page_round_trips_settings_and_output_formats(app):
    settings = app.invoke("get_settings")
    assert "value" in settings and "output_dir" in settings["value"]
    formats = app.invoke("get_output_formats")["value"]
    assert len(formats) == 17 and formats[0] == {"ext": "mp4", "id": "mp4", "name": "MP4 (H.264)"}


@pytest.mark.parametrize("call, refused", [
    ("kavri.window.setTitle('Other')", "window.set_title"),
    ("kavri.dialog.confirm('Install?')", "dialog.confirm"),
    ("kavri.dialog.ask('Install?')", "dialog.ask"),
])
def test_refused_builtin_is_refused(app, call, refused):
    result = app.call(f"{call}.then(v => done({{value: v}}), e => done({{error: e}}));")
    assert result == {"error": f"Built-in command {refused} is not permitted"}
    assert app.call("kavri.window.title().then(done)") == TITLE


def test_granted_builtins_answer(app, tmp_path):
    picked = [str(tmp_path / "a.mp4"), str(tmp_path / "B.MP4")]
    app.queue_dialog_answer(picked)
    app.queue_dialog_answer(None)
    opened = app.call("kavri.dialog.open({multiple: true, filters: [{name: 'Video', extensions: ['mp4']}]}).then(done)")
    assert opened == picked
    assert app.call("kavri.dialog.open({}).then(done)") is None
    assert app.call("kavri.dialog.message('Hello').then(done)") is None
    assert app.call("kavri.app.version().then(done)") == "1.0.0"
    assert app.call("kavri.shell.open('file:///etc/passwd').then(done, e => done({error: e}))") == {
        "error": "Only http:// and https:// addresses can be opened"}


class _Recorder(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_GET(self):
        _Recorder.requests.append(self.path)
        body = b"<script>window.webkit.messageHandlers.kavri.postMessage('{}')</script>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def loopback_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Recorder)
    _Recorder.requests = []
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    thread.join()


def test_navigation_elsewhere_and_new_windows_are_blocked(app, loopback_server):
    page = loopback_server + '/page.html'
    app.driver.execute_script(f"location.href = {json.dumps(page)};")
    opened = app.driver.execute_script(f"return window.open({json.dumps(loopback_server + '/popup.html')}) === null;")
    line = f'[Shell] Blocked navigation to {page}'
    wait_until(lambda: line in app.log_text(), f'the log line {line!r}')
    assert opened is True
    assert app.driver.current_url.startswith("kavri://localhost/")
    assert _Recorder.requests == []
    assert len(app.driver.window_handles) == 1
    # The page is still ours and still answered.
    assert app.invoke("x") == {"error": "Command x not found"}


def test_remote_script_is_refused_by_the_content_policy(app, loopback_server):
    assert app.call(f"""
        const s = document.createElement('script');
        s.src = {json.dumps(loopback_server + '/remote.js')};
        s.onload = () => done('loaded'); s.onerror = () => done('refused');
        document.head.appendChild(s);""") == 'refused'
    assert _Recorder.requests == []


def test_exit_closes_the_program_with_status_0_and_the_close_lines(app):
    (app.tmp / "kavriconverter_left.wav").write_bytes(b"x")
    (app.tmp / "other.wav").write_bytes(b"y")
    app.screenshot("before_exit")
    app.run_ending("kavri.window.close();")
    assert app.wait_exit() == 0
    lines = app.log_text().splitlines()
    assert lines[0].endswith("INFO kavriconverter_lib] Kavri Video Converter starting...")
    assert any(l.endswith("INFO kavriconverter_lib] Window closing, cancelling all running jobs...") for l in lines)
    assert not (app.tmp / "kavriconverter_left.wav").exists()
    assert (app.tmp / "other.wav").exists()


def test_start_removes_stale_part_files_and_close_stops_a_download(app_root, tmp_path):
    app = App(app_root)
    downloads = Path(app.env["XDG_DATA_HOME"]) / "kavriconverter" / "downloads"
    downloads.mkdir(parents=True)
    (downloads / "left-by-a-killed-run.part").write_bytes(b"x")
    (downloads / "saved.mp4").write_bytes(b"y")
    with loopback_site(tmp_path, tmp_path / "port", tmp_path / "requests", "the download site") as site:
        app.start()
        try:
            assert not (downloads / "left-by-a-killed-run.part").exists()
            url = json.dumps(site + "/endless/clip.mp4")
            app.driver.execute_script(f"kavri.invoke('add_media_from_url', {{url: {url}}}).catch(() => {{}});")
            deadline = time.monotonic() + 120
            while not list(downloads.glob("*.part")):
                assert time.monotonic() < deadline, "the download never started"
                time.sleep(0.05)
            app.run_ending("kavri.window.close();")
            assert app.wait_exit(timeout=120) == 0
        finally:
            app.close("close_during_download")
    assert list(downloads.glob("*.part")) == []
    assert sorted(p.name for p in downloads.iterdir()) == ["saved.mp4"]


def test_drop_event_delivers_the_dropped_paths(app, tmp_path):
    app.call("window.__drops = []; kavri.event.listen('drag-drop', e => window.__drops.push(e.payload.paths)).then(() => done(null));")
    paths = [str(tmp_path / "clip one.mp4"), str(tmp_path / "CLIP.MP4")]
    app.drop(paths)
    app.wait_for("window.__drops.length === 1")
    assert app.driver.execute_script("return window.__drops;") == [paths]
    assert app.driver.current_url.startswith("kavri://localhost/")


def test_page_confirm_is_shown_by_the_web_view(app):
    app.driver.execute_script("window.__answer = 'none'; setTimeout(() => { window.__answer = confirm('Install now?'); }, 0);")
    deadline = time.monotonic() + CEILING
    while True:
        try:
            alert = app.driver.switch_to.alert
            assert alert.text == "Install now?"
            alert.accept()
            break
        except Exception:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    app.wait_for("window.__answer === true")
