// The script API that the shell injects into its own page (top frame only, at document start).
// The page sees one frozen global object, `window.kavri`; every call returns a Promise. Each
// message it posts starts with the run's page key (bridge.hpp); the key stays inside the script.
//
//   kavri.invoke(command, args?)          run one of the program's own commands with a JSON
//                                         object of arguments (camelCase keys). Resolves with the
//                                         parsed JSON result (null for commands without a value);
//                                         rejects with the plain error text, e.g.
//                                         "Command get_job not found" or "Job error: ...".
//   kavri.previewFrame(step, compact?)    step 'frame' or 'advance': the current or the next
//                                         preview frame, as get_preview_frame or
//                                         advance_preview_frame give it but with `rgba` a
//                                         Uint8ClampedArray and `audio_pcm` an Int16Array (left
//                                         out without sound); rejects with the same error texts.
//                                         `compact`: the picture travels as a JPEG and comes as
//                                         `picture`, an ImageBitmap, in place of `rgba`.
//   kavri.event.listen(name, handler)     resolves with an unlisten function. handler({event,
//                                         payload}) is called for each shell event of that name:
//                                           "drag-enter"  {}                files dragged into the window
//                                           "drag-leave"  {}                the drag left or was abandoned
//                                           "drag-drop"   {paths: [text]}   files dropped (never navigates)
//   kavri.event.unlisten(name, id)        (the unlisten function calls this)
//   kavri.dialog.open(options?)           options {title, defaultPath, directory, multiple,
//                                         filters: [{name, extensions: ["mp4", ...],
//                                         names: ["ffmpeg*", ...]}]}; extensions and file-name
//                                         patterns match in any case. Resolves null when
//                                         cancelled, else a path, or a list of paths with `multiple`.
//   kavri.dialog.save(options?)           options {title, defaultPath, filters}; null or a path.
//   kavri.dialog.message(text, options?)  options {title, kind: "info"|"warning"|"error"};
//                                         resolves null when dismissed.
//   kavri.window.close()                  closes the window through the program's close handling
//                                         (the same as the title-bar button): the program exits.
//   kavri.window.title() isVisible() isFocused() isMaximized() isMinimized() isResizable()
//               innerSize() outerSize() -> {width, height}   scaleFactor()   toggleMaximize()
//   kavri.app.name() version() identifier()
//   kavri.shell.open(url)                 opens an http:// or https:// address with the desktop.
//
// Refused by the permission layer (the promise rejects with
// "Built-in command <name> is not permitted"): kavri.window.setTitle(title), kavri.dialog.ask,
// kavri.dialog.confirm, and every built-in outside the grant (app_config.hpp). The page's own
// window.confirm() / alert() are shown by the web view itself.
#pragma once

#include <string_view>

namespace kavriconverter_lib::app {

// The name of the script message handler the API posts to.
inline constexpr std::string_view kBridgeHandlerName = "kavri";

// The injected script's source, carrying `page_key`.
std::string script_api_source(std::string_view page_key);

// A script that delivers one shell event to the page's listeners (`payload_json` is JSON text).
std::string event_dispatch_script(std::string_view event, std::string_view payload_json);

}  // namespace kavriconverter_lib::app
