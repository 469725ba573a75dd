/*
 * Reads SWF information and analyses from a path or from bytes sent with the command, without
 * touching the application state. Each command checks its argument, calls the engine and stops at
 * the first error. The two analysis commands share analysis_reply, while get_swf_info has its own
 * reply form.
 */
#include "commands/swf_commands.hpp"

#include <filesystem>

#include "commands/app_state.hpp"
#include "engine/document/swf_analyzer.hpp"
#include "engine/document/swf_runtime.hpp"

namespace kavriconverter_lib::commands {

namespace {

// The analysis as a free JSON value (keys sorted); its error text becomes a SwfParse error.
Reply analysis_reply(const std::expected<engine::SwfAnalysis, std::string>& analysis) {
    if (!analysis) return error_reply(AppError::swf_parse(analysis.error()));
    // nlohmann throws when it writes a string that is not valid UTF-8, for instance. The caller
    // then gets an ordinary JSON object with an "error" key, not an error reply.
    try {
        return free_json_text(analysis->to_json());
    } catch (const nlohmann::json::exception&) {
        return free_json_text(nlohmann::json{{"error", "serialization failed"}});
    }
}

Reply get_swf_info(AppState&, const CommandArgs& args) {
    auto path = args.text("path");
    if (!path) return std::unexpected(path.error());
    auto info = engine::read_swf_info(std::filesystem::path(*path));
    if (!info) return error_reply(info.error());
    return swf_info_to_response(*info);
}

// Anything with metadata passes the existence test, a folder included.
Reply analyze_swf(AppState&, const CommandArgs& args) {
    auto path = args.text("path");
    if (!path) return std::unexpected(path.error());
    // Tested before the analyzer runs, so a missing path is answered with the error of
    // require_metadata and not as a SwfParse error.
    if (auto found = require_metadata(*path); !found) return error_reply(found.error());
    return analysis_reply(engine::analyze_file(*path));
}

Reply analyze_swf_bytes(AppState&, const CommandArgs& args) {
    auto data = args.bytes("data");
    if (!data) return std::unexpected(data.error());
    return analysis_reply(engine::analyze_bytes(*data));
}

constexpr CommandEntry kCommands[] = {
    {"get_swf_info", get_swf_info},
    {"analyze_swf", analyze_swf},
    {"analyze_swf_bytes", analyze_swf_bytes},
};

}  // namespace

std::span<const CommandEntry> swf_commands() { return kCommands; }

}  // namespace kavriconverter_lib::commands
