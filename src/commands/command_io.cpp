#include "commands/command_io.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace kavriconverter_lib::commands {

namespace {

template <class T>
json::ReadResult<std::vector<T>> read_list(const json::Value& value, json::ReadResult<T> (*item)(const json::Value&)) {
    if (value.kind != json::Value::Kind::Array) return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<T> items;
    items.reserve(value.items.size());
    for (const json::Value& element : value.items) {
        auto read = item(element);
        if (!read) return std::unexpected(read.error());
        items.push_back(std::move(*read));
    }
    return items;
}

json::ReadResult<std::vector<std::string>> read_string_list(const json::Value& value) {
    return read_list<std::string>(value, json::read_string);
}

json::ReadResult<std::vector<std::uint8_t>> read_byte_list(const json::Value& value) {
    return read_list<std::uint8_t>(value, json::read_uint<std::uint8_t>);
}

}  // namespace

CommandArgs CommandArgs::parse(std::string_view command, std::string_view args_text) {
    if (text::trim(args_text).empty()) args_text = "{}";
    return CommandArgs(std::string(command), json::parse_text(args_text));
}

Arg<const json::Value*> CommandArgs::find(std::string_view key) const {
    if (!tree_) return std::unexpected(json::invalid_args_text(key, command_, tree_.error()));
    const json::Value* found = nullptr;
    if (tree_->kind == json::Value::Kind::Object) {
        for (const json::Member& member : tree_->members) {
            if (member.name == key) found = &member.value;
        }
    }
    if (!found) return std::unexpected(json::invalid_args_text(key, command_, json::missing_key_text(command_, key)));
    return found;
}

Arg<std::string> CommandArgs::text(std::string_view key) const { return get<std::string>(key, json::read_string); }

Arg<std::vector<std::string>> CommandArgs::texts(std::string_view key) const {
    return get<std::vector<std::string>>(key, read_string_list);
}

Arg<std::filesystem::path> CommandArgs::path(std::string_view key) const {
    return get<std::filesystem::path>(key, json::read_path);
}

Arg<std::vector<std::filesystem::path>> CommandArgs::paths(std::string_view key) const {
    return get<std::vector<std::filesystem::path>>(key, json::read_path_list);
}

Arg<std::uint32_t> CommandArgs::u32(std::string_view key) const {
    return get<std::uint32_t>(key, json::read_uint<std::uint32_t>);
}

Arg<std::vector<std::uint8_t>> CommandArgs::bytes(std::string_view key) const {
    return get<std::vector<std::uint8_t>>(key, read_byte_list);
}

Arg<ConvertSettings> CommandArgs::convert_settings(std::string_view key) const {
    return get<ConvertSettings>(key, read_convert_settings);
}

Arg<AppSettings> CommandArgs::app_settings(std::string_view key) const {
    return get<AppSettings>(key, read_app_settings);
}

Reply null_reply() { return std::string("null"); }

Reply error_reply(const AppError& error) { return std::unexpected(error.to_string()); }

Reply status_reply(const Status& status) { return status ? null_reply() : error_reply(status.error()); }

Reply text_reply(std::string_view text) { return free_json_text(nlohmann::json(std::string(text))); }

Reply written_reply(std::expected<std::string, std::string> written) { return written; }

std::string free_json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply swf_info_to_response(const SwfInfo& info) { return written_reply(swf_info_to_json(info)); }

std::string json_values_to_response(const std::vector<nlohmann::json>& values) {
    return free_json_text(nlohmann::json(values));
}

Reply not_available_reply(std::string_view command) {
    return std::unexpected(fmt::format("Command {} is not available in this build", command));
}

Reply not_available_command(AppState&, const CommandArgs& args) { return not_available_reply(args.command()); }

}  // namespace kavriconverter_lib::commands
