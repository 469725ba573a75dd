/*
 * Translates between the page's text messages and typed requests and replies. A message first has
 * its key checked and stripped, and the remaining JSON is then parsed into a request. Results
 * travel back as one status character followed by the body.
 */
#include "app/bridge.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_config.hpp"
#include "commands/command_surface.hpp"

namespace kavriconverter_lib::app {

std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view text) {
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    // A parse failure yields a discarded value, which is not an object either, so this one test
    // covers both cases.
    if (!message.is_object()) return std::unexpected("Malformed bridge message");
    auto kind = message.find("kind");
    auto name = message.find("name");
    auto args = message.find("args");
    if (kind == message.end() || !kind->is_string() || name == message.end() || !name->is_string())
        return std::unexpected("Malformed bridge message");
    BridgeRequest request;
    const std::string& kind_text = kind->get_ref<const std::string&>();
    if (kind_text == "invoke") request.kind = BridgeRequest::Kind::Invoke;
    else if (kind_text == "builtin") request.kind = BridgeRequest::Kind::Builtin;
    else return std::unexpected("Malformed bridge message");
    request.name = name->get<std::string>();
    // Absent or null arguments become an empty object. Otherwise they must be a string that itself
    // holds JSON, which is passed on without being parsed here.
    if (args == message.end() || args->is_null()) request.args_json = "{}";
    else if (args->is_string()) request.args_json = args->get<std::string>();
    else return std::unexpected("Malformed bridge message");
    return request;
}

std::optional<std::string_view> message_from_page_script(std::string_view message, std::string_view page_key) {
    // The empty-key test is needed because every string starts with an empty prefix, so without it
    // all messages would pass.
    if (page_key.empty() || !message.starts_with(page_key)) return std::nullopt;
    return message.substr(page_key.size());
}

bool is_own_page(std::string_view uri) { return uri.starts_with(kPageOrigin); }

std::string reply_text(const CommandResult& result) {
    const std::string& body = result ? *result : result.error();
    std::string text;
    text.reserve(body.size() + 1);
    text += result ? '1' : '0';
    text += body;
    return text;
}

std::string builtin_refused_text(std::string_view name) {
    return fmt::format("Built-in command {} is not permitted", name);
}

CommandHandler unknown_command_handler() {
    return [](std::string name, std::string, Reply reply) {
        reply(std::unexpected(commands::command_not_found_text(name)));
    };
}

}  // namespace kavriconverter_lib::app
