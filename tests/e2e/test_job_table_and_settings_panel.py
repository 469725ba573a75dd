"""The controller's job table, overall line and output-settings panel in the real page.

The table and panel are pure views of the controller's state: each check sets that state and
reads the page back inside one script, so the job-list polling cannot interleave.
"""
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

READY = "document.readyState === 'complete' && typeof app !== 'undefined' && app._idlePollSkip !== undefined"

JS_SETUP = """
window.jobView = {
  job(fields) {
    return Object.assign({job_id: 'id-' + Math.random().toString(16).slice(2), file_name: 'clip.mp4',
      file_size: 1048576, width: 640, height: 360, fps: 25, total_frames: 100, status: 'Pending',
      progress: 0, output_path: null, error: null, compat_score: 100, is_convertible: true,
      content_type: 'MP4', compat_summary: 'Compatible'}, fields);
  },
  show(jobs, checked = [], selected = null) {
    app.jobs = jobs;
    app.checkedJobs = new Set(checked);
    app.selectedJobId = selected;
    app.renderJobList();
    app.updateOverallProgress();
    const box = document.getElementById('check-all');
    return {
      rows: [...document.querySelectorAll('#file-list tr')].map(tr => ({
        cls: tr.className,
        cells: [...tr.cells].map(td => td.textContent),
        name_title: tr.querySelector('.col-name').title,
        compat: tr.querySelector('.compat-badge').className + ' | ' + tr.querySelector('.compat-badge').title,
        badge: tr.querySelector('.status-badge').className,
        progress_title: (tr.querySelector('.col-progress [title]') || {title: null}).title,
        fill: (tr.querySelector('.mini-progress-fill') || {style: {width: null}}).style.width,
        ticked: tr.querySelector('input[type=checkbox]').checked,
      })),
      count: document.getElementById('file-count').textContent,
      empty: document.getElementById('empty-state').style.display,
      all: [box.checked, box.indeterminate],
      overall: [document.getElementById('overall-status').textContent,
                document.getElementById('overall-percent').textContent,
                document.getElementById('overall-progress-fill').style.width],
    };
  },
};
"""


def ready(app, condition=READY):
    app.wait_for(condition)
    app.driver.execute_script(JS_SETUP)
    return app.driver


def show(driver, jobs_js, checked_js="[]", selected_js="null"):
    return driver.execute_script(
        f"const j = jobView.job; const jobs = {jobs_js}; return jobView.show(jobs, {checked_js}, {selected_js});")


SIZES = [(0, '0 B'), (1, '1 B'), (1023, '1023 B'), (1024, '1.0 KB'), (1280, '1.3 KB'), (1536, '1.5 KB'),
         (1048575, '1024.0 KB'), (1048576, '1.0 MB'), (1073741824, '1.0 GB'), (5368709120, '5.0 GB'),
         (1024 ** 4 - 1, '1024.0 GB'), (1024 ** 4, '1.0 TB'), (3 * 1024 ** 5, '3072.0 TB')]

EXTENSIONS = [('C:\\Media\\Clip.MP4', 'mp4'), ('C:\\Media\\Clip.MP4?x=1.avi', 'mp4'), ('a.tar.gz', 'gz'),
              ('C:\\Media.d\\clip', ''), ('/v/x.webm#t=1', 'webm'), (None, ''), ('/v/.hidden', 'hidden')]


