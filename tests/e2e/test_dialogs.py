"""The URL dialog against a loopback HTTP server, Preferences, the About dialog's update panel
and Exit, with the real back end."""
import pytest
from selenium.webdriver.common.by import By

from conftest import loopback_site, make_clip, requests_made, shown, text


@pytest.fixture
def http_server(app_root):
    """The loopback server with a media clip at /media/clip.mp4; yields its base URL and request log."""
    root = app_root / 'site'
    (root / 'media').mkdir(parents=True)
    make_clip(root / 'media' / 'clip.mp4', 1)
    log = app_root / 'requests.log'
    with loopback_site(root, app_root / 'port', log, 'the test server') as origin:
        yield origin, log


def url_attempt(app, url, wait_until_done=True):
    driver = app.driver
    driver.execute_script("app.addFromUrl();")
    app.wait_for("document.activeElement && document.activeElement.id === 'inp-media-url'")
    assert not shown(driver, 'url-status')
    driver.find_element(By.ID, 'inp-media-url').send_keys(url)
    driver.find_element(By.ID, 'btn-url-import').click()
    if wait_until_done:
        app.wait_for("!document.getElementById('btn-url-import').disabled")


def test_url_dialog_preferences_about_and_exit(app, http_server):
    base, log = http_server
    driver = app.driver
    app.wait_for("app.settings !== null && !app.updateChecking")

    # Refused in the page: nothing reaches the server.
    for url, expected in [('   ', 'Failed to add from URL'),
                          (f'{base}/anim.SWF?x=1', 'This format is not available in Video Converter.'),
                          (f'{base}/setup.exe', 'This format is not available in Video Converter.')]:
        url_attempt(app, url)
        assert text(driver, 'url-status') == expected
    assert requests_made(log) == []

    url_attempt(app, f'{base}/missing.mp4')
    status = text(driver, 'url-status')
    assert status.startswith('Failed to add from URL: ') and '404' in status, status
    assert shown(driver, 'modal-url')

    url_attempt(app, f'{base}/media/clip.mp4')
    app.wait_for("document.getElementById('modal-url').style.display === 'none'")
    app.wait_for("app.jobs.length === 1 && app.selectedJobId === app.jobs[0].job_id")
    assert driver.execute_script("return app.jobs[0].file_name").endswith('clip.mp4')
    assert driver.execute_script("return app.checkedJobs.has(app.jobs[0].job_id)")

    # Preferences: what the dialog saves is what the back end keeps; the loaded lists go back.
    before = app.invoke('get_settings')['value']
    driver.execute_script("app.openSettings();")
    assert shown(driver, 'modal-settings')
    assert driver.execute_script("return document.getElementById('set-default-quality').value") == \
        str(before['default_quality'] or 80)
    out = app.root / 'chosen-out'
    out.mkdir()
    app.queue_dialog_answer(str(out))
    driver.execute_script("""
      document.getElementById('set-default-format').value = 'mkv';
      document.getElementById('set-default-quality').value = '55';
      document.getElementById('set-max-concurrent').value = '3';
      document.getElementById('set-ffmpeg-path').value = '';""")
    driver.execute_script("return app.browseOutputDir();")
    app.wait_for(f"document.getElementById('set-output-dir').value === {str(out)!r}")
    driver.execute_script("return app.saveSettings();")
    app.wait_for("document.getElementById('modal-settings').style.display === 'none'")
    after = app.invoke('get_settings')['value']
    assert after['output_dir'] == str(out)
    assert (after['default_format'].lower(), after['default_quality'], after['max_concurrent_jobs']) == ('mkv', 55, 3)
    assert after['ffmpeg_path'] is None
    assert after['recent_files'] == before['recent_files']
    assert after['last_import_dir'] == before['last_import_dir']
    assert driver.execute_script("return document.getElementById('lbl-output-dir').textContent") == 'chosen-out'

    # Save with settings that never loaded reads them first.
    driver.execute_script("app.settings = null; app.openSettings(); return app.saveSettings();")
    app.wait_for("app.settings !== null")
    assert app.invoke('get_settings')['value']['last_import_dir'] == before['last_import_dir']

    # About: this build names no update site, so the check fails and says why.
    driver.execute_script("app.showAbout();")
    app.wait_for("!app.updateChecking && document.getElementById('update-error-msg').style.display !== 'none'")
    error = driver.find_element(By.ID, 'update-error-msg')
    assert error.text and error.get_attribute('class') == 'update-message error'
    assert text(driver, 'update-current-version') == '—' and text(driver, 'about-current-version') == '—'
    assert text(driver, 'btn-check-update') == 'Check for updates'
    assert driver.find_element(By.ID, 'btn-check-update').is_enabled()
    assert not shown(driver, 'btn-install-update') and not shown(driver, 'update-uptodate-msg')
    # A second click while a check runs starts no second check.
    during = driver.execute_script("""
      const calls = [];
      const check = app.checkForUpdate.bind(app);
      app.checkForUpdate = () => { calls.push(1); return check(); };
      app.checkForUpdate(); app.showAbout();
      app.checkForUpdate = check;
      const button = document.getElementById('btn-check-update');
      return {calls: calls.length, text: button.textContent, disabled: button.disabled,
              latest: document.getElementById('update-latest-version').textContent};""")
    assert during == {'calls': 1, 'text': 'Checking...', 'disabled': True, 'latest': 'Checking...'}
    app.wait_for("!app.updateChecking")
    app.screenshot('about')
    driver.execute_script("app.closeModal('modal-about');")
    assert not shown(driver, 'modal-about')

    app.run_ending("app.exit();")
    assert app.wait_exit() == 0
