/*
 * Builds the two pieces of JavaScript the shell runs in its page: the API itself, and a one-line
 * call for each shell event. In the API, `post` sends commands and built-ins to the message
 * handler and reads the first character of the reply: "1" means the rest is JSON to parse,
 * anything else makes the rest the rejection text. Preview frames bypass that channel and are
 * fetched as binary. Events come the other way, through window.__kavriDispatch, which the API
 * script defines and the event script calls, so the API has to run first.
 */
#include "app/script_api.hpp"

#include <nlohmann/json.hpp>

#include "app/app_config.hpp"
#include "app/preview_scheme.hpp"

namespace kavriconverter_lib::app {

namespace {

// The page key is the argument of the outer function; what the page can reach never holds it.
constexpr std::string_view kSource = R"JS(((pageKey, previewAddress, previewKeyHeader) => {
  'use strict';
  if (window.kavri) return;
  // Taken before any page script runs, so that nothing the page replaces later sees the key.
  const handlers = window.webkit && window.webkit.messageHandlers;
  const send = handlers && handlers.kavri ? handlers.kavri.postMessage.bind(handlers.kavri) : null;
  const stringify = JSON.stringify;
  const errorText = (e) => (e && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e);
  const post = (kind, name, args) => {
    if (!send) return Promise.reject('The program bridge is not available');
    let text;
    try {
      text = stringify({kind, name, args: stringify(args === undefined ? {} : args)});
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return send(pageKey + text).then((replyText) => {
      if (replyText[0] !== '1') throw replyText.slice(1);
      return JSON.parse(replyText.slice(1));
    }, (e) => { throw errorText(e); });
  };
  const builtin = (name) => (args) => post('builtin', name, args);

  // A preview frame from the shell's scheme (preview_scheme.hpp): the fields of the commands'
  // frame, with `audio_pcm` an Int16Array over the body, and the picture as `rgba`, a
  // Uint8ClampedArray, or for a compact frame as `picture`, a decoded ImageBitmap.
  const fetchFrame = window.fetch.bind(window);
  const HEADER_VALUES = 7;
  const readFrame = async (body) => {
    const [width, height, frame, rate, channels, samples, jpegBytes] = new Uint32Array(body, 0, HEADER_VALUES);
    const pictureStart = HEADER_VALUES * 4 + samples * 2;
    const result = {width, height, frame, audio_sample_rate: rate, audio_channels: channels};
    if (samples > 0) result.audio_pcm = new Int16Array(body, HEADER_VALUES * 4, samples);
    if (jpegBytes > 0) {
      const jpeg = new Blob([new Uint8Array(body, pictureStart, jpegBytes)], {type: 'image/jpeg'});
      result.picture = await createImageBitmap(jpeg);
    } else {
      result.rgba = new Uint8ClampedArray(body, pictureStart, width * height * 4);
    }
    return result;
  };
  // The request's options hold the key: without a prototype, no getter or setter that page code
  // plants on Object.prototype is ever called on them.
  const createBare = Object.create;
  const frameRequestOptions = () => {
    const headers = createBare(null);
    headers[previewKeyHeader] = pageKey;
    const options = createBare(null);
    options.cache = 'no-store';
    options.headers = headers;
    return options;
  };
  const previewFrame = (step, compact) =>
    fetchFrame(previewAddress + (step === 'advance' ? 'advance' : 'frame') + (compact ? '.jpeg' : ''),
               frameRequestOptions())
      .then(async (response) => {
        if (!response.ok) throw await response.text();
        return readFrame(await response.arrayBuffer());
      }).catch((e) => { throw typeof e === 'string' ? e : errorText(e); });

  const listeners = new Map();
  let nextListenerId = 1;
  const event = Object.freeze({
    listen(name, handler) {
      return post('builtin', 'event.listen', {event: String(name)}).then(() => {
        const id = nextListenerId++;
        if (!listeners.has(name)) listeners.set(name, new Map());
        listeners.get(name).set(id, handler);
        return () => event.unlisten(name, id);
      });
    },
    unlisten(name, id) {
      const forName = listeners.get(name);
      if (forName) forName.delete(id);
      return post('builtin', 'event.unlisten', {event: String(name), id});
    },
  });
  const dispatch = (name, payload) => {
    const forName = listeners.get(name);
    if (!forName) return;
    for (const handler of Array.from(forName.values())) {
      try { handler({event: name, payload}); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__kavriDispatch', {value: dispatch});

  const api = {
    invoke: (command, args) => post('invoke', String(command), args === undefined ? {} : args),
    previewFrame,
    event,
    dialog: Object.freeze({
      open: (options) => post('builtin', 'dialog.open', options || {}),
      save: (options) => post('builtin', 'dialog.save', options || {}),
      message: (text, options) => post('builtin', 'dialog.message', Object.assign({}, options || {}, {message: String(text)})),
      ask: (text, options) => post('builtin', 'dialog.ask', Object.assign({}, options || {}, {message: String(text)})),
      confirm: (text, options) => post('builtin', 'dialog.confirm', Object.assign({}, options || {}, {message: String(text)})),
    }),
    window: Object.freeze({
      close: builtin('window.close'),
      title: builtin('window.title'),
      setTitle: (title) => post('builtin', 'window.set_title', {title: String(title)}),
      isVisible: builtin('window.is_visible'),
      isFocused: builtin('window.is_focused'),
      isMaximized: builtin('window.is_maximized'),
      isMinimized: builtin('window.is_minimized'),
      isResizable: builtin('window.is_resizable'),
      innerSize: builtin('window.inner_size'),
      outerSize: builtin('window.outer_size'),
      scaleFactor: builtin('window.scale_factor'),
      toggleMaximize: builtin('window.toggle_maximize'),
    }),
    app: Object.freeze({
      name: builtin('app.name'),
      version: builtin('app.version'),
      identifier: builtin('app.identifier'),
    }),
    shell: Object.freeze({
      open: (url) => post('builtin', 'shell.open', {url: String(url)}),
    }),
  };
  Object.defineProperty(window, 'kavri', {value: Object.freeze(api)});
})
)JS";

}  // namespace

// The literal is a parenthesised function expression that does nothing until the argument list
// appended here calls it. A posted message is the key followed directly by JSON whose `args` is
// itself JSON text: invoke("get_job", {id: 7}) sends the key, then
// {"kind":"invoke","name":"get_job","args":"{\"id\":7}"}. The receiver therefore parses `args` a
// second time. A second run in the same page returns at once because window.kavri is already set.
std::string script_api_source(std::string_view page_key) {
    // A JSON dump doubles as a JavaScript string literal: it adds the quotes and escapes what
    // would end the string early, so a"b becomes "a\"b". It throws when the text is not valid
    // UTF-8.
    auto quoted = [](std::string_view text) { return nlohmann::json(std::string(text)).dump(); };
    // The prefix loses its leading "/" because the origin has to end in one; "/preview/" adds
    // "preview/". The script then appends "frame" or "advance", and ".jpeg" for a compact frame,
    // which are the names preview_request_for_path accepts. The script can't see the C++
    // constants, so its HEADER_VALUES of 7 has to be kept equal to kPreviewHeaderValues by hand.
    std::string preview_address = std::string(kPageOrigin) + std::string(kPreviewPathPrefix.substr(1));
    // The order has to follow the function's parameters: pageKey, previewAddress,
    // previewKeyHeader. All three are strings, so a swap would raise no error here.
    return std::string(kSource) + "(" + quoted(page_key) + ", " + quoted(preview_address) + ", " +
           quoted(kPreviewKeyHeader) + ");\n";
}

// The page drops an event that has no listener, and a handler is registered only once the reply to
// its event.listen has arrived, so earlier events are lost to it. Dispatch walks a copy of the
// handler list, so a handler may unlisten during the call, and one that throws is logged without
// stopping the rest.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json) {
    // The `&&` guard makes this a no-op where the API script has not run. The name is quoted, but
    // the payload is inserted as it stands and has to be complete JSON; malformed text can keep
    // the whole script from parsing. "drag-enter" with {} ends in __kavriDispatch("drag-enter",
    // {});
    return "window.__kavriDispatch && window.__kavriDispatch(" + nlohmann::json(std::string(event)).dump() + ", " +
           std::string(payload_json) + ");";
}

}  // namespace kavriconverter_lib::app
