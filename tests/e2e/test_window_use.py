"""The window as a user meets it: dialogs that hold the keyboard, the least window size, selected
rows that stay readable, and a bridge that answers only its own page's top frame."""
import re

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from conftest import make_clip, wait_until

READY = "app.settings !== null && !app.updateChecking"

FOCUS = """
const a = document.activeElement;
return a === null || a === document.body ? 'body' : (a.id || a.getAttribute('data-i18n') || a.className);
"""

# What takes the focus inside a dialog: its enabled, shown controls.
JS_DIALOG_CONTROLS = """
return [...document.getElementById(arguments[0]).querySelectorAll('button, input, select')]
  .filter(e => !e.disabled && e.getClientRects().length > 0)
  .map(e => e.id || e.getAttribute('data-i18n') || e.className);
"""


def press(driver, *keys):
    ActionChains(driver).send_keys(*keys).perform()


def open_preferences_from_the_keyboard(driver):
    driver.execute_script("document.querySelector('.tool-btn[onclick=\"app.openSettings()\"]').focus();")
    press(driver, Keys.ENTER)


def open_by_script(call):
    def open_it(driver):
        driver.execute_script(f"document.getElementById('btn-theme').focus(); {call};")
    return open_it


DIALOGS = [
    # (overlay, how the user opens it, the control it returns the focus to, a control where Enter
    #  changes nothing)
    ('modal-settings', open_preferences_from_the_keyboard, 'tool-btn', 'set-output-dir'),
    ('modal-url', open_by_script('app.addFromUrl()'), 'btn-theme', 'inp-media-url'),
    ('modal-about', open_by_script('app.showAbout()'), 'btn-theme', 'btn-check-update'),
]

# Controls of the page behind the dialogs.
PAGE_CONTROLS = ['btn-theme', 'btn-convert-all', 'check-all', 'sel-format', 'inp-start-frame']


def focus(driver):
    return driver.execute_script(FOCUS)


def focus_in(driver, overlay):
    return driver.execute_script("return document.getElementById(arguments[0]).contains(document.activeElement)",
                                 overlay)


def test_dialogs_hold_the_keyboard_and_escape_closes_them(app):
    driver = app.driver
    app.wait_for(READY)
    assert driver.execute_script("return 'inert' in HTMLElement.prototype")
    theme = driver.execute_script("return app.currentTheme")
    for overlay, open_it, opener, quiet in DIALOGS:
        open_it(driver)
        app.wait_for(f"document.getElementById('{overlay}').style.display === 'flex'"
                     f" && document.getElementById('{overlay}').contains(document.activeElement) && !app.updateChecking")
        controls = driver.execute_script(JS_DIALOG_CONTROLS, overlay)
        assert len(controls) >= 2, overlay

        reached = driver.execute_script(
            "return arguments[0].filter(id => { const e = document.getElementById(id); e.focus();"
            " return document.activeElement === e; })", PAGE_CONTROLS)
        assert reached == [], overlay

        visited = []
        for keys in [(Keys.TAB,)] * (2 * len(controls) + 1) + [(Keys.SHIFT, Keys.TAB)] * (len(controls) + 1):
            press(driver, *keys)
            assert focus_in(driver, overlay), (overlay, keys, focus(driver))
            visited.append(focus(driver))
        assert set(visited) == set(controls), overlay

        driver.execute_script("document.getElementById(arguments[0]).focus();", quiet)
        press(driver, Keys.ENTER)
        app.wait_for("!app.updateChecking")
        assert driver.execute_script("return app.currentTheme") == theme
        assert driver.execute_script(f"return document.getElementById('{overlay}').style.display") == 'flex'
        app.screenshot(f'{overlay}-holds-the-keyboard')

        press(driver, Keys.ESCAPE)
        app.wait_for(f"document.getElementById('{overlay}').style.display === 'none'")
        assert opener in focus(driver), overlay
        assert driver.execute_script(
            "return arguments[0].every(id => { const e = document.getElementById(id); e.focus();"
            " return document.activeElement === e; })", PAGE_CONTROLS[:3]), overlay

    # With no dialog shown the keyboard reaches the page again.
    driver.execute_script("document.getElementById('btn-theme').focus();")
    press(driver, Keys.ENTER)
    assert driver.execute_script("return app.currentTheme") != theme


