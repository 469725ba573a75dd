"""End-to-end checks of the page layout, the two themes and the two languages.

Harness: these tests use the e2e harness's `app` fixture, which starts the real program under
xvfb-run and yields a Selenium driver on the page (WebKitWebDriver); `app.restart()` restarts the
program with the same HOME, so the web view's local storage survives. Each test gets its own HOME.
Screenshots go to $KAVRI_E2E_SCREENS, else build/e2e-screens/ of the repository.
"""

import re

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from conftest import CEILING, SCREENS, wait_for_paint

LAYOUT_IDS = """
btn-convert-all btn-theme
file-list-header file-count file-list-container file-table check-all file-list empty-state
preview-media-meta preview-area preview-placeholder preview-placeholder-text preview-stage
preview-canvas preview-crop-hint preview-controls btn-play btn-preview-audio preview-time-current
preview-seek preview-time-total
btn-start-convert settings-form sel-preset sel-format sel-resolution custom-res inp-width inp-height
sel-fps rng-quality lbl-quality inp-start-frame inp-end-frame lbl-frame-range-hint
row-export-audio-sidecar chk-export-audio-sidecar inp-bg-color chk-bg-color chk-crop crop-options
inp-crop-x inp-crop-y inp-crop-w inp-crop-h inp-text-watermark text-watermark-options
rng-text-watermark-size lbl-text-watermark-size inp-text-watermark-color inp-text-watermark-outline
sel-text-watermark-position rng-text-watermark-opacity lbl-text-watermark-opacity
btn-select-watermark btn-clear-watermark lbl-watermark watermark-options sel-watermark-position
watermark-opacity-row rng-watermark-opacity lbl-watermark-opacity watermark-scale-row
rng-watermark-scale lbl-watermark-scale lbl-output-dir
overall-progress-bar overall-status overall-percent overall-progress-fill
modal-about about-current-version app-update-panel update-current-version update-latest-version
update-available-msg update-uptodate-msg update-error-msg btn-check-update btn-install-update
modal-settings set-output-dir set-default-format set-default-quality set-max-concurrent
set-ffmpeg-path
modal-url inp-media-url url-status btn-url-import
""".split()

