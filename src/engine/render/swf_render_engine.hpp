// The render engine: one SWF file turned into a sequence of RGBA frames. Created for an output
// size (GPU renderer first, CPU renderer when that fails), loaded once with the SWF bytes, then
// driven frame by frame: prepare_frame sets the display state of a frame, compose_frame draws it.
// An engine belongs to the thread that created it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/render/bitmap_cache.hpp"
#include "engine/document/display_list.hpp"
#include "engine/render/frame_graph.hpp"
#include "engine/render/frame_graph_optimizer.hpp"
#include "engine/render/mesh.hpp"
#include "engine/render/renderer.hpp"
#include "engine/render/text_layout.hpp"
#include "engine/media/video_decoder.hpp"
#include "error.hpp"

namespace kavriconverter_lib::engine {

class RenderEngine;

// Nested sprites drawn from their display lists, down to a nesting depth of 10.
struct SceneGraph {
    static constexpr unsigned kMaxDepth = 10;
    // Per composed frame: display-list items visited inside sprites, and vertices produced.
    static constexpr std::size_t kMaxVisitsPerFrame = std::size_t{1} << 18;
    static constexpr std::size_t kMaxVerticesPerFrame = std::size_t{1} << 22;
    static std::vector<DrawItem> expand_sprite(RenderEngine& engine, const DisplayList& list,
                                               const Matrix& parent_matrix, unsigned depth);
};

// A text's bounds rectangle in grey, mapped by the matrix; none when thinner than 0.5 px.
std::optional<Mesh> fallback_rect_mesh(const character::Text& text, const Matrix& matrix);

// Content hash of a bitmap for the bitmap cache: 64-bit FNV-1a over the first 4096 bytes.
std::uint64_t bitmap_content_hash(std::span<const std::uint8_t> rgba);

class RenderEngine {
public:
    static constexpr double kInitialFrameRate = 24.0;
    static constexpr ColorWord kInitialBackground = 0xFFFFFFFF;
    // Fill cost (path tessellator steps of about a nanosecond) of the shapes tessellated while
    // one frame is composed: once it is spent, shapes not tessellated yet are left out of that
    // frame and tessellated in a later one.
    static constexpr std::uint64_t kMaxFillWorkPerFrame = 2'000'000'000;

    // The GPU renderer for width x height, or the CPU renderer when it cannot be created.
    static RenderEngine create(std::uint32_t width, std::uint32_t height);
    // An engine drawing through the given renderer.
    explicit RenderEngine(std::unique_ptr<Renderer> renderer);

    RenderEngine(RenderEngine&&) noexcept;
    RenderEngine& operator=(RenderEngine&&) noexcept;
    ~RenderEngine();

    // Decompresses, parses and compiles the movie. Fails with a SwfParse error when the file
    // cannot be decompressed or its tag list cannot be read. The engine keeps the bytes (a copy,
    // or the vector handed over).
    Status load_swf(std::span<const std::uint8_t> bytes);
    Status load_swf(std::vector<std::uint8_t>&& bytes);
    // Empties the display and video state so that preparation can start again.
    void reset();
    // Sets the display state of frame n. SwfRuntime "No SWF loaded" before a load.
    Status prepare_frame(std::uint32_t n);
    // Draws the prepared state of frame n.
    Result<RgbaFrame> compose_frame(std::uint32_t n);

    // The allowance of compiled timeline nodes for the next load_swf (tests lower it).
    void set_compile_budget(const CompileBudget& budget) { compile_budget_ = budget; }
    // The fill cost allowed per composed frame (tests lower it).
    void set_fill_budget(std::uint64_t work) { fill_budget_ = work; }

    std::uint32_t current_frame() const { return current_frame_; }
    void set_current_frame(std::uint32_t frame) { current_frame_ = frame; }
    std::uint32_t total_frames() const { return total_frames_; }
    double frame_rate() const { return frame_rate_; }
    ColorWord background_color() const { return background_color_; }
    bool is_video_swf() const { return is_video_swf_; }

    Renderer& renderer() { return *renderer_; }
    const SwfMovie* movie() const { return movie_ ? &*movie_ : nullptr; }
    const std::vector<std::uint8_t>* swf_bytes() const { return swf_bytes_ ? &*swf_bytes_ : nullptr; }
    const FrameGraph* frame_graph() const { return frame_graph_ ? &*frame_graph_ : nullptr; }
    const OptimizedFrameGraph* optimized_frame_graph() const {
        return optimized_frame_graph_ ? &*optimized_frame_graph_ : nullptr;
    }
    const std::unordered_map<std::uint16_t, CompiledSprite>& sprite_timelines() const { return sprite_timelines_; }
    const DisplayList& display_list() const { return display_list_; }
    const std::unordered_map<std::uint16_t, DisplayList>& sprite_display_lists() const {
        return sprite_display_lists_;
    }
    const std::map<std::uint16_t, VideoStreamRecord>& video_streams() const { return video_streams_; }
    const StreamingDecoder* streaming_decoder() const { return streaming_decoder_ ? &*streaming_decoder_ : nullptr; }
    std::optional<std::uint16_t> jpeg_stream_id() const { return jpeg_stream_id_; }
    const TextLayout& text_layout() const { return text_layout_; }
    const BitmapCache& bitmap_cache() const { return bitmap_cache_; }
    // Shapes tessellated so far (one entry per shape, in its own coordinates).
    std::size_t tessellation_cache_size() const { return tessellation_cache_.size(); }
    std::uint64_t tessellation_count() const { return tessellation_count_; }

private:
    friend struct SceneGraph;

