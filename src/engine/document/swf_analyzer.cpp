/*
 * Grades how well an SWF movie can be converted, from its tag list alone; nothing is rendered or
 * executed. Data moves one way: raw bytes are decompressed and parsed into tags, the tags are
 * tallied into SwfStats, and grading turns those numbers into feature lists, a score, a content
 * type, a recommended mode and a summary. Grading reads nothing but the stats, so a new criterion
 * needs a counter or flag in the tally first. No state is kept between calls, and failures to
 * read, decompress or parse come back as error strings.
 */
#include "engine/document/swf_analyzer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/swf/swf_container.hpp"
#include "engine/document/swf_runtime.hpp"
#include "log.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::swf_analyzer";

using swf::TagKind;

// ABC blocks longer than this are taken for real program code.
constexpr std::size_t kComplexAbcBytes = 1000;

// Decides on the action code alone, without looking at operands. Codes below 0x80, such as 0x3D
// and 0x52, are records without a payload, while the others carry a length; the caller's walk
// handles that difference.
bool is_complex_action(std::uint8_t code) {
    switch (code) {
        case 0x83:  // GetURL
        case 0x9A:  // GetURL2
        case 0x9E:  // Call
        case 0x3D:  // CallFunction
        case 0x52:  // CallMethod
        case 0x94:  // With
        case 0x9B:  // DefineFunction
        case 0x8E:  // DefineFunction2
            return true;
        default: return false;
    }
}

bool is_shape(TagKind kind) { return kind == TagKind::DefineShape; }
bool is_do_abc(TagKind kind) { return kind == TagKind::DoAbc || kind == TagKind::DoAbc2; }

