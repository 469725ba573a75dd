/*
 * Checks the small text, number and identifier helpers against fixed examples. Most cases sit at
 * an edge, such as broken UTF-8, values outside the target type or NaN, where the helpers must
 * still give a defined result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include "numeric.hpp"
#include "text.hpp"
#include "uuid.hpp"

using namespace kavriconverter_lib;

TEST(Utf8, ValidityAndLossyDecoding) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    // The UTF-8 form of U+FFFD, the replacement character.
    const std::string r = "\xEF\xBF\xBD";
    // Bytes that can't start or continue a valid sequence are replaced one by one, but a valid
    // beginning that is cut off gives a single replacement. The literal "a\xFF" "b" is split
    // because b would otherwise be read as another hex digit. The explicit length 3 keeps the zero
    // byte in the string.
    const Case cases[] = {
        {"plain", true, "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC"},
        {"a\xFF" "b", false, "a" + r + "b"},
        {"\xC0\xAF", false, r + r},                  // overlong
        {"\xED\xA0\x80", false, r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
        {"\xE2\x82", false, r},                      // truncated sequence: one replacement
        {"\xF0\x9F\x8E", false, r},
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(text::utf8_lossy(c.bytes), c.lossy) << c.bytes;
    }
    EXPECT_EQ(text::path_display(std::filesystem::path("/x/\xFF.swf")), "/x/" + r + ".swf");
    EXPECT_EQ(text::to_lower_unicode("\xC4\xB0STANBUL \xCE\xA3"), "i\xCC\x87stanbul \xCF\x83");
}

TEST(Text, PrefixTrimAndAsciiLower) {
    const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC";  // 1-, 2-, 3- and 4-byte characters
    // The limit counts characters, not bytes: 2 gives three bytes and 3 gives six.
    EXPECT_EQ(text::utf8_prefix(mixed, 0), "");
    EXPECT_EQ(text::utf8_prefix(mixed, 2), "a\xC3\xA9");
    EXPECT_EQ(text::utf8_prefix(mixed, 3), "a\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(text::utf8_prefix(mixed, 99), mixed);

    EXPECT_EQ(text::trim(" \t\r\n\f\vx y \n"), "x y");
    EXPECT_EQ(text::trim(" \t\n"), "");
    EXPECT_EQ(text::trim("\xC2\xA0x"), "\xC2\xA0x");  // only ASCII white space
    EXPECT_EQ(text::to_lower_ascii("H264 \xC3\x89Z"), "h264 \xC3\x89z");
}

TEST(Numeric, SaturatingCastsAndRounding) {
    // Values out of range stop at the nearest limit, fractions are cut towards zero and NaN
    // becomes 0.
    EXPECT_EQ(saturating_cast<std::uint8_t>(300.0), 255);
    EXPECT_EQ(saturating_cast<std::uint8_t>(-3.0), 0);
    EXPECT_EQ(saturating_cast<std::uint8_t>(254.9), 254);
    EXPECT_EQ(saturating_cast<std::int32_t>(std::nan("")), 0);
    EXPECT_EQ(saturating_cast<std::int32_t>(-1e20f), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(saturating_cast<std::int64_t>(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_cast<std::uint32_t>(std::numeric_limits<double>::infinity()), 4294967295u);
    EXPECT_EQ(saturating_cast<std::int32_t>(-2.7), -2);
    EXPECT_EQ(clamp_cast<std::uint8_t>(-5), 0);
    EXPECT_EQ(clamp_cast<std::int16_t>(70000u), 32767);
    EXPECT_EQ(round_half_away(2.5), 3.0);
    EXPECT_EQ(round_half_away(-2.5), -3.0);
    // This is the largest float below 0.5. Adding 0.5 and rounding down would give 1, because the
    // sum itself rounds up.
    EXPECT_EQ(round_half_away(0.49999997f), 0.0f);
    // NaN is ignored on either side and the other number is returned.
    EXPECT_EQ(fmax_of(std::nan(""), 1.0), 1.0);
    EXPECT_EQ(fmin_of(2.0f, std::nanf("")), 2.0f);
}

TEST(Uuid, VersionFourLowerCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = new_uuid_v4();
        // The fixed 4 is the version, and the digit 8, 9, a or b marks the variant.
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}
