/*
 * Parses JSON text into a Value tree, reads typed values out of it with precise error messages,
 * and writes values back as text. nlohmann's SAX parser pulls the text through CountingIterator
 * and sends events to TreeBuilder; the two share one byte counter, which gives nodes and errors
 * their offsets. from_nlohmann builds the same kind of tree from an already parsed value, without
 * offsets. The read functions accept both trees and return a ReadError, which
 * message_with_position completes with line and column when an offset is known.
 */
#include "json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "text.hpp"

namespace kavriconverter_lib::json {

namespace {

// Scalar nodes, shared by the text parser and the conversion of parsed values.
Value scalar(Value::Kind kind) {
    Value v;
    v.kind = kind;
    return v;
}
Value bool_node(bool b) {
    Value v = scalar(Value::Kind::Bool);
    v.boolean = b;
    return v;
}
Value unsigned_node(std::uint64_t n) {
    Value v = scalar(Value::Kind::UInt);
    v.uint = n;
    return v;
}
// Non-negative integers are kept as unsigned whatever their source type.
Value signed_node(std::int64_t n) {
    // Keeps Int nodes strictly negative; read_unsigned relies on this to report each of them as
    // out of range.
    if (n >= 0) return unsigned_node(static_cast<std::uint64_t>(n));
    Value v = scalar(Value::Kind::Int);
    v.sint = n;
    return v;
}
Value float_node(double n) {
    Value v = scalar(Value::Kind::Float);
    v.number = n;
    return v;
}
Value string_node(std::string s) {
    Value v = scalar(Value::Kind::String);
    v.string = std::move(s);
    return v;
}

// An input iterator over the text that records how many bytes the lexer has taken, so that
// tree nodes and errors can be placed in the text.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    // All three pointers are borrowed. The end iterator gets a null counter, so only the reading
    // side moves the count.
    CountingIterator(const char* at, const char* base, std::size_t* consumed) : at_(at), base_(base), consumed_(consumed) {}
    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        // Written through a pointer because the parser takes its iterators by value; a count held
        // inside the iterator would stay in the parser's copy.
        if (consumed_) *consumed_ = static_cast<std::size_t>(at_ - base_);
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    // Compares positions only, so the counting iterator can meet an end iterator that has no
    // counter.
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_ = nullptr;
    const char* base_ = nullptr;
    std::size_t* consumed_ = nullptr;
};

// Builds a Value tree from nlohmann's SAX events.
class TreeBuilder {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    // Stores a view and pointers, so the text, the counter and the stream must outlive the
    // builder. With a null stream the whole document goes into the tree.
    TreeBuilder(std::string_view text, const std::size_t* consumed, const ArrayStream* stream = nullptr)
        : text_(text), consumed_(consumed), stream_(stream) {}

    bool null() { return add(Value{}); }
    bool boolean(bool b) { return add(bool_node(b)); }
    bool number_integer(number_integer_t n) { return add(signed_node(n)); }
    bool number_unsigned(number_unsigned_t n) { return add(unsigned_node(n)); }
    bool number_float(number_float_t n, const string_t&) { return add(float_node(n)); }
    bool string(string_t& s) { return add(string_node(std::move(s))); }
    bool binary(binary_t&) {
        error_ = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) { return open(Value::Kind::Object); }
    // The member is not created yet: the name waits here until its value arrives and slot()
    // appends both together. The parser reports the key before it reads the colon, so the counter
    // stands just past the closing quote.
    bool key(string_t& name) {
        pending_key_ = std::move(name);
        pending_key_end_ = *consumed_;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::Kind::Array); }
    bool end_array() { return close(); }

    // Keeps only the description, because parse_text_streaming adds a place of its own worked out
    // from error_offset_. Returning false stops the parser.
    template <class Exception>
    bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
        std::string what = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> the part after the place.
        auto colon = what.find(": ");
        std::string description = colon == std::string::npos ? what : what.substr(colon + 2);
        error_ = description;
        error_offset_ = position;
        return false;
    }

    bool has_root() const { return root_done_; }
    Value take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }
    std::size_t error_offset() const { return error_offset_; }