// Walks the top-level tags once. Sprites are opened one level deep for shapes and scripts, while
// bitmaps, texts, fonts, buttons and sounds are counted at the top level only. Every field starts
// from its default in SwfStats, so a tag kind without a case leaves the result untouched.
SwfStats collect_stats(const std::vector<swf::Tag>& tags, std::uint16_t header_frames) {
    SwfStats s;
    for (const swf::Tag& tag : tags) {
        switch (tag.code_kind()) {
            case TagKind::DefineShape:
                ++s.shape_count;
                // The shape is counted even when the tag yields no DefineShape body; the body is
                // needed only for its fills.
                if (const auto* shape = tag.get<swf::DefineShape>()) {
                    // Bitmap fills add to the same counter as bitmap definitions, so one bitmap
                    // tag plus a shape with two bitmap fills gives a bitmap_count of 3.
                    s.bitmap_count += static_cast<std::uint64_t>(
                        std::count_if(shape->shape.fill_styles.begin(), shape->shape.fill_styles.end(),
                                      [](const swf::FillStyle& f) { return f.is_bitmap(); }));
                }
                break;
            case TagKind::DefineBits:
            case TagKind::DefineBitsJpeg2:
            case TagKind::DefineBitsJpeg3:
            case TagKind::DefineBitsLossless: ++s.bitmap_count; break;
            case TagKind::DefineSprite: {
                ++s.sprite_count;
                const auto* sprite = tag.get<swf::DefineSprite>();
                // Leaves the switch, not the loop; the sprite stays counted but has no contents to
                // inspect.
                if (sprite == nullptr) break;
                // Measures the levels below this sprite, not counting the sprite itself: 0 when it
                // holds no sprite, 1 when it holds one that holds none, 2 when that one holds
                // another. has_nested_sprites is therefore set from the third level on.
                const std::uint64_t depth = sprite_nesting_depth(sprite->tags);
                if (depth > 1) s.has_nested_sprites = true;
                s.max_sprite_depth = std::max(s.max_sprite_depth, depth);
                // Scripts found here raise the counters but are not scanned for complex actions,
                // so has_clip_actions depends on top-level DoAction and ABC tags alone.
                for (const swf::Tag& inner : sprite->tags) {
                    const TagKind kind = inner.code_kind();
                    if (is_shape(kind)) ++s.shape_count;
                    else if (kind == TagKind::DoAction) ++s.do_action_count;
                    else if (is_do_abc(kind)) ++s.do_abc_count;
                }
                break;
            }
            case TagKind::DefineText:
            case TagKind::DefineText2:
            case TagKind::DefineEditText: ++s.text_count; break;
            case TagKind::DefineFont:
            case TagKind::DefineFont2:
            case TagKind::DefineFont4: ++s.font_count; break;
            case TagKind::DefineMorphShape: ++s.morph_shape_count; break;
            case TagKind::DefineButton:
            case TagKind::DefineButton2: ++s.button_count; break;
            case TagKind::DefineVideoStream: ++s.video_stream_count; break;
            case TagKind::DefineSound:
            case TagKind::SoundStreamHead:
            case TagKind::SoundStreamBlock: ++s.sound_count; break;
            case TagKind::DoAction:
                ++s.do_action_count;
                if (const auto* action = tag.get<swf::DoAction>(); action && actions_have_complex_code(action->actions))
                    s.has_clip_actions = true;
                break;
            case TagKind::DoAbc:
            case TagKind::DoAbc2:
                ++s.do_abc_count;
                // Both ABC tag kinds are read through the same DoAbc body. The limit is exclusive:
                // a block of 1000 bytes leaves the flag alone, one of 1001 sets it.
                if (const auto* abc = tag.get<swf::DoAbc>(); abc && abc->abc_data.size() > kComplexAbcBytes)
                    s.has_clip_actions = true;
                break;
            case TagKind::DoInitAction: ++s.do_init_action_count; break;
            case TagKind::PlaceObject:
                // PlaceObject, PlaceObject2 and PlaceObject3 only; PlaceObject4 counts nowhere.
                if (const auto* place = tag.get<swf::PlaceObject>(); place && tag.code != 94) {
                    // clip_depth, blend_mode and color_transform are tested for presence, not
                    // value, so an identity colour transform still sets its flag.
                    if (place->clip_depth) s.has_mask = true;
                    if (place->blend_mode) s.has_blend_mode = true;
                    if (place->color_transform) s.has_color_transform = true;
                }
                break;
            case TagKind::ExportAssets: s.has_external_assets = true; break;
            case TagKind::SymbolClass: s.has_symbol_class = true; break;
            default: break;
        }
    }
    // Taken from the file header; ShowFrame tags are not counted.
    s.total_frames = header_frames;
    return s;
}

// Takes both strings by value and moves them in, so the temporaries made by fmt::format are not
// copied.
void add(std::vector<SwfFeature>& list, SupportLevel level, std::string name, std::uint64_t count,
         std::string description) {
    list.push_back(SwfFeature{std::move(name), level, count, std::move(description)});
}

