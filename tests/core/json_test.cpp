/*
 * Checks how JSON is read into a struct and written back as text, mostly by comparing whole error
 * messages. A small Pair record stands in for real settings. Values reach its reader along two
 * paths: read_error converts an already parsed nlohmann tree and yields bare messages, while
 * text_error starts from raw text and yields messages with a line and column. Later tests cover
 * enumerations, float conversion, shortest float output, paths and command arguments, the last
 * reusing the same Pair reader.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json = kavriconverter_lib::json;
using json::ReadResult;
using json::Value;

namespace {

// The three members cover three kinds of field: a required integer, an optional integer that may
// be null, and a boolean that may be left out but not set to null. The defaulted comparison lets a
// test check a whole record at once.
struct Pair {
    std::uint8_t a = 0;
    std::optional<std::uint32_t> b;
    bool c = false;
    bool operator==(const Pair&) const = default;
};

ReadResult<Pair> read_pair(const Value& v) {
    static const json::Field<Pair> kFields[] = {
        json::field("a", &Pair::a, [](const Value& x) { return json::read_uint<std::uint8_t>(x); }, true),
        json::field("b", &Pair::b,
                    [](const Value& x) { return json::read_optional(x, json::read_uint<std::uint32_t>); }, false),
        json::field("c", &Pair::c, json::read_bool, false),
    };
    // The 2 is the fewest elements the array form may have: [1, 2] is read and [1] is refused,
    // although the error text speaks of all 3 fields. Pair{} supplies the values of fields that
    // are left out, so [7, 9] gives c = false.
    return json::read_record<Pair>(v, "Pair", kFields, 2, Pair{});
}

// Takes a parsed tree, so the message has no position. A failed conversion is marked with "tree: "
// and can't be mistaken for an error from the record reader.
std::string read_error(const nlohmann::json& value) {
    auto tree = json::from_nlohmann(value);
    if (!tree) return "tree: " + tree.error();
    auto result = read_pair(*tree);
    return result ? std::string("ok") : result.error().message;
}

// Runs the same record reader from raw text. The error here is a plain string that already ends in
// "at line L column C".
std::string text_error(std::string_view text) {
    auto result = json::read_text<Pair>(text, read_pair);
    return result ? std::string("ok") : result.error();
}

}  // namespace

TEST(JsonReader, ErrorTextsFromValues) {
    struct Case {
        const char* json;
        const char* expected;
    };
    // Integer limits are checked from both sides: 255 and 4294967295 pass, 256 and 4294967296 do
    // not. A number written with a point or exponent stays floating point, so 80.0 and 1e2 are
    // refused even though they are whole. 18446744073709551616 is 2^64, one more than a 64-bit
    // unsigned integer holds, so the parser turns it into a double and the message calls it
    // floating point. Unknown members such as zzz are skipped whatever they contain.
    const Case cases[] = {
        {R"({"a": 5})", "ok"},
        {R"({"a": 255, "b": 4294967295, "c": true})", "ok"},
        {R"({"a": "5"})", "invalid type: string \"5\", expected u8"},
        {R"({"a": true})", "invalid type: boolean `true`, expected u8"},
        {R"({"a": null})", "invalid type: null, expected u8"},
        {R"({"a": -1})", "invalid value: integer `-1`, expected u8"},
        {R"({"a": 256})", "invalid value: integer `256`, expected u8"},
        {R"({"a": 1.5})", "invalid type: floating point `1.5`, expected u8"},
        {R"({"a": 80.0})", "invalid type: floating point `80.0`, expected u8"},
        {R"({"a": 1e2})", "invalid type: floating point `100.0`, expected u8"},
        {R"({"a": 1, "b": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"a": 1, "b": 18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u32"},
        {R"({"a": 1, "c": null})", "invalid type: null, expected a boolean"},
        {R"({"a": 1, "c": [true]})", "invalid type: sequence, expected a boolean"},
        {R"({"a": 1, "c": {}})", "invalid type: map, expected a boolean"},
        {R"({"b": 1})", "missing field `a`"},
        {R"({"zzz": [1, {"x": null}], "a": 1})", "ok"},
        {R"([1])", "invalid length 1, expected struct Pair with 3 elements"},
        {R"([1, 2])", "ok"},
        {R"([1, null, false])", "ok"},
        {R"([])", "invalid length 0, expected struct Pair with 3 elements"},
        {R"([1, 2, true, 4])", "invalid length 4, expected fewer elements in array"},
        {R"("pair")", "invalid type: string \"pair\", expected struct Pair"},
        {R"(7)", "invalid type: integer `7`, expected struct Pair"},
        {R"(null)", "invalid type: null, expected struct Pair"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_error(nlohmann::json::parse(c.json)), c.expected) << c.json;
    }
}

TEST(JsonReader, MembersInOrderFirstErrorWins) {
    // nlohmann objects are sorted: "a" is met before "c".
    EXPECT_EQ(read_error(nlohmann::json::parse(R"({"c": 1, "a": -1})")), "invalid value: integer `-1`, expected u8");
    // In text the members are visited as written.
    EXPECT_EQ(text_error(R"({"c": 1, "a": -1})"), "invalid type: integer `1`, expected a boolean at line 1 column 7");
}

TEST(JsonReader, TextRulesAndPositions) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Columns count from 1 and point at the last character consumed. The duplicate is reported at
    // column 12, the closing quote of the second key, and 300 at column 10, its last digit. A
    // missing field or a wrong length is known only at the end, so the position is that of the
    // closing brace or bracket.
    const Case cases[] = {
        {"{\"a\": 1}\n\r\t ", "ok"},
        {R"({"a": 1, "a": 2})", "duplicate field `a` at line 1 column 12"},
        {"{\n  \"a\": 300\n}", "invalid value: integer `300`, expected u8 at line 2 column 10"},
        {"{\"b\": 1\n}", "missing field `a` at line 2 column 1"},
        {"[1, 2, true, 4]", "invalid length 4, expected fewer elements in array at line 1 column 15"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_error(c.text), c.expected) << c.text;
    }
    // Syntax errors: wording is the parser's, but each one is refused with a position.
    for (const char* bad : {"", "{", "{\"a\": 1} x", "{\"a\": 1}{}", "{\"a\": 01}", "{'a': 1}", "{\"a\": 1,}",
                            "\xEF\xBB\xBF{\"a\": 1}", "{\"a\": 1} // c", "{\"a\": \"\xff\"}", "{\"a\": 1e400}"}) {
        // The list holds empty and cut-off input, trailing content, a leading zero, single quotes,
        // a trailing comma, a byte order mark, a comment, a broken UTF-8 string and a number too
        // large for a double.
        std::string error = text_error(bad);
        EXPECT_NE(error, "ok") << bad;
        EXPECT_NE(error.find(" at line "), std::string::npos) << error;
    }
}

TEST(JsonReader, Enumerations) {
    static constexpr std::string_view kIds[] = {"one", "two_x"};
    // Gives the position of the matched name in kIds as text, so one comparison serves both
    // results and errors.
    auto read = [](const char* text) -> std::string {
        auto tree = json::from_nlohmann(nlohmann::json::parse(text));
        auto r = json::read_variant_index(*tree, kIds);
        return r ? std::to_string(*r) : r.error().message;
    };
    EXPECT_EQ(read(R"("two_x")"), "1");
    // A variant may also be written as an object with one key and a null payload. The key count is
    // checked first, then the name and payload.
    EXPECT_EQ(read(R"({"one": null})"), "0");
    EXPECT_EQ(read(R"("two")"), "unknown variant `two`, expected one of `one`, `two_x`");
    EXPECT_EQ(read(R"("One")"), "unknown variant `One`, expected one of `one`, `two_x`");
    // Names are compared exactly, without trimming or case folding.
    EXPECT_EQ(read(R"(" one")"), "unknown variant ` one`, expected one of `one`, `two_x`");
    EXPECT_EQ(read(R"(1)"), "invalid type: integer `1`, expected string or map");
    EXPECT_EQ(read(R"(null)"), "invalid type: null, expected string or map");
    EXPECT_EQ(read(R"([])"), "invalid type: sequence, expected string or map");
    EXPECT_EQ(read(R"({})"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(read(R"({"one": null, "two_x": null})"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(read(R"({"one": 0})"), "invalid type: integer `0`, expected unit variant");
    EXPECT_EQ(read(R"({"one": {}})"), "invalid type: map, expected unit variant");
    EXPECT_EQ(read(R"({"three": null})"), "unknown variant `three`, expected one of `one`, `two_x`");

    // From text anything but a string or an object is a syntax error.
    auto tree = json::parse_text("5");
    auto r = json::read_variant_index(*tree, kIds);
    ASSERT_FALSE(r.has_value());
    // The same kind of value taken from a nlohmann tree gives "invalid type", as above, so a tree
    // remembers whether it came from text.
    EXPECT_EQ(r.error().message, "expected value");
}

TEST(JsonReader, Floats) {
    // Integers are accepted where a float is wanted. 1e39 fits a double but lies beyond the
    // largest float, about 3.4e38, so reading it as f32 gives infinity and not an error.
    auto tree = json::from_nlohmann(nlohmann::json::parse("[30, -2, 0.1, 1e39, -1e39]"));
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(*json::read_f64(tree->items[0]), 30.0);
    EXPECT_EQ(*json::read_f64(tree->items[1]), -2.0);
    EXPECT_EQ(*json::read_f32(tree->items[2]), 0.1f);
    EXPECT_EQ(*json::read_f32(tree->items[3]), std::numeric_limits<float>::infinity());
    EXPECT_EQ(*json::read_f32(tree->items[4]), -std::numeric_limits<float>::infinity());
    Value s;
    s.kind = Value::Kind::String;
    EXPECT_EQ(json::read_f32(s).error().message, "invalid type: string \"\", expected f32");
}

TEST(JsonWriter, ShortestFloats) {
    struct Case {
        float value;
        const char* text;
    };
    // The expected text is the shortest one that still identifies the float, not its exact value:
    // 0.7f is really about 0.69999999. Whole numbers keep ".0" so that they still read as floating
    // point. The last two entries are the largest finite float and the smallest positive one.
    const Case cases[] = {{0.7f, "0.7"},    {0.1f, "0.1"},         {1.0f, "1.0"},        {30.0f, "30.0"},
                          {0.5f, "0.5"},    {-2.25f, "-2.25"},     {16777216.0f, "16777216.0"},
                          {0.001f, "0.001"}, {123456.79f, "123456.79"}, {3.4028235e38f, "3.4028235e38"},
                          {1e-45f, "1e-45"}};
    for (const Case& c : cases) {
        EXPECT_EQ(json::shortest_f32_text(c.value), c.text);
        // The written number reads back as the same float.
        std::string written = json::dump_compact(json::f32_value(c.value));
        EXPECT_EQ(std::strtof(written.c_str(), nullptr), c.value) << written;
        // Outside this range the dumped number may use another notation than shortest_f32_text, so
        // only reading it back is checked.
        if (std::fabs(c.value) < 1e15f && std::fabs(c.value) > 1e-4f) {
            EXPECT_EQ(written, c.text);
        }
    }
    // JSON has no NaN or infinity, so both are written as null.
    EXPECT_EQ(json::dump_compact(json::f32_value(std::nanf(""))), "null");
    EXPECT_EQ(json::dump_compact(json::f32_value(std::numeric_limits<float>::infinity())), "null");
    EXPECT_EQ(json::dump_compact(json::f64_value(24.0)), "24.0");
    EXPECT_EQ(json::dump_compact(json::f64_value(29.97)), "29.97");
    EXPECT_EQ(json::dump_compact(json::f64_value(std::nan(""))), "null");
    EXPECT_EQ(json::dump_compact(json::f64_value(-std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWriter, PathsMustBeUtf8) {
    auto good = json::path_value("/videos/clip \xC3\xA9.swf");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(json::dump_compact(*good), "\"/videos/clip \xC3\xA9.swf\"");
    // A byte that can't be part of UTF-8 makes the conversion fail; it is not replaced.
    auto bad = json::path_value(std::filesystem::path("/videos/\xff.swf"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
    // An absent path is a valid result and is written as null.
    EXPECT_EQ(json::dump_compact(*json::optional_path_value(std::nullopt)), "null");
}

TEST(JsonArgs, CommandArgumentTexts) {
    auto args = nlohmann::json::parse(R"({"settings": {"a": 300}})");
    auto missing = json::read_arg<Pair>(args, "update_job_settings", "other", read_pair);
    // The command name appears twice because the inner message about the missing key is wrapped in
    // the general prefix for bad arguments.
    EXPECT_EQ(missing.error(),
              "invalid args `other` for command `update_job_settings`: command update_job_settings missing required key other");
    auto bad = json::read_arg<Pair>(args, "update_job_settings", "settings", read_pair);
    // The reader's own message follows the prefix unchanged, without a position, because the
    // arguments are already parsed.
    EXPECT_EQ(bad.error(),
              "invalid args `settings` for command `update_job_settings`: invalid value: integer `300`, expected u8");
    EXPECT_EQ(json::bytes_payload_text("save_settings", "settings"),
              "command save_settings expected a value for key settings but the IPC call used a bytes payload");
    auto good = json::read_arg<Pair>(nlohmann::json::parse(R"({"settings": [7, 9]})"), "x", "settings", read_pair);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, (Pair{7, 9u, false}));
}