private:
    // Gives the place for the next value: the root, the scratch element of a streamed array, a new
    // array item, or a new member that takes the pending key. The pointers on stack_ stay valid
    // because a container receives no further child, and so does not reallocate, until the child
    // that is open inside it has been closed.
    Value* slot() {
        if (stack_.empty()) return &root_;
        Value* parent = stack_.back();
        if (parent == streamed_) {
            // Reset for each element, so that nothing of the previous one is left in it.
            element_ = Value{};
            return &element_;
        }
        if (parent->kind == Value::Kind::Array) {
            parent->items.emplace_back();
            return &parent->items.back();
        }
        parent->members.push_back(Member{std::move(pending_key_), Value{}, pending_key_end_});
        return &parent->members.back().value;
    }
    bool add(Value v) {
        v.end_offset = *consumed_;
        // The lexer reads one character past a number (unless the text ends there).
        if ((v.kind == Value::Kind::UInt || v.kind == Value::Kind::Int || v.kind == Value::Kind::Float) &&
            v.end_offset > 0 && v.end_offset <= text_.size() &&
            std::string_view("0123456789+-.eE").find(text_[v.end_offset - 1]) == std::string_view::npos) {
            // In "[12]" the lexer has taken four bytes when it reports 12, the last being ']', so
            // the offset drops from 4 to 3, just past the number. When the text ends with the
            // number, the last byte taken is a digit and the offset stays.
            --v.end_offset;
        }
        *slot() = std::move(v);
        // A top-level scalar is a complete document by itself; containers set this flag in
        // close().
        if (stack_.empty()) root_done_ = true;
        hand_over_element();
        return true;
    }
    // A finished element of the streamed array goes to the stream, not into the tree.
    void hand_over_element() {
        // Runs after the element has left the stack, so the top is its parent for scalars and
        // containers alike. Values nested deeper have another parent and stay inside element_.
        if (!stack_.empty() && stack_.back() == streamed_) stream_->element(element_);
    }
    // Only an array directly under the root object qualifies, since a stack of one means that
    // nothing but the root is open. With the key "items", {"items":[1]} is streamed, but
    // {"a":{"items":[1]}} and a top-level array are not. A repeated key starts streaming again.
    bool starts_streamed_array(Value::Kind kind) const {
        return stream_ && kind == Value::Kind::Array && stack_.size() == 1 &&
               stack_.front()->kind == Value::Kind::Object && pending_key_ == stream_->key;
    }
    bool open(Value::Kind kind) {
        // Checked before slot(), so a container that goes too deep leaves no node behind.
        if (static_cast<int>(stack_.size()) >= kMaxDepth) {
            error_ = "recursion limit exceeded";
            error_offset_ = *consumed_;
            return false;
        }
        // Must be asked before slot(), which moves pending_key_ into the new member.
        const bool streamed = starts_streamed_array(kind);
        Value* v = slot();
        v->kind = kind;
        stack_.push_back(v);
        if (streamed) {
            streamed_ = v;
            // Passes the number of bytes after the opening bracket: 89 when the bracket is byte 11
            // of 100. The min keeps the unsigned subtraction from wrapping.
            stream_->begin(text_.size() - std::min(*consumed_, text_.size()));
        }
        return true;
    }
    bool close() {
        stack_.back()->end_offset = *consumed_;
        // Cleared as soon as the array ends, because later members can move the root's members in
        // memory and leave this pointer stale.
        if (stack_.back() == streamed_) streamed_ = nullptr;
        stack_.pop_back();
        // Set only when the outermost container closes, so a document cut off halfway never counts
        // as having a root.
        if (stack_.empty()) root_done_ = true;
        hand_over_element();
        return true;
    }

    std::string_view text_;
    const std::size_t* consumed_;
    const ArrayStream* stream_;
    Value* streamed_ = nullptr;  // the array being streamed, while it is open
    Value element_;              // its element being built
    Value root_;
    bool root_done_ = false;
    // The open containers from the root inward, as non-owning pointers into root_ or element_.
    std::vector<Value*> stack_;
    std::string pending_key_;
    std::size_t pending_key_end_ = kNoOffset;
    std::string error_;
    std::size_t error_offset_ = kNoOffset;
};