// Derives the whole verdict from the stats. The feature lists keep the order of the add calls,
// which is also the order in the JSON output.
SwfAnalysis grade(const SwfStats& s) {
    SwfAnalysis a;
    a.stats = s;
    // The flag may come from a DoAction or from a long ABC block, but it counts here only together
    // with at least 11 DoAction tags.
    const bool complex_script = s.has_clip_actions && s.do_action_count >= 11;
    // Cannot hold together with complex_script, because the ranges 1 to 10 and 11 upwards do not
    // meet. With 11 or more actions and no clip-action flag neither holds, so the script adds no
    // feature and costs no points.
    const bool basic_actions = s.do_action_count >= 1 && s.do_action_count <= 10;

    auto& ok = a.supported;
    const auto S = SupportLevel::Supported;
    if (s.shape_count > 0) add(ok, S, "Shape", s.shape_count, fmt::format("{} vector shape definitions", s.shape_count));
    if (s.bitmap_count > 0) add(ok, S, "Bitmap", s.bitmap_count, fmt::format("{} bitmap images", s.bitmap_count));
    if (s.text_count > 0) add(ok, S, "Text", s.text_count, fmt::format("{} text elements", s.text_count));
    if (s.font_count > 0) add(ok, S, "Font", s.font_count, fmt::format("{} embedded fonts", s.font_count));
    if (s.sprite_count > 0) add(ok, S, "Sprite", s.sprite_count, fmt::format("{} movie clips", s.sprite_count));
    if (s.morph_shape_count > 0)
        add(ok, S, "MorphShape", s.morph_shape_count, fmt::format("{} morph shape animations", s.morph_shape_count));
    if (s.has_mask) add(ok, S, "Mask", 1, "Mask/clipping layers");
    if (s.has_color_transform) add(ok, S, "ColorTransform", 1, "Color transform effects");
    if (s.has_blend_mode) add(ok, S, "BlendMode", 1, "Blend mode effects");
    if (s.video_stream_count > 0)
        add(ok, S, "VideoStream", s.video_stream_count, fmt::format("{} video streams", s.video_stream_count));

    // Warnings lower the score slightly, by 2 to 5 points each, against 15 to 30 for the
    // unsupported features below.
    const auto W = SupportLevel::Warning;
    if (basic_actions)
        add(a.warnings, W, "DoAction (basic)", s.do_action_count,
            fmt::format("{} simple ActionScript actions (Play/Stop/GotoFrame)", s.do_action_count));
    if (s.button_count > 0)
        add(a.warnings, W, "Button", s.button_count,
            fmt::format("{} button elements (visual only, no interaction)", s.button_count));
    if (s.sound_count > 0)
        add(a.warnings, W, "Sound", s.sound_count, fmt::format("{} sound elements (may not be exported)", s.sound_count));
    if (s.has_external_assets) add(a.warnings, W, "ExportAssets", 1, "External asset references");

    const auto U = SupportLevel::Unsupported;
    if (s.do_abc_count > 0)
        add(a.unsupported, U, "AVM2 (AS3)", s.do_abc_count,
            fmt::format("{} ActionScript 3 bytecode blocks", s.do_abc_count));
    if (complex_script)
        add(a.unsupported, U, "Complex ActionScript", s.do_action_count,
            fmt::format("{} complex AS actions (GetURL, Call, With, Function)", s.do_action_count));
    if (s.has_symbol_class) add(a.unsupported, U, "SymbolClass", 1, "AS3 class bindings (requires AVM2 runtime)");

    // Each deduction is applied once, however high its counter is. For example, ABC code with a
    // symbol class and a sound gives 100 - 30 - 15 - 2 = 53.
    int score = 100;
    if (s.do_abc_count > 0) score -= 30;
    if (complex_script) score -= 25;
    if (s.has_symbol_class) score -= 15;
    if (basic_actions) score -= 5;
    if (s.button_count > 0) score -= 3;
    if (s.sound_count > 0) score -= 2;
    if (s.has_external_assets) score -= 5;
    // The cast cannot wrap: basic and complex script exclude each other, so the largest total
    // deduction is 30 + 25 + 15 + 3 + 2 + 5 = 80, leaving 20.
    a.score = static_cast<std::uint8_t>(score);
    // ABC code, complex script and a symbol class together leave exactly 30, which still passes; a
    // button, sound or export on top of them brings the score below the limit.
    a.is_convertible = a.score >= 30;

    // The first match wins, so the order matters. A movie with a video stream and no shapes is
    // VideoBased even if it also holds ABC code, and a scripted movie is never rated by its frame
    // count.
    if (s.shape_count == 0 && s.video_stream_count > 0) a.content_type = SwfContentType::VideoBased;
    else if (s.do_abc_count > 0 || complex_script) a.content_type = SwfContentType::Game;
    else if (s.do_action_count > 0 || s.button_count > 0) a.content_type = SwfContentType::Courseware;
    else if (s.total_frames >= 6 || s.sprite_count > 0) a.content_type = SwfContentType::TimelineAnimation;
    else a.content_type = SwfContentType::StaticBanner;

    // Chosen independently of score and content type. Six DoAction tags are enough for
    // Compatibility, although up to ten still count as basic in the warnings.
    a.recommended_mode = (s.do_abc_count > 0 || s.do_action_count >= 6 || s.has_clip_actions)
                             ? ConversionMode::Compatibility
                             : ConversionMode::Compile;

    // The last figure adds DoAction and ABC tags together; DoInitAction tags are left out.
    a.summary = fmt::format("SWF Type: {} | Compatibility: {}% | {} frames | {} shapes, {} bitmaps, {} sprites, {} texts | {} AS actions",
                            label(a.content_type), a.score, s.total_frames, s.shape_count, s.bitmap_count,
                            s.sprite_count, s.text_count, s.do_action_count + s.do_abc_count);
    return a;
}

