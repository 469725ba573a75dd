/*
 * Runs the program's GTK window around one WebKit view and connects the page in it to native code.
 * run_shell builds a Shell, creates the window and view, loads the start page and stays in the GTK
 * main loop until the window is destroyed. Page calls enter through on_script_message, go to a
 * built-in or to the command handler, and come back through a Reply; files and preview frames are
 * served through serve_page_file. GTK and WebKit objects are used on the main thread, so results
 * from other threads are handed over with g_main_context_invoke. The signal handlers share the one
 * Shell.
 */
#include "app/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "app/app_config.hpp"
#include "app/automation.hpp"
#include "app/close_handling.hpp"
#include "app/embedded_assets.hpp"
#include "app/script_api.hpp"
#include "commands/command_io.hpp"
#include "log.hpp"
#include "platform/child_process.hpp"
#include "text.hpp"
#include "uuid.hpp"

namespace kavriconverter_lib::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr auto kShowDelay = std::chrono::milliseconds(300);
// Interval at which the drop file is looked at in automation mode.
constexpr guint kDropPollMs = 100;
// Sent both as the rejection of a refused bridge call and as the 403 body of a refused frame
// request.
constexpr std::string_view kOwnPageOnlyText = "The program answers only its own page";

// The state behind the one window. Signal handlers, the scheme handler, idle callbacks and the
// detached show thread keep raw pointers to it, so it must not be moved or freed while the main
// loop can still run them.
struct Shell {
    ShellOptions options;
    // Known only to the script injected into our page's top frame; never logged.
    std::string page_key = new_uuid_v4();
    // Both are null until create_window sets them. The window's container holds the view, so
    // neither pointer is released through this struct.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Set at the first request of an automation session for a view; later requests get none.
    bool automation_view_handed_out = false;
    // True between the first drag-motion and the following leave or drop, so that a stream of
    // motion signals gives the page a single "drag-enter".
    bool drag_inside = false;
    // Stays empty outside automation mode. In that mode an empty value makes the file dialogs
    // answer null, as if cancelled.
    std::optional<fs::path> dialog_answers;
    // Stays empty outside automation mode; polling starts only when it holds a path.
    std::optional<fs::path> drop_file;
};

// ---- replies ------------------------------------------------------------------------

// A page call waiting for its answer. The GObject references are dropped on the main thread only.
struct PendingReply {
    // Both pointers carry a reference taken in main_loop_reply and given back in send_reply, so
    // they must not be used once the answer has been sent.
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    // Atomic because callers on different threads may race to answer; the first one to set it
    // wins.
    std::atomic<bool> answered{false};
};

// Must run on the main thread and once for each PendingReply: it drops both references at the end,
// and a second run would use released objects. The references are given back nowhere else, so a
// Reply has to be called on each path that receives one.
void send_reply(PendingReply& pending, const CommandResult& result) {
    std::string text = reply_text(result);
    JSCValue* value = jsc_value_new_string(pending.context, text.c_str());
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
}

// Carries one answer through the gpointer of a main loop callback. The shared_ptr keeps the
// PendingReply alive even when the Reply that queued it is already gone.
struct QueuedReply {
    std::shared_ptr<PendingReply> pending;
    CommandResult result;
};

// Takes ownership of the QueuedReply. G_SOURCE_REMOVE is needed because a second run would find
// the data deleted.
gboolean deliver_queued_reply(gpointer data) {
    std::unique_ptr<QueuedReply> queued(static_cast<QueuedReply*>(data));
    send_reply(*queued->pending, queued->result);
    return G_SOURCE_REMOVE;
}

// A Reply callable from any thread; the answer is sent from the main loop, once.
Reply main_loop_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
    // Shared rather than unique because a Reply is a copyable function, and its copies must all
    // see the same `answered` flag.
    auto pending = std::make_shared<PendingReply>();
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(context));
    return [pending](CommandResult result) {
        // exchange returns the old value: the first call sees false and goes on, a later one sees
        // true and is dropped. run_command relies on this when a handler answers and then throws.
        if (pending->answered.exchange(true)) return;
        // Called on the main thread while it runs the main loop, this delivers the answer before
        // returning; from another thread it queues the delivery.
        g_main_context_invoke(nullptr, deliver_queued_reply, new QueuedReply{pending, std::move(result)});
    };
}

CommandResult json_result(const json& value) { return commands::free_json_text(value); }

// ---- page events ----------------------------------------------------------------------