def test_table_rows_sizes_escaping_badges_and_overall_line(app):
    driver = ready(app)
    sizes = driver.execute_script("return arguments[0].map(n => app.formatFileSize(n))", [n for n, _ in SIZES])
    assert sizes == [text for _, text in SIZES]
    exts = driver.execute_script("return arguments[0].map(v => app.getInputExtension(v))", [v for v, _ in EXTENSIONS])
    assert exts == [e for _, e in EXTENSIONS]
    assert driver.execute_script(
        "return app.filterUiMediaPaths(['/a/x.swf', '/a/CLIP.MP4', '/a/y.exe', '/a/z.txt', '/a/w.mkv'])"
    ) == ['/a/CLIP.MP4', '/a/w.mkv']
    assert driver.execute_script(
        "return ['/a/b/ffmpeg', 'C:\\\\x\\\\f.exe', 'ffmpeg', '/a/b/', ''].map(p => app.parentDir(p))"
    ) == ['/a/b', 'C:\\x', 'ffmpeg', '/a/b/', None]

    empty = show(driver, "[]")
    assert (empty['rows'], empty['count'], empty['empty'], empty['all']) == ([], '0 files', 'flex', [False, False])
    assert empty['overall'] == ['Ready', '', '0%']

    hostile = '<b>&"x\'.mp4'
    view = show(driver, f"""[
      j({{job_id: 'aaaaaaaa-1', file_name: {hostile!r}, file_size: 1536, fps: 23.976, status: 'Running', progress: 42}}),
      j({{job_id: 'bbbbbbbb-2222', file_name: '', file_size: 0, width: 0, fps: null, total_frames: 0,
          status: 'Completed', progress: 100, output_path: '/out/<b>&"clip.mp4', compat_score: 69}}),
      j({{job_id: 'cccccccc-3', status: 'Failed', error: 'Job error: <b>&"bad', is_convertible: false,
          content_type: 'Video-based SWF', compat_summary: undefined}}),
      j({{job_id: 'dddddddd-4', status: 'Paused', progress: 42, compat_score: undefined, fps: 29.97}}),
      j({{job_id: 'eeeeeeee-5', status: '"><img src=x onerror=alert(1)>', content_type: ''}}),
      j({{job_id: 'ffffffff-6', status: 'Cancelled', content_type: '<i>'}}),
      j({{job_id: 'gggggggg-7', status: 'Completed', progress: 100}}),
    ]""", "['aaaaaaaa-1', 'cccccccc-3']", "'bbbbbbbb-2222'")
    rows = view['rows']
    assert view['count'] == '7 files' and view['empty'] == 'none' and view['all'] == [False, True]
    assert [r['cells'][1:] for r in rows] == [
        [hostile, '1.5 KB', '640x360', '100', '24.0', 'Recommended', 'Running', '42%'],
        ['bbbbbbbb...', '-', '-', '-', '-', 'Try anyway', 'Completed', '<b>&"clip.mp4'],
        ['clip.mp4', '1.0 MB', '640x360', '100', '25.0', 'Not recommended', 'Failed', 'Error'],
        ['clip.mp4', '1.0 MB', '640x360', '100', '30.0', 'Try anyway', 'Paused', 'Paused 42%'],
        ['clip.mp4', '1.0 MB', '640x360', '100', '25.0', 'Recommended', 'status."><img src=x onerror=alert(1)>', '-'],
        ['clip.mp4', '1.0 MB', '640x360', '100', '25.0', 'Recommended', 'Cancelled', 'Cancelled'],
        ['clip.mp4', '1.0 MB', '640x360', '100', '25.0', 'Recommended', 'Completed', 'Done'],
    ]
    assert [r['cls'] for r in rows] == ['status-running', 'status-completed selected', 'status-failed',
                                        'status-paused', 'status-pending', 'status-cancelled', 'status-completed']
    assert rows[4]['badge'] == 'status-badge pending'
    assert driver.execute_script("return document.querySelectorAll('#file-list img').length") == 0
    assert [r['ticked'] for r in rows] == [True, False, True, False, False, False, False]
    assert rows[0]['name_title'] == hostile and rows[1]['name_title'] == 'bbbbbbbb...'
    assert [r['compat'] for r in rows[:6]] == [
        'compat-badge compat-recommend | MP4 | Compatible', 'compat-badge compat-maybe | MP4 | Compatible',
        'compat-badge compat-bad | Video-based media | ', 'compat-badge compat-maybe | MP4 | Compatible',
        'compat-badge compat-recommend | Unknown | Compatible', 'compat-badge compat-recommend | <i> | Compatible']
    assert [r['progress_title'] for r in rows] == [None, '/out/<b>&"clip.mp4', 'Job error: <b>&"bad', None, None, None, '']
    assert [r['fill'] for r in rows[:4]] == ['42%', None, None, '42%']

    overall = [
        ("[j({status: 'Running', progress: 50}), j({status: 'Completed', progress: 100}), j()]",
         ['Converting... 1/3 completed', '50%', '50%']),
        ("[j({status: 'Failed'}), j({status: 'Completed', progress: 100})]", ['1 completed, 1 failed', '100%', '100%']),
        ("[j({status: 'Completed', progress: 100}), j({status: 'Completed', progress: 100}), j({status: 'Cancelled'})]",
         ['2/3 completed', '67%', '67%']),
        ("[j({status: 'Completed', progress: 100}), j({status: 'Completed', progress: 100})]",
         ['All 2 files converted successfully', '100%', '100%']),
        ("[j(), j(), j()]", ['0/3 completed', '', '0%']),
        ("[j({status: 'Running', progress: 1}), j({status: 'Paused', progress: 0})]",
         ['Converting... 0/2 completed', '1%', '1%']),
    ]
    assert [show(driver, jobs)['overall'] for jobs, _ in overall] == [want for _, want in overall]
    assert show(driver, "[j()]")['count'] == '1 file'

    # The check boxes: a row's box ticks only; the header box follows the count.
    show(driver, "[j({job_id: 'r1'}), j({job_id: 'r2'}), j({job_id: 'r3'})]")
    boxes = driver.find_elements(By.CSS_SELECTOR, '#file-list input[type=checkbox]')
    boxes[0].click()
    boxes[1].click()
    state = driver.execute_script(
        "const b = document.getElementById('check-all'); return [[...app.checkedJobs], app.selectedJobId, b.checked, b.indeterminate]")
    assert state == [['r1', 'r2'], None, False, True]
    boxes[2].click()
    assert driver.execute_script("return document.getElementById('check-all').checked") is True
    driver.find_element(By.ID, 'check-all').click()
    assert driver.execute_script(
        "return [app.checkedJobs.size, [...document.querySelectorAll('#file-list input:checked')].length]") == [0, 0]
    driver.find_elements(By.CSS_SELECTOR, '#file-list .col-name')[1].click()
    assert driver.execute_script("return [app.selectedJobId, document.querySelector('#file-list tr.selected').dataset.jobId]") \
        == ['r2', 'r2']

    # A change of language redraws what the controller writes.
    driver.execute_script("app.setLanguage('zh')")
    zh = show(driver, "[j({status: 'Running', progress: 10}), j({status: 'Completed', progress: 100})]")
    assert zh['count'] == '2 个文件' and zh['overall'][0] == '正在转换... 已完成 1/2'
    assert [r['cells'][7] for r in zh['rows']] == ['转换中', '已完成']
    driver.execute_script("app.setLanguage('en')")
    show(driver, f"""[j({{file_name: {hostile!r}, status: 'Running', progress: 42}}),
                      j({{status: 'Completed', progress: 100, output_path: '/out/clip.mp4'}}),
                      j({{status: 'Failed', error: 'x'}}), j({{status: 'Paused', progress: 70}}), j()]""",
         "[]", "null")
    app.screenshot('job-table-states')