nlohmann::json feature_json(const SwfFeature& f) {
    return nlohmann::json{{"name", f.name}, {"level", to_string(f.level)}, {"count", f.count}, {"description", f.description}};
}

nlohmann::json features_json(const std::vector<SwfFeature>& list) {
    // Starting from an explicit array makes an empty list serialize as [] instead of null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& f : list) out.push_back(feature_json(f));
    return out;
}

}  // namespace

std::string_view to_string(SupportLevel level) {
    // There is no default case, so a compiler with switch warnings enabled can report an
    // enumerator added later. The return after the switch covers values outside the enumeration.
    switch (level) {
        case SupportLevel::Supported: return "Supported";
        case SupportLevel::Partial: return "Partial";
        case SupportLevel::Warning: return "Warning";
        case SupportLevel::Unsupported: return "Unsupported";
    }
    return "Supported";
}

std::string_view to_string(ConversionMode mode) {
    return mode == ConversionMode::Compatibility ? "Compatibility" : "Compile";
}

std::string_view to_string(SwfContentType type) {
    switch (type) {
        case SwfContentType::StaticBanner: return "StaticBanner";
        case SwfContentType::TimelineAnimation: return "TimelineAnimation";
        case SwfContentType::Courseware: return "Courseware";
        case SwfContentType::Game: return "Game";
        case SwfContentType::VideoBased: return "VideoBased";
        case SwfContentType::Unknown: break;
    }
    return "Unknown";
}

// Wording for people, used in the summary and the log line; the JSON content_type field uses the
// to_string identifier instead.
std::string_view label(SwfContentType type) {
    switch (type) {
        case SwfContentType::StaticBanner: return "Static Banner/Ad";
        case SwfContentType::TimelineAnimation: return "Timeline Animation";
        case SwfContentType::Courseware: return "Courseware/MG Animation";
        case SwfContentType::Game: return "ActionScript Game/App";
        case SwfContentType::VideoBased: return "Video-based SWF";
        case SwfContentType::Unknown: break;
    }
    return "Unknown";
}

// Steps from record to record rather than searching all bytes, because payload bytes can have the
// same values as action codes. Stops at the first complex action; an empty span gives false.
bool actions_have_complex_code(std::span<const std::uint8_t> actions) {
    std::size_t pos = 0;
    while (pos < actions.size()) {
        const std::uint8_t code = actions[pos];
        if (is_complex_action(code)) return true;
        if (code < 0x80) {
            // Codes below 0x80 are a single byte with no length field.
            pos += 1;
        } else if (actions.size() - pos > 2) {
            // Skips the code, the two length bytes (low byte first) and the payload. A record 81
            // 02 00 05 00 has length 2, so pos moves on by 5. A length reaching past the end just
            // ends the loop, since pos is checked against the size before the next read.
            pos += 3 + (actions[pos + 1] | (std::size_t{actions[pos + 2]} << 8));
        } else {
            // Fewer than two bytes follow the code, so no length can be read; moving on by one
            // keeps the access in bounds and the loop finite.
            pos += 1;
        }
    }
    return false;
}

