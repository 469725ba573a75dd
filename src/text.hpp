// Text and path-name helpers: UTF-8 checks, lossy decoding, trimming, lower-casing,
// and the file-name, stem and extension rules the program uses for paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

namespace kavriconverter_lib::text {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The Unicode scalar values of valid UTF-8 text.
std::vector<uint32_t> utf8_code_points(std::string_view utf8);

// True for the code points of Unicode's White_Space property.
bool is_unicode_whitespace(uint32_t code_point);

// The text without Unicode white space at either end (invalid sequences count as text).
std::string_view trim_unicode_whitespace(std::string_view utf8);

// A path's native bytes as lossy UTF-8 (for display, logs and JSON).
std::string path_display(const std::filesystem::path& path);

// The first `chars` Unicode scalar values of valid UTF-8 text (all of it when shorter).
std::string_view utf8_prefix(std::string_view utf8, std::size_t chars);

// The text without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim(std::string_view text);
// ASCII letters lower-cased; every other byte kept.
std::string to_lower_ascii(std::string_view text);

// Full Unicode lower-casing of UTF-8 text (input is assumed valid UTF-8).
std::string to_lower_unicode(std::string_view utf8);

// The final component of a path; absent for a path ending in "..", "/" or empty.
std::optional<std::string> file_name(const std::filesystem::path& path);
// The text after the last full stop of the file name; absent when the name has no full stop
// or its only full stop is the first character (".swf"). "a." gives an empty extension.
std::optional<std::string> extension(const std::filesystem::path& path);
// The file name without its extension and that full stop (".swf" stays ".swf").
std::optional<std::string> file_stem(const std::filesystem::path& path);

}  // namespace kavriconverter_lib::text
