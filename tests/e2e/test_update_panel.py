"""The About dialog's update panel against a loopback HTTPS update site, with the real back end,
and the FFmpeg picker's file-name filter."""
import json
import subprocess

import pytest
from selenium.webdriver.common.alert import Alert
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from conftest import CEILING, App, loopback_site, requests_made, shown, text, wait_for_value


def make_certificates(folder):
    """A CA and a server certificate for 127.0.0.1 signed by it; returns (ca, cert, key)."""
    ca_key, ca, key, csr, cert, ext = (folder / name for name in
                                       ('ca.key', 'ca.pem', 'server.key', 'server.csr', 'server.pem', 'server.ext'))
    ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
    subprocess.run(['openssl', 'req', '-x509', *ec, '-keyout', ca_key, '-out', ca, '-days', '2', '-subj',
                    '/CN=Kavri e2e CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext',
                    'keyUsage=critical,keyCertSign,cRLSign'], check=True, capture_output=True)
    subprocess.run(['openssl', 'req', *ec, '-keyout', key, '-out', csr, '-subj', '/CN=127.0.0.1'],
                   check=True, capture_output=True)
    ext.write_text('subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n')
    subprocess.run(['openssl', 'x509', '-req', '-in', csr, '-CA', ca, '-CAkey', ca_key, '-CAcreateserial', '-out',
                    cert, '-days', '2', '-extfile', ext], check=True, capture_output=True)
    return ca, cert, key


@pytest.fixture
def update_site(app_root):
    """A loopback HTTPS server whose /products/ folder the test fills; yields (origin, products
    folder, CA file, request log)."""
    ca, cert, key = make_certificates(app_root)
    root = app_root / 'update-site'
    (root / 'products').mkdir(parents=True)
    log = app_root / 'update-requests.log'
    with loopback_site(root, app_root / 'update-port', log, 'the update site', cert, key) as origin:
        yield origin, root / 'products', ca, log


@pytest.fixture
def updating_app(request, app_root, update_site):
    origin, products, ca, log = update_site
    (products / 'version.json').write_text(json.dumps({'KavriVideoConverter': '9.0.0'}))
    instance = App(app_root)
    instance.env.update({'KAVRI_AUTOMATION_UPDATE_SITE': origin, 'KAVRI_AUTOMATION_UPDATE_CA': str(ca)})
    instance.start()
    yield instance, update_site
    instance.close(request.node.name)


# Records each state the install button and the check button pass through.
RECORD_BUTTONS = """
  window.buttonStates = [];
  const record = () => {
    const install = document.getElementById('btn-install-update');
    const check = document.getElementById('btn-check-update');
    window.buttonStates.push({install: install.textContent, installDisabled: install.disabled,
                              checkDisabled: check.disabled});
  };
  window.buttonObserver = new MutationObserver(record);
  for (const id of ['btn-install-update', 'btn-check-update'])
    window.buttonObserver.observe(document.getElementById(id),
                                  {attributes: true, childList: true, characterData: true, subtree: true});
"""


def panel(driver):
    return {
        'current': text(driver, 'update-current-version'),
        'about': text(driver, 'about-current-version'),
        'latest': text(driver, 'update-latest-version'),
        'available': shown(driver, 'update-available-msg'),
        'uptodate': shown(driver, 'update-uptodate-msg'),
        'error': text(driver, 'update-error-msg') if shown(driver, 'update-error-msg') else None,
        'install': text(driver, 'btn-install-update') if shown(driver, 'btn-install-update') else None,
    }


def check_again(app):
    app.driver.find_element(By.ID, 'btn-check-update').click()
    app.wait_for("!app.updateChecking")


def click_install_and_answer(app, accept):
    app.driver.find_element(By.ID, 'btn-install-update').click()
    alert = WebDriverWait(app.driver, CEILING).until(lambda d: Alert(d) if _alert_open(d) else False)
    assert alert.text == ('Download and install Kavri Video Converter 9.0.0 now? '
                          'The app will close during installation.')
    if accept:
        alert.accept()
    else:
        alert.dismiss()


def _alert_open(driver):
    try:
        Alert(driver).text
        return True
    except Exception:
        return False


def test_update_panel_states_against_a_loopback_site(updating_app):
    app, (origin, products, _, log) = updating_app
    driver = app.driver
    # Start-up's check finds 9.0.0 on the site.
    app.wait_for("app.updateCheckDone && !app.updateChecking")
    driver.execute_script("app.showAbout();")
    available = {'current': '1.0.0', 'about': '1.0.0', 'latest': '9.0.0', 'available': True,
                 'uptodate': False, 'error': None, 'install': 'Update now'}
    assert wait_for_value(lambda: panel(driver), available) == available
    assert driver.execute_script("return app.updateInfo.downloadUrl") == \
        f'{origin}/products/KavriVideoConverter_Setup_9.0.0.exe'
    app.screenshot('update-available')

    # Declining the question sends nothing.
    before = requests_made(log)
    click_install_and_answer(app, accept=False)
    assert panel(driver) == available
    assert driver.find_element(By.ID, 'btn-install-update').is_enabled()
    assert requests_made(log) == before

    # Accepting installs: both buttons are disabled while it runs; this build has no signing key,
    # so the back end refuses before downloading, and the panel says why.
    driver.execute_script(RECORD_BUTTONS)
    click_install_and_answer(app, accept=True)
    app.wait_for("!app.updateInstalling && app.updateError !== null")
    states = driver.execute_script("window.buttonObserver.disconnect(); return window.buttonStates;")
    assert {'install': 'Downloading and installing...', 'installDisabled': True, 'checkDisabled': True} in states
    assert panel(driver)['error'] == 'Update packages cannot be verified: no valid signing key is configured'
    assert driver.find_element(By.ID, 'btn-install-update').is_enabled()
    assert driver.find_element(By.ID, 'btn-check-update').is_enabled()
    assert not any('Setup' in line for line in requests_made(log))
    assert app.status_file.exists() is False

    # The site now lists this version: up to date.
    (products / 'version.json').write_text(json.dumps({'KavriVideoConverter': '1.0.0'}))
    check_again(app)
    uptodate = {'current': '1.0.0', 'about': '1.0.0', 'latest': '1.0.0', 'available': False,
                'uptodate': True, 'error': None, 'install': None}
    assert wait_for_value(lambda: panel(driver), uptodate) == uptodate
    app.screenshot('update-uptodate')

    # No manifest: the check fails with the server's status; the versions known so far stay.
    (products / 'version.json').unlink()
    check_again(app)
    failed = {'current': '1.0.0', 'about': '1.0.0', 'latest': '1.0.0', 'available': False, 'uptodate': False,
              'error': 'Version server returned HTTP 404 Not Found', 'install': None}
    assert wait_for_value(lambda: panel(driver), failed) == failed
    assert requests_made(log).count('/products/version.json') == 4


def test_ffmpeg_picker_filters_on_the_program_name(app):
    driver = app.driver
    app.wait_for("app.settings !== null")
    driver.execute_script("app.openSettings();")
    chosen = app.root / 'bin' / 'ffmpeg'
    chosen.parent.mkdir()
    chosen.write_text('')
    app.queue_dialog_answer(str(chosen))
    driver.execute_script("return app.browseFfmpeg();")
    app.wait_for(f"document.getElementById('set-ffmpeg-path').value === {str(chosen)!r}")
    assert 'File dialog answered in automation mode; patterns: [fF][fF][mM][pP][eE][gG]*' in app.log_text()