std::string position_text(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format(" at line {} column {}", line, offset - line_start);
}

// Copies a parsed value recursively, with depth counting the containers around it; the limit
// bounds the recursion. An error in a child is returned unchanged and drops the part built so far.
std::expected<Value, std::string> convert(const nlohmann::json& in, int depth) {
    if (depth > kMaxDepth) return std::unexpected(std::string("recursion limit exceeded"));
    Value v;
    switch (in.type()) {
        case nlohmann::json::value_t::null:
        // Both leave the default Value, the same node that TreeBuilder adds for null.
        case nlohmann::json::value_t::discarded:
            break;
        case nlohmann::json::value_t::boolean:
            v = bool_node(in.get_ref<const nlohmann::json::boolean_t&>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            v = unsigned_node(in.get_ref<const nlohmann::json::number_unsigned_t&>());
            break;
        case nlohmann::json::value_t::number_integer:
            v = signed_node(in.get_ref<const nlohmann::json::number_integer_t&>());
            break;
        case nlohmann::json::value_t::number_float:
            v = float_node(in.get_ref<const nlohmann::json::number_float_t&>());
            break;
        case nlohmann::json::value_t::string:
            v = string_node(in.get_ref<const nlohmann::json::string_t&>());
            break;
        case nlohmann::json::value_t::array:
            v.kind = Value::Kind::Array;
            v.items.reserve(in.size());
            for (const auto& item : in) {
                auto c = convert(item, depth + 1);
                if (!c) return c;
                v.items.push_back(std::move(*c));
            }
            break;
        case nlohmann::json::value_t::object:
            v.kind = Value::Kind::Object;
            v.members.reserve(in.size());
            for (auto it = in.begin(); it != in.end(); ++it) {
                auto c = convert(it.value(), depth + 1);
                if (!c) return c;
                // There is no text behind this tree, so names carry no offset and messages about
                // them get no position.
                v.members.push_back(Member{it.key(), std::move(*c), kNoOffset});
            }
            break;
        case nlohmann::json::value_t::binary:
            return std::unexpected(std::string("binary values are not JSON"));
    }
    return v;
}

// Formats the decimal digits and exponent of "%.*e" output as plain decimal text when the
// exponent is moderate ("30.0", "0.001") and as "d.ddde±x" otherwise ("1e-45", "3.4028235e38").
std::string decimal_text(const char* scientific) {
    std::string s(scientific);
    bool negative = !s.empty() && s[0] == '-';
    if (negative) s.erase(0, 1);
    auto e = s.find('e');
    // Needs the 'e' that "%e" prints for finite numbers; both callers deal with NaN and infinity
    // beforehand.
    int exponent = std::atoi(s.c_str() + e + 1);
    std::string digits;
    for (char c : s.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out = negative ? "-" : "";
    int count = static_cast<int>(digits.size());
    // 1e16 is the first power of ten written with an exponent; on the small side 0.00001 is still
    // plain and a tenth of it becomes "1e-6".
    if (exponent >= 16 || exponent < -5) {
        out += digits.substr(0, 1);
        if (count > 1) out += "." + digits.substr(1);
        out += "e" + std::to_string(exponent);
    } else if (exponent >= 0) {
        // The digits end at or before the decimal point: 150 has digits "15" and exponent 2, so
        // one zero is added for "150.0". The ".0" keeps a whole float distinct from an integer.
        if (count <= exponent + 1) {
            out += digits + std::string(static_cast<std::size_t>(exponent + 1 - count), '0') + ".0";
        } else {
            // The point falls inside the digits: 12.5 has digits "125" and exponent 1, so it
            // splits after two.
            out += digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
                   digits.substr(static_cast<std::size_t>(exponent + 1));
        }
    } else {
        // An exponent of -3 puts two zeros after the point, turning the digit "1" into "0.001".
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return out;
}

// The shortest decimal text of a double that reads back as the same double.
std::string shortest_f64_text(double value) {
    // Handled apart because decimal_text needs digits and an exponent.
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
    char buffer[64];
    // Tries one significant digit more each time until the text reads back equal. 0.1 stops at the
    // first try, while 0.1 + 0.2 needs all 17, which are enough for every double.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*e", precision - 1, value);
        if (std::strtod(buffer, nullptr) == value) break;
    }
    return decimal_text(buffer);
}

}  // namespace

std::expected<Value, std::string> parse_text(std::string_view text) { return parse_text_streaming(text, nullptr); }

// Elements reach the stream while parsing is still under way, so a syntax error further on makes
// the call fail after some have been delivered; the caller must be able to discard them. The
// streamed array itself remains in the returned tree without items.
std::expected<Value, std::string> parse_text_streaming(std::string_view text, const ArrayStream* stream) {
    // nlohmann would skip a UTF-8 byte order mark, so it is refused here, as an error at the first
    // column.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        return std::unexpected(std::string("expected value at line 1 column 1"));
    }
    std::size_t consumed = 0;
    TreeBuilder builder(text, &consumed, stream);
    CountingIterator first(text.data(), text.data(), &consumed);
    CountingIterator last(text.data() + text.size(), text.data(), nullptr);
    bool ok = false;
    try {
        // The last two arguments demand that nothing but whitespace follows the value, and treat
        // comments as syntax errors.
        ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception& ex) {
        // Syntax errors arrive through parse_error instead; this is for exceptions thrown while
        // the tree is built, such as a failed allocation or one from a stream callback. No
        // position is added.
        return std::unexpected(std::string(ex.what()));
    }
    if (!ok || !builder.has_root()) {
        std::string message = builder.error().empty() ? std::string("invalid JSON") : builder.error();
        // An error recorded without an offset is placed where the lexer stopped.
        std::size_t offset = builder.error_offset() == kNoOffset ? consumed : builder.error_offset();
        return std::unexpected(message + position_text(text, offset));
    }
    return builder.take_root();
}