# (element, event attribute, controller method the attribute calls)
HANDLERS = [
    ('[data-i18n="menu.file.addFiles"]', 'onclick', 'addFiles'),
    ('[data-i18n="menu.file.addFolder"]', 'onclick', 'addFolder'),
    ('[data-i18n="menu.file.addUrl"]', 'onclick', 'addFromUrl'),
    ('[data-i18n="menu.file.removeSelected"]', 'onclick', 'removeSelected'),
    ('[data-i18n="menu.file.clearAll"]', 'onclick', 'clearAll'),
    ('[data-i18n="menu.file.exit"]', 'onclick', 'exit'),
    ('[data-i18n="menu.convert.convertAll"]', 'onclick', 'startAll'),
    ('[data-i18n="menu.convert.pause"]', 'onclick', 'pauseSelected'),
    ('[data-i18n="menu.convert.resume"]', 'onclick', 'resumeSelected'),
    ('[data-i18n="menu.convert.cancel"]', 'onclick', 'cancelSelected'),
    ('[data-i18n="menu.tools.openOutputFolder"]', 'onclick', 'openOutputFolder'),
    ('[data-i18n="menu.settings.preferences"]', 'onclick', 'openSettings'),
    ('.theme-option[data-theme="dark"]', 'onclick', 'setTheme'),
    ('.theme-option[data-theme="light"]', 'onclick', 'setTheme'),
    ('.lang-option[data-lang="en"]', 'onclick', 'setLanguage'),
    ('.lang-option[data-lang="zh"]', 'onclick', 'setLanguage'),
    ('[data-i18n="menu.help.about"]', 'onclick', 'showAbout'),
    ('.tool-btn[data-i18n-title="toolbar.addTitle"]', 'onclick', 'addFiles'),
    ('.tool-btn[data-i18n-title="toolbar.removeTitle"]', 'onclick', 'removeSelected'),
    ('.tool-btn[data-i18n-title="toolbar.clearTitle"]', 'onclick', 'clearAll'),
    ('#btn-convert-all', 'onclick', 'startAll'),
    ('#btn-theme', 'onclick', 'toggleTheme'),
    ('.tool-btn[data-i18n-title="toolbar.settingsTitle"]', 'onclick', 'openSettings'),
    ('#check-all', 'onchange', 'toggleAll'),
    ('#btn-play', 'onclick', 'previewPlay'),
    ('#btn-preview-audio', 'onclick', 'togglePreviewAudio'),
    ('#preview-seek', 'oninput', 'previewSeekInput'),
    ('#preview-seek', 'onchange', 'previewSeekCommit'),
    ('#btn-start-convert', 'onclick', 'startSelected'),
    ('#sel-preset', 'onchange', 'onPresetChange'),
    ('#sel-format', 'onchange', 'onFormatChange'),
    ('#sel-resolution', 'onchange', 'onResolutionChange'),
    ('#sel-fps', 'onchange', 'onFpsChange'),
    ('#rng-quality', 'oninput', 'updateQualityLabel'),
    ('#inp-start-frame', 'onchange', 'onFrameRangeChange'),
    ('#inp-start-frame', 'onblur', 'onFrameRangeChange'),
    ('#inp-end-frame', 'onchange', 'onFrameRangeChange'),
    ('#inp-end-frame', 'onblur', 'onFrameRangeChange'),
    ('#chk-bg-color', 'onchange', 'onBgColorToggle'),
    ('#chk-crop', 'onchange', 'onCropToggle'),
    *[(f'#inp-crop-{c}', ev, 'onCropInputsChange') for c in 'xywh' for ev in ('oninput', 'onchange')],
    ('#inp-text-watermark', 'oninput', 'updateTextWatermarkUi'),
    ('#rng-text-watermark-size', 'oninput', 'updateTextWmSizeLabel'),
    ('#rng-text-watermark-opacity', 'oninput', 'updateTextWmOpacityLabel'),
    ('#btn-select-watermark', 'onclick', 'selectWatermark'),
    ('#btn-clear-watermark', 'onclick', 'clearWatermark'),
    ('#sel-watermark-position', 'onchange', 'updateWatermarkUi'),
    ('#rng-watermark-opacity', 'oninput', 'updateWatermarkOpacityLabel'),
    ('#rng-watermark-scale', 'oninput', 'updateWatermarkScaleLabel'),
    ('.small-btn[data-i18n="settings.browse"]:not(.modal .small-btn)', 'onclick', 'selectOutputDir'),
    ('#modal-about .modal-close', 'onclick', 'closeModal'),
    ('#btn-check-update', 'onclick', 'checkForUpdate'),
    ('#btn-install-update', 'onclick', 'installUpdate'),
    ('#modal-settings .modal-close', 'onclick', 'closeModal'),
    ('#modal-settings .input-group:has(#set-output-dir) .small-btn', 'onclick', 'browseOutputDir'),
    ('#modal-settings .input-group:has(#set-ffmpeg-path) .small-btn', 'onclick', 'browseFfmpeg'),
    ('#modal-settings [data-i18n="prefs.cancel"]', 'onclick', 'closeModal'),
    ('#modal-settings [data-i18n="prefs.save"]', 'onclick', 'saveSettings'),
    ('#modal-url .modal-close', 'onclick', 'closeModal'),
    ('#modal-url [data-i18n="url.cancel"]', 'onclick', 'closeModal'),
    ('#btn-url-import', 'onclick', 'confirmAddFromUrl'),
]

