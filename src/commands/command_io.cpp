/*
 * Reads a command's arguments out of its JSON text and builds the reply texts. Apart from bytes,
 * the readers go through get, which looks the key up with find and wraps a reader's failure. find
 * parses the text once and keeps the tree for later keys, while bytes does its own streaming parse
 * on every call. The kept tree is filled in without a lock, so one CommandArgs must not be read
 * from two threads at once.
 */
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
        // The first bad element fails the whole list with its own error, so no partial list gets
        // out.
        if (!read) return std::unexpected(read.error());
        items.push_back(std::move(*read));
    }
    return items;
}

json::ReadResult<std::vector<std::string>> read_string_list(const json::Value& value) {
    return read_list<std::string>(value, json::read_string);
}

}  // namespace

CommandArgs CommandArgs::parse(std::string_view command, std::string_view args_text) {
    // With blank text a key is reported as missing and not as a parse error. The literal lives as
    // long as the program, so the stored view stays valid.
    if (text::trim(args_text).empty()) args_text = "{}";
    return CommandArgs(std::string(command), args_text);
}

// The pointer returned leads into `tree` and is valid only as long as that tree lives.
Arg<const json::Value*> CommandArgs::find_in(const std::expected<json::Value, std::string>& tree, std::string_view key,
                                             const std::string& command) {
    if (!tree) return std::unexpected(json::invalid_args_text(key, command, tree.error()));
    const json::Value* found = nullptr;
    // JSON that is not an object, such as "[1]", has no members to search and ends as a missing
    // key.
    if (tree->kind == json::Value::Kind::Object) {
        for (const json::Member& member : tree->members) {
            if (member.name == key) found = &member.value;
        }
    }
    if (!found) return std::unexpected(json::invalid_args_text(key, command, json::missing_key_text(command, key)));
    return found;
}

Arg<const json::Value*> CommandArgs::find(std::string_view key) const {
    // A parse failure is kept as well, so bad text is parsed once and then fails each key with the
    // same message.
    if (!tree_) tree_ = json::parse_text(text_);
    return find_in(*tree_, key, command_);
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

// The key's array streams into `bytes` (of its last occurrence, as for every key); the tree
// keeps the rest, so a value that is not an array is refused by the list reader.
Arg<std::vector<std::uint8_t>> CommandArgs::bytes(std::string_view key) const {
    std::vector<std::uint8_t> bytes;
    std::optional<json::ReadError> element_error;
    const json::ArrayStream stream{
        .key = key,
        .begin =
            [&](std::size_t remaining_text) {
                // Each element takes at least two characters of the text: no reallocation.
                bytes.clear();
                // Six characters such as "1,2,3]" reserve room for 4 bytes, and 3 are needed.
                bytes.reserve(remaining_text / 2 + 1);
                // When the key is repeated, an error from the earlier array must not fail the one
                // that counts.
                element_error.reset();
            },
        .element =
            [&](const json::Value& element) {
                // The callback returns nothing that could stop the parser, so later elements are
                // skipped and the first error is the one reported.
                if (element_error) return;
                auto byte = json::read_uint<std::uint8_t>(element);
                if (byte) {
                    bytes.push_back(*byte);
                } else {
                    element_error = byte.error();
                }
            },
    };
    // Kept apart from tree_: this tree lacks the streamed elements, and a later find of the same
    // key would see an incomplete array.
    const auto tree = json::parse_text_streaming(text_, &stream);
    auto found = find_in(tree, key, command_);
    if (!found) return std::unexpected(found.error());
    // Needed even when bytes were collected: for a key given first as [1,2] and then as 5, the
    // last value counts and is refused.
    if ((*found)->kind != json::Value::Kind::Array) {
        return std::unexpected(json::invalid_args_text(key, command_, json::invalid_type(**found, "a sequence").message));
    }
    // Looked at last, so a parse failure, a missing key or a wrong type is reported ahead of a bad
    // element.
    if (element_error) return std::unexpected(json::invalid_args_text(key, command_, element_error->message));
    return bytes;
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

// Passing through a JSON value adds the quotes and escapes: a text a"b is answered as "a\"b".
Reply text_reply(std::string_view text) { return free_json_text(nlohmann::json(std::string(text))); }

Reply written_reply(std::expected<std::string, std::string> written) { return written; }

std::string free_json_text(const nlohmann::json& value) {
    // -1 writes everything on one line and `false` leaves non-ASCII characters unescaped. With
    // `replace`, invalid UTF-8 becomes U+FFFD; the default handler would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status require_metadata(const std::string& path) {
    std::error_code error;
    // This overload reports file-system errors through `error` instead of throwing. A status that
    // cannot be read gets the same text as a missing file.
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) return fail(AppError::system(fmt::format("File not found: {}", path)));
    return {};
}

Reply swf_info_to_response(const SwfInfo& info) { return written_reply(swf_info_to_json(info)); }

std::string json_values_to_response(const std::vector<nlohmann::json>& values) {
    // An empty vector gives "[]", not "null".
    return free_json_text(nlohmann::json(values));
}

}  // namespace kavriconverter_lib::commands