std::expected<Value, std::string> from_nlohmann(const nlohmann::json& value) { return convert(value, 0); }

std::string message_with_position(const ReadError& error, std::string_view text) {
    if (error.offset == kNoOffset) return error.message;
    return error.message + position_text(text, error.offset);
}

// Words a value for the "invalid type" and "invalid value" messages. Scalars show their content,
// containers only their kind.
std::string describe(const Value& value) {
    switch (value.kind) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Bool:
            return fmt::format("boolean `{}`", value.boolean ? "true" : "false");
        case Value::Kind::UInt:
            return fmt::format("integer `{}`", value.uint);
        case Value::Kind::Int:
            return fmt::format("integer `{}`", value.sint);
        case Value::Kind::Float:
            return fmt::format("floating point `{}`", shortest_f64_text(value.number));
        case Value::Kind::String: {
            // Dumping through nlohmann adds the quotes and escapes; the replace handler
            // substitutes invalid UTF-8, where the default would throw.
            std::string quoted = nlohmann::json(value.string).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return "string " + quoted;
        }
        case Value::Kind::Array:
            return "sequence";
        case Value::Kind::Object:
            return "map";
    }
    return "value";
}

// For a value of the wrong kind; invalid_value is for one of an accepted kind whose content does
// not fit. Both point at the end of the offending value.
ReadError invalid_type(const Value& found, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", describe(found), expected), found.end_offset};
}

