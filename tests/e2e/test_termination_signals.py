"""SIGTERM, SIGINT and SIGHUP close the program as a window close does: sent while an MP3 export
of a long clip runs, the program exits with status 0 through the close handling and leaves no
FFmpeg process behind."""
import os
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import FFMPEG, ffmpeg_processes, wait_until


def long_sound_clip(path, seconds):
    """A clip whose sound takes FFmpeg a while to turn into MP3: a 32x32 picture a second and a
    sine tone, both stored plainly so that the clip is made fast."""
    assert FFMPEG, 'ffmpeg is needed for this test'
    subprocess.run([FFMPEG, '-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=size=32x32:rate=1',
                    '-f', 'lavfi', '-i', 'sine=sample_rate=44100', '-t', str(seconds),
                    '-c:v', 'mpeg4', '-c:a', 'pcm_s16le', str(path)], check=True)
    return path


def ffmpeg_running_with(text):
    """Ids of the running (not ended) ffmpeg processes whose command line holds `text`."""
    return [pid for pid, argv, state in ffmpeg_processes()
            if state != 'Z' and any(os.fsencode(text) in arg for arg in argv)]


def program_pid(app):
    """The id of this test's program: the kavriconverter process started with its status file."""
    marker = b'KAVRI_E2E_STATUS_FILE=' + os.fsencode(str(app.status_file)) + b'\0'
    for entry in Path('/proc').iterdir():
        if not entry.name.isdigit():
            continue
        try:
            exe = os.readlink(entry / 'exe')
            environ = (entry / 'environ').read_bytes() + b'\0'
        except OSError:
            continue
        if os.path.basename(exe) == 'kavriconverter' and marker in environ:
            return int(entry.name)
    return None


@pytest.mark.parametrize('signal_number', [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_signal_during_mp3_export_closes_and_leaves_no_ffmpeg(app, tmp_path, signal_number):
    clip = long_sound_clip(tmp_path / 'long sound.mkv', 900)
    app.wait_for("typeof app !== 'undefined' && app.settings !== null")
    added = app.invoke('add_files', {'paths': [str(clip)]})
    assert 'value' in added, added
    job_id = app.invoke('get_jobs')['value'][0]['job_id']
    detail = app.invoke('get_job_detail', {'jobId': job_id})['value']
    settings = dict(detail['settings'], output_format='mp3')
    assert 'value' in app.invoke('update_job_settings', {'jobId': job_id, 'settings': settings})
    output = Path(app.invoke('get_job_detail', {'jobId': job_id})['value']['output_path'])
    assert 'value' in app.invoke('start_job', {'jobId': job_id})
    wait_until(lambda: ffmpeg_running_with('libmp3lame') and ffmpeg_running_with(output.name), 'the MP3 export')

    pid = program_pid(app)
    assert pid, 'the program was not found'
    os.kill(pid, signal_number)  # the program this test started
    assert app.wait_exit() == 0

    assert ffmpeg_running_with(str(app.tmp)) == []
    assert ffmpeg_running_with(output.name) == []
    assert any(line.endswith('INFO kavriconverter_lib] Window closing, cancelling all running jobs...')
               for line in app.log_text().splitlines())
    assert not list(app.tmp.glob('kavriconverter_*'))