def test_ffmpeg_picker_starts_in_the_folder_of_the_typed_path(app):
    driver = app.driver
    app.wait_for(READY)
    driver.execute_script(
        "app.settings = Object.assign({}, app.settings, {ffmpeg_path: '/opt/ff/bin/ffmpeg', output_dir: '/out'});"
        "window.pickerStarts = []; pickPath = async (options) => { pickerStarts.push(options.defaultPath); return null; };"
        "app.openSettings();")
    starts = []
    for typed in ['/usr/local/bin/ffmpeg', 'C:\\ff\\ffmpeg.exe', '/usr/local/bin/', '', 'ffmpeg']:
        starts.append(driver.execute_async_script(
            "const done = arguments[1]; document.getElementById('set-ffmpeg-path').value = arguments[0];"
            "app.browseFfmpeg().then(() => done(pickerStarts[pickerStarts.length - 1]));", typed))
    assert starts == ['/usr/local/bin', 'C:\\ff', '/usr/local/bin/', '/opt/ff/bin', 'ffmpeg']


def set_inner_size(app, width, height):
    driver = app.driver
    driver.set_window_size(width, height)
    chrome = driver.execute_script("return [outerWidth - innerWidth, outerHeight - innerHeight]")
    driver.set_window_size(width + chrome[0], height + chrome[1])
    # The window manager applies a size asynchronously.
    app.wait_for(f"innerWidth === {width} && innerHeight === {height}")


JS_NARROW_LAYOUT = """
const rect = (e) => e.getBoundingClientRect();
const box = document.getElementById('file-list-container');
const inBox = (e) => rect(e).left >= rect(box).left - 0.5 && rect(e).right <= rect(box).left + box.clientWidth + 0.5;
const form = document.getElementById('settings-form');
form.scrollTop = form.scrollHeight;
const last = rect(document.getElementById('lbl-output-dir'));
const name = document.querySelector('#file-list tr td.col-name');
return {
  workspace: rect(document.querySelector('.workspace-top')).height,
  canvas: [rect(document.getElementById('preview-canvas')).width, rect(document.getElementById('preview-canvas')).height],
  columnsShown: [...document.querySelectorAll('#file-table th')].filter(inBox).map(th => th.className),
  progressCells: [...document.querySelectorAll('#file-list td.col-progress')].filter(inBox).length,
  nameCut: name.scrollWidth > name.clientWidth,
  formScrolls: form.scrollHeight > form.clientHeight,
  lastRowReached: last.top >= rect(form).top - 0.5 && last.bottom <= rect(form).bottom + 0.5,
  startShown: rect(document.getElementById('btn-start-convert')).bottom <= innerHeight,
  overallShown: rect(document.getElementById('overall-progress-bar')).bottom <= innerHeight + 0.5,
};
"""

COLUMNS = ['col-check', 'col-name', 'col-size', 'col-dims', 'col-frames', 'col-fps', 'col-compat', 'col-status',
           'col-progress']


def test_least_window_size_keeps_the_preview_the_list_and_the_settings_usable(app):
    driver = app.driver
    app.wait_for(READY)
    clips = [make_clip(app.root / f'a-rather-long-clip-name-for-the-list-{i}.mp4', 1) for i in range(3)]
    assert 'error' not in app.invoke('add_files', {'paths': [str(c) for c in clips]})
    driver.execute_script("app.refreshJobs().then(() => app.selectJob(app.jobs[0].job_id));")
    app.wait_for("app.jobs.length === 3 && app.lastPreviewFrame !== null && !app.previewLoading")
    set_inner_size(app, 1000, 650)
    for locale in ['en', 'zh']:
        driver.execute_script("app.setLanguage(arguments[0]);", locale)
        layout = driver.execute_script(JS_NARROW_LAYOUT)
        assert layout['workspace'] >= 299.5, locale
        # The 320 x 240 frame fills the height of the 16:9 screen, whose width the preview panel
        # (38% of the row) sets: 200 px high at this window width.
        width, height = layout['canvas']
        assert width >= 250 and height >= 195, (locale, layout['canvas'])
        assert layout['columnsShown'] == COLUMNS, locale
        assert layout['progressCells'] == 3 and layout['nameCut'], locale
        assert layout['formScrolls'] and layout['lastRowReached'], locale
        assert layout['startShown'] and layout['overallShown'], locale
        driver.execute_script("document.getElementById('settings-form').scrollTop = 0;")
        app.screenshot(f'least-size-{locale}')

    # When even the shortest names leave the table too wide, the Progress column stays in view.
    pinned = driver.execute_script("""
        const box = document.getElementById('file-list-container');
        box.style.width = '360px';
        const right = box.getBoundingClientRect().left + box.clientWidth;
        const cells = [...document.querySelectorAll('#file-table .col-progress')];
        const result = {wider: box.scrollWidth > box.clientWidth,
                        inView: cells.every(c => Math.abs(c.getBoundingClientRect().right - right) < 1)};
        box.style.width = '';
        return result;""")
    assert pinned == {'wider': True, 'inView': True}