ReadError invalid_value(const Value& found, std::string_view expected) {
    return {fmt::format("invalid value: {}, expected {}", describe(found), expected), found.end_offset};
}

ReadError invalid_length(std::size_t length, std::string_view expected, const Value& at) {
    return {fmt::format("invalid length {}, expected {}", length, expected), at.end_offset};
}

// An absent field has no place of its own, so the error points at the end of the value passed as
// `at`.
ReadError missing_field(std::string_view name, const Value& at) {
    return {fmt::format("missing field `{}`", name), at.end_offset};
}

ReadError duplicate_field(std::string_view name, std::size_t offset) {
    return {fmt::format("duplicate field `{}`", name), offset};
}

ReadError unknown_variant(std::string_view found, std::span<const std::string_view> identifiers, std::size_t offset) {
    std::string list;
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
        if (i) list += ", ";
        list += fmt::format("`{}`", identifiers[i]);
    }
    if (identifiers.empty()) return {fmt::format("unknown variant `{}`, there are no variants", found), offset};
    return {fmt::format("unknown variant `{}`, expected one of {}", found, list), offset};
}

ReadResult<bool> read_bool(const Value& value) {
    if (value.kind != Value::Kind::Bool) return std::unexpected(invalid_type(value, "a boolean"));
    return value.boolean;
}

// max is inclusive, so a caller may narrow the result to a type that holds max. With max 255, both
// 256 and -1 are invalid values, while 3.0 is an invalid type because floats are not accepted even
// when whole.
ReadResult<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view expected) {
    if (value.kind == Value::Kind::UInt) {
        if (value.uint > max) return std::unexpected(invalid_value(value, expected));
        return value.uint;
    }
    if (value.kind == Value::Kind::Int) return std::unexpected(invalid_value(value, expected));
    return std::unexpected(invalid_type(value, expected));
}

// Integers are accepted as well; beyond 2^53 they are rounded to a nearby double.
ReadResult<double> read_f64(const Value& value) {
    switch (value.kind) {
        case Value::Kind::UInt:
            return static_cast<double>(value.uint);
        case Value::Kind::Int:
            return static_cast<double>(value.sint);
        case Value::Kind::Float:
            return value.number;
        default:
            return std::unexpected(invalid_type(value, "f64"));
    }
}