JS_HANDLER_CALLS = """
const names = new Set();
for (const el of document.querySelectorAll('*')) {
  for (const attr of el.attributes) {
    if (!attr.name.startsWith('on')) continue;
    for (const m of attr.value.matchAll(/\\bapp\\.([A-Za-z_$][\\w$]*)\\s*\\(/g)) names.add(m[1]);
  }
}
return [...names].sort();
"""

class Page:
    """The program's page as a Selenium driver, with a restart that keeps the same HOME."""

    def __init__(self, program):
        self._program = program

    def __getattr__(self, name):
        return getattr(self._program.driver, name)

    def restart(self):
        self._program.stop()
        self._program.start()
        return self


@pytest.fixture
def app(app):
    return Page(app)


def ready(driver):
    WebDriverWait(driver, CEILING).until(lambda d: d.execute_script(
        "return document.readyState === 'complete' && typeof app !== 'undefined'"
        " && document.visibilityState === 'visible'"))
    return driver


def restarted(app):
    again = app.restart()
    return ready(again if again is not None else app)


def hover_menu_choose(driver, menu, flyout_label_key, item_selector):
    """Opens a menu and one of its flyouts by pointer hover only, then clicks the item."""
    label = driver.find_element(By.CSS_SELECTOR, f'.menu-item[data-menu="{menu}"] > .menu-label')
    parent = driver.find_element(
        By.CSS_SELECTOR, f'.menu-item[data-menu="{menu}"] .submenu-parent [data-i18n="{flyout_label_key}"]')
    item = driver.find_element(By.CSS_SELECTOR, item_selector)
    ActionChains(driver).move_to_element(label).move_to_element(parent).move_to_element(item).click().perform()


def body_background(driver):
    return driver.execute_script('return getComputedStyle(document.body).backgroundColor')


def ticked(driver, selector):
    return driver.execute_script(
        "return [...document.querySelectorAll(arguments[0])]"
        ".filter(e => e.classList.contains('checked')).map(e => e.dataset.theme || e.dataset.lang)",
        selector)


def stored(driver, key):
    return driver.execute_script('return localStorage.getItem(arguments[0])', key)


def screenshot(driver, name):
    SCREENS.mkdir(parents=True, exist_ok=True)
    wait_for_paint(driver)
    path = SCREENS / f'{name}.png'
    assert driver.save_screenshot(str(path)), path
    assert path.stat().st_size > 0
    return path


LIGHT_BG, DARK_BG = 'rgb(255, 255, 255)', 'rgb(30, 30, 46)'


def test_every_id_and_handler_of_the_layout_is_in_the_page(app):
    driver = ready(app)
    missing = driver.execute_script(
        'return arguments[0].filter(id => document.querySelectorAll("#" + CSS.escape(id)).length !== 1)',
        LAYOUT_IDS)
    assert missing == [], 'ids missing or not unique'

    for selector, event, method in HANDLERS:
        value = driver.execute_script(
            'const el = document.querySelector(arguments[0]); return el && el.getAttribute(arguments[1])',
            selector, event)
        assert value is not None, f'{selector} has no {event}'
        assert re.search(rf'\bapp\.{method}\(', value), f'{selector} {event}={value!r}, wanted {method}'

    assert driver.execute_script(JS_HANDLER_CALLS) == sorted({m for _, _, m in HANDLERS})

    menus = driver.execute_script(
        "return [...document.querySelectorAll('.menu-bar > .menu-item')].map(e => e.dataset.menu)")
    assert menus == ['file', 'convert', 'tools', 'settings', 'help']
    columns = driver.execute_script(
        "return [...document.querySelectorAll('#file-table thead th')].map(e => e.className)")
    assert columns == ['col-check', 'col-name', 'col-size', 'col-dims', 'col-frames', 'col-fps',
                       'col-compat', 'col-status', 'col-progress']
    rows = driver.execute_script(
        "return [...document.querySelectorAll('.settings-grid > .form-field')]"
        ".map(e => e.classList.contains('form-field-wide'))")
    assert rows == [False] * 8 + [True] * 4