def rgba(text):
    values = [float(v) for v in re.findall(r'[\d.]+', text)]
    return values[:3], values[3] if len(values) > 3 else 1.0


def over(top, bottom):
    """`top` (a CSS colour text, possibly translucent) laid over the opaque `bottom` [r, g, b]."""
    color, alpha = rgba(top)
    return [alpha * c + (1 - alpha) * b for c, b in zip(color, bottom)]


def luminance(rgb):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    high, low = sorted([luminance(a), luminance(b)], reverse=True)
    return (high + 0.05) / (low + 0.05)


# One selected row per status; read back in the same script so that the polling cannot redraw it.
JS_SELECTED_ROW = """
const job = Object.assign({job_id: 'selected-row', file_name: 'clip.mp4', file_size: 1048576, width: 640, height: 360,
  fps: 25, total_frames: 100, progress: 42, output_path: '/out/clip.mp4', error: 'x', compat_score: 100,
  is_convertible: true, content_type: 'MP4', compat_summary: 'Compatible'}, {status: arguments[0]});
app.jobs = [job];
app.selectedJobId = job.job_id;
app.renderJobList();
const tr = document.querySelector('#file-list tr');
const style = (selector, property) => {
  const e = tr.querySelector(selector);
  return e ? getComputedStyle(e)[property] : null;
};
return {
  row: getComputedStyle(tr).backgroundColor,
  badges: ['.status-badge', '.compat-badge'].map(s => [style(s, 'color'), style(s, 'backgroundColor')]),
  text: style('.mini-progress-text', 'color'),
  fill: style('.mini-progress-fill', 'backgroundColor'),
};
"""

STATUSES = ['Running', 'Paused', 'Pending', 'Completed', 'Failed', 'Cancelled']


def test_a_selected_row_stays_readable_in_both_themes(app):
    driver = app.driver
    app.wait_for(READY)
    driver.execute_script("app.refreshJobs = async () => {};")  # the rows below stay drawn
    too_low, measured = [], 0
    for theme in ['light', 'dark']:
        driver.execute_script("app.setTheme(arguments[0]);", theme)
        for status in STATUSES:
            look = driver.execute_script(JS_SELECTED_ROW, status)
            row, alpha = rgba(look['row'])
            assert alpha == 1.0, look
            pairs = [(f'{name} badge', rgba(color)[0], over(background, row))
                     for name, (color, background) in zip(['status', 'compat'], look['badges'])]
            pairs.append(('progress text', rgba(look['text'])[0], row))
            if look['fill'] is not None:
                pairs.append(('progress bar', over(look['fill'], row), row))
            for part, foreground, background in pairs:
                measured += 1
                ratio = contrast(foreground, background)
                if ratio < 4.5:
                    too_low.append((theme, status, part, round(ratio, 2)))
        driver.execute_script(JS_SELECTED_ROW, 'Running')
        app.screenshot(f'selected-running-row-{theme}')
    assert measured == 2 * (len(STATUSES) * 3 + 2)
    assert too_low == []


# A message posted straight to the bridge's handler, as a script other than the injected one would.
JS_POST_FROM = """
const done = arguments[arguments.length - 1];
const message = JSON.stringify({kind: 'invoke', name: 'get_settings', args: '{}'});
let target = window;
if (arguments[0] === 'sub-frame') {
  const frame = document.createElement('iframe');
  document.body.appendChild(frame);
  target = frame.contentWindow;
}
const handler = target.webkit && target.webkit.messageHandlers && target.webkit.messageHandlers.kavri;
const origin = target.origin;  // the frame's own document's origin
if (!handler) { done({origin, reply: null}); return; }
handler.postMessage(message).then(reply => done({origin, reply}), e => done({origin, reply: 'rejected ' + e}));
"""


@pytest.mark.parametrize('sender', ['sub-frame', 'page script'])
def test_only_the_injected_script_of_the_top_frame_is_answered(app, sender):
    driver = app.driver
    app.wait_for(READY)
    result = driver.execute_async_script(JS_POST_FROM, sender)
    assert result['origin'] == 'kavri://localhost'
    assert result['reply'] == '0The program answers only its own page'
    line = 'Refused a bridge call from outside the top frame of kavri://localhost/index.html'
    wait_until(lambda: line in app.log_text(), f'the log line {line!r}')
    assert 'value' in app.invoke('get_settings')