void emit_page_event(Shell& shell, std::string_view event, const json& payload) {
    // The payload has to be turned into JSON text first, as event_dispatch_script places it in the
    // script unquoted.
    std::string script = event_dispatch_script(event, commands::free_json_text(payload));
    // The length -1 means the script is NUL-terminated. No callback is given, so the shell doesn't
    // learn whether the page handled the event.
    webkit_web_view_evaluate_javascript(shell.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// File names on Linux may hold arbitrary bytes while JSON strings must be UTF-8, hence the
// conversion. A name that isn't valid UTF-8 reaches the page in altered form.
void emit_drop(Shell& shell, const std::vector<std::string>& paths) {
    json list = json::array();
    for (const auto& path : paths) list.push_back(text::utf8_lossy(path));
    emit_page_event(shell, "drag-drop", json{{"paths", list}});
}

// ---- built-in commands ----------------------------------------------------------------

std::string string_arg(const json& args, const char* key) {
    // A missing key and a value of another type both give an empty string, which the callers treat
    // as "not given".
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; 1 or "true" gives false, as does a missing key.
bool bool_arg(const json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

// The dialog options' filter objects.
std::vector<const json*> filter_entries(const json& args) {
    // The pointers refer into `args`, so the result must not outlive it. Entries that aren't
    // objects are skipped, and a missing or non-array "filters" gives an empty list.
    std::vector<const json*> entries;
    if (auto filters = args.find("filters"); filters != args.end() && filters->is_array())
        for (const auto& entry : *filters)
            if (entry.is_object()) entries.push_back(&entry);
    return entries;
}

void add_filters(GtkFileChooser* chooser, const json& args) {
    for (const json* entry : filter_entries(args)) {
        // The new filter has a floating reference that the chooser takes over in
        // gtk_file_chooser_add_filter, so it isn't released here.
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, string_arg(*entry, "name").c_str());
        for (const std::string& pattern : file_filter_patterns(*entry)) gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// An existing folder is opened as it is. When saving, "/videos/out.mp4" opens /videos if that
// folder exists and puts out.mp4 into the name field. When opening, the path is selected if it
// exists and otherwise ignored.
void set_default_path(GtkFileChooser* chooser, const std::string& default_path, bool save) {
    if (default_path.empty()) return;
    // The overloads that take an error code don't throw; a path that can't be examined counts as
    // absent.
    std::error_code ec;
    fs::path path(default_path);
    if (fs::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (save) {
        // A bare name such as "out.mp4" has no parent path, so just the name field is filled.
        if (path.has_parent_path() && fs::is_directory(path.parent_path(), ec))
            gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        // GTK allows a suggested name only for choosers that save or create, which is why this
        // stays in the `save` branch.
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else if (fs::exists(path, ec)) {
        gtk_file_chooser_set_filename(chooser, path.c_str());
    }
}

// What the response handler needs after file_dialog has returned. It is allocated there and freed
// by the handler.
struct DialogRequest {
    Reply reply;
    bool multiple;
};

// Ends a native file dialog. Any response other than accept leaves `answer` as null, which the
// page reads as cancelled.
void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogRequest> request(static_cast<DialogRequest*>(data));
    json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        json paths = json::array();
        for (GSList* item = names; item; item = item->next) paths.push_back(text::utf8_lossy(static_cast<char*>(item->data)));
        g_slist_free_full(names, g_free);
        // With `multiple` the answer is a list even for one path, say ["/a.mp4"]; without it the
        // same choice gives "/a.mp4". An accepted dialog without a file name gives [] or null
        // respectively.
        if (request->multiple) answer = paths;
        else if (!paths.empty()) answer = paths.front();
    }
    request->reply(json_result(answer));
    // A native dialog is a plain GObject and not a widget owned by a parent, so the reference from
    // gtk_file_chooser_native_new is dropped here.
    g_object_unref(dialog);
}

void file_dialog(Shell& shell, const json& args, bool save, Reply reply) {
    // In automation mode no dialog appears. The answer comes from the prepared file, and the
    // patterns the filters would have used are logged.
    if (shell.options.automation) {
        std::vector<std::string> patterns;
        for (const json* entry : filter_entries(args))
            for (std::string& pattern : file_filter_patterns(*entry)) patterns.push_back(std::move(pattern));
        log::info(kAppLogTarget, "[Shell] File dialog answered in automation mode; patterns: {}", fmt::join(patterns, " "));
        reply(shell.dialog_answers ? take_dialog_answer(*shell.dialog_answers) : std::string("null"));
        return;
    }
    // Saving ignores both options, so its answer is one path or null whatever the page sent.
    bool directory = !save && bool_arg(args, "directory");
    bool multiple = !save && bool_arg(args, "multiple");
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = string_arg(args, "title");
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), GTK_WINDOW(shell.window), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Modal only blocks input to the main window. gtk_native_dialog_show below returns at once and
    // the main loop goes on; the page's promise is settled later from the response signal.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, save);
    add_filters(chooser, args);
    set_default_path(chooser, string_arg(args, "defaultPath"), save);
    // From here on the request belongs to the response handler. Everything else needed from `args`
    // has already been read, since the caller's object is gone by the time the user answers.
    auto* request = new DialogRequest{std::move(reply), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Pressing OK and closing the dialog give the same answer, so the response code is ignored. The
// Reply was allocated in message_dialog and is freed here.
void on_message_dialog_response(GtkDialog* dialog, gint, gpointer data) {
    std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    (*reply)(std::string("null"));
}

void message_dialog(Shell& shell, const json& args, Reply reply) {
    std::string message = string_arg(args, "message");
    if (shell.options.automation) {
        log::info(kAppLogTarget, "[Shell] Message dialog answered in automation mode: {}", message);
        reply(std::string("null"));
        return;
    }
    std::string kind = string_arg(args, "kind");
    // A missing or unknown kind falls through to the information type.
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    // The text goes in as an argument of "%s" because the parameter is a printf format; a message
    // such as "100% done" would otherwise be read as one.
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(shell.window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                               message.c_str());
    std::string title = string_arg(args, "title");
    gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? kProductName.data() : title.c_str());
    // The move to the heap lets the Reply outlive this function; show returns without waiting for
    // the user.
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_dialog_response), new Reply(std::move(reply)));
    gtk_widget_show(dialog);
}

json size_json(int width, int height) { return json{{"width", width}, {"height", height}}; }

// True when at least one of the given state bits is set. The GDK window doesn't exist until the
// widget is realised, and until then the answer is false.
bool window_state(Shell& shell, GdkWindowState state) {
    GdkWindow* gdk = gtk_widget_get_window(shell.window);
    return gdk && (gdk_window_get_state(gdk) & state);
}

// gtk_window_close raises delete-event, so this way out passes through on_delete_event like the
// title-bar button.
gboolean close_window_idle(gpointer data) {
    gtk_window_close(GTK_WINDOW(static_cast<Shell*>(data)->window));
    return G_SOURCE_REMOVE;
}

CommandResult open_with_desktop(const json& args) {
    std::string url = string_arg(args, "url");
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return std::unexpected("Only http:// and https:// addresses can be opened");
    auto child = platform::ChildProcess::spawn("xdg-open", {url});
    if (!child) return std::unexpected("Failed to open " + url + ": " + os_error_text(child.error()));
    // The reply doesn't wait for xdg-open: null means that it was started, not that a page was
    // opened.
    child->detach();
    return std::string("null");
}

using Builtin = void (*)(Shell&, const json&, Reply);

// Maps the names posted by the injected script to their handlers. An entry must see that its Reply
// is called, at once or later. event.listen and event.unlisten just acknowledge, because the
// listeners are kept in the page's script and the shell sends its events regardless. A name
// without an entry, such as window.set_title, is refused by run_builtin.
const std::map<std::string_view, Builtin>& builtins() {
    static const std::map<std::string_view, Builtin> table = {
        {"app.name", [](Shell&, const json&, Reply r) { r(json_result(kProductName)); }},
        {"app.version", [](Shell&, const json&, Reply r) { r(json_result(kAppVersion)); }},
        {"app.identifier", [](Shell&, const json&, Reply r) { r(json_result(kAppIdentifier)); }},
        {"event.listen", [](Shell&, const json&, Reply r) { r(std::string("null")); }},
        {"event.unlisten", [](Shell&, const json&, Reply r) { r(std::string("null")); }},
        {"dialog.open", [](Shell& s, const json& a, Reply r) { file_dialog(s, a, false, std::move(r)); }},
        {"dialog.save", [](Shell& s, const json& a, Reply r) { file_dialog(s, a, true, std::move(r)); }},
        {"dialog.message", [](Shell& s, const json& a, Reply r) { message_dialog(s, a, std::move(r)); }},
        {"window.title",
         [](Shell& s, const json&, Reply r) {
             // GTK returns null for a window without a title, and the page should still get a
             // string.
             const char* title = gtk_window_get_title(GTK_WINDOW(s.window));
             r(json_result(title ? title : ""));
         }},
        {"window.is_visible", [](Shell& s, const json&, Reply r) { r(json_result(bool(gtk_widget_get_visible(s.window)))); }},
        {"window.is_focused", [](Shell& s, const json&, Reply r) { r(json_result(bool(gtk_window_is_active(GTK_WINDOW(s.window))))); }},
        {"window.is_maximized",
         [](Shell& s, const json&, Reply r) { r(json_result(bool(gtk_window_is_maximized(GTK_WINDOW(s.window))))); }},
        {"window.is_minimized",
         [](Shell& s, const json&, Reply r) { r(json_result(window_state(s, GDK_WINDOW_STATE_ICONIFIED))); }},
        {"window.is_resizable",
         [](Shell& s, const json&, Reply r) { r(json_result(bool(gtk_window_get_resizable(GTK_WINDOW(s.window))))); }},
        {"window.inner_size",
         [](Shell& s, const json&, Reply r) {
             int w = 0, h = 0;
             gtk_window_get_size(GTK_WINDOW(s.window), &w, &h);
             r(json_result(size_json(w, h)));
         }},
        {"window.outer_size",
         [](Shell& s, const json&, Reply r) {
             // Frame extents include the window manager's decorations, unlike window.inner_size.
             // Before the window is realised the answer is 0 by 0.
             GdkRectangle frame{0, 0, 0, 0};
             if (GdkWindow* gdk = gtk_widget_get_window(s.window)) gdk_window_get_frame_extents(gdk, &frame);
             r(json_result(size_json(frame.width, frame.height)));
         }},
        {"window.scale_factor", [](Shell& s, const json&, Reply r) { r(json_result(gtk_widget_get_scale_factor(s.window))); }},
        {"window.toggle_maximize",
         [](Shell& s, const json&, Reply r) {
             // Asks the window manager for the opposite of the present state; the change may come
             // after the reply, which therefore carries no new state.
             if (gtk_window_is_maximized(GTK_WINDOW(s.window))) gtk_window_unmaximize(GTK_WINDOW(s.window));
             else gtk_window_maximize(GTK_WINDOW(s.window));
             r(std::string("null"));
         }},
        {"window.close",
         [](Shell& s, const json&, Reply r) {
             // The answer is handed over first and the close is left to an idle callback, so that
             // the message handler has returned before the window goes away.
             r(std::string("null"));
             g_idle_add(close_window_idle, &s);
         }},
        {"shell.open", [](Shell&, const json& a, Reply r) { r(open_with_desktop(a)); }},
    };
    return table;
}

void run_builtin(Shell& shell, const BridgeRequest& request, Reply reply) {
    auto entry = builtins().find(request.name);
    // A built-in outside the grant and one that doesn't exist get the same refusal. The test must
    // come before `entry` is dereferenced below.
    if (!is_builtin_permitted(request.name) || entry == builtins().end()) {
        reply(std::unexpected(builtin_refused_text(request.name)));
        return;
    }
    // With exceptions turned off, bad JSON gives a discarded value, which isn't an object.
    // Malformed text, [1] and null are thus all treated as {}.
    json args = json::parse(request.args_json, nullptr, false);
    if (!args.is_object()) args = json::object();
    // `args` ends with this function, so a handler that answers later has to copy what it needs,
    // as file_dialog does.
    entry->second(shell, args, std::move(reply));
}

// The handler runs the command on its own workers: only the hand-over happens here.
void run_command(Shell& shell, BridgeRequest request, Reply reply) {
    // Exceptions must not leave this function, as its callers are C code of GTK and WebKit.
    // `reply` is passed without a move so that the catch blocks can still use it.
    try {
        shell.options.handle_command(std::move(request.name), std::move(request.args_json), reply);
    } catch (const std::exception& e) {
        reply(std::unexpected(std::string(e.what())));
    } catch (...) {
        reply(std::unexpected(std::string("Command failed")));
    }
}

// Entry point of the page's calls. It checks the view's address, then the message type, then the
// page key, and only after that parses and dispatches. Each path answers the Reply and returns
// TRUE, which tells WebKit that the reply is being dealt with, possibly later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* raw_reply,
                           gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    // Made ahead of the checks so that a refusal can settle the page's promise too.
    Reply reply = main_loop_reply(raw_reply, jsc_value_get_context(message));
    const char* uri = webkit_web_view_get_uri(shell.view);
    if (!uri || !is_own_page(uri)) {
        log::warn(kAppLogTarget, "[Shell] Refused a bridge call from {}", uri ? uri : "(no page)");
        reply(std::unexpected(std::string(kOwnPageOnlyText)));
        return TRUE;
    }
    if (!jsc_value_is_string(message)) {
        reply(std::unexpected(std::string("Malformed bridge message")));
        return TRUE;
    }
    // The returned text is a new allocation; it is copied into a std::string and freed at once.
    char* text = jsc_value_to_string(message);
    std::string message_text(text);
    g_free(text);
    // A message is the page key followed directly by the JSON text. The key is injected into the
    // top frame alone, so a message from a subframe lacks it.
    auto body = message_from_page_script(message_text, shell.page_key);
    if (!body) {
        log::warn(kAppLogTarget, "[Shell] Refused a bridge call from outside the top frame of {}", uri);
        reply(std::unexpected(std::string(kOwnPageOnlyText)));
        return TRUE;
    }
    // The arguments are JSON text nested inside the request. Built-ins have it parsed in
    // run_builtin, while commands receive it as text.
    auto request = parse_bridge_request(*body);
    if (!request) reply(std::unexpected(request.error()));
    else if (request->kind == BridgeRequest::Kind::Builtin) run_builtin(shell, *request, std::move(reply));
    else run_command(shell, std::move(*request), std::move(reply));
    return TRUE;
}

// ---- page scheme and navigation --------------------------------------------------------

// The bytes of the front-end file a request names; none for another origin, an unknown key or
// damaged data.
std::optional<std::vector<std::uint8_t>> page_file_bytes(std::string_view uri, std::string_view key) {
    const EmbeddedAsset* asset = is_own_page(uri) ? find_asset(key) : nullptr;
    if (!asset) return std::nullopt;
    // Unpacked anew for each request. A failure looks like an unknown file to the caller.
    auto bytes = decompress_asset(*asset);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Finishes a request with `body` as its whole content. The GBytes is taken over.
void finish_request(WebKitURISchemeRequest* request, GBytes* body, int status, std::string_view content_type,
                    const std::vector<std::pair<const char*, std::string_view>>& extra_headers) {
    // The stream takes its own reference to the bytes, so the caller's reference can be dropped at
    // the end while WebKit may still be reading.
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    // The WebKit and libsoup calls need NUL-terminated text, which a string_view doesn't promise.
    std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    if (status != 200) webkit_uri_scheme_response_set_status(response, status, nullptr);
    // With headers set, WebKit reads the type from them too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // Tells WebKit to keep to the declared type instead of guessing one from the content.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : extra_headers)
        soup_message_headers_append(headers, name, std::string(value).c_str());
    // The response takes over the headers, so they aren't freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

// Moves the vector to the heap and lets the GBytes point at its buffer, which spares a copy: an
// RGBA picture of 1920 by 1080 is 8,294,400 bytes. The free function receives the vector itself,
// not its data pointer.
GBytes* bytes_of(std::vector<std::uint8_t> data) {
    auto* owned = new std::vector<std::uint8_t>(std::move(data));
    return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
}

// g_bytes_new copies, so the text may end right after the call.
GBytes* bytes_of(std::string_view text) { return g_bytes_new(text.data(), text.size()); }

// The request fails with a load error here instead of an HTTP status. WebKit keeps its own copy of
// the error, so it can be freed.
void finish_not_found(WebKitURISchemeRequest* request, std::string_view key) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", std::string(key).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// A frame answer, never cached: the body, or the error text with `status`.
void finish_frame_request(WebKitURISchemeRequest* request, std::expected<std::vector<std::uint8_t>, std::string> body,
                          int status) {
    const std::vector<std::pair<const char*, std::string_view>> no_store = {{"Cache-Control", "no-store"}};
    // `status` matters only for an error; a body is sent with 200.
    if (body) finish_request(request, bytes_of(std::move(*body)), 200, "application/octet-stream", no_store);
    else
        finish_request(request, bytes_of(std::string_view(body.error())), status, "text/plain; charset=utf-8",
                       no_store);
}

// A frame result on its way from the thread that produced it to the main loop.
struct FinishedFrame {
    WebKitURISchemeRequest* request;  // one reference, dropped here
    std::expected<std::vector<std::uint8_t>, std::string> body;
};

// Takes ownership of `finished` and drops the request reference taken in serve_preview_frame.
gboolean deliver_frame(gpointer data) {
    std::unique_ptr<FinishedFrame> finished(static_cast<FinishedFrame*>(data));
    finish_frame_request(finished->request, std::move(finished->body), 500);
    g_object_unref(finished->request);
    return G_SOURCE_REMOVE;
}

// The views in the result point into strings owned by the web view and the request, so the facts
// have to be used straight away and not stored.
PreviewRequestFacts preview_request_facts(const Shell& shell, WebKitURISchemeRequest* request) {
    PreviewRequestFacts facts;
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // A request may have no view. The null test keeps that case from matching a shell.view that is
    // still null.
    facts.from_our_view = view && view == shell.view;
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    facts.view_uri = uri ? uri : "";
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    facts.method = method ? method : "";
    // page_key stays empty when the header is absent, which is kept apart from a header with an
    // empty value.
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
        if (const char* key = soup_message_headers_get_one(headers, kPreviewKeyHeader.data())) facts.page_key = key;
    return facts;
}

// The frame is taken off the main loop; the request is finished back on it.
void serve_preview_frame(Shell& shell, WebKitURISchemeRequest* request, PreviewFrameRequest wanted) {
    bool allowed = preview_request_allowed(preview_request_facts(shell, request), shell.page_key);
    // A shell without a frame handler answers with the same 403 as a refused request.
    if (!shell.options.preview_frames || !allowed) {
        log::warn(kAppLogTarget, "[Shell] Refused a preview frame request for {}",
                  webkit_uri_scheme_request_get_uri(request));
        finish_frame_request(request, std::unexpected(std::string(kOwnPageOnlyText)), 403);
        return;
    }
    // The answer comes after this function has returned, so the request needs a reference of its
    // own. deliver_frame releases it, which is why `done` must be called exactly once: no call
    // would leave the request open, and two would release it twice.
    auto* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    shell.options.preview_frames(wanted.step, [held, wanted](PreviewFrameResult frame) {
        // The empty error is a placeholder; one of the next two statements replaces it.
        auto* finished = new FinishedFrame{held, std::unexpected(std::string())};
        // Building the body, including the JPEG encoding, happens on the thread that calls `done`,
        // so a worker's call keeps this work off the main loop.
        if (frame) finished->body = preview_frame_body(*frame, wanted.encoding);
        else finished->body = std::unexpected(std::move(frame.error()));
        g_main_context_invoke(nullptr, deliver_frame, finished);
    });
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
    std::string_view key = webkit_uri_scheme_request_get_path(request);
    // Paths below the preview prefix don't reach the asset lookup; one that names no frame request
    // ends as not found.
    if (key.starts_with(kPreviewPathPrefix)) {
        auto wanted = preview_request_for_path(key);
        if (wanted) serve_preview_frame(*static_cast<Shell*>(data), request, *wanted);
        else finish_not_found(request, key);
        return;
    }
    auto bytes = page_file_bytes(webkit_uri_scheme_request_get_uri(request), key);
    if (!bytes) return finish_not_found(request, key);
    // The policy header goes out with each front-end file, not just with the start page.
    finish_request(request, bytes_of(std::move(*bytes)), 200, content_type_for(key),
                   {{"Content-Security-Policy", kContentSecurityPolicy}});
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves the decision to WebKit's default handling, TRUE says that it was made here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    // This must precede the cast below; once responses and new windows are dealt with, the
    // decision is a navigation one.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Navigation within our own origin goes on; anything else is logged and ignored, so the page
    // stays where it is.
    if (uri && is_own_page(uri)) return FALSE;
    log::warn(kAppLogTarget, "[Shell] Blocked navigation to {}", uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Returning null tells WebKit that no window is opened for the request.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- drag and drop ------------------------------------------------------------------------

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    if (!shell.drag_inside) {
        shell.drag_inside = true;
        emit_page_event(shell, "drag-enter", json::object());
    }
    // GDK expects a status for each motion; without it the source would not be told that a drop is
    // accepted.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    // Handlers from g_signal_connect run before the widget's default one, so stopping the emission
    // keeps WebKit's own drag handling out. The other three drag handlers do the same.
    g_signal_stop_emission_by_name(widget, "drag-motion");
    return TRUE;
}

// GTK also emits drag-leave just before drag-drop, so on a drop the page sees "drag-leave" first
// and "drag-drop" afterwards.
void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    shell.drag_inside = false;
    emit_page_event(shell, "drag-leave", json::object());
    g_signal_stop_emission_by_name(widget, "drag-leave");
}

// No paths are known yet: this asks the source for its URI list, and on_drag_data_received
// finishes the drag when the data arrives.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    g_signal_stop_emission_by_name(widget, "drag-drop");
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** uri = uris; *uri; ++uri)
            if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                paths.emplace_back(path);
                g_free(path);
            }
        g_strfreev(uris);
    }
    // Reports success only if at least one path was found. The FALSE stands for "don't delete", so
    // the source keeps its files.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    shell.drag_inside = false;
    if (!paths.empty()) emit_drop(shell, paths);
}