def test_every_handler_names_a_method_of_the_controller(app):
    driver = ready(app)
    names = driver.execute_script(JS_HANDLER_CALLS)
    undefined = driver.execute_script(
        "return arguments[0].filter(n => typeof app[n] !== 'function')", names)
    assert undefined == []


def test_theme_switch_changes_the_page_and_lasts_across_a_restart(app):
    driver = ready(app)
    assert stored(driver, 'theme') is None
    assert body_background(driver) == LIGHT_BG
    assert ticked(driver, '.theme-option') == ['light']

    driver.find_element(By.ID, 'btn-theme').click()
    assert body_background(driver) == DARK_BG
    assert stored(driver, 'theme') == 'dark'
    assert ticked(driver, '.theme-option') == ['dark']

    driver = restarted(app)
    assert body_background(driver) == DARK_BG
    assert ticked(driver, '.theme-option') == ['dark']

    hover_menu_choose(driver, 'settings', 'menu.settings.theme', '.theme-option[data-theme="light"]')
    assert body_background(driver) == LIGHT_BG
    assert stored(driver, 'theme') == 'light'
    assert ticked(driver, '.theme-option') == ['light']


def test_a_stored_theme_of_another_name_shows_dark_and_the_toggle_stores_dark(app):
    driver = ready(app)
    driver.execute_script("localStorage.setItem('theme', 'sepia')")
    driver = restarted(app)
    assert body_background(driver) == DARK_BG
    assert ticked(driver, '.theme-option') == []

    driver.find_element(By.ID, 'btn-theme').click()
    assert stored(driver, 'theme') == 'dark'
    assert ticked(driver, '.theme-option') == ['dark']


def page_language(driver):
    return driver.execute_script(
        "return {lang: document.documentElement.lang, title: document.title,"
        " file: document.querySelector('.menu-item[data-menu=\"file\"] > .menu-label').textContent,"
        " start: document.getElementById('btn-start-convert').textContent,"
        " placeholder: document.getElementById('inp-text-watermark').placeholder,"
        " tooltip: document.getElementById('btn-theme').title,"
        " font: getComputedStyle(document.body).fontFamily}")


def test_language_switch_changes_the_page_and_lasts_across_a_restart(app):
    driver = ready(app)
    page = page_language(driver)
    assert (page['lang'], page['file'], page['start']) == ('en', 'File', 'Start Convert')
    assert page['title'] == 'Kavri Video Converter'
    assert ticked(driver, '.lang-option') == ['en']

    hover_menu_choose(driver, 'help', 'menu.help.language', '.lang-option[data-lang="zh"]')
    zh = {'lang': 'zh-CN', 'title': 'Kavri Video Converter', 'file': '文件', 'start': '开始转换',
          'placeholder': '可选文字...', 'tooltip': '切换浅色/深色主题'}
    page = page_language(driver)
    assert {k: page[k] for k in zh} == zh
    assert page['font'].startswith('"WenQuanYi Micro Hei"')
    assert stored(driver, 'locale') == 'zh'
    assert ticked(driver, '.lang-option') == ['zh']

    driver = restarted(app)
    page = page_language(driver)
    assert {k: page[k] for k in zh} == zh
    assert ticked(driver, '.lang-option') == ['zh']

    hover_menu_choose(driver, 'help', 'menu.help.language', '.lang-option[data-lang="en"]')
    assert page_language(driver)['file'] == 'File'
    assert stored(driver, 'locale') == 'en'


