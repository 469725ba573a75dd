"""Imports, a conversion followed in the table, Stop and a folder import, with the real back end
and the real ffmpeg."""
import json
import shutil
import subprocess
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from conftest import CEILING, make_clip, tiny_swf

FFPROBE = shutil.which('ffprobe')

JS_CATCH_CONSOLE_ERRORS = """
window.consoleErrors = [];
const original = console.error.bind(console);
console.error = (...args) => { window.consoleErrors.push(args.map(String).join(' ')); original(...args); };
"""

JS_ROWS = """
return [...document.querySelectorAll('#file-list tr')].map(tr => ({
  id: tr.dataset.jobId, name: tr.querySelector('.col-name').textContent,
  status: tr.querySelector('.status-badge').textContent,
  progress: tr.querySelector('.col-progress').textContent,
  progress_title: (tr.querySelector('.col-progress [title]') || {title: null}).title,
  ticked: tr.querySelector('input[type=checkbox]').checked, selected: tr.classList.contains('selected')}));
"""


def probe(path):
    assert FFPROBE, 'ffprobe is needed for this test'
    out = subprocess.run([FFPROBE, '-v', 'error', '-select_streams', 'v:0', '-show_entries',
                          'stream=width,height,r_frame_rate', '-of', 'json', str(path)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)['streams'][0]


def rows(driver):
    return driver.execute_script(JS_ROWS)


def wait_rows(app, predicate, timeout=CEILING, what='the table'):
    end = time.monotonic() + timeout
    seen = None
    while time.monotonic() < end:
        seen = rows(app.driver)
        if predicate(seen):
            return seen
        time.sleep(0.1)
    raise AssertionError(f'timed out waiting for {what}: {seen}')


def click_box(driver, index):
    driver.find_elements(By.CSS_SELECTOR, '#file-list input[type=checkbox]')[index].click()


JS_START_SHOWN = "document.getElementById('btn-start-convert').textContent === 'Start Convert'"


def start_button(driver):
    return driver.execute_script(
        "const b = document.getElementById('btn-start-convert');"
        " return [b.textContent, b.classList.contains('stop'), b.disabled]")


def test_add_by_dialog_and_drop_convert_with_a_preset_stop_and_import_a_folder(app, tmp_path):
    driver = app.driver
    app.wait_for("typeof app !== 'undefined' && app.settings !== null")
    driver.execute_script(JS_CATCH_CONSOLE_ERRORS)
    media = tmp_path / 'media'
    media.mkdir()
    first = make_clip(media / 'first clip.mp4', 12)
    second = make_clip(media / 'SECOND.MP4', 120)

    # The output folder through Browse: saved as the application's output folder.
    out = tmp_path / 'out'
    out.mkdir()
    app.queue_dialog_answer(str(out))
    driver.find_element(By.CSS_SELECTOR, '.settings-form .small-btn[data-i18n="settings.browse"]').click()
    app.wait_for("document.getElementById('lbl-output-dir').textContent === 'out'")
    assert app.invoke('get_settings')['value']['output_dir'] == str(out)

    # Add through the dialog: the SWF of the answer is left out.
    app.queue_dialog_answer([str(first), str(media / 'ignored.swf')])
    driver.find_element(By.CSS_SELECTOR, '.tool-btn[data-i18n-title="toolbar.addTitle"]').click()
    # Listed first, then ticked and selected: wait for the whole state.
    listed = wait_rows(app, lambda r: len(r) == 1 and r[0]['ticked'] and r[0]['selected'], what='the first import')
    assert listed[0]['name'] == 'first clip.mp4' and listed[0]['ticked'] and listed[0]['selected']
    assert listed[0]['status'] == 'Pending'

    # Add by a drop: only the media extensions, matched in any case.
    app.drop([str(media / 'notes.txt'), str(second), str(media / 'x.exe')])
    listed = wait_rows(app, lambda r: len(r) == 2 and all(row['ticked'] for row in r), what='the dropped file')
    assert [r['name'] for r in listed] == ['first clip.mp4', 'SECOND.MP4']
    assert [r['ticked'] for r in listed] == [True, True] and listed[0]['selected']
    assert driver.find_element(By.ID, 'file-count').text == '2 files'
    assert app.call("done(app.swfImportDefaultPath)") == str(media)

    # Only the first ticked, the iPhone preset, Start.
    click_box(driver, 1)
    Select(driver.find_element(By.ID, 'sel-preset')).select_by_value('iphone')
    driver.find_element(By.ID, 'btn-start-convert').click()
    progress_seen, overall_seen = set(), set()

    def watch(r):
        if r[0]['status'] == 'Running':
            progress_seen.add(r[0]['progress'])
            overall_seen.add(driver.execute_script(
                "return document.getElementById('overall-status').textContent + ' ' +"
                " document.getElementById('overall-percent').textContent"))
        return r[0]['status'] in ('Completed', 'Failed', 'Cancelled')

    done = wait_rows(app, watch, what='the conversion')
    app.screenshot('flow-completed')
    assert done[0]['status'] == 'Completed', done
    assert done[1]['status'] == 'Pending'
    moving = sorted(int(p.rstrip('%')) for p in progress_seen)
    assert any(0 < p < 100 for p in moving), progress_seen
    assert any(o.startswith('Converting... 0/2 completed ') and o.endswith('%') for o in overall_seen), overall_seen
    output = done[0]['progress_title']
    assert done[0]['progress'] == output.rsplit('/', 1)[-1] and output.startswith(f'{out}/') and output.endswith('.mp4')
    assert probe(output) == {'width': 1280, 'height': 720, 'r_frame_rate': '30/1'}
    app.wait_for("document.getElementById('overall-status').textContent === '1/2 completed'")
    app.wait_for(JS_START_SHOWN)
    assert start_button(driver) == ['Start Convert', False, False]

    # Stop: the second alone, started and then stopped with the same button.
    click_box(driver, 0)
    click_box(driver, 1)
    driver.find_element(By.ID, 'btn-start-convert').click()
    wait_rows(app, lambda r: r[1]['status'] == 'Running', what='the second job to run')
    app.wait_for("document.getElementById('btn-start-convert').textContent === 'Stop Convert'")
    assert start_button(driver) == ['Stop Convert', True, False]
    app.screenshot('flow-running')
    driver.find_element(By.ID, 'btn-start-convert').click()
    stopped = wait_rows(app, lambda r: r[1]['status'] == 'Cancelled', what='the stop')
    assert stopped[1]['progress'] == 'Cancelled' and stopped[0]['status'] == 'Completed'
    app.wait_for(JS_START_SHOWN)
    assert start_button(driver) == ['Start Convert', False, False]

    # A folder import: the media file stays, the SWF job is removed again and never selected.
    folder = tmp_path / 'folder'
    (folder / 'sub').mkdir(parents=True)
    tiny_swf(folder / 'tiny.swf')
    make_clip(folder / 'sub' / 'third.mkv', 1)
    app.queue_dialog_answer(str(folder))
    driver.execute_script("app.addFolder()")
    # The SWF job comes and goes again; wait for the list and its ticks to be final.
    listed = wait_rows(app, lambda r: [row['name'] for row in r] == ['first clip.mp4', 'SECOND.MP4', 'third.mkv']
                       and [row['ticked'] for row in r] == [False, True, True], what='the folder import')
    assert [r['name'] for r in listed] == ['first clip.mp4', 'SECOND.MP4', 'third.mkv']
    assert [r['ticked'] for r in listed] == [False, True, True]
    assert [r['selected'] for r in listed] == [True, False, False]
    jobs = app.invoke('get_jobs')['value']
    assert [j['file_name'] for j in jobs] == ['first clip.mp4', 'SECOND.MP4', 'third.mkv']
    assert app.call("done(app.swfImportDefaultPath)") == str(folder)
    assert app.call("done([...app.checkedJobs])") == [listed[1]['id'], listed[2]['id']]
    assert 'Failed to probe' not in app.log_text()  # the SWF was added, then removed by the page

    # A preview frame requested just after a start released the preview is refused and logged.
    released = 'Failed to render preview frame: SWF runtime error: No file loaded for preview'
    assert [e for e in driver.execute_script("return window.consoleErrors") if e != released] == []
    app.screenshot('flow-folder')
