// The command surface: the table of the 38 commands and the one dispatcher the window shell,
// kavri-dev and the tests share. A call is a command name and the JSON text of its argument
// object; it is answered once with the result's compact JSON text or the error text.
//
//   commands::dispatch(state, "get_jobs", "{}", [](commands::Reply reply) { ... });   // async
//   commands::Reply reply = commands::invoke(state, "add_folder", R"({"path":"/videos"})");
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/command_io.hpp"

namespace kavriconverter_lib::commands {

using Responder = std::function<void(Reply)>;

// The names of the table, in its order.
std::vector<std::string_view> command_names();
// Exact comparison: bytes, case and length.
bool is_command(std::string_view name);

// "Command {} not found"
std::string command_not_found_text(std::string_view name);

// Runs one call on the calling thread: reads the arguments, runs the body, catches whatever it
// throws. An unknown name gives the not-found text.
Reply run_command(AppState& state, std::string_view name, std::string_view args_json);

// The shell's handler: false for a name outside the table (nothing runs, the shell rejects the
// call); otherwise the call is handed to the state's worker pool and true comes back at once.
// `respond` is called exactly once, on a worker. A start claims its jobs here, before the hand-over,
// so that a cancel or pause dispatched after it reaches it whichever worker runs first; the claim
// takes short holds and never waits, so the window's main thread may dispatch.
bool invoke_handler(AppState& state, std::string name, std::string args_json, Responder respond);

// As invoke_handler, but an unknown name is answered with the not-found text.
void dispatch(AppState& state, std::string name, std::string args_json, Responder respond);

// dispatch, waiting for the reply.
Reply invoke(AppState& state, std::string name, std::string args_json);

}  // namespace kavriconverter_lib::commands
