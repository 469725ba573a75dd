"""Stop pressed as soon as Start Convert has turned into it, while the back end may still be
starting the conversion (probing the input): the job ends Cancelled, its run ends, no FFmpeg
process is left and the output does not grow afterwards."""
import os
from pathlib import Path

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from conftest import ffmpeg_processes, make_clip, wait_until

# Clicks Start, then refreshes the job list every few milliseconds and clicks the same button as
# soon as it reads Stop Convert; answers how long that took.
JS_START_THEN_STOP = """
const button = document.getElementById('btn-start-convert');
const began = performance.now();
button.click();
const look = async () => {
  if (button.textContent === 'Stop Convert') {
    button.click();
    done(performance.now() - began);
    return;
  }
  if (performance.now() - began > 60000) { done(null); return; }
  await app.refreshJobs();
  setTimeout(look, 5);
};
setTimeout(look, 0);
"""


def is_preview(argv):
    """The preview's FFmpeg processes begin "-hide_banner -loglevel error" and write to pipe:1;
    the page starts them again for the selected job once its conversion has ended."""
    return argv[1:4] == [b'-hide_banner', b'-loglevel', b'error'] and argv[-1] == b'pipe:1'


def conversion_ffmpeg_for(path):
    """Ids of ffmpeg processes of a conversion whose command line names `path` (read from /proc
    only)."""
    return [pid for pid, argv, _ in ffmpeg_processes() if os.fsencode(str(path)) in argv and not is_preview(argv)]


def job_rows(app):
    return app.invoke('get_jobs')['value']


def test_stop_right_after_start_cancels_the_run(app, tmp_path):
    driver = app.driver
    app.wait_for("typeof app !== 'undefined' && app.settings !== null")
    # Long enough that its conversion to 720p would still be going well after the checks below.
    clip = make_clip(tmp_path / 'long clip.mp4', 300)
    app.drop([str(clip)])
    wait_until(lambda: len(job_rows(app)) == 1, 'the dropped clip')
    app.wait_for("document.querySelectorAll('#file-list tr').length === 1")
    Select(driver.find_element(By.ID, 'sel-preset')).select_by_value('iphone')

    took = app.call(JS_START_THEN_STOP)
    assert took is not None, 'Start Convert never turned into Stop Convert'

    rows = wait_until(lambda: (r := job_rows(app)) and r[0]['status'] not in ('Pending', 'Running', 'Paused') and r,
                      'the job to end')
    app.wait_for("document.querySelector('#file-list .status-badge').textContent === 'Cancelled'")
    assert rows[0]['status'] == 'Cancelled', rows
    assert rows[0]['error'] == 'Cancelled by user'
    job_id = rows[0]['job_id']
    output = Path(app.invoke('get_job_detail', {'jobId': job_id})['value']['output_path'])

    # The stopped run has ended once its result is set aside (the cancel made it stale); a run
    # that missed the cancel would go on converting for minutes.
    wait_until(lambda: f'Ignoring stale run result for job {job_id}' in app.log_text(), 'the stopped run to end')
    assert not conversion_ffmpeg_for(clip)
    size = output.stat().st_size if output.exists() else 0
    # What FFmpeg wrote before the cancel reached it is far from the whole conversion...
    assert size < 1024 * 1024, size
    # ...and after two more rounds through the back end the job is still Cancelled and nothing
    # has written to the output.
    for _ in range(2):
        assert job_rows(app)[0]['status'] == 'Cancelled'
    assert (output.stat().st_size if output.exists() else 0) == size
    assert not conversion_ffmpeg_for(clip)
    assert driver.execute_script("return document.getElementById('btn-start-convert').textContent") == 'Start Convert'
    app.screenshot('stop_at_start_cancelled')