    // A copy of the shape's mesh mapped by the matrix; none when the shape gives no mesh.
    std::optional<Mesh> shape_mesh(const character::Shape& shape, const Matrix& matrix);
    void append_button(std::vector<DrawItem>& out, const character::Button& button, const Matrix& parent_matrix,
                       const ColorTransform* parent_transform);
    void update_nested_sprites(const DisplayList& list, std::uint32_t n);
    const DisplayList* sprite_frame(const CompiledSprite& compiled, std::uint32_t n);
    TimelineReplay& main_replay();
    void update_video_image(std::uint32_t n);
    void update_stream_bitmap(std::uint32_t n);
    // The steps of compose_frame: the frame of a video SWF, of a JPEG-stream movie, or of the
    // main display list (its items drawn, or the background when there are none), for the
    // renderer's size.
    Result<RgbaFrame> video_image_frame(std::uint32_t n, std::pair<std::uint32_t, std::uint32_t> size);
    Result<RgbaFrame> stream_bitmap_frame(std::uint32_t n);
    Result<RgbaFrame> display_list_frame(std::uint32_t n, std::pair<std::uint32_t, std::uint32_t> size);
    // Restores the per-frame allowances of sprite expansion and fill work.
    void start_frame_allowances();
    // The draw items of the main display list in depth order, one append per character kind.
    std::vector<DrawItem> main_list_items(std::uint32_t n);
    void append_main_shape(std::vector<DrawItem>& items, const character::Shape& shape, const PlacedItem& item,
                           std::uint16_t depth, std::uint32_t n);
    void append_main_sprite(std::vector<DrawItem>& items, const character::Sprite& sprite, const PlacedItem& item,
                            std::uint16_t depth, std::uint32_t n);
    void append_main_bitmap(std::vector<DrawItem>& items, const character::Bitmap& bitmap, const PlacedItem& item,
                            std::uint16_t depth, std::uint32_t n);
    void append_main_text(std::vector<DrawItem>& items, const character::Text& text, const PlacedItem& item,
                          std::uint16_t depth, std::uint32_t n);
    void map_stage_to_output(std::vector<DrawItem>& items) const;
    SharedBytes bitmap_rgba(const character::Bitmap& bitmap);
    bool scene_budget_exhausted();

    std::unique_ptr<Renderer> renderer_;
    std::optional<SwfMovie> movie_;
    std::optional<std::vector<std::uint8_t>> swf_bytes_;
    std::optional<FrameGraph> frame_graph_;
    std::optional<OptimizedFrameGraph> optimized_frame_graph_;
    std::unordered_map<std::uint16_t, CompiledSprite> sprite_timelines_;
    CompileBudget compile_budget_;
    // Timelines past their compiled frames (made on first use).
    std::optional<TimelineReplay> main_replay_;
    std::unordered_map<std::uint16_t, TimelineReplay> sprite_replays_;
    DisplayList display_list_;
    std::unordered_map<std::uint16_t, DisplayList> sprite_display_lists_;
    BitmapCache bitmap_cache_;
    // Shape id -> the shape's mesh in its own pixels (none: the shape gives no mesh). The local
    // mesh does not depend on the placement, so one entry per shape suffices.
    std::unordered_map<std::uint16_t, std::optional<Mesh>> tessellation_cache_;
    std::uint64_t tessellation_count_ = 0;
    std::uint64_t fill_budget_ = kMaxFillWorkPerFrame;
    std::uint64_t fill_work_ = 0;  // in the frame being composed
    bool fill_budget_reported_ = false;
    TextLayout text_layout_;
    std::map<std::uint16_t, VideoStreamRecord> video_streams_;  // ascending id
    std::unordered_map<std::uint16_t, std::shared_ptr<const VideoImage>> last_video_frames_;
    std::optional<StreamingDecoder> streaming_decoder_;
    std::shared_ptr<const VideoImage> video_frame_;
    SharedBytes jpeg_stream_frame_;
    std::uint32_t jpeg_stream_width_ = 0;
    std::uint32_t jpeg_stream_height_ = 0;
    std::optional<std::uint16_t> jpeg_stream_id_;
    // Decoded pixels of the bitmaps drawn by the last frame, held so that encoded (JPEG-family)
    // bitmaps are not decoded again on every frame they stay on stage.
    // The pixel objects are held too, so that no other object can take their address meanwhile.
    struct HeldPixels {
        SharedPixels pixels;
        SharedBytes rgba;
    };
    std::unordered_map<const BitmapPixels*, HeldPixels> held_pixels_;
    std::unordered_map<const BitmapPixels*, HeldPixels> held_pixels_next_;
    // Work allowance of one composed frame (hostile nesting: many instances per level).
    std::size_t scene_visits_left_ = 0;
    std::size_t scene_vertices_left_ = 0;
    bool scene_budget_reported_ = false;
    double frame_rate_ = kInitialFrameRate;
    std::uint32_t current_frame_ = 0;
    std::uint32_t total_frames_ = 0;
    ColorWord background_color_ = kInitialBackground;
    bool is_video_swf_ = false;
};

}  // namespace kavriconverter_lib::engine
