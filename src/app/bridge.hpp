// The page <-> program message protocol, free of GTK: what a page message asks for, whether the
// sending page may ask at all, and the reply text the page script turns into a resolved or
// rejected promise.
//
// A page message is the page key followed by JSON text {"kind": "invoke"|"builtin", "name": text,
// "args": JSON text}. The key is made afresh for each run and given only to the script injected
// into the top frame of our page, so a message without it came from somewhere else (a sub-frame's
// own script, say) and is refused.
// A reply is "1" followed by the result's JSON text, or "0" followed by the plain error text (a
// frame's JSON is sent as it is, neither escaped nor parsed twice).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavriconverter_lib::app {

// The program's own commands' answer: JSON text, or the plain error text.
using CommandResult = std::expected<std::string, std::string>;
using Reply = std::function<void(CommandResult)>;
// Runs one of the program's own commands on a worker thread; calls `reply` exactly once, from
// any thread.
using CommandHandler = std::function<void(std::string name, std::string args_json, Reply reply)>;

struct BridgeRequest {
    enum class Kind { Invoke, Builtin };
    Kind kind;
    std::string name;
    std::string args_json;
};

std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view text);

// The JSON text of a message that starts with `page_key`; none for any other message.
std::optional<std::string_view> message_from_page_script(std::string_view message, std::string_view page_key);

// Only the program's own page (kavri://localhost/...) is answered.
bool is_own_page(std::string_view uri);

std::string reply_text(const CommandResult& result);

// The rejection of a built-in outside the grant.
std::string builtin_refused_text(std::string_view name);

// The handler used until the back end's command surface is wired: every name is unknown.
CommandHandler unknown_command_handler();

}  // namespace kavriconverter_lib::app
