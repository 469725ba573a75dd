"""A shown dialog blocks the whole page: files dropped on the window meanwhile are not imported."""
from conftest import make_clip, shown

JS_COUNT_DROPS = """
const done = arguments[arguments.length - 1];
window.dropsSeen = 0;
kavri.event.listen('drag-drop', () => { window.dropsSeen += 1; }).then(() => done(null));
"""


def test_a_drop_while_preferences_is_open_adds_no_job(app):
    driver = app.driver
    app.wait_for("app.settings !== null && !app.updateChecking")
    ignored = make_clip(app.root / 'dropped-behind-the-dialog.mp4', 1)
    taken = make_clip(app.root / 'dropped-afterwards.mp4', 1)
    driver.execute_async_script(JS_COUNT_DROPS)

    driver.execute_script("app.openSettings();")
    app.wait_for("app.openModalId === 'modal-settings'")
    app.drop([ignored])
    app.wait_for("window.dropsSeen === 1")
    assert not driver.execute_script(
        "return document.getElementById('file-list-container').classList.contains('drag-over');")
    app.screenshot('dialog_blocks_drop')
    driver.execute_script("app.closeModal('modal-settings');")
    assert not shown(driver, 'modal-settings')

    # The drop after the dialog has closed is imported, and only that one.
    app.drop([taken])
    app.wait_for("window.dropsSeen === 2 && app.jobs.length > 0")
    jobs = app.invoke('get_jobs')['value']
    assert [job['file_name'] for job in jobs] == [taken.name]
    assert driver.execute_script("return app.jobs.map(j => j.file_name);") == [taken.name]