// Recurses through the sprite tags and returns the number of levels in the deepest chain, 0 when
// the list has none. Sibling sprites do not add up: two side by side, each without inner sprites,
// give 1.
std::uint64_t sprite_nesting_depth(const std::vector<swf::Tag>& tags) {
    bool any = false;
    std::uint64_t deepest = 0;
    for (const swf::Tag& tag : tags) {
        if (tag.code_kind() != TagKind::DefineSprite) continue;
        // Set before the body is looked at, so a sprite tag without a DefineSprite body still
        // counts as one level.
        any = true;
        if (const auto* sprite = tag.get<swf::DefineSprite>())
            deepest = std::max(deepest, sprite_nesting_depth(sprite->tags));
    }
    return any ? 1 + deepest : 0;
}

// The key names are the output format, so renaming one changes what readers of the JSON see. The
// stats are built first and then moved in as a nested object.
nlohmann::json SwfAnalysis::to_json() const {
    const SwfStats& s = stats;
    nlohmann::json st = {
        {"shape_count", s.shape_count},
        {"bitmap_count", s.bitmap_count},
        {"sprite_count", s.sprite_count},
        {"text_count", s.text_count},
        {"font_count", s.font_count},
        {"morph_shape_count", s.morph_shape_count},
        {"button_count", s.button_count},
        {"video_stream_count", s.video_stream_count},
        {"sound_count", s.sound_count},
        {"do_action_count", s.do_action_count},
        {"do_abc_count", s.do_abc_count},
        {"do_init_action_count", s.do_init_action_count},
        {"total_frames", s.total_frames},
        {"has_mask", s.has_mask},
        {"has_blend_mode", s.has_blend_mode},
        {"has_color_transform", s.has_color_transform},
        {"has_clip_actions", s.has_clip_actions},
        {"has_external_assets", s.has_external_assets},
        {"has_symbol_class", s.has_symbol_class},
        {"max_sprite_depth", s.max_sprite_depth},
        {"has_nested_sprites", s.has_nested_sprites},
    };
    return nlohmann::json{
        {"score", score},
        {"content_type", to_string(content_type)},
        {"recommended_mode", to_string(recommended_mode)},
        {"supported", features_json(supported)},
        {"warnings", features_json(warnings)},
        {"unsupported", features_json(unsupported)},
        {"stats", std::move(st)},
        {"is_convertible", is_convertible},
        {"summary", summary},
    };
}

// Each stage runs only if the one before succeeded, and the error prefix tells which one failed.
// The tag list stays alive until the stats are collected; the returned analysis holds its own
// strings and numbers.
std::expected<SwfAnalysis, std::string> analyze_bytes(std::span<const std::uint8_t> bytes) {
    auto file = swf::decompress(bytes);
    if (!file) return std::unexpected(fmt::format("SWF decompression failed: {}", file.error()));
    auto tags = swf::parse(*file);
    if (!tags) return std::unexpected(fmt::format("SWF parsing failed: {}", tags.error()));
    SwfAnalysis analysis = grade(collect_stats(*tags, file->header.frame_count));
    log::info(kLogTarget, "[SwfAnalyzer] Analysis complete: score={}%, type={}, mode={}, convertible={}",
              analysis.score, label(analysis.content_type), to_string(analysis.recommended_mode),
              analysis.is_convertible);
    return analysis;
}

// Adds only the file read to analyze_bytes, whose errors pass through unchanged.
std::expected<SwfAnalysis, std::string> analyze_file(const std::filesystem::path& path) {
    auto read = read_swf_file_bytes(path);
    if (!read) return std::unexpected(fmt::format("Failed to read file: {}", read.error()));
    // A file without an SWF signature holds only its first 8 bytes here; decompression refuses it.
    return analyze_bytes(read->bytes);
}

}  // namespace kavriconverter_lib::engine