# (what to set up in the panel, the keys of the sent settings that differ from the defaults)
DEFAULTS = {'output_format': 'mp4', 'video_codec': None, 'width': None, 'height': None, 'fps': None,
            'quality': 80, 'start_frame': None, 'end_frame': None, 'watermark': None, 'crop': None,
            'alpha_channel': False, 'output_dir': None, 'background_color': None,
            'export_audio_sidecar': False, 'text_watermark': None}
ALL_ON = """
set('sel-resolution', '1280x720'); app.onResolutionChange(); set('sel-fps', '30');
check('chk-crop'); app.onCropToggle(); check('chk-bg-color'); app.onBgColorToggle();
set('inp-text-watermark', ' Hi '); app.updateTextWatermarkUi(); app.watermarkPath = '/w/logo.png';
check('chk-export-audio-sidecar');
"""
SETTINGS_CASES = [
    ('', {}),
    (ALL_ON, {'width': 1280, 'height': 720, 'fps': 30, 'crop': {'x': 0, 'y': 0, 'width': 100, 'height': 100},
              'background_color': '#000000', 'export_audio_sidecar': True,
              'watermark': {'image_path': '/w/logo.png', 'position': 'bottom_right', 'opacity': 0.8, 'scale': 0.5},
              'text_watermark': {'text': 'Hi', 'position': 'bottom_right', 'opacity': 0.9, 'font_size': 36,
                                 'color': '#ff3333', 'outline_color': '#ffffff'}}),
    (ALL_ON + "set('sel-format', 'mp3'); app.onFormatChange();", {'output_format': 'mp3'}),
    ("set('rng-quality', '55'); set('sel-format', 'avi_alpha'); app.onFormatChange();",
     {'output_format': 'avi_alpha', 'alpha_channel': True, 'quality': 55}),
    ("set('sel-resolution', 'custom'); app.onResolutionChange(); set('inp-width', '2000'); set('inp-height', '1000');"
     "set('sel-format', 'mkv'); app.onFormatChange();", {'output_format': 'mkv', 'width': 2000, 'height': 1000}),
    ("set('sel-resolution', 'custom'); app.onResolutionChange(); set('inp-width', '2000'); set('inp-height', '1000');"
     "set('sel-format', 'avi'); app.onFormatChange();", {'output_format': 'avi'}),
    ("set('sel-resolution', 'custom'); set('inp-width', '-100'); set('inp-height', '5000000000');", {}),
    ("set('sel-resolution', 'custom'); set('inp-width', '0'); set('inp-height', '720');", {'height': 720}),
    ("set('sel-preset', 'psp'); app.onPresetChange();", {'width': 480, 'height': 272, 'fps': 30}),
    ("set('sel-preset', '3gp'); app.onPresetChange();", {'output_format': '3gp', 'width': 320, 'height': 240, 'fps': 15}),
    ("check('chk-crop'); set('inp-crop-x', '-5'); set('inp-crop-y', '99999999999'); set('inp-crop-w', '-3');"
     "set('inp-crop-h', '');", {'crop': {'x': 0, 'y': 0, 'width': 1, 'height': 1}}),
    ("check('chk-crop'); set('inp-crop-x', '10'); set('inp-crop-y', '20'); set('inp-crop-w', '0'); set('inp-crop-h', '300');",
     {'crop': {'x': 10, 'y': 20, 'width': 1, 'height': 300}}),
    ("set('inp-text-watermark', '   '); app.updateTextWatermarkUi();", {}),
    ("check('chk-bg-color'); set('inp-bg-color', '#12ab34');", {'background_color': '#12ab34'}),
    ("app.jobOutputDir = '/out/here';", {'output_dir': '/out/here'}),
    # frame ranges on the 100-frame job
    ("set('inp-start-frame', '1'); set('inp-end-frame', '100');", {'start_frame': 0, 'end_frame': 100}),
    ("set('inp-end-frame', '10');", {'end_frame': 10}),
    ("set('inp-start-frame', '0'); set('inp-end-frame', '150');", {'start_frame': 0, 'end_frame': 100}),
]


