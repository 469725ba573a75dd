"""The run's page key never reaches page code: not through getters or setters planted on
Object.prototype, nor through a replaced fetch, Headers or Request, while the page reads
preview frames."""
import json

from conftest import make_clip

# Plants the traps, runs `work` (a function giving a promise), takes the traps away and gives what
# they saw. The traps cover every name that reading fetch's options and their headers may look
# up, and the symbols an iteration or a conversion asks for; each records the own keys of the
# object it was asked on. A replaced fetch, Headers or Request counts its calls.
JS_TRAPPED = """
const done = arguments[arguments.length - 1];
const work = %s;
const seen = [];
let replacedCalls = 0;
const names = ['body', 'cache', 'credentials', 'headers', 'integrity', 'keepalive', 'method', 'mode', 'priority',
  'redirect', 'referrer', 'referrerPolicy', 'signal', 'window', 'duplex', 'then', 'toJSON', 'next', 'length',
  'X-Kavri-Page-Key', 'x-kavri-page-key', Symbol.iterator, Symbol.toPrimitive, Symbol.toStringTag];
const ownKeys = (target) => {
  try { return Reflect.ownKeys(Object(target)).map(String); } catch (e) { return []; }
};
for (const name of names) {
  Object.defineProperty(Object.prototype, name, {
    configurable: true,
    get() { seen.push({trap: String(name), keys: ownKeys(this)}); return undefined; },
    set(value) { seen.push({trap: String(name), keys: ownKeys(this)}); },
  });
}
const originals = {};
for (const name of ['fetch', 'Headers', 'Request']) {
  const original = originals[name] = window[name];
  window[name] = function (...args) {
    replacedCalls += 1;
    return new.target ? Reflect.construct(original, args, new.target) : original.apply(this, args);
  };
}
const restore = () => {
  for (const name of names) delete Object.prototype[name];
  Object.assign(window, originals);
};
Promise.resolve().then(work).then((value) => ({value}), (e) => ({error: String(e)})).then((outcome) => {
  restore();
  done(JSON.stringify({outcome, seen, replacedCalls}));
});
"""


def trapped(app, work):
    return json.loads(app.driver.execute_async_script(JS_TRAPPED % work))


def holds_key(seen):
    """A trap called on the options (which hold the headers) or on the headers themselves."""
    return any(key == 'headers' or 'page-key' in key.lower() for key in seen['keys'])


def test_a_prototype_getter_or_a_replaced_fetch_never_receives_the_page_key(app):
    app.wait_for("app.settings !== null")
    clip = make_clip(app.root / 'clip.mp4', 1)
    assert 'value' in app.invoke('load_preview', {'path': str(clip)})

    # The traps catch a key in options built as ordinary objects.
    probe = trapped(app, "() => fetch('kavri://localhost/preview/frame', "
                         "{headers: {'X-Kavri-Page-Key': 'probe'}}).then(() => null, () => null)")
    assert probe['replacedCalls'] == 1 and any(holds_key(seen) for seen in probe['seen']), probe

    frames = trapped(app, "() => kavri.previewFrame('frame').then((a) => "
                          "kavri.previewFrame('advance', true).then((b) => [a.frame, b.frame]))")
    assert frames['outcome'] == {'value': [0, 1]}, frames['outcome']
    assert frames['replacedCalls'] == 0
    assert [seen for seen in frames['seen'] if holds_key(seen)] == []