def test_every_key_exists_in_both_languages_in_the_same_order(app):
    driver = ready(app)
    tables = driver.execute_script(
        "return {en: Object.entries(I18N_STRINGS.en), zh: Object.entries(I18N_STRINGS.zh),"
        " page: [...document.querySelectorAll('[data-i18n],[data-i18n-title],[data-i18n-placeholder]')]"
        ".flatMap(e => [e.dataset.i18n, e.dataset.i18nTitle, e.dataset.i18nPlaceholder]).filter(Boolean)}")
    en_keys = [k for k, _ in tables['en']]
    zh_keys = [k for k, _ in tables['zh']]
    assert len(en_keys) == 218 and len(set(en_keys)) == 218
    assert zh_keys == en_keys
    assert all(isinstance(v, str) and v for _, v in tables['en'] + tables['zh'])
    placeholders = re.compile(r'\{[a-z]+\}')
    zh = dict(tables['zh'])
    for key, text in tables['en']:
        assert sorted(placeholders.findall(text)) == sorted(placeholders.findall(zh[key])), key
    assert sorted(set(tables['page']) - set(en_keys)) == []
    assert 'Windows' not in ''.join(v for _, v in tables['en'] + tables['zh'])


LOOKUP_CASES = [
    # (locale, expression, expected)
    ('en', "i18n.t('no.such.key')", 'no.such.key'),
    ('en', "i18n.t('overall.converting', {completed: 2, total: 5})", 'Converting... 2/5 completed'),
    ('zh', "i18n.t('overall.converting', {completed: 2, total: 5})", '正在转换... 已完成 2/5'),
    ('en', "i18n.t('fileCount.many', {count: '$&$1$$'})", '$&$1$$ files'),
    ('en', "i18n.t('fileCount.many', {other: 3})", '{count} files'),
    ('en', "[0, 1, 2].map(n => i18n.fileCount(n)).join('|')", '0 files|1 file|2 files'),
    ('zh', "[0, 1, 2].map(n => i18n.fileCount(n)).join('|')", '0 个文件|1 个文件|2 个文件'),
    ('en', "i18n.contentType('Video-based SWF')", 'Video-based media'),
    ('en', "i18n.contentType('MP4')", 'MP4'),
    ('en', "i18n.contentType('')", 'Unknown'),
    ('zh', "i18n.contentType('')", '未知'),
    ('en', "i18n.status('Running')", 'Running'),
    ('zh', "i18n.status('Running')", '转换中'),
    ('zh', "(delete I18N_STRINGS.zh['help.close'], i18n.t('help.close'))", 'Close'),
    ('zh', "(i18n.setLocale('fr'), i18n.locale + ' ' + document.documentElement.lang)", 'zh zh-CN'),
]


def test_lookup_and_helpers(app):
    driver = ready(app)
    results = []
    for locale, expression, expected in LOOKUP_CASES:
        driver.execute_script('i18n.setLocale(arguments[0])', locale)
        results.append((locale, expression, driver.execute_script(f'return {expression}')))
    assert results == LOOKUP_CASES


def layout_at(driver, inner_width):
    """Resizes the window so that the page is inner_width wide, then reads the layout."""
    driver.set_window_size(inner_width + 200, 800)
    chrome = driver.execute_script('return window.outerWidth - window.innerWidth')
    driver.set_window_size(inner_width + chrome, 800)
    # The window manager applies a size asynchronously.
    WebDriverWait(driver, CEILING).until(lambda d: d.execute_script('return window.innerWidth') == inner_width)
    return driver.execute_script(
        "const row = document.querySelector('.workspace-top').getBoundingClientRect().width;"
        "return {inner: window.innerWidth, row,"
        " preview: document.querySelector('.panel-preview').getBoundingClientRect().width,"
        " columns: getComputedStyle(document.querySelector('.settings-grid'))"
        ".gridTemplateColumns.split(' ').length}")


BREAKPOINT_CASES = [
    # (page width, settings columns, preview share of the row, its least and largest width)
    (1180, 3, 0.38, 260, 480),
    (1181, 4, 0.40, 280, 640),
    (1400, 4, 0.40, 280, 640),
]


