// System fonts for drawing text: a list of common Linux fonts and a fontconfig match, ordered so
// that a font covering every character of the text comes first.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace kavriconverter_lib::platform {

// Overrides the choice with one font file when set and not empty (tests use it).
inline constexpr const char* kFontFileVariable = "KAVRI_FONT_FILE";

// Existing font files to draw `utf8_text` with, best first: only $KAVRI_FONT_FILE when it is set;
// otherwise the common fonts (DejaVu, Liberation, Noto, WenQuanYi, Noto CJK) that cover every
// visible character of the text, then fontconfig's sans-serif match for those characters, then the
// remaining common fonts. Empty when no font file is found.
std::vector<std::filesystem::path> font_candidates(std::string_view utf8_text);

}  // namespace kavriconverter_lib::platform