gboolean poll_automation_drop(gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    // Dereferenced without a test because connect_drag_and_drop starts the timer only when
    // drop_file is set. G_SOURCE_CONTINUE keeps it running after a drop.
    if (auto paths = take_drop(*shell.drop_file)) emit_drop(shell, *paths);
    return G_SOURCE_CONTINUE;
}

void connect_drag_and_drop(Shell& shell) {
    GtkWidget* view = GTK_WIDGET(shell.view);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &shell);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), &shell);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &shell);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), &shell);
    if (shell.options.automation && shell.drop_file) g_timeout_add(kDropPollMs, poll_automation_drop, &shell);
}

// ---- automation ----------------------------------------------------------------------------

WebKitWebView* hand_out_view(WebKitAutomationSession*, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    // There is a single window, so a second request for a view is turned down.
    if (shell.automation_view_handed_out) return nullptr;
    shell.automation_view_handed_out = true;
    return shell.view;
}

// Runs when an automation client connects. It reports the application's name and version to the
// session, then lets hand_out_view supply the existing view.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kExecutableName.data());
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(hand_out_view), data);
}

// ---- window ------------------------------------------------------------------------------

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    // handle_close_request gets the chance to cancel jobs first. FALSE then lets GTK destroy the
    // window, whose destroy signal ends the main loop.
    handle_close_request(static_cast<Shell*>(data)->options.try_cancel_jobs);
    return FALSE;
}

