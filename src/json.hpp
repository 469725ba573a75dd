// Strict JSON record reading and writing.
//
// Reading goes through `json::Value`, a parsed tree that keeps what the records need and
// nlohmann's own tree loses or bends: object members in their written order with repeated
// names, and the kind of every number token (a non-negative integer, a negative integer or a
// number with fraction/exponent). A tree comes from JSON text (`parse_text`) or from an
// already-parsed nlohmann value (`from_nlohmann`, command arguments).
//
// The readers give the standard error texts of the program's records: "missing field `x`",
// "duplicate field `x`", "unknown variant `x`, expected one of `a`, `b`",
// "invalid type: {found}, expected {what}", "invalid value: {found}, expected {what}",
// "invalid length {n}, expected {what}".
//
// Writers build an nlohmann::ordered_json (keys in field order) and dump it compact or with
// two-space indentation. Non-finite floats are written as null, 32-bit floats in their
// shortest 32-bit form, and a path that is not valid UTF-8 refuses the whole write.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kavriconverter_lib::json {

inline constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);
// Deepest nesting of arrays and objects accepted.
inline constexpr int kMaxDepth = 128;

struct Member;

struct Value {
    enum class Kind { Null, Bool, UInt, Int, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t uint = 0;  // Kind::UInt
    std::int64_t sint = 0;   // Kind::Int (always negative)
    double number = 0;       // Kind::Float
    std::string string;      // Kind::String
    std::vector<Value> items;     // Kind::Array
    std::vector<Member> members;  // Kind::Object, in order, repeats kept
    // Byte offset just after the value in the text it was parsed from; kNoOffset otherwise.
    std::size_t end_offset = kNoOffset;

    bool from_text() const { return end_offset != kNoOffset; }
    bool is_null() const { return kind == Kind::Null; }
};

struct Member {
    std::string name;
    Value value;
    std::size_t name_end_offset = kNoOffset;
};

// A reading error; `offset` places it in the source text (kNoOffset for parsed values).
struct ReadError {
    std::string message;
    std::size_t offset = kNoOffset;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// Parses JSON text strictly: a byte-order mark, anything but blanks, tabs, CR and LF after the
// value, or nesting deeper than kMaxDepth is refused. Errors carry " at line {} column {}".
std::expected<Value, std::string> parse_text(std::string_view text);

// The array under one key of the top-level object, read element by element as the text is
// parsed instead of being kept in the tree (there it stays an empty array). Each time the key's
// array opens, `begin` gets the number of text bytes from there to the end, a bound on its
// length; every finished element goes to `element`.
struct ArrayStream {
    std::string_view key;
    std::function<void(std::size_t remaining_text)> begin;
    std::function<void(const Value& element)> element;
};

// parse_text with the key's array handed to `stream` (none: parse_text).
std::expected<Value, std::string> parse_text_streaming(std::string_view text, const ArrayStream* stream);

// Converts an already-parsed value (objects of nlohmann::json are sorted by name).
std::expected<Value, std::string> from_nlohmann(const nlohmann::json& value);

// The error text with " at line {} column {}" appended when it has a place in `text`.
std::string message_with_position(const ReadError& error, std::string_view text);

// Reads a whole JSON text with `reader`; parse and read errors alike carry their position.
template <class T>
std::expected<T, std::string> read_text(std::string_view text, const std::function<ReadResult<T>(const Value&)>& reader) {
    auto tree = parse_text(text);
    if (!tree) return std::unexpected(tree.error());
    auto result = reader(*tree);
    if (!result) return std::unexpected(message_with_position(result.error(), text));
    return std::move(*result);
}

// ---- error texts ---------------------------------------------------------------------

// How a found value is named in "invalid type" / "invalid value" texts:
// null, boolean `true`, integer `5`, floating point `1.5`, string "a", sequence, map.
std::string describe(const Value& value);

ReadError invalid_type(const Value& found, std::string_view expected);
ReadError invalid_value(const Value& found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected, const Value& at);
ReadError missing_field(std::string_view name, const Value& at);
ReadError duplicate_field(std::string_view name, std::size_t offset);
ReadError unknown_variant(std::string_view found, std::span<const std::string_view> identifiers, std::size_t offset);

// ---- plain readers -------------------------------------------------------------------

ReadResult<bool> read_bool(const Value& value);
ReadResult<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view expected);
ReadResult<double> read_f64(const Value& value);
ReadResult<float> read_f32(const Value& value);
ReadResult<std::string> read_string(const Value& value);
ReadResult<std::filesystem::path> read_path(const Value& value);
ReadResult<std::vector<std::filesystem::path>> read_path_list(const Value& value);

template <class UInt>
ReadResult<UInt> read_uint(const Value& value) {
    static_assert(std::is_unsigned_v<UInt>);
    constexpr std::string_view name = sizeof(UInt) == 1 ? "u8" : sizeof(UInt) == 2 ? "u16" : sizeof(UInt) == 4 ? "u32" : "u64";
    auto v = read_unsigned(value, std::numeric_limits<UInt>::max(), name);
    if (!v) return std::unexpected(v.error());
    return static_cast<UInt>(*v);
}

// null gives absent; anything else is read by `inner`.
template <class Reader>
auto read_optional(const Value& value, Reader inner) -> ReadResult<std::optional<typename decltype(inner(value))::value_type>> {
    using T = typename decltype(inner(value))::value_type;
    if (value.is_null()) return std::optional<T>();
    auto v = inner(value);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
}

// A unit-only enumeration: the identifier as a string, or an object with exactly one member
// named by the identifier whose value is null. `identifiers` is indexed by the enum's value.
ReadResult<std::size_t> read_variant_index(const Value& value, std::span<const std::string_view> identifiers);

template <class Enum>
ReadResult<Enum> read_enum(const Value& value, std::span<const std::string_view> identifiers) {
    auto index = read_variant_index(value, identifiers);
    if (!index) return std::unexpected(index.error());
    return static_cast<Enum>(*index);
}

// ---- records -------------------------------------------------------------------------

// One field of a record: its JSON name, how to read it into the record, and whether an object
// must hold it. Fields not required keep the value the record starts with.
template <class Record>
struct Field {
    std::string_view name;
    std::function<std::optional<ReadError>(const Value&, Record&)> read;
    bool required;
};

// A field stored in `member`, read by `reader` (Value -> ReadResult<M>).
template <class Record, class M, class Reader>
Field<Record> field(std::string_view name, M Record::*member, Reader reader, bool required) {
    return Field<Record>{name,
                         [member, reader](const Value& v, Record& record) -> std::optional<ReadError> {
                             auto read = reader(v);
                             if (!read) return read.error();
                             record.*member = std::move(*read);
                             return std::nullopt;
                         },
                         required};
}

// Reads a record from an object (members in order, unknown names skipped, a repeated field
// refused, required fields tested in field order afterwards) or from an array of the values
// in field order (at least `min_array_length`, at most all fields; the fields left off keep
// their starting values). `record_name` gives the "struct {name}" expectations.
template <class Record>
ReadResult<Record> read_record(const Value& value, std::string_view record_name, std::span<const Field<Record>> fields,
                               std::size_t min_array_length, Record record) {
    if (value.kind == Value::Kind::Object) {
        std::vector<bool> seen(fields.size(), false);
        for (const Member& member : value.members) {
            std::size_t index = 0;
            while (index < fields.size() && fields[index].name != member.name) ++index;
            if (index == fields.size()) continue;
            if (seen[index]) return std::unexpected(duplicate_field(member.name, member.name_end_offset));
            seen[index] = true;
            if (auto error = fields[index].read(member.value, record)) return std::unexpected(std::move(*error));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !seen[i]) return std::unexpected(missing_field(fields[i].name, value));
        }
        return record;
    }
    if (value.kind == Value::Kind::Array) {
        std::string expected = "struct " + std::string(record_name) + " with " + std::to_string(fields.size()) + " elements";
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= value.items.size()) {
                if (i >= min_array_length) break;
                return std::unexpected(invalid_length(i, expected, value));
            }
            if (auto error = fields[i].read(value.items[i], record)) return std::unexpected(std::move(*error));
        }
        if (value.items.size() > fields.size()) {
            return std::unexpected(invalid_length(value.items.size(), "fewer elements in array", value));
        }
        return record;
    }
    return std::unexpected(invalid_type(value, "struct " + std::string(record_name)));
}