ReadResult<float> read_f32(const Value& value) {
    auto wide = read_f64(value);
    // Builds the error anew, because the one from read_f64 names "f64" as the expected type.
    if (!wide) return std::unexpected(invalid_type(value, "f32"));
    double d = *wide;
    // Beyond the largest float plus half a step the nearest float is infinity; converting such
    // a double with a plain cast is undefined.
    constexpr double kOverflow = 3.4028235677973366e38;
    if (d >= kOverflow) return std::numeric_limits<float>::infinity();
    if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

ReadResult<std::string> read_string(const Value& value) {
    if (value.kind != Value::Kind::String) return std::unexpected(invalid_type(value, "a string"));
    return value.string;
}

ReadResult<std::filesystem::path> read_path(const Value& value) {
    if (value.kind != Value::Kind::String) return std::unexpected(invalid_type(value, "path string"));
    return std::filesystem::path(value.string);
}

// Stops at the first item that is not a string and returns that item's error, so no partial list
// comes back.
ReadResult<std::vector<std::filesystem::path>> read_path_list(const Value& value) {
    if (value.kind != Value::Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::filesystem::path> paths;
    paths.reserve(value.items.size());
    for (const Value& item : value.items) {
        auto p = read_path(item);
        if (!p) return std::unexpected(p.error());
        paths.push_back(std::move(*p));
    }
    return paths;
}

// Accepts a variant as a plain string or as an object with that one key and a null value: with
// identifiers "a" and "b", both "b" and {"b":null} give 1. The result is a position in
// identifiers, so reordering that list changes what callers receive. Names must match exactly,
// including case.
ReadResult<std::size_t> read_variant_index(const Value& value, std::span<const std::string_view> identifiers) {
    auto find = [&](const std::string& name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < identifiers.size(); ++i) {
            if (identifiers[i] == name) return i;
        }
        return std::nullopt;
    };
    if (value.kind == Value::Kind::String) {
        if (auto i = find(value.string)) return *i;
        return std::unexpected(unknown_variant(value.string, identifiers, value.end_offset));
    }
    if (value.kind == Value::Kind::Object) {
        if (value.members.size() != 1) {
            // Trees from text and trees from parsed values are worded differently here and below;
            // from_text() chooses which.
            if (value.from_text()) return std::unexpected(ReadError{"expected value", value.end_offset});
            return std::unexpected(invalid_value(value, "map with a single key"));
        }
        const Member& member = value.members.front();
        auto i = find(member.name);
        // Points at the end of the key, not of the object, so the position leads to the unknown
        // name.
        if (!i) return std::unexpected(unknown_variant(member.name, identifiers, member.name_end_offset));
        if (!member.value.is_null()) {
            return std::unexpected(invalid_type(member.value, value.from_text() ? "unit" : "unit variant"));
        }
        return *i;
    }
    // In text a variant must start with a string or an object; anything else is a syntax error.
    if (value.from_text()) return std::unexpected(ReadError{"expected value", value.end_offset});
    return std::unexpected(invalid_type(value, "string or map"));
}

// Refuses bytes that are not UTF-8 instead of substituting them, because an altered path would
// name a different file.
std::expected<Ordered, std::string> path_value(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (!text::is_valid_utf8(bytes)) return std::unexpected(std::string(kInvalidPathText));
    return Ordered(bytes);
}

// An absent path is a valid null; only a path that is present can fail.
std::expected<Ordered, std::string> optional_path_value(const std::optional<std::filesystem::path>& path) {
    if (!path) return Ordered(nullptr);
    return path_value(*path);
}

Ordered optional_text_value(const std::optional<std::string>& text) {
    return text ? Ordered(*text) : Ordered(nullptr);
}

Ordered f64_value(double value) {
    // JSON has no spelling for NaN or infinity.
    if (!std::isfinite(value)) return Ordered(nullptr);
    return Ordered(value);
}

// Compares as float, so 0.1f gives "0.1" and not the longer digits of its widened double. Nine
// significant digits are enough for every float.
std::string shortest_f32_text(float value) {
    if (!std::isfinite(value)) return shortest_f64_text(static_cast<double>(value));
    char buffer[64];
    for (int precision = 1; precision <= 9; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*e", precision - 1, static_cast<double>(value));
        if (std::strtof(buffer, nullptr) == value) break;
    }
    return decimal_text(buffer);
}

Ordered f32_value(float value) {
    if (!std::isfinite(value)) return Ordered(nullptr);
    // The double nearest to the float's shortest text prints back as that text.
    return Ordered(std::strtod(shortest_f32_text(value).c_str(), nullptr));
}

// Writes on one line, leaves non-ASCII characters unescaped and substitutes invalid UTF-8 in
// strings. If dumping still throws, the caller gets "null", which is valid JSON, and no exception.
std::string dump_compact(const Ordered& value) {
    try {
        return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
    } catch (...) {
        return "null";
    }
}

// Differs from dump_compact only in its line breaks and two-space indent.
std::string dump_pretty(const Ordered& value) {
    try {
        return value.dump(2, ' ', false, Ordered::error_handler_t::replace);
    } catch (...) {
        return "null";
    }
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

// Takes the key before the command, the reverse of the two functions above; both are string views,
// so swapped arguments would still compile.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

}  // namespace kavriconverter_lib::json