// A close from the page's side becomes a normal window close, so it passes through on_delete_event
// as well.
void on_view_close(WebKitWebView*, gpointer data) { gtk_window_close(GTK_WINDOW(static_cast<Shell*>(data)->window)); }

GdkPixbuf* icon_pixbuf(const engine::RgbaImage& icon) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    // The rows are tightly packed with 4 bytes per pixel, so an icon 64 pixels wide has a row
    // length of 256. The pixbuf keeps its own reference to the bytes.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

gboolean show_and_focus(gpointer data) {
    GtkWidget* window = static_cast<Shell*>(data)->window;
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
    return G_SOURCE_REMOVE;
}

// The delayed show: its requests are carried out on the main loop.
void show_main_window_delayed(Shell* shell) {
    // The wait has its own thread because sleeping on the main thread would hold up the page load.
    std::this_thread::sleep_for(kShowDelay);
    g_main_context_invoke(nullptr, show_and_focus, shell);
}

// Builds the view with its context, injected script and message handler. The scheme and the script
// are in place before the view exists, so the first page load finds both.
WebKitWebView* create_view(Shell& shell) {
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, kPageScheme.data(), serve_page_file, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme.data());
    if (shell.options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Together with the top-frame setting, this pattern limits the script, and with it the page
    // key, to our own page.
    const gchar* own_page[] = {"kavri://localhost/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(script_api_source(shell.page_key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_page, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName.data(), nullptr);
    // The detail after "::" must be the same text as kBridgeHandlerName, or the messages won't
    // reach the handler.
    g_signal_connect(content, "script-message-with-reply-received::kavri", G_CALLBACK(on_script_message), &shell);

    // These properties can be set only at construction, which is why g_object_new is used.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                              "is-controlled-by-automation", shell.options.automation, nullptr));
    // The view holds its own references to both objects.
    g_object_unref(content);
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), &shell);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), &shell);
    return view;
}