// ---- writers -------------------------------------------------------------------------

inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

using Ordered = nlohmann::ordered_json;

// A path as a JSON string; refused when its bytes are not valid UTF-8.
std::expected<Ordered, std::string> path_value(const std::filesystem::path& path);
std::expected<Ordered, std::string> optional_path_value(const std::optional<std::filesystem::path>& path);
// A text, or null when there is none.
Ordered optional_text_value(const std::optional<std::string>& text);
// A double written in its shortest round-trip form; non-finite values become null.
Ordered f64_value(double value);
// A float written in its shortest 32-bit form (0.7, not 0.699999988079071); non-finite: null.
Ordered f32_value(float value);
// The shortest decimal text that reads back as `value` as a float ("0.7", "30.0").
std::string shortest_f32_text(float value);

// Compact text (no blanks) and the two-space pretty text. Never throws; invalid UTF-8 in a
// string is replaced (callers refuse bad paths before).
std::string dump_compact(const Ordered& value);
std::string dump_pretty(const Ordered& value);

// ---- command arguments ---------------------------------------------------------------

// "command {} missing required key {}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "command {} expected a value for key {} but the IPC call used a bytes payload"
std::string bytes_payload_text(std::string_view command, std::string_view key);
// "invalid args `{}` for command `{}`: {}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);

// Reads the argument `key` of a command's argument object with `reader`; any failure is
// given back as the invalid-args text.
template <class T>
std::expected<T, std::string> read_arg(const nlohmann::json& args, std::string_view command, std::string_view key,
                                       const std::function<ReadResult<T>(const Value&)>& reader) {
    auto fail_with = [&](std::string_view message) {
        return std::unexpected(invalid_args_text(key, command, message));
    };
    if (!args.is_object()) return fail_with(missing_key_text(command, key));
    auto it = args.find(std::string(key));
    if (it == args.end()) return fail_with(missing_key_text(command, key));
    auto tree = from_nlohmann(*it);
    if (!tree) return fail_with(tree.error());
    auto result = reader(*tree);
    if (!result) return fail_with(result.error().message);
    return std::move(*result);
}

}  // namespace kavriconverter_lib::json
