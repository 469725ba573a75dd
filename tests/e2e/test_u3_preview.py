"""The preview player with the real back end: load, play, pause, seek, crop drag, sound, an SWF
input, and a measure of playback at 1280 x 720."""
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

JS_COUNT_FRAMES = """
window.u3frames = 0;
const paint = app.updatePreviewFrameDisplay.bind(app);
app.updatePreviewFrameDisplay = (frame) => { window.u3frames += 1; paint(frame); };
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
    app.wait_for("app.previewPlaying && window.u3frames >= 25")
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
    assert driver.find_element(By.ID, 'btn-play').get_attribute('title') == 'Play'
    # A frame under way when the pause came may still land; then the count stays.
    paused_at = held_still(app, "app.currentPreviewFrame")
    time.sleep(0.5)
    assert driver.execute_script("return app.currentPreviewFrame") == paused_at

    # Seek with the slider.
    driver.execute_script("app.previewSeekInput('50');")
    assert text(driver, 'preview-time-current') == '00:02'
    driver.execute_script("return app.previewSeekCommit('50');")
    assert driver.execute_script("return [app.currentPreviewFrame, Number(document.getElementById('preview-seek').value)]") == [50, 50]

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
      return {inside: at(200, 150), outside: at(200, 400), frameOutside: app.lastPreviewFrame.rgba.slice((400 * 1280 + 200) * 4, (400 * 1280 + 200) * 4 + 3)};""")
    assert sum(shade['outside'][:3]) < sum(shade['frameOutside']) or sum(shade['frameOutside']) == 0
    drag(driver, (1000, 500), (1290, 730))
    x, y, w, h = crop_inputs(driver)
    assert (x + w, y + h) == (1920, 1080)
    # A click leaves the inputs as they were.
    drag(driver, (400, 400), (400, 400))
    assert crop_inputs(driver) == [x, y, w, h]
    app.screenshot('u3-preview-crop')

    # Playback through the real bridge at 1280 x 720: ten frames, and the rate they came at.
    driver.execute_script("window.u3frames = 0; app.previewPlay();")
    started = time.monotonic()
    app.wait_for("window.u3frames >= 10")
    elapsed = time.monotonic() - started
    frames = driver.execute_script("app.previewPlay(); return window.u3frames;")
    print(f'\npreview playback at 1280x720: {frames / elapsed:.1f} frames per second')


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
    app.wait_for("app.previewPlaying && app.previewNeedsResync === false && window.u3frames >= 5")
    assert driver.execute_script("return app.previewAudioSources.size") == 0
    driver.find_element(By.ID, 'btn-play').click()
    assert driver.execute_script("return app.previewPlaying") is False
