"""The job table's columns at the window's least, default and a large size, in both languages:
rows of every kind with a long name and a long output path leave every header cell and every
status badge in view, none covering another, and the Progress cell keeps its width."""
import pytest

from conftest import wait_for_paint

NAME = 'holiday-recording-2023-08-14-beach-cam.mp4'
assert len(NAME) >= 40
OUTPUT = '/home/someone/Videos/converted/' + 'a-long-output-folder-name/' * 3 + NAME.replace('.mp4', '.webm')

# Rows drawn by the page's own renderer; polling is switched off so that they stay drawn.
JS_ROWS = """
app.refreshJobs = async () => {};
const base = {file_name: arguments[0], file_size: 734003200, width: 1920, height: 1080, fps: 29.97,
  total_frames: 26973, progress: 0, output_path: null, error: null, compat_score: 100, is_convertible: true,
  content_type: 'MP4', compat_summary: 'Compatible'};
app.jobs = [
  {status: 'Completed', progress: 100, output_path: arguments[1]},
  {status: 'Paused', progress: 42},
  {status: 'Running', progress: 67},
  {status: 'Failed', progress: 12, error: 'Encoder failed: ' + 'x'.repeat(80)},
  {status: 'Cancelled', progress: 30, compat_score: 50},
  {status: 'Pending', compat_score: 0, is_convertible: false},
].map((fields, i) => Object.assign({}, base, {job_id: 'row-' + i}, fields));
app.selectedJobId = 'row-2';
app.renderJobList();
"""

# What covers what, read from the page.
JS_COLUMNS = """
const box = document.getElementById('file-list-container');
const boxRect = box.getBoundingClientRect();
const rect = (e) => e.getBoundingClientRect();
const topmostIsIn = (e) => {
  const r = rect(e);
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return hit !== null && (hit === e || e.contains(hit));
};
const inside = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5
  && inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;
const overlapping = (cells) => cells.slice(1).filter((c, i) => rect(c).left < rect(cells[i]).right - 0.5)
  .map((c) => c.className);
const visible = {left: boxRect.left, top: boxRect.top, right: boxRect.left + box.clientWidth,
                 bottom: boxRect.top + box.clientHeight};
const headers = [...document.querySelectorAll('#file-table thead th')];
const rows = [...document.querySelectorAll('#file-list tr')];
return {
  scrollsSideways: box.scrollWidth > box.clientWidth,
  headersCovered: headers.filter((th) => !topmostIsIn(th) || !inside(rect(th), visible)).map((th) => th.className),
  headersOverlapping: overlapping(headers),
  headerTextCut: headers.filter((th) => th.scrollWidth > th.clientWidth).map((th) => th.className),
  rows: rows.map((tr) => {
    const badge = tr.querySelector('.status-badge');
    const status = tr.querySelector('td.col-status');
    const progress = tr.querySelector('td.col-progress');
    const progressText = progress.querySelector('.mini-progress-text');
    return {
      status: tr.className,
      badgeOnTop: topmostIsIn(badge),
      badgeInCell: inside(rect(badge), rect(status)) && inside(rect(badge), visible),
      badgeCut: badge.scrollWidth > badge.clientWidth,
      compat: tr.querySelector('.compat-badge').className.split(' ')[1],
      compatCut: tr.querySelector('.compat-badge').scrollWidth > tr.querySelector('.compat-badge').clientWidth,
      cellsOverlapping: overlapping([...tr.children]),
      progressWidth: Math.round(rect(progress).width),
      progressText: progressText.textContent,
      progressTextFits: inside(rect(progressText), rect(progress)),
      progressTextCut: progressText.scrollWidth > progressText.clientWidth,
      progressTitle: progressText.title,
      nameWidth: rect(tr.querySelector('td.col-name')).width,
    };
  }),
};
"""


def set_inner_size(app, width, height):
    driver = app.driver
    # Right after start the view may not have its size yet.
    app.wait_for("window.innerWidth > 0 && window.innerHeight > 0")
    driver.set_window_size(width, height)
    app.wait_for("window.outerWidth > 0")
    chrome = driver.execute_script("return [outerWidth - innerWidth, outerHeight - innerHeight]")
    driver.set_window_size(width + chrome[0], height + chrome[1])
    # The window applies a size asynchronously.
    app.wait_for(f"innerWidth === {width} && innerHeight === {height}")


@pytest.mark.parametrize('size', [(1000, 650), (1200, 780), (1920, 1080)], ids=lambda s: f'{s[0]}x{s[1]}')
def test_status_and_every_column_stay_in_view(app, size):
    driver = app.driver
    app.wait_for("app.settings !== null")
    set_inner_size(app, *size)
    for locale in ['en', 'zh']:
        driver.execute_script("app.setLanguage(arguments[0]);", locale)
        driver.execute_script(JS_ROWS, NAME, OUTPUT)
        wait_for_paint(driver)
        page = driver.execute_script(JS_COLUMNS)
        where = (size, locale)
        assert not page['scrollsSideways'], where
        assert page['headersCovered'] == [] and page['headersOverlapping'] == [], (where, page)
        # Every header but the name's, which gives way first, shows its whole text.
        assert [c for c in page['headerTextCut'] if c != 'col-name'] == [], (where, page)
        rows = page['rows']
        assert [r['status'].split()[0] for r in rows] == [
            'status-completed', 'status-paused', 'status-running', 'status-failed', 'status-cancelled',
            'status-pending']
        for row in rows:
            assert row['badgeOnTop'] and row['badgeInCell'], (where, row)
            assert row['cellsOverlapping'] == [], (where, row)
            assert row['progressWidth'] == 100 and row['progressTextFits'], (where, row)
            # The name gives way first: it is cut, but keeps a legible width.
            assert row['nameWidth'] >= 55.5, (where, row)
            # Badges shorten only in windows of 1100 px and less.
            if size[0] > 1100:
                assert not row['badgeCut'], (where, row)
                assert not row['compatCut'] or row['compat'] == 'compat-bad', (where, row)
        completed = rows[0]
        assert completed['progressText'] == NAME.replace('.mp4', '.webm') and completed['progressTitle'] == OUTPUT
        assert completed['progressTextCut'], completed
        paused = rows[1]
        assert not paused['progressTextCut'] and paused['progressText'] in ('Paused 42%', '已暂停 42%'), paused
        app.screenshot(f'job_table_columns_{size[0]}x{size[1]}_{locale}')
