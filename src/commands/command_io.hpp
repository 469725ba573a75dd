// What a command reads and what it answers: the argument object of one call, read key by key
// with the shell's texts, and the reply (compact JSON text, or the error text).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "job.hpp"
#include "json.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::service {
class StartClaim;
}  // namespace kavriconverter_lib::service

namespace kavriconverter_lib::commands {

struct AppState;

// The starts a call claimed when it was dispatched.
using StartClaims = std::vector<service::StartClaim>;

// The JSON text of the result, or the error text the call is rejected with.
using Reply = std::expected<std::string, std::string>;

template <class T>
using Arg = std::expected<T, std::string>;

// The argument object of one call. A key that is missing gives "command {} missing required
// key {}", a value of the wrong type the reader's text; both come wrapped as
// "invalid args `{}` for command `{}`: {}". Other keys are ignored; of a key given twice the
// last one counts. A text that is not JSON fails every key with the parser's message.
class CommandArgs {
public:
    // Empty text counts as an empty object. The text is parsed when a key is first read and
    // must outlive the arguments.
    static CommandArgs parse(std::string_view command, std::string_view args_text);

    template <class T>
    Arg<T> get(std::string_view key, const std::function<json::ReadResult<T>(const json::Value&)>& reader) const {
        auto value = find(key);
        if (!value) return std::unexpected(value.error());
        auto read = reader(**value);
        if (!read) return std::unexpected(json::invalid_args_text(key, command_, read.error().message));
        return std::move(*read);
    }

    Arg<std::string> text(std::string_view key) const;
    Arg<std::vector<std::string>> texts(std::string_view key) const;
    Arg<std::filesystem::path> path(std::string_view key) const;
    Arg<std::vector<std::filesystem::path>> paths(std::string_view key) const;
    Arg<std::uint32_t> u32(std::string_view key) const;
    // A list of integers 0 to 255, read from the text straight into the bytes (no tree of
    // its elements is built).
    Arg<std::vector<std::uint8_t>> bytes(std::string_view key) const;
    Arg<ConvertSettings> convert_settings(std::string_view key) const;
    Arg<AppSettings> app_settings(std::string_view key) const;

    const std::string& command() const { return command_; }

private:
    CommandArgs(std::string command, std::string_view text) : command_(std::move(command)), text_(text) {}
    Arg<const json::Value*> find(std::string_view key) const;
    static Arg<const json::Value*> find_in(const std::expected<json::Value, std::string>& tree, std::string_view key,
                                           const std::string& command);

    std::string command_;
    std::string_view text_;
    mutable std::optional<std::expected<json::Value, std::string>> tree_;
};

// One row of the command table: the name and the body, which reads its own arguments first.
// A body whose first step must keep the order in which the calls are dispatched splits it off:
// `claim` runs on the dispatching thread before the call goes to a worker (short holds, never a
// wait; an argument error claims nothing), and the worker runs `run_claimed` with its claims in
// place of `run`. Claims the body does not take up are withdrawn before the reply.
struct CommandEntry {
    std::string_view name;
    Reply (*run)(AppState& state, const CommandArgs& args);
    StartClaims (*claim)(AppState& state, const CommandArgs& args) = nullptr;
    Reply (*run_claimed)(AppState& state, const CommandArgs& args, StartClaims claims) = nullptr;
};

// ---- replies ---------------------------------------------------------------------------------

// The four characters "null".
Reply null_reply();
// The display text of the error.
Reply error_reply(const AppError& error);
// nothing -> "null", an error -> its display text.
Reply status_reply(const Status& status);
// A JSON string holding `text`.
Reply text_reply(std::string_view text);
// A writer's result as it is: its text, or its message as the error.
Reply written_reply(std::expected<std::string, std::string> written);
// A free JSON value, compact, keys sorted.
std::string free_json_text(const nlohmann::json& value);
// System "File not found: {path}" unless the file system has metadata for the path (a folder
// has): the existence test of analyze_swf and add_batch_job.
Status require_metadata(const std::string& path);
// The reply of get_swf_info, load_preview and add_media_from_url.
Reply swf_info_to_response(const SwfInfo& info);
// A JSON array of free values (keys sorted): get_output_formats, get_batch_jobs.
std::string json_values_to_response(const std::vector<nlohmann::json>& values);

}  // namespace kavriconverter_lib::commands
