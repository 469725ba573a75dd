/*
 * Text helpers that work on UTF-8 byte strings and on slash-separated path names. The decoding
 * functions share one scan: a checker gives the length of the valid sequence at an index, or 0,
 * and decoding happens only after a nonzero length. Malformed bytes never raise an error;
 * depending on the function they are replaced, copied unchanged or end the scan. The path
 * functions build on one routine that finds the last name component, from which stem and extension
 * are then cut.
 */
#include "text.hpp"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>

namespace kavriconverter_lib::text {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8_sequence_length(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    size_t len;
    uint32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; checking here also keeps the loop
    // below inside the view.
    if (i + len > s.size()) return 0;
    // The shift leaves just the lead byte's payload bits: 0x1F for length 2, 0x0F for 3, 0x07 for
    // 4.
    uint32_t cp = b0 & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates (ED A0 80 is U+D800)
    // and values past U+10FFFF (F4 90 80 80).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Length of the maximal invalid prefix to replace by one U+FFFD (WHATWG / Unicode practice).
size_t invalid_prefix_length(std::string_view s, size_t i) {
    unsigned char b0 = static_cast<unsigned char>(s[i]);
    size_t expected = (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3 : (b0 >= 0xF0 && b0 <= 0xF4) ? 4 : 1;
    // Starting at 1 guarantees that callers advance even on a lone bad byte.
    size_t n = 1;
    while (n < expected && i + n < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i + n]);
        bool ok = (b & 0xC0) == 0x80;
        // After these four lead bytes the second byte has a narrower range. So E2 82 41 gives 2
        // and keeps the "A", while ED A0 80 gives 1 and each of its bytes is replaced separately.
        if (n == 1) {
            if (b0 == 0xE0) ok = b >= 0xA0 && b <= 0xBF;
            if (b0 == 0xED) ok = b >= 0x80 && b <= 0x9F;
            if (b0 == 0xF0) ok = b >= 0x90 && b <= 0xBF;
            if (b0 == 0xF4) ok = b >= 0x80 && b <= 0x8F;
        }
        if (!ok) break;
        ++n;
    }
    return n;
}

// Does no range check, so cp must be at most 0x10FFFF. U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Needs a nonzero len from utf8_sequence_length, as nothing is checked here. Length 1 has its own
// mask because 0x7F >> 1 would drop bit 6 and turn "A" (0x41) into 0x01.
uint32_t decode_at(std::string_view s, size_t i, size_t len) {
    uint32_t cp = static_cast<unsigned char>(s[i]) & (len == 1 ? 0x7F : (0x7F >> len));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

locale_t utf8_locale() {
    // Created on the first call and kept for the life of the process; it is null if newlocale
    // fails, which to_lower_unicode allows for.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t len = utf8_sequence_length(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// The result can outgrow the reserved size, since one bad byte turns into three.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t len = utf8_sequence_length(bytes, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += invalid_prefix_length(bytes, i);
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

// Splits malformed input exactly as utf8_lossy does, so both yield the same characters.
std::vector<uint32_t> utf8_code_points(std::string_view utf8) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < utf8.size();) {
        size_t len = utf8_sequence_length(utf8, i);
        if (len == 0) {
            out.push_back(0xFFFD);
            i += invalid_prefix_length(utf8, i);
            continue;
        }
        out.push_back(decode_at(utf8, i, len));
        i += len;
    }
    return out;
}

// Counts characters by skipping continuation bytes, without validating. For C3 A9 61 and chars = 1
// the result is the first two bytes. It is a view into the input, and the whole input when that
// has fewer characters.
std::string_view utf8_prefix(std::string_view utf8, std::size_t chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < utf8.size() && n < chars; ++n) {
        ++i;
        while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
    }
    return utf8.substr(0, i);
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool is_unicode_whitespace(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Malformed bytes count as text, so trimming stops at them on either side.
std::string_view trim_unicode_whitespace(std::string_view utf8) {
    size_t begin = 0;
    while (begin < utf8.size()) {
        size_t len = utf8_sequence_length(utf8, begin);
        if (len == 0 || !is_unicode_whitespace(decode_at(utf8, begin, len))) break;
        begin += len;
    }
    size_t end = utf8.size();
    while (end > begin) {
        // Steps back from the end to the lead byte of the last character.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
        size_t len = utf8_sequence_length(utf8, start);
        // The sequence must fill the whole tail; in "a", space, 0x80 the space has length 1 but
        // the tail is 2, so nothing is cut.
        if (len != end - start || !is_unicode_whitespace(decode_at(utf8, start, len))) break;
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// For showing only: invalid bytes are replaced, so the text may no longer name the same file.
std::string path_display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string to_lower_unicode(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    locale_t loc = utf8_locale();
    for (size_t i = 0; i < utf8.size();) {
        size_t len = utf8_sequence_length(utf8, i);
        if (len == 0) {
            // Unlike utf8_lossy, keeps an invalid byte as it is.
            out.push_back(utf8[i]);
            ++i;
            continue;
        }
        uint32_t cp = decode_at(utf8, i, len);
        // Handled apart because towlower_l can return only one character.
        if (cp == 0x130) {  // İ lower-cases to i followed by a combining dot above
            out += "i\xCC\x87";
        } else {
            // Without the locale only ASCII letters are lowered.
            uint32_t lower = loc ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc))
                                 : (cp < 0x80 ? static_cast<uint32_t>(std::tolower(static_cast<int>(cp))) : cp);
            append_utf8(out, lower);
        }
        i += len;
    }
    return out;
}

std::optional<std::string> file_name(const std::filesystem::path& path) {
    const std::string& s = path.native();
    if (s.empty()) return std::nullopt;
    size_t end = s.size();
    // Trailing separators and trailing "." components are ignored ("a/b/" and "a/b/./." name "b").
    while (end > 0 && s[end - 1] == '/') --end;
    // "a/b/./." shrinks to "a/b/." and then "a/b". A lone "." is too short for this loop and is
    // refused further down.
    while (end >= 2 && s[end - 1] == '.' && s[end - 2] == '/') {
        end -= 2;
        while (end > 0 && s[end - 1] == '/') --end;
    }
    // Reached with 0 for paths such as "/" or "/.", which have no name.
    if (end == 0) return std::nullopt;
    size_t start = s.rfind('/', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string name = s.substr(start, end - start);
    if (name == ".." || name == ".") return std::nullopt;
    return name;
}

// Keeps the letter case and omits the dot: "a.tar.gz" gives "gz". "a." gives an empty string, not
// an absent value.
std::optional<std::string> extension(const std::filesystem::path& path) {
    auto name = file_name(path);
    if (!name) return std::nullopt;
    size_t dot = name->rfind('.');
    // A leading dot alone starts a hidden file's name, not an extension, so ".profile" has none.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

// The counterpart of extension: "a.tar.gz" gives "a.tar", and a name without an extension comes
// back whole.
std::optional<std::string> file_stem(const std::filesystem::path& path) {
    auto name = file_name(path);
    if (!name) return std::nullopt;
    size_t dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name->substr(0, dot);
}

}  // namespace kavriconverter_lib::text