// Builds the window but leaves it hidden; show_and_focus shows it later. The view has to be
// created before connect_drag_and_drop, which attaches its handlers to it.
void create_window(Shell& shell, const AppContext& context) {
    shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(shell.window);
    gtk_window_set_title(window, kMainWindow.title.data());
    gtk_window_set_default_size(window, kMainWindow.width, kMainWindow.height);
    GdkGeometry limits{};
    limits.min_width = kMainWindow.min_width;
    limits.min_height = kMainWindow.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf* icon = icon_pixbuf(context.window_icon)) {
        gtk_window_set_default_icon(icon);
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }
    shell.view = create_view(shell);
    // The container takes over the view's floating reference, so the window now owns it.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
    gtk_widget_show(GTK_WIDGET(shell.view));
    connect_drag_and_drop(shell);
    g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_delete_event), &shell);
    // Ends gtk_main, and with it run_shell, once the window is gone.
    g_signal_connect(shell.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
}

}  // namespace

namespace {

// Letters match in either case; `*` and `?` stay wildcards when `wildcards` is set, every other
// glob character matches itself.
std::string case_insensitive_glob(std::string_view text, bool wildcards) {
    // "ffmpeg*" with wildcards becomes [fF][fF][mM][pP][eE][gG]*, whereas without them the star
    // would become [*] and match just itself.
    std::string pattern;
    for (char c : text) {
        // isalpha, tolower and toupper are undefined for negative values, which a plain char may
        // hold for bytes above 127.
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(u));
            pattern += static_cast<char>(std::toupper(u));
            pattern += ']';
        } else if ((!wildcards && (c == '*' || c == '?')) || c == '[' || c == ']' || c == '\\') {
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

// Entries that aren't strings are skipped; a missing key or a value that isn't an array gives an
// empty list.
std::vector<std::string> string_items(const nlohmann::json& entry, const char* key) {
    std::vector<std::string> items;
    if (auto list = entry.find(key); list != entry.end() && list->is_array())
        for (const auto& item : *list)
            if (item.is_string()) items.push_back(item.get<std::string>());
    return items;
}

}  // namespace

std::string case_insensitive_pattern(std::string_view extension) {
    while (extension.starts_with('.')) extension.remove_prefix(1);
    // "mp4", ".mp4" and "..mp4" all give *.[mM][pP]4. Inner dots stay, so "tar.gz" gives
    // *.[tT][aA][rR].[gG][zZ].
    return "*." + case_insensitive_glob(extension, false);
}

std::vector<std::string> file_filter_patterns(const nlohmann::json& filter) {
    std::vector<std::string> patterns;
    // Extensions come first, then names: {extensions: ["mp4"], names: ["a*"]} gives *.[mM][pP]4
    // and [aA]*.
    for (const std::string& extension : string_items(filter, "extensions")) patterns.push_back(case_insensitive_pattern(extension));
    for (const std::string& name : string_items(filter, "names")) patterns.push_back(case_insensitive_glob(name, true));
    return patterns;
}

// Must be called on the main thread after GTK has been initialised, which isn't done here. It
// blocks until the window is destroyed, and returns an error only if the show thread can't be
// started.
Result<void> run_shell(const AppContext& context, ShellOptions options) {
    auto* shell = new Shell();  // lives until the process ends
    shell->options = std::move(options);
    // A call to an empty std::function would throw, so a default handler fills the gap.
    if (!shell->options.handle_command) shell->options.handle_command = unknown_command_handler();
    if (shell->options.automation) {
        shell->dialog_answers = automation_file(kDialogAnswersVariable);
        shell->drop_file = automation_file(kDropFileVariable);
    }
    create_window(*shell, context);
    webkit_web_view_load_uri(shell->view, kStartPage.data());
    // The setup hook: the window stays hidden until the delayed show.
    try {
        // Detached because nobody waits for it; it touches just the Shell, which isn't freed.
        std::thread(show_main_window_delayed, shell).detach();
    } catch (const std::exception&) {
        return fail(AppError::system("failed to spawn thread"));
    }
    gtk_main();
    return {};
}

void request_main_window_close() {
    // The idle callback moves the work to the main loop, so this may be called from other threads.
    // It closes each toplevel window, an open message dialog included.
    g_idle_add(
        [](gpointer) -> gboolean {
            GList* windows = gtk_window_list_toplevels();
            for (GList* item = windows; item; item = item->next) gtk_window_close(GTK_WINDOW(item->data));
            // Frees the list alone; the windows in it belong to GTK.
            g_list_free(windows);
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

}  // namespace kavriconverter_lib::app