def test_layout_breakpoint(app):
    driver = ready(app)
    for width, columns, share, low, high in BREAKPOINT_CASES:
        layout = layout_at(driver, width)
        assert layout['inner'] == width
        assert layout['columns'] == columns, width
        expected = min(max(layout['row'] * share, low), high)
        assert layout['preview'] == pytest.approx(expected, abs=1), width


def test_table_header_stays_while_the_list_scrolls_and_long_names_are_cut(app):
    driver = ready(app)
    cut = driver.execute_script("""
        const body = document.getElementById('file-list');
        const name = 'x'.repeat(300) + '.mp4';
        body.innerHTML = Array.from({length: 80}, () =>
          `<tr><td class="col-check"></td><td class="col-name">${name}</td><td></td><td></td><td></td>` +
          `<td></td><td></td><td></td><td></td></tr>`).join('');
        const box = document.getElementById('file-list-container');
        box.scrollTop = box.scrollHeight;
        const cell = body.querySelector('.col-name');
        return {header: document.querySelector('#file-table thead th').getBoundingClientRect().top
                        - box.getBoundingClientRect().top,
                scrolled: box.scrollTop, width: cell.getBoundingClientRect().width,
                overflowing: cell.scrollWidth > cell.clientWidth,
                ellipsis: getComputedStyle(cell).textOverflow};
    """)
    assert cut['scrolled'] > 0
    assert cut['header'] == pytest.approx(0, abs=1)
    assert cut['width'] <= 200.5 and cut['overflowing'] and cut['ellipsis'] == 'ellipsis'


STATE_CASES = [
    # (element, class the scripts add, style property, value with the class)
    ('#btn-start-convert', 'stop', 'background-color', 'rgb(200, 63, 73)'),
    ('#btn-start-convert', 'stop', 'padding', '5px 14px'),
    ('#preview-canvas', 'crop-mode', 'cursor', 'crosshair'),
    ('#preview-crop-hint', 'visible', 'display', 'block'),
    ('#btn-preview-audio', 'is-muted', 'text-decoration-line', 'line-through'),
    ('#file-list-container', 'drag-over', 'outline-style', 'dashed'),
    ('#update-error-msg', 'update-message error', 'color', 'rgb(244, 67, 54)'),
]


def test_state_classes_take_their_look(app):
    driver = ready(app)
    looks = [(selector, cls, prop, driver.execute_script(
        "const el = document.querySelector(arguments[0]);"
        "el.style.display = el.style.display === 'none' ? '' : el.style.display;"
        "el.classList.add(...arguments[1].split(' '));"
        "return getComputedStyle(el).getPropertyValue(arguments[2]);", selector, cls, prop))
        for selector, cls, prop, _ in STATE_CASES]
    assert looks == STATE_CASES


def test_an_open_dialog_covers_the_whole_page(app):
    driver = ready(app)
    covered = driver.execute_script("""
        const overlay = document.getElementById('modal-settings');
        overlay.style.display = 'flex';
        const points = [[5, 5], [innerWidth - 5, 5], [innerWidth / 2, innerHeight / 2],
                        [5, innerHeight - 5], [innerWidth - 5, innerHeight - 5]];
        const result = points.map(([x, y]) => overlay.contains(document.elementFromPoint(x, y)));
        overlay.style.display = 'none';
        return result;
    """)
    assert covered == [True] * 5


def test_screenshots_light_dark_english_chinese(app):
    driver = ready(app)
    driver.set_window_size(1200, 780)
    for theme in ('light', 'dark'):
        for locale in ('en', 'zh'):
            driver.execute_script('app.setTheme(arguments[0]); app.setLanguage(arguments[1]);', theme, locale)
            screenshot(driver, f'layout-{theme}-{locale}')
            hover_menu_choose(driver, 'settings', 'menu.settings.theme', f'.theme-option[data-theme="{theme}"]')
            screenshot(driver, f'menu-{theme}-{locale}')
            ActionChains(driver).move_to_element(driver.find_element(By.ID, 'overall-status')).perform()