def panel_settings(driver, setup, job='a'):
    return driver.execute_script(f"""
        const set = (id, v) => {{ document.getElementById(id).value = v; }};
        const check = (id) => {{ document.getElementById(id).checked = true; }};
        app.jobs = [jobView.job({{job_id: 'a', total_frames: 100}}), jobView.job({{job_id: 'b', total_frames: 0}}),
                    jobView.job({{job_id: 'c', total_frames: 50}}), jobView.job({{job_id: 'd', total_frames: 300}})];
        {setup}
        const s = app.getSettingsForJob({job!r});
        return {{keys: Object.keys(s), settings: JSON.parse(JSON.stringify(s))}};
    """)


def reload(app):
    app.driver.refresh()
    return ready(app, "document.readyState === 'complete' && typeof app !== 'undefined'")


def test_output_settings_panel_builds_the_settings_each_case_sends(app):
    driver = ready(app)
    for setup, changes in SETTINGS_CASES:
        got = panel_settings(driver, setup)
        assert got['keys'] == list(DEFAULTS), setup
        assert got['settings'] == {**DEFAULTS, **changes}, setup
        driver = reload(app)

    ranges = driver.execute_script("""
        app.jobs = [jobView.job({job_id: 'c', total_frames: 50}), jobView.job({job_id: 'd', total_frames: 300}),
                    jobView.job({job_id: 'z', total_frames: 0})];
        const out = [];
        const range = (s, e) => { document.getElementById('inp-start-frame').value = s;
                                  document.getElementById('inp-end-frame').value = e; };
        const frames = (id) => { const s = app.getSettingsForJob(id); return [s.start_frame, s.end_frame]; };
        range('10', '200'); out.push(frames('c'), frames('d'), frames('missing'));
        range('', ''); out.push(frames('c'));
        range('0', '-5'); out.push(frames('z'));
        range('5000000000', '4294967296'); out.push(frames('z'));
        range('4294967296', '4294967295'); out.push(frames('z'));
        return out;
    """)
    assert ranges == [[9, 50], [9, 200], [9, 200], [None, None], [0, None], [None, None], [4294967295, 4294967295]]

    # Format rules: 3gp while Full HD is chosen.
    driver = reload(app)
    Select(driver.find_element(By.ID, 'sel-preset')).select_by_value('iphone')
    assert driver.execute_script(
        "return ['sel-preset', 'sel-format', 'sel-resolution', 'sel-fps'].map(id => document.getElementById(id).value)"
    ) == ['iphone', 'mp4', '1280x720', '30']
    Select(driver.find_element(By.ID, 'sel-fps')).select_by_value('25')
    assert driver.execute_script("return document.getElementById('sel-preset').value") == 'custom'
    Select(driver.find_element(By.ID, 'sel-resolution')).select_by_value('1920x1080')
    Select(driver.find_element(By.ID, 'sel-format')).select_by_value('3gp')
    rules = driver.execute_script("""
        const sel = document.getElementById('sel-resolution');
        return {value: sel.value, disabled: [...sel.options].filter(o => o.disabled).map(o => o.value),
                custom: document.getElementById('custom-res').style.display,
                preset: document.getElementById('sel-preset').value,
                max: [document.getElementById('inp-width').max, document.getElementById('inp-height').max]};
    """)
    assert rules == {'value': 'original', 'disabled': ['7680x4320', '3840x2160', '2560x1440', '1920x1080'],
                     'custom': 'none', 'preset': 'custom', 'max': ['1280', '720']}
    Select(driver.find_element(By.ID, 'sel-format')).select_by_value('wav')
    audio = driver.execute_script("""
        const d = id => document.getElementById(id).disabled;
        return [d('sel-resolution'), d('sel-fps'), d('chk-crop'), d('inp-crop-x'), d('rng-quality'),
                d('sel-text-watermark-position'), d('inp-bg-color'),
                document.getElementById('row-export-audio-sidecar').style.display];
    """)
    assert audio == [True] * 7 + ['none']
    Select(driver.find_element(By.ID, 'sel-format')).select_by_value('jpg_seq')
    assert driver.execute_script("return [document.getElementById('rng-quality').disabled,"
                                 " document.getElementById('sel-fps').disabled]") == [False, False]

    # Frame-range clamping against the selected job's 100 frames.
    driver = reload(app)
    clamped = driver.execute_script("""
        app.jobs = [jobView.job({job_id: 'a', total_frames: 100})];
        app.selectedJobId = 'a';
        app.updateFrameRangeLimits(100, {clamp: false});
        const s = document.getElementById('inp-start-frame'), e = document.getElementById('inp-end-frame');
        const out = [s.max, document.getElementById('lbl-frame-range-hint').textContent];
        s.value = '0'; e.value = '150'; app.onFrameRangeChange(); out.push([s.value, e.value]);
        s.value = '80'; e.value = '20'; s.focus(); app.onFrameRangeChange(); out.push([s.value, e.value]);
        s.value = '80'; e.value = '20'; e.focus(); app.onFrameRangeChange(); out.push([s.value, e.value]);
        app.updateFrameRangeLimits(0, {reset: true});
        out.push([s.value, e.value, s.hasAttribute('max'), document.getElementById('lbl-frame-range-hint').textContent]);
        return out;
    """)
    assert clamped == ['100', '1 – 100 for selected file (applies to all checked; clear both = all frames)',
                       ['1', '100'], ['80', '80'], ['20', '20'], ['', '', False, 'Select a file to see max frames']]

    # Watermark and output folder through the shell's dialogs.
    app.queue_dialog_answer('/pictures/my logo.png')
    app.queue_dialog_answer(None)
    app.queue_dialog_answer('/videos/out dir')
    driver.find_element(By.ID, 'btn-select-watermark').click()
    app.wait_for("document.getElementById('lbl-watermark').textContent === 'my logo.png'")
    app.wait_for("document.getElementById('watermark-options').style.display === ''")
    browse = driver.find_element(By.CSS_SELECTOR, '.settings-form .small-btn[data-i18n="settings.browse"]')
    browse.click()  # cancelled
    driver.execute_script("app.setLanguage('zh')")
    assert driver.execute_script("return document.getElementById('lbl-watermark').textContent") == 'my logo.png'
    driver.execute_script("app.setLanguage('en')")
    browse.click()
    app.wait_for("document.getElementById('lbl-output-dir').textContent === 'out dir'")
    assert driver.execute_script(
        "return [app.jobOutputDir, document.getElementById('lbl-output-dir').title, app.getBatchSettings().watermark.image_path]"
    ) == ['/videos/out dir', '/videos/out dir', '/pictures/my logo.png']
    driver.execute_script("""
        document.getElementById('inp-text-watermark').value = 'Kavri'; app.updateTextWatermarkUi();
        document.getElementById('chk-crop').checked = true; app.onCropToggle();
        document.getElementById('sel-resolution').value = 'custom'; app.onResolutionChange();
    """)
    app.screenshot('settings-panel')
