/*
 * Builds an ordered list of font files to try for drawing a text. The text is reduced to its
 * distinct visible code points, and the well-known font files present are split by whether they
 * have all of them. Full matches come first, then fontconfig's pick if it is new, then the rest as
 * a fallback. A file named in the environment replaces the whole search.
 */
#include "platform/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <fontconfig/fcfreetype.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>

#include "text.hpp"

namespace kavriconverter_lib::platform {

namespace {

namespace fs = std::filesystem;

// Order matters: it is kept within both groups of the result, so earlier entries are tried first.
constexpr std::array<const char*, 7> kCommonFonts = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
};

struct CharSetDeleter {
    void operator()(FcCharSet* set) const { FcCharSetDestroy(set); }
};
struct PatternDeleter {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using CharSetPtr = std::unique_ptr<FcCharSet, CharSetDeleter>;
using PatternPtr = std::unique_ptr<FcPattern, PatternDeleter>;

bool is_font_file(const fs::path& path) {
    // The error code overload makes a missing or unreadable path count as false instead of
    // throwing.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The characters a font must have to draw the text; white space and control characters are left
// out (they draw nothing).
std::vector<FcChar32> visible_characters(std::string_view utf8_text) {
    std::vector<FcChar32> out;
    for (std::uint32_t cp : text::utf8_code_points(utf8_text)) {
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || text::is_unicode_whitespace(cp)) continue;
        out.push_back(cp);
    }
    // Sorting puts equal code points side by side, which unique needs: "hello" becomes e, h, l, o.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Looks at face 0 alone, so a .ttc collection is judged by its first face. With no characters, a
// font whose character set can be read counts as covering.
bool covers(const fs::path& font, const std::vector<FcChar32>& characters) {
    int faces = 0;
    PatternPtr query(FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(font.c_str()), 0, nullptr, &faces));
    if (!query) return false;
    // Borrowed from the pattern, so it must not be destroyed here and is valid only while `query`
    // lives.
    FcCharSet* charset = nullptr;
    if (FcPatternGetCharSet(query.get(), FC_CHARSET, 0, &charset) != FcResultMatch) return false;
    return std::all_of(characters.begin(), characters.end(),
                       [&](FcChar32 c) { return FcCharSetHasChar(charset, c) == FcTrue; });
}

std::optional<fs::path> fontconfig_match(const std::vector<FcChar32>& characters) {
    if (FcInit() != FcTrue) return std::nullopt;
    PatternPtr pattern(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
    if (!pattern) return std::nullopt;
    if (!characters.empty()) {
        CharSetPtr charset(FcCharSetCreate());
        if (!charset) return std::nullopt;
        for (FcChar32 c : characters) FcCharSetAddChar(charset.get(), c);
        // The pattern keeps its own reference, so ours can be dropped at the end of this block.
        FcPatternAddCharSet(pattern.get(), FC_CHARSET, charset.get());
    }
    // Both substitutions must run before FcFontMatch, which expects a completed pattern.
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    // This is the nearest font, not a guaranteed cover: it may still lack some characters.
    PatternPtr match(FcFontMatch(nullptr, pattern.get(), &result));
    FcChar8* file = nullptr;
    if (!match || FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch || file == nullptr) {
        return std::nullopt;
    }
    // Copies the name, since `file` points into `match`.
    fs::path path(reinterpret_cast<const char*>(file));
    if (!is_font_file(path)) return std::nullopt;
    return path;
}

}  // namespace

std::vector<fs::path> font_candidates(std::string_view utf8_text) {
    // An empty variable counts as unset; a set one is returned without checking the file.
    if (const char* override_file = std::getenv(kFontFileVariable); override_file != nullptr && *override_file) {
        return {fs::path(override_file)};
    }
    const std::vector<FcChar32> characters = visible_characters(utf8_text);
    std::vector<fs::path> covering, others;
    for (const char* name : kCommonFonts) {
        const fs::path path(name);
        if (!is_font_file(path)) continue;
        (covers(path, characters) ? covering : others).push_back(path);
    }
    std::vector<fs::path> out = std::move(covering);
    if (auto matched = fontconfig_match(characters);
        matched && std::find(out.begin(), out.end(), *matched) == out.end() &&
        std::find(others.begin(), others.end(), *matched) == others.end()) {
        out.push_back(*matched);
    }
    out.insert(out.end(), others.begin(), others.end());
    return out;
}

}  // namespace kavriconverter_lib::platform
