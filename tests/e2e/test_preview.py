"""The preview player with the real back end: load, play, pause, seek, crop drag, sound, an SWF
input, the painted pixels against the commands' frame, and frame requests from outside the page.
Playback speed is measured by measure_preview.py, by hand."""
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from conftest import CEILING, make_clip, text, tiny_swf

JS_CANVAS = """
const c = document.getElementById('preview-canvas');
const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let lit = 0;
for (let i = 0; i < px.length; i += 4 * 97) if (px[i] + px[i + 1] + px[i + 2] > 0) lit += 1;
return {width: c.width, height: c.height, lit, shown: c.offsetParent !== null};
"""

# The canvas's pixels against get_preview_frame's frame at the same position (crop off).
JS_CANVAS_MATCHES_COMMAND = """
const done = arguments[arguments.length - 1];
const c = document.getElementById('preview-canvas');
const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
kavri.invoke('get_preview_frame').then((f) => {
  let differing = 0;
  for (let i = 0; i < px.length; i += 1) if (px[i] !== f.rgba[i]) differing += 1;
  done({shown: app.currentPreviewFrame, frame: f.frame, size: [c.width, c.height], frameSize: [f.width, f.height],
        bytes: f.rgba.length, differing});
}, (e) => done({error: e}));
"""

JS_COUNT_FRAMES = """
window.paintedFrames = 0;
const paint = app.updatePreviewFrameDisplay.bind(app);
app.updatePreviewFrameDisplay = (frame) => { window.paintedFrames += 1; paint(frame); };
"""


def held_still(app, expression, interval=0.3):
    """The value of the page expression once it has kept that value for `interval` seconds."""
    end = time.monotonic() + CEILING
    value = app.driver.execute_script(f"return {expression};")
    since = time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.05)
        now = app.driver.execute_script(f"return {expression};")
        if now != value:
            value, since = now, time.monotonic()
        elif time.monotonic() - since >= interval:
            return value
    raise AssertionError(f"{expression} kept moving")


def assert_canvas_is_command_frame(app):
    """Once the exact frame has taken the place of playback's compact pictures."""
    app.wait_for("!app.previewPlaying && app.lastPreviewFrame && app.lastPreviewFrame.rgba")
    match = app.driver.execute_async_script(JS_CANVAS_MATCHES_COMMAND)
    assert 'error' not in match, match
    assert match['shown'] == match['frame'] and match['size'] == match['frameSize'], match
    assert match['bytes'] == match['size'][0] * match['size'][1] * 4 and match['differing'] == 0, match


def crop_inputs(driver):
    return driver.execute_script(
        "return ['x', 'y', 'w', 'h'].map(c => Number(document.getElementById('inp-crop-' + c).value));")


def load_job(app, path):
    """Adds `path` through the back end and loads its preview as a click on its row would."""
    added = app.invoke('add_files', {'paths': [str(path)]})
    assert 'value' in added, added
    app.driver.execute_script("return app.refreshJobs();")
    job_id = app.driver.execute_script(
        "return app.jobs.find(j => j.file_path === arguments[0] || j.file_name === arguments[1]).job_id;",
        str(path), path.name)
    app.driver.execute_script("app.selectedJobId = arguments[0]; return app.loadPreview(arguments[0]);", job_id)
    app.wait_for("app.previewInfo && app.lastPreviewFrame && !app.previewLoading")


def drag(driver, start, end):
    """A primary-button drag between two points given in frame pixels (may lie off the canvas)."""
    box = driver.execute_script("""
      const c = document.getElementById('preview-canvas'); const b = c.getBoundingClientRect();
      return {left: b.left, top: b.top, sx: b.width / c.width, sy: b.height / c.height};""")
    point = lambda p: (round(box['left'] + p[0] * box['sx']), round(box['top'] + p[1] * box['sy']))
    actions = ActionChains(driver)
    pointer = actions.w3c_actions.pointer_action
    pointer.move_to_location(*point(start))
    pointer.pointer_down()
    pointer.move_to_location(*point(end))
    pointer.pointer_up()
    actions.perform()


