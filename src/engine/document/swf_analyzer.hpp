// SWF compatibility analysis: tag statistics, graded features, score, content type and the
// recommended conversion mode. Pure functions of the file's bytes; errors are plain texts.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/swf/swf_tags.hpp"

namespace kavriconverter_lib::engine {

enum class SupportLevel { Supported, Partial, Warning, Unsupported };
enum class ConversionMode { Compile, Compatibility };
enum class SwfContentType { StaticBanner = 0, TimelineAnimation = 1, Courseware = 2, Game = 3, VideoBased = 4, Unknown = 5 };

std::string_view to_string(SupportLevel level);
std::string_view to_string(ConversionMode mode);
// The JSON name ("StaticBanner", ...).
std::string_view to_string(SwfContentType type);
// The display label ("Static Banner/Ad", ...).
std::string_view label(SwfContentType type);

struct SwfFeature {
    std::string name;
    SupportLevel level = SupportLevel::Supported;
    std::uint64_t count = 0;
    std::string description;
};

struct SwfStats {
    std::uint64_t shape_count = 0;
    std::uint64_t bitmap_count = 0;
    std::uint64_t sprite_count = 0;
    std::uint64_t text_count = 0;
    std::uint64_t font_count = 0;
    std::uint64_t morph_shape_count = 0;
    std::uint64_t button_count = 0;
    std::uint64_t video_stream_count = 0;
    std::uint64_t sound_count = 0;
    std::uint64_t do_action_count = 0;
    std::uint64_t do_abc_count = 0;
    std::uint64_t do_init_action_count = 0;
    std::uint64_t total_frames = 0;
    bool has_mask = false;
    bool has_blend_mode = false;
    bool has_color_transform = false;
    bool has_clip_actions = false;
    bool has_external_assets = false;
    bool has_symbol_class = false;
    std::uint64_t max_sprite_depth = 0;
    bool has_nested_sprites = false;
};

struct SwfAnalysis {
    std::uint8_t score = 100;
    SwfContentType content_type = SwfContentType::Unknown;
    ConversionMode recommended_mode = ConversionMode::Compile;
    std::vector<SwfFeature> supported;
    std::vector<SwfFeature> warnings;
    std::vector<SwfFeature> unsupported;
    SwfStats stats;
    bool is_convertible = false;
    std::string summary;

    // The analysis as a JSON value; every object lists its keys in ascending order.
    nlohmann::json to_json() const;
};

std::expected<SwfAnalysis, std::string> analyze_bytes(std::span<const std::uint8_t> bytes);
std::expected<SwfAnalysis, std::string> analyze_file(const std::filesystem::path& path);

// 0 for a tag list without DefineSprite, else 1 + the deepest DefineSprite it holds.
std::uint64_t sprite_nesting_depth(const std::vector<swf::Tag>& tags);

// Whether a DoAction stream holds a complex action (URL loading, calls, With, functions).
bool actions_have_complex_code(std::span<const std::uint8_t> actions);

}  // namespace kavriconverter_lib::engine
