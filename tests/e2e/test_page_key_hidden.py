"""The run's page key never reaches page code: not through getters or setters planted on
Object.prototype, nor through a replaced fetch, Headers or Request, while the page reads
preview frames."""
import json

from conftest import make_clip

# Every name that reading fetch's options and their headers may look up, and the symbols an
# iteration or a conversion asks for. Each trap records the object it was asked on.
JS_PLANT_TRAPS = """
window.keyTraps = {seen: [], replacedCalls: 0};
const names = ['body', 'cache', 'credentials', 'headers', 'integrity', 'keepalive', 'method', 'mode', 'priority',
  'redirect', 'referrer', 'referrerPolicy', 'signal', 'window', 'duplex', 'then', 'toJSON', 'next', 'length',
  'X-Kavri-Page-Key', 'x-kavri-page-key', Symbol.iterator, Symbol.toPrimitive, Symbol.toStringTag];
const ownKeys = (target) => {
  try { return Reflect.ownKeys(Object(target)).map(String); } catch (e) { return []; }
};
for (const name of names) {
  Object.defineProperty(Object.prototype, name, {
    configurable: true,
    get() { window.keyTraps.seen.push({trap: String(name), keys: ownKeys(this)}); return undefined; },
    set(value) { window.keyTraps.seen.push({trap: String(name), keys: ownKeys(this), value: String(value)}); },
  });
}
const replace = (name) => {
  const original = window[name];
  window[name] = function (...args) {
    window.keyTraps.replacedCalls += 1;
    return new.target ? Reflect.construct(original, args, new.target) : original.apply(this, args);
  };
};
replace('fetch'); replace('Headers'); replace('Request');
"""

JS_REMOVE_TRAPS = """
for (const name of Reflect.ownKeys(Object.prototype)) {
  const d = Object.getOwnPropertyDescriptor(Object.prototype, name);
  if (d && d.get && String(d.get).includes('keyTraps')) delete Object.prototype[name];
}
"""


def holds_key(seen):
    """A trap called on the options (which hold the headers) or on the headers themselves."""
    return any(key == 'headers' or 'page-key' in key.lower() for key in seen['keys'])


def test_a_prototype_getter_or_a_replaced_fetch_never_receives_the_page_key(app):
    driver = app.driver
    app.wait_for("app.settings !== null")
    clip = make_clip(app.root / 'clip.mp4', 1)
    added = app.invoke('add_files', {'paths': [str(clip)]})
    assert 'value' in added, added

    # The traps catch the key in options built as ordinary objects.
    driver.execute_script(JS_PLANT_TRAPS)
    probe = app.call("fetch('kavri://localhost/preview/frame', {headers: {'X-Kavri-Page-Key': 'probe'}})"
                     ".then(() => done(window.keyTraps), () => done(window.keyTraps));")
    assert probe['replacedCalls'] == 1 and any(holds_key(seen) for seen in probe['seen']), probe
    driver.execute_script("window.keyTraps.seen = []; window.keyTraps.replacedCalls = 0;")

    frames = app.call("""
      const read = (step, compact) => kavri.previewFrame(step, compact).then(f => f.frame, e => 'rejected ' + e);
      kavri.invoke('load_preview', {path: arguments[0]})
        .then(() => read('frame', false)).then(a => read('advance', true).then(b => [a, b]))
        .then(done, e => done('rejected ' + e));""".replace('arguments[0]', json.dumps(str(clip))))
    traps = driver.execute_script("return window.keyTraps;")
    driver.execute_script(JS_REMOVE_TRAPS)
    assert frames == [0, 1], frames
    assert traps['replacedCalls'] == 0, traps
    assert [seen for seen in traps['seen'] if holds_key(seen)] == []