def test_media_preview_play_pause_seek_crop_and_sound(app):
    driver = app.driver
    tmp_path = app.root
    app.wait_for("app.settings !== null")
    clip = make_clip(tmp_path / 'big.mp4', 3, size='1920x1080')
    load_job(app, clip)

    info = driver.execute_script("return app.previewInfo;")
    assert (info['width'], info['height'], info['has_audio']) == (1920, 1080, True)
    canvas = driver.execute_script(JS_CANVAS)
    assert (canvas['width'], canvas['height'], canvas['shown']) == (1280, 720, True) and canvas['lit'] > 0
    assert text(driver, 'preview-media-meta') == '1920 × 1080 · 25 fps'
    assert (text(driver, 'preview-time-current'), text(driver, 'preview-time-total')) == ('00:00', '00:03')
    assert not driver.find_element(By.ID, 'preview-placeholder').is_displayed()

    # Play, then pause: frames advance on their own (the painted count moves past a second of
    # the clip, however slowly the machine plays) and stop advancing.
    driver.execute_script(JS_COUNT_FRAMES)
    driver.find_element(By.ID, 'btn-play').click()
    app.wait_for("app.previewPlaying && window.paintedFrames >= 25")
    # Playback paints compact pictures of the frame's size.
    assert driver.execute_script(
        "const f = app.lastPreviewFrame; return !!f.picture && [f.picture.width, f.picture.height];") == [1280, 720]
    assert driver.find_element(By.ID, 'btn-play').get_attribute('title') == 'Pause'
    frame, shown = driver.execute_script(
        "return [app.currentPreviewFrame, document.getElementById('preview-time-current').textContent];")
    assert shown == f'00:{frame // 25:02d}', (frame, shown)
    audio = driver.execute_script("""
      const ctx = app.previewAudioContext;
      return ctx && {state: ctx.state, lead: app.previewAudioNextTime - ctx.currentTime,
                     sources: app.previewAudioSources.size};""")
    # Scheduling stays bounded; with frames slower than real time the queue may have run dry.
    if audio and audio['state'] == 'running':
        assert audio['lead'] < 1.5, audio
    driver.find_element(By.ID, 'btn-preview-audio').click()
    assert driver.execute_script("return app.previewAudioSources.size") == 0
    assert 'is-muted' in driver.find_element(By.ID, 'btn-preview-audio').get_attribute('class')
    driver.find_element(By.ID, 'btn-preview-audio').click()
    driver.find_element(By.ID, 'btn-play').click()
    assert driver.execute_script("return app.previewPlaying") is False
    held_still(app, "app.currentPreviewFrame")
    assert_canvas_is_command_frame(app)
    assert driver.find_element(By.ID, 'btn-play').get_attribute('title') == 'Play'
    # A frame under way when the pause came may still land; then the count stays.
    paused_at = held_still(app, "app.currentPreviewFrame")
    time.sleep(0.5)
    assert driver.execute_script("return app.currentPreviewFrame") == paused_at
    assert_canvas_is_command_frame(app)

    # Seek with the slider.
    driver.execute_script("app.previewSeekInput('50');")
    assert text(driver, 'preview-time-current') == '00:02'
    driver.execute_script("return app.previewSeekCommit('50');")
    assert driver.execute_script("return [app.currentPreviewFrame, Number(document.getElementById('preview-seek').value)]") == [50, 50]
    assert_canvas_is_command_frame(app)

    # Crop: a drag on the 1280 x 720 frame sets the inputs in pixels of the 1920 x 1080 input.
    driver.find_element(By.ID, 'chk-crop').click()
    assert crop_inputs(driver) == [0, 0, 1920, 1080]
    assert 'crop-mode' in driver.find_element(By.ID, 'preview-canvas').get_attribute('class')
    drag(driver, (300, 250), (100, 50))
    x, y, w, h = crop_inputs(driver)
    assert abs(x - 150) <= 3 and abs(y - 75) <= 3 and abs(w - 300) <= 6 and abs(h - 300) <= 6, (x, y, w, h)
    # The overlay darkens outside the rectangle only.
    shade = driver.execute_script("""
      const ctx = document.getElementById('preview-canvas').getContext('2d');
      const at = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data);
      return {inside: at(200, 150), outside: at(200, 400), frameOutside: Array.from(app.lastPreviewFrame.rgba.slice((400 * 1280 + 200) * 4, (400 * 1280 + 200) * 4 + 3))};""")
    assert sum(shade['outside'][:3]) < sum(shade['frameOutside']) or sum(shade['frameOutside']) == 0
    drag(driver, (1000, 500), (1290, 730))
    x, y, w, h = crop_inputs(driver)
    assert (x + w, y + h) == (1920, 1080)
    # A click leaves the inputs as they were.
    drag(driver, (400, 400), (400, 400))
    assert crop_inputs(driver) == [x, y, w, h]
    app.screenshot('preview-crop')


def test_swf_preview_plays_silently(app):
    driver = app.driver
    tmp_path = app.root
    app.wait_for("app.settings !== null")
    load_job(app, tiny_swf(tmp_path / 'tiny.swf'))
    canvas = driver.execute_script(JS_CANVAS)
    assert (canvas['width'], canvas['height'], canvas['shown']) == (320, 240, True)
    assert text(driver, 'preview-media-meta') == '320 × 240 · 12 fps'
    driver.execute_script(JS_COUNT_FRAMES)
    driver.find_element(By.ID, 'btn-play').click()
    # Frames are played (the count moves), and none brings sound.
    app.wait_for("app.previewPlaying && app.previewNeedsResync === false && window.paintedFrames >= 5")
    assert driver.execute_script("return app.previewAudioSources.size") == 0
    driver.find_element(By.ID, 'btn-play').click()
    assert driver.execute_script("return app.previewPlaying") is False
    held_still(app, "app.currentPreviewFrame")
    assert_canvas_is_command_frame(app)


JS_FRAME_REQUESTS = """
const done = arguments[arguments.length - 1];
const answer = (r) => r.text().then((body) => ({status: r.status, cache: r.headers.get('Cache-Control'), body}));
const failed = (e) => ({error: String(e)});
Promise.all([
  kavri.previewFrame('frame').then((f) => ({frame: f.frame}), (e) => ({rejected: e})),
  kavri.invoke('get_preview_frame').then((f) => ({frame: f.frame}), (e) => ({rejected: e})),
  fetch('kavri://localhost/preview/frame').then(answer, failed),
  fetch('kavri://localhost/preview/advance', {method: 'POST'}).then(answer, failed),
  fetch('kavri://localhost/preview/other').then(answer, failed),
]).then(done);
"""


def test_frame_requests_fail_as_the_commands_and_only_the_page_script_may_read_frames(app):
    app.wait_for("app.settings !== null")
    scheme, command, keyless, posted, unknown = app.driver.execute_async_script(JS_FRAME_REQUESTS)
    # Nothing loaded: the scheme's frame fails with the command's own text.
    assert command == {'rejected': 'SWF runtime error: No file loaded for preview'}
    assert scheme == command
    # Without the page key, or by another method, nothing is read; never cached.
    refused = {'status': 403, 'cache': 'no-store', 'body': 'The program answers only its own page'}
    assert keyless == refused and posted == refused
    assert 'error' in unknown, unknown
    assert 'Refused a preview frame request' in app.log_text()
