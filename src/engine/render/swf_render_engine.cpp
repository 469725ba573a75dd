/*
 * Turns an SWF file into RGBA frames in three steps that callers run in order: load_swf parses the
 * file and compiles its timelines, prepare_frame(n) sets the engine's state for frame n, and
 * compose_frame(n) draws that state through the renderer. The state between the last two is the
 * main display list, one list per nested sprite, and the current video or stream image, so
 * composing without preparing the same n first draws whatever was prepared last. Composition takes
 * one of three routes: a decoded video image, a redefined stream bitmap, or the display list
 * expanded into meshes. On the last route sprites are expanded recursively, under allowances for
 * visited items, vertices and new tessellation work that start afresh with each composed frame.
 */
#include "engine/render/swf_render_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "engine/document/swf_runtime.hpp"
#include "engine/render/renderer_factory.hpp"
#include "engine/swf/swf_container.hpp"
#include "engine/swf/swf_tags.hpp"
#include "engine/render/swf_cpu_renderer.hpp"
#include "engine/render/tessellator.hpp"
#include "engine/render/transform.hpp"
#include "log.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::swf_render_engine";

// These three limits affect only how much the debug dumps print, not what is loaded or drawn.
constexpr std::size_t kFrameTagDump = 10;
constexpr std::size_t kCharacterDump = 20;
constexpr std::size_t kSpriteTagDump = 5;
constexpr Color4 kWhite{1.0f, 1.0f, 1.0f, 1.0f};

std::string place_action_text(const PlaceAction& action) {
    switch (action.kind) {
        case PlaceAction::Kind::Place: return fmt::format("Place({})", action.character_id);
        case PlaceAction::Kind::Replace: return fmt::format("Replace({})", action.character_id);
        case PlaceAction::Kind::Modify: break;
    }
    return "Modify";
}

// Strings come out quoted, as Some("abc"), and other values bare, as Some(7). The constexpr test
// picks the branch at compile time, so both forms fit one template.
template <class T>
std::string optional_text(const std::optional<T>& value) {
    if (!value) return "None";
    if constexpr (std::is_same_v<T, std::string>) return fmt::format("Some(\"{}\")", *value);
    else return fmt::format("Some({})", *value);
}

ShapeView shape_view(const character::Shape& shape) {
    return ShapeView{shape.records, shape.fill_styles, shape.id, shape.non_zero_winding};
}

// Byte 0 of the colour goes into the lowest eight bits and byte 3 into the highest: {255, 128, 0,
// 255} becomes 0xFF0080FF. channel() undoes this packing, so the two must keep the same order.
ColorWord color_word(const Rgba8& c) {
    return ColorWord{c[0]} | (ColorWord{c[1]} << 8) | (ColorWord{c[2]} << 16) | (ColorWord{c[3]} << 24);
}

// The cast drops everything above the wanted byte. The index must be 0 to 3: channel(0xFF0080FF,
// 1) shifts by 8 and keeps 0x80, which is 128.
std::uint8_t channel(ColorWord word, int index) { return static_cast<std::uint8_t>(word >> (8 * index)); }

std::string indent_for(unsigned depth) { return std::string(std::size_t{2} * depth, ' '); }

// The timestamp is in seconds from the start of the movie: frame 48 at 24 frames per second gets
// 2.0. compose_frame calls this for each frame that succeeds, whichever route drew it.
void stamp(RgbaFrame& frame, std::uint32_t n, double frame_rate) {
    frame.frame_number = n;
    frame.timestamp = static_cast<double>(n) / frame_rate;
}

// The bitmap id a movie redefines frame after frame: the id whose per-frame bitmap entries show
// two or more different decoded images (the most such changes wins). None for movies that
// merely show a JPEG-family bitmap.
std::optional<std::uint16_t> find_jpeg_stream(const SwfMovie& movie) {
    std::map<std::uint16_t, std::pair<const BitmapPixels*, std::size_t>> seen;  // id -> last pixels, images
    for (const FrameBitmap& entry : movie.frame_bitmaps) {
        if (!entry.has_rgba()) continue;
        auto& [last, images] = seen[entry.bitmap_id];
        // Images are told apart by the address of their pixel object, not by content, so nothing
        // is decoded here. A run of entries sharing one object counts once, and going back to an
        // earlier object counts again: A, A, B gives 2 and A, B, A gives 3.
        if (last != entry.pixels.get()) {
            last = entry.pixels.get();
            ++images;
        }
    }
    std::optional<std::uint16_t> best;
    std::size_t best_images = 1;
    for (const auto& [id, state] : seen) {
        // A single image is not a stream, hence the floor of two. Because the comparison accepts
        // equality and the map is walked in ascending id order, the highest id wins a tie.
        if (state.second >= 2 && state.second >= best_images) {
            best = id;
            best_images = state.second;
        }
    }
    return best;
}

// load_swf calls this before the movie is moved into the engine, and only when debug logging is
// on. It reads the raw tags of the first frame, not the compiled timeline; a movie without frames
// prints nothing.
void dump_frame_zero(const SwfMovie& movie) {
    if (movie.frames.empty()) return;
    const FrameTagList& tags = movie.frames.front();
    log::debug(kLogTarget, "[RenderEngine] Frame 0 tags ({}):", tags.size());
    for (std::size_t i = 0; i < tags.size() && i < kFrameTagDump; ++i) {
        const FrameTag& tag = tags[i];
        if (const auto* place = tag.get<frame_tag::PlaceObject>()) {
            log::debug(kLogTarget, "  [{}] PlaceObject: action={}, depth={}, has_matrix={}, name={}", i,
                       place_action_text(place->action), place->depth, place->matrix.has_value(),
                       optional_text(place->name));
        } else if (const auto* remove = tag.get<frame_tag::RemoveObject>()) {
            log::debug(kLogTarget, "  [{}] RemoveObject: depth={}, char_id={}", i, remove->depth,
                       optional_text(remove->character_id));
        } else if (tag.get<frame_tag::ShowFrame>()) {
            log::debug(kLogTarget, "  [{}] ShowFrame", i);
        } else {
            log::debug(kLogTarget, "  [{}] Other tag", i);
        }
    }
    if (tags.size() > kFrameTagDump) log::debug(kLogTarget, "  ... and {} more tags", tags.size() - kFrameTagDump);
}

// Visitor for the Character variant. There is no catch-all overload, so a new alternative in the
// variant stops std::visit from compiling until it gets an overload here.
struct CharacterDump {
    void operator()(const character::Shape& c) const {
        log::debug(kLogTarget, "  Character {} = Shape ({} records, {} fills, {} lines)", id, c.records.size(),
                   c.fill_styles.size(), c.line_styles.size());
    }
    void operator()(const character::Sprite& c) const {
        log::debug(kLogTarget, "  Character {} = Sprite ({} frames, {} frame_tag groups)", id, c.num_frames,
                   c.frames.size());
        if (c.frames.empty()) return;
        const FrameTagList& first = c.frames.front();
        // The limit counts the tags looked at, not the placements printed: if three of the first
        // five tags are something else, at most two lines appear.
        for (std::size_t i = 0; i < first.size() && i < kSpriteTagDump; ++i) {
            if (const auto* place = first[i].get<frame_tag::PlaceObject>())
                log::debug(kLogTarget, "    Sprite inner PlaceObject: action={}, depth={}",
                           place_action_text(place->action), place->depth);
        }
    }
    void operator()(const character::Bitmap& c) const {
        // The decoded length is width x height x 4 by construction; nothing is decoded here.
        log::debug(kLogTarget, "  Character {} = Bitmap ({}x{}, {} bytes RGBA)", id, c.width, c.height,
                   c.pixels ? std::uint64_t{c.width} * c.height * 4 : 0);
    }
    void operator()(const character::Text& c) const {
        log::debug(kLogTarget, "  Character {} = Text bounds=({:.0f},{:.0f},{:.0f},{:.0f}) editable={}", id, c.bounds[0],
                   c.bounds[1], c.bounds[2], c.bounds[3], c.editable);
    }
    void operator()(const character::VideoStream& c) const {
        log::debug(kLogTarget, "  Character {} = VideoStream ({}x{}, {} frames, codec={})", id, c.width, c.height,
                   c.num_frames, video_codec_name(c.codec));
    }
    void operator()(const character::Font& c) const {
        log::debug(kLogTarget, "  Character {} = Font '{}' ({} glyphs, has_layout={})", id, c.name, c.glyphs.size(),
                   c.has_layout);
    }
    void operator()(const character::Button& c) const {
        log::debug(kLogTarget, "  Character {} = Button ({} up records)", id, c.records.size());
    }
    // Dictionary id of the visited character, set by aggregate initialisation in dump_characters,
    // since the overloads receive only the character itself.
    std::uint16_t id;
};

void dump_characters(const SwfMovie& movie) {
    std::size_t shown = 0;
    for (const auto& [id, character] : movie.characters) {
        if (shown == kCharacterDump) break;
        std::visit(CharacterDump{id}, character);
        ++shown;
    }
    if (movie.characters.size() > kCharacterDump)
        log::debug(kLogTarget, "  ... and {} more characters", movie.characters.size() - kCharacterDump);
}

}  // namespace

// --- Free helpers ---------------------------------------------------------------------------------

std::uint64_t bitmap_content_hash(std::span<const std::uint8_t> rgba) {
    // This is 64-bit FNV-1a: each byte is XORed in, then the hash is multiplied. At most 4096
    // bytes are read, the first 1024 RGBA pixels, so the cost does not grow with the image. Images
    // that differ only after that point hash alike, and empty input returns the starting value, so
    // callers need more than the hash to identify a bitmap; append_main_bitmap adds the size and
    // the id.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    const std::size_t length = std::min<std::size_t>(rgba.size(), 4096);
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= rgba[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Stands in for text whose layout cannot be made. The corners are built in the text's own space
// and mapped through the matrix, so the rectangle turns and scales with its placement.
std::optional<Mesh> fallback_rect_mesh(const character::Text& text, const Matrix& matrix) {
    const float x = text.bounds[0], y = text.bounds[1], width = text.bounds[2], height = text.bounds[3];
    // The last two bounds are a width and a height, not a far corner. Writing the test as a
    // negated >= also turns away NaN, which a plain < 0.5 would let through.
    if (!(width >= 0.5f) || !(height >= 0.5f)) return std::nullopt;
    const std::array<std::array<float, 2>, 4> corners{
        {{x, y}, {x + width, y}, {x + width, y + height}, {x, y + height}}};
    Mesh mesh;
    mesh.vertices = points_to_vertices(corners, float_matrix(matrix), kGreyFill);
    // Two triangles that share the diagonal from corner 0 to corner 2 cover the rectangle.
    mesh.indices = {0, 1, 2, 0, 2, 3};
    return mesh;
}

// --- Creation, loading, reset ------------------------------------------------------------------

RenderEngine RenderEngine::create(std::uint32_t width, std::uint32_t height) {
    return RenderEngine(create_renderer(width, height));
}

RenderEngine::RenderEngine(std::unique_ptr<Renderer> renderer)
    : renderer_(std::move(renderer)), bitmap_cache_(BitmapCache::kDefaultBudgetMb) {}

RenderEngine::RenderEngine(RenderEngine&&) noexcept = default;
RenderEngine& RenderEngine::operator=(RenderEngine&&) noexcept = default;
RenderEngine::~RenderEngine() = default;

Status RenderEngine::load_swf(std::span<const std::uint8_t> bytes) {
    // The temporary vector binds to the rvalue overload, so this copies the caller's bytes once
    // and does not call itself.
    return load_swf(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// Takes ownership of the file's bytes. They are kept after parsing because the streaming video
// decoder is started, and on a backward seek or reset() restarted, from the raw file. The old
// decoder is dropped at once, since it belongs to the previous bytes.
Status RenderEngine::load_swf(std::vector<std::uint8_t>&& bytes) {
    swf_bytes_.emplace(std::move(bytes));
    streaming_decoder_.reset();

    auto file = swf::decompress(*swf_bytes_);
    if (!file) return fail(AppError::swf_parse(fmt::format("SWF decompression failed: {}", file.error())));
    const swf::SwfHeader& header = file->header;
    const swf::Rect& stage = header.frame_size;
    const std::uint32_t stage_width = stage_pixels(stage.x_min, stage.x_max);
    const std::uint32_t stage_height = stage_pixels(stage.y_min, stage.y_max);
    // The header stores the rate as 8.8 fixed point, so the division restores the fraction: 6144
    // gives 24.0 and 7672 gives 29.96875.
    const double fps = static_cast<double>(header.frame_rate) / 256.0;
    log::info(kLogTarget, "[RenderEngine] SWF header: {}x{}, {:.1f}fps, {} frames", stage_width, stage_height, fps,
              header.frame_count);
    log::info(kLogTarget, "[RenderEngine] Stage rect: x_min={}, y_min={}, x_max={}, y_max={} twips", stage.x_min,
              stage.y_min, stage.x_max, stage.y_max);

    auto loaded = load_movie(*file, stage_width, stage_height, fps);
    if (!loaded) return fail(AppError::swf_parse(fmt::format("SWF parsing failed: {}", loaded.error())));
    SwfMovie movie = std::move(*loaded);
    // The decompressed file is not needed past this point: its memory is returned now, before
    // the timelines are compiled.
    file = std::unexpected(std::string());

    // header and stage referred to the file contents just released, so they must not be read from
    // here on; fps and the two stage sizes are copies and stay usable. The counts are indexed by
    // the variant's alternative: 0 shapes, 1 sprites, 2 bitmaps, 3 texts, 4 video streams. The
    // array has to be at least as long as the variant, and the indices in the log call must follow
    // any change in its order.
    std::size_t counts[7] = {};
    for (const auto& [id, character] : movie.characters) ++counts[character.index()];
    log::info(kLogTarget,
              "[RenderEngine] SWF loaded: {} characters ({} shapes, {} bitmaps, {} sprites, {} texts, {} video streams)",
              movie.characters.size(), counts[0], counts[2], counts[1], counts[3], counts[4]);
    log::debug(kLogTarget, "[RenderEngine] Timeline: {} frames parsed, total_frames={}, background=[{},{},{},{}]",
               movie.frames.size(), movie.frame_count, movie.background[0], movie.background[1], movie.background[2],
               movie.background[3]);
    if (log::enabled(log::Level::Debug)) {
        dump_frame_zero(movie);
        dump_characters(movie);
    }

    // Both steps that can return an error are behind this point, so the movie's data in the engine
    // is replaced only after the new file has been parsed.
    frame_rate_ = fps;
    total_frames_ = movie.frame_count;
    background_color_ = color_word(movie.background);
    is_video_swf_ = movie.is_video_swf;
    jpeg_stream_id_.reset();
    // compose_frame takes the stream route whenever this pointer is set, so an image left from the
    // previous movie would be shown in place of the new one.
    jpeg_stream_frame_.reset();
    jpeg_stream_width_ = jpeg_stream_height_ = 0;

    jpeg_stream_id_ = find_jpeg_stream(movie);
    if (jpeg_stream_id_) {
        const auto with_data = static_cast<std::size_t>(std::count_if(
            movie.frame_bitmaps.begin(), movie.frame_bitmaps.end(), [](const FrameBitmap& b) { return b.has_rgba(); }));
        if (with_data > 1)
            log::debug(kLogTarget, "[RenderEngine] JPEG-stream video detected: bitmap id={} updated in {} frames",
                       *jpeg_stream_id_, with_data);
    }

    // Stream records are copied out of the dictionary under their character ids. The streaming
    // decoder is given the first entry of this container, both when update_video_image starts it
    // and when reset() rewinds it.
    video_streams_.clear();
    for (const auto& [id, character] : movie.characters) {
        if (const auto* v = std::get_if<character::VideoStream>(&character))
            video_streams_[id] = VideoStreamRecord{v->id, v->num_frames, v->width, v->height, v->codec};
    }
    if (is_video_swf_)
        log::info(kLogTarget,
                  "[RenderEngine] Detected video-based SWF with {} video stream(s); using streaming ffmpeg decode",
                  video_streams_.size());

    // These caches and replays belong to the previous movie. Meshes are found by shape id and
    // sprite replays by sprite id, and another movie may use the same ids for different content. A
    // replay also starts from the last compiled frame of the old timeline, so it has to be built
    // anew.
    tessellation_cache_.clear();
    held_pixels_.clear();
    main_replay_.reset();
    sprite_replays_.clear();
    movie_ = std::move(movie);
    current_frame_ = 0;
    display_list_.clear();
    sprite_display_lists_.clear();
    last_video_frames_.clear();
    video_frame_.reset();

    // A video movie is shown from its decoded images alone, so no timeline is compiled.
    // prepare_frame still keeps the main display list through the replay, while the empty
    // sprite_timelines_ makes the nested sprite walk find nothing.
    if (is_video_swf_) {
        frame_graph_.reset();
        optimized_frame_graph_.reset();
        sprite_timelines_.clear();
        log::debug(kLogTarget, "[RenderEngine] Skipping FrameGraph compilation for video-based SWF");
        return {};
    }

    // The main timeline is compiled first and the sprites follow with the same local budget;
    // compile_budget_ itself is not handed over. A timeline may come out compiled only in part:
    // main_replay() and sprite_frame() carry on from its last compiled frame by replaying tags.
    CompileBudget budget = compile_budget_;
    FrameGraph graph = TimelineCompiler::compile(*movie_, budget, FrameDetail::NodesOnly);
    log::info(kLogTarget, "[RenderEngine] FrameGraph compiled: {} frames, {}x{}, {:.1f}fps", graph.frames.size(),
              graph.width, graph.height, graph.frame_rate);
    sprite_timelines_.clear();
    for (const auto& [id, character] : movie_->characters) {
        const auto* sprite = std::get_if<character::Sprite>(&character);
        if (!sprite) continue;
        CompiledSprite compiled = TimelineCompiler::compile_sprite(*sprite, budget);
        log::debug(kLogTarget, "[RenderEngine] Sprite timeline compiled: id={}, {} frames", id, compiled.frames.size());
        sprite_timelines_.insert_or_assign(id, std::move(compiled));
    }
    frame_graph_ = std::move(graph);

    if (jpeg_stream_id_) {
        optimized_frame_graph_.reset();
        log::debug(kLogTarget, "[RenderEngine] FrameGraph optimization skipped (JPEG-stream video)");
    } else {
        OptimizedFrameGraph optimized = FrameGraphOptimizer::optimize(*frame_graph_, FrameDetail::NodesOnly);
        log::debug(kLogTarget, "[RenderEngine] FrameGraph optimized: {} frames, bitmap reuse: {} characters",
                   optimized.frames.size(), optimized.bitmap_usage.size());
        optimized_frame_graph_ = std::move(optimized);
    }

    text_layout_.add_fonts(*movie_);
    log::debug(kLogTarget, "[RenderEngine] Text layout engine initialized with {} fonts", text_layout_.fonts().size());
    return {};
}

// Returns playback to the start without loading again: the movie, the compiled timelines and the
// mesh cache stay. The display lists are empty afterwards, so prepare_frame must run before the
// next compose_frame. A running stream decoder is rewound with the same first stream it was
// started on, and the result of that restart is ignored.
void RenderEngine::reset() {
    display_list_.clear();
    sprite_display_lists_.clear();
    last_video_frames_.clear();
    video_frame_.reset();
    if (!video_streams_.empty() && streaming_decoder_ && swf_bytes_)
        (void)streaming_decoder_->restart(*swf_bytes_, video_streams_.begin()->second);
}

// --- Frame preparation ---------------------------------------------------------------------------

Status RenderEngine::prepare_frame(std::uint32_t n) {
    if (!movie_) return fail(AppError::swf_runtime("No SWF loaded"));
    // Past the end this succeeds and changes nothing. With ten frames in total, prepare_frame(10)
    // leaves the last prepared state in place, and compose_frame(10) draws that image again under
    // the new number and timestamp.
    if (n >= total_frames_) return {};

    // The optimised graph's records keep no node lists of their own (they would equal the frame
    // graph's), so compiled frames come from the frame graph.
    if (frame_graph_ && n < frame_graph_->frames.size()) {
        const std::vector<RenderNode>& nodes = frame_graph_->frames[n].nodes;
        display_list_ = display_list_of(nodes);
        if (n < 3) log::debug(kLogTarget, "[prepare_frame] Frame {}: {} render nodes", n, nodes.size());
    } else if (n < movie_->frames.size()) {
        // Frames past the compiled part, and all frames of a movie without a graph, are built by
        // replaying tags. If the movie declares more frames than it has tag lists, neither branch
        // runs for the surplus and the previous display list is held.
        display_list_ = main_replay().advance_to(movie_->frames, n);
    }

    // The walk takes a sprite that is already in this map as done for the current frame. Without
    // the clearing, every sprite would stay at the frame it first reached.
    sprite_display_lists_.clear();
    update_nested_sprites(display_list_, n);

    if (is_video_swf_) update_video_image(n);
    // This has to come after the display list is built, because it may add the stream bitmap to
    // that list. The added item is a bitmap, so the nested sprite walk does not need to see it.
    if (jpeg_stream_id_) update_stream_bitmap(n);
    return {};
}

// Every sprite reachable from the list gets the snapshot of its timeline at frame n (held at its
// last frame). A sprite already updated for this frame is not walked again: its list is the
// same, so sprites that contain themselves end the walk. Walked with an explicit stack.
void RenderEngine::update_nested_sprites(const DisplayList& list, std::uint32_t n) {
    // Holds addresses of lists stored in sprite_display_lists_ while more are being added, so that
    // container must leave its elements where they are when it grows, as std::map and
    // std::unordered_map do. A vector or flat map would leave dangling pointers here.
    std::vector<const DisplayList*> pending{&list};
    while (!pending.empty()) {
        const DisplayList* current = pending.back();
        pending.pop_back();
        for (const auto& [depth, item] : current->items()) {
            auto timeline = sprite_timelines_.find(item.character_id);
            if (timeline == sprite_timelines_.end()) continue;
            if (sprite_display_lists_.contains(item.character_id)) continue;
            const DisplayList* snapshot = sprite_frame(timeline->second, n);
            if (!snapshot) continue;
            // The snapshot is copied into the map before it is queued, so the walk and the later
            // drawing do not depend on the compiled timeline or the replay it came from.
            pending.push_back(&sprite_display_lists_.emplace(item.character_id, *snapshot).first->second);
        }
    }
}

// Frame n of the sprite's timeline, held at its last frame: a compiled snapshot, or past the
// compiled part the replay of its tags. None for a sprite without frames.
const DisplayList* RenderEngine::sprite_frame(const CompiledSprite& compiled, std::uint32_t n) {
    auto found = movie_->characters.find(compiled.id);
    const auto* sprite = found == movie_->characters.end() ? nullptr : std::get_if<character::Sprite>(&found->second);
    // The length comes from the sprite's tags when it is in the dictionary, so it includes frames
    // that were not compiled. Otherwise it is the compiled count, and k then falls inside the
    // compiled part. That is why the sprite pointer, null in this case, is not reached by the
    // replay at the end.
    const std::size_t frames = sprite ? sprite->frames.size() : compiled.frames.size();
    if (frames == 0) return nullptr;
    // A sprite follows the main timeline's frame number, not the frame at which it was placed.
    // With 5 frames, main frame 2 shows sprite frame 2, and main frame 12 gives min(12, 4) = 4,
    // its last.
    const std::size_t k = std::min<std::size_t>(n, frames - 1);
    if (k < compiled.frames.size()) return &compiled.frames[k];
    auto replay = sprite_replays_.find(compiled.id);
    // The replay is made once per sprite and kept until the next load. It starts from the last
    // compiled list and that frame's index: with 10 frames of which 4 are compiled, it starts at
    // frame 3 and a request for frame 7 goes on from there. If nothing was compiled, it starts
    // from an empty list and no index.
    if (replay == sprite_replays_.end()) {
        const bool any = !compiled.frames.empty();
        replay = sprite_replays_
                     .emplace(compiled.id, TimelineReplay(any ? compiled.frames.back() : DisplayList{},
                                                          any ? std::optional(compiled.frames.size() - 1) : std::nullopt))
                     .first;
    }
    return &replay->second.advance_to(sprite->frames, k);
}

// Created on first use and dropped by load_swf. The display list and the frame index it starts
// from must match: after 100 compiled frames they are the list of frame 99 and the number 99. A
// wrong index would apply a frame's tags twice or skip them.
TimelineReplay& RenderEngine::main_replay() {
    if (!main_replay_) {
        if (frame_graph_ && !frame_graph_->frames.empty())
            main_replay_.emplace(display_list_of(frame_graph_->frames.back().nodes), frame_graph_->frames.size() - 1);
        else
            main_replay_.emplace(DisplayList{}, std::nullopt);
    }
    return *main_replay_;
}

void RenderEngine::update_video_image(std::uint32_t n) {
    // One stream with codec 2, 4 or 5 is enough to send the whole movie through the streaming
    // decoder. In other movies the images are decoded one by one from the VideoFrame tags further
    // down.
    const bool streaming = std::any_of(video_streams_.begin(), video_streams_.end(), [](const auto& entry) {
        const std::uint8_t codec = entry.second.codec;
        return codec == 2 || codec == 4 || codec == 5;
    });
    if (streaming) {
        if (!swf_bytes_) return;
        const VideoStreamRecord& stream = video_streams_.begin()->second;
        const std::string codec = video_codec_name(stream.codec);
        // The decoder is started by the first frame that needs it. If starting fails, the pointer
        // stays empty, so each later frame tries again, and video_image_frame fills the frame with
        // the background as long as no image has been decoded.
        if (!streaming_decoder_) {
            log::info(kLogTarget, "[VideoDecoder] Starting streaming decoder for codec={}, swf_data={} bytes", codec,
                      swf_bytes_->size());
            streaming_decoder_ = StreamingDecoder::start(*swf_bytes_, stream);
            if (!streaming_decoder_) {
                log::error(kLogTarget,
                           "[VideoDecoder] Failed to start streaming decoder for codec={}. FFmpeg may not support "
                           "this SWF video codec. Conversion will produce blank frames.",
                           codec);
                if (n < 5) log::warn(kLogTarget, "[VideoDecoder] No streaming decoder available for frame {}", n);
                return;
            }
        }
        // An earlier frame than the decoder's position is reached by restarting the stream and
        // reading up to n. Moving forward needs no restart, so rendering in ascending order is
        // much cheaper than jumping back.
        if (n < streaming_decoder_->current_frame()) {
            log::debug(kLogTarget, "[VideoDecoder] Restarting stream decoder for backward seek to frame {}", n);
            (void)streaming_decoder_->restart(*swf_bytes_, stream);
        }
        // When no image comes back, video_frame_ is left alone and the last good picture is shown
        // again.
        if (auto image = streaming_decoder_->read_frame(n)) {
            video_frame_ = std::make_shared<const VideoImage>(std::move(*image));
        } else if (n < 5) {
            log::warn(kLogTarget,
                      "[VideoDecoder] Streaming decoder returned None for frame {}. FFmpeg may have failed to decode "
                      "the SWF video stream.",
                      n);
        }
        return;
    }

    if (n >= movie_->frames.size()) return;
    // Only the tags of frame n are looked at. A frame without a VideoFrame tag keeps the image of
    // an earlier one, and if several streams have an image in the same frame, the last in tag
    // order is shown.
    for (const FrameTag& tag : movie_->frames[n]) {
        const auto* frame = tag.get<frame_tag::VideoFrame>();
        if (!frame) continue;
        auto stream = video_streams_.find(frame->stream_id);
        if (stream == video_streams_.end()) continue;
        auto last = last_video_frames_.find(frame->stream_id);
        // The decoder gets the last image of the same stream as its reference. The pointer stays
        // valid during the call because the map still owns that image; the new one replaces it
        // only after decoding has succeeded. A failed decode therefore leaves both the shown image
        // and the reference as they were.
        const VideoImage* previous = last == last_video_frames_.end() ? nullptr : last->second.get();
        std::span<const std::uint8_t> data;
        if (frame->data) data = *frame->data;
        auto image = VideoDecoder::decode_frame(data, stream->second, previous);
        if (!image) continue;
        auto shared = std::make_shared<const VideoImage>(std::move(*image));
        video_frame_ = shared;
        last_video_frames_[frame->stream_id] = std::move(shared);
        log::debug(kLogTarget, "[VideoDecoder] Decoded frame {} for stream {}", frame->frame_num, frame->stream_id);
    }
}

// frame_bitmaps is indexed by frame number. A frame without pixel data returns early, and the
// image of the last update goes on being shown.
void RenderEngine::update_stream_bitmap(std::uint32_t n) {
    if (n >= movie_->frame_bitmaps.size()) return;
    const FrameBitmap& entry = movie_->frame_bitmaps[n];
    if (!entry.has_rgba()) return;
    // The decoded pixels are shared by the stream frame and the dictionary's bitmap, not copied.
    SharedBytes rgba = entry.pixels->rgba();
    if (!rgba) return;
    // Setting this pointer switches compose_frame to the stream route. Until the first image
    // arrives, frames are drawn from the display list.
    jpeg_stream_frame_ = std::move(rgba);
    jpeg_stream_width_ = entry.width;
    jpeg_stream_height_ = entry.height;
    // The dictionary entry is replaced as well, so anything that places this bitmap id sees the
    // current image and not the one found at load time.
    movie_->characters.insert_or_assign(entry.bitmap_id,
                                        character::Bitmap{entry.pixels, entry.width, entry.height, entry.bitmap_id});
    const auto& items = display_list_.items();
    const bool shown = std::any_of(items.begin(), items.end(),
                                   [&](const auto& e) { return e.second.character_id == entry.bitmap_id; });
    if (shown) return;
    PlacedItem item;
    item.character_id = entry.bitmap_id;
    // An unplaced stream bitmap goes one above the topmost item: with depths 1, 4 and 7 in use it
    // gets 8, and on an empty list it gets 1. This relies on items() being ordered by depth.
    item.depth = items.empty() ? std::uint16_t{1} : static_cast<std::uint16_t>(items.rbegin()->first + 1);
    display_list_.insert(std::move(item));
}

// --- Frame composition ---------------------------------------------------------------------------

std::optional<Mesh> RenderEngine::shape_mesh(const character::Shape& shape, const Matrix& matrix) {
    auto it = tessellation_cache_.find(shape.id);
    if (it == tessellation_cache_.end()) {
        // The budget is tested before a new shape is started, so the last one may overrun it, and
        // cached shapes are not held back. A refusal is not cached: the shape is tried again in a
        // later frame, when start_frame_allowances has set fill_work_ back to 0.
        if (fill_work_ >= fill_budget_) {
            if (!fill_budget_reported_) {
                fill_budget_reported_ = true;
                log::warn(kLogTarget, "[Render] Fill budget of the frame spent: shape id={} and later new shapes wait for a later frame",
                          shape.id);
            }
            return std::nullopt;
        }
        ++tessellation_count_;
        auto mesh = tessellate_shape(shape_view(shape), Matrix::identity(), &fill_work_);
        // An empty result is cached too, so a shape that cannot be tessellated costs its work once
        // and not in every frame.
        it = tessellation_cache_.emplace(shape.id, std::move(mesh)).first;
    }
    if (!it->second) return std::nullopt;
    return mapped_mesh(*it->second, matrix);
}

// Decoded pixels are kept for as long as frames go on using them. Each lookup records the bitmap
// in held_pixels_next_, taking the bytes from this frame or the previous one before decoding
// again; main_list_items then swaps the two maps. A bitmap that is not used for one whole frame
// loses its entry.
SharedBytes RenderEngine::bitmap_rgba(const character::Bitmap& bitmap) {
    const BitmapPixels* key = bitmap.pixels.get();
    if (!key) return nullptr;
    if (auto next = held_pixels_next_.find(key); next != held_pixels_next_.end()) return next->second.rgba;
    SharedBytes rgba;
    if (auto held = held_pixels_.find(key); held != held_pixels_.end()) rgba = held->second.rgba;
    else rgba = bitmap.pixels->rgba();
    // The entry holds the pixel object along with the bytes. The key is that object's address, and
    // keeping the object alive stops the address from being reused for another bitmap. A null
    // result is stored as well, so it is not looked up anew for each placement.
    held_pixels_next_.emplace(key, HeldPixels{bitmap.pixels, rgba});
    return rgba;
}

// Despite the question in its name, a false answer also uses up one visit, so it must be called
// exactly once per item. Vertices are only tested for being above zero here; the meshes themselves
// are deducted by take_vertices. The warning is given once per frame, however many sprites stop.
bool RenderEngine::scene_budget_exhausted() {
    if (scene_visits_left_ > 0 && scene_vertices_left_ > 0) {
        --scene_visits_left_;
        return false;
    }
    if (!scene_budget_reported_) {
        scene_budget_reported_ = true;
        log::warn(kLogTarget, "  [SceneGraph] Sprite expansion limit reached ({} items or {} vertices), stopping",
                  SceneGraph::kMaxVisitsPerFrame, SceneGraph::kMaxVerticesPerFrame);
    }
    return true;
}

namespace {
// Clamped at zero because an unsigned subtraction would wrap to a huge allowance: with 100 left, a
// mesh of 40 leaves 60 and a mesh of 250 leaves 0.
void take_vertices(std::size_t& left, const Mesh& mesh) {
    left = mesh.vertices.size() >= left ? 0 : left - mesh.vertices.size();
}
}  // namespace

// Draws a button's records in order, each placed by its own matrix inside the button's. Shapes,
// bitmaps and text are drawn; records of other kinds, or with an unknown id, add nothing.
// parent_transform affects only the colour of bitmap records and may be null, as it is when the
// button sits inside a sprite.
void RenderEngine::append_button(std::vector<DrawItem>& out, const character::Button& button,
                                 const Matrix& parent_matrix, const ColorTransform* parent_transform) {
    for (const ButtonRecord& record : button.records) {
        auto found = movie_->characters.find(record.character_id);
        if (found == movie_->characters.end()) continue;
        const Matrix matrix = concat_matrix(parent_matrix, record.matrix);
        if (const auto* shape = std::get_if<character::Shape>(&found->second)) {
            if (auto mesh = shape_mesh(*shape, matrix)) {
                take_vertices(scene_vertices_left_, *mesh);
                out.push_back(DrawItem{std::move(*mesh), first_fill_color(shape->fill_styles)});
            }
        } else if (const auto* bitmap = std::get_if<character::Bitmap>(&found->second)) {
            if (auto mesh = bitmap_quad(bitmap_rgba(*bitmap), bitmap->width, bitmap->height, matrix)) {
                const Color4 color = parent_transform ? apply_color_transform(kWhite, *parent_transform) : kWhite;
                out.push_back(DrawItem{std::move(*mesh), color});
            }
        } else if (const auto* text = std::get_if<character::Text>(&found->second)) {
            // Unlike text placed directly on a list, text inside a button has no rectangle to fall
            // back on: without a layout it is left out.
            if (auto layout = text_layout_.layout_text(*text)) {
                for (DrawItem& glyph : text_layout_.render_text(*layout, matrix)) {
                    take_vertices(scene_vertices_left_, glyph.mesh);
                    out.push_back(std::move(glyph));
                }
            }
        }
    }
}

// Items are appended in display-list order, and a nested sprite's items go in at the place of that
// sprite, so the result is already in drawing order. Each level combines its parent's matrix with
// the item's own, which leaves the returned meshes in stage coordinates.
std::vector<DrawItem> SceneGraph::expand_sprite(RenderEngine& engine, const DisplayList& list,
                                                const Matrix& parent_matrix, unsigned depth) {
    std::vector<DrawItem> out;
    // A sprite may contain itself, and sprite_display_lists_ holds one list per id, so such a
    // sprite would find its own list again at each level. This limit ends that recursion; the
    // visit allowance bounds the breadth.
    if (depth > kMaxDepth) {
        log::warn(kLogTarget, "Sprite recursion depth exceeded 10, stopping");
        return out;
    }
    if (depth == 0) log::info(kLogTarget, "  [SceneGraph] Expanding sprite: {} items on display list", list.size());
    const std::string indent = indent_for(depth);
    const auto& dictionary = engine.movie_->characters;

    for (const auto& [item_depth, item] : list.items()) {
        // The allowances are shared by all sprites of the frame. Once they are spent, every level
        // of the recursion stops at its next item, and what has been collected so far is still
        // returned and drawn.
        if (engine.scene_budget_exhausted()) break;
        auto found = dictionary.find(item.character_id);
        if (found == dictionary.end()) {
            if (depth < 2)
                log::warn(kLogTarget, "    [SceneGraph] {}Character id={} NOT FOUND in dictionary", indent,
                          item.character_id);
            continue;
        }
        const Matrix matrix = concat_matrix(parent_matrix, item.matrix);
        const Character& character = found->second;

        if (const auto* shape = std::get_if<character::Shape>(&character)) {
            const Color4 color = apply_color_transform(first_fill_color(shape->fill_styles), item.color_transform);
            if (auto mesh = engine.shape_mesh(*shape, matrix)) {
                if (depth < 2)
                    log::debug(kLogTarget, "    [SceneGraph] {}Shape id={}: {} verts, {} indices", indent, shape->id,
                               mesh->vertices.size(), mesh->indices.size());
                take_vertices(engine.scene_vertices_left_, *mesh);
                out.push_back(DrawItem{std::move(*mesh), color});
            } else if (depth < 2) {
                log::warn(kLogTarget, "    [SceneGraph] {}Shape id={}: tessellation returned None", indent, shape->id);
            }
        } else if (const auto* sprite = std::get_if<character::Sprite>(&character)) {
            if (depth < 3)
                log::debug(kLogTarget, "    [SceneGraph] {}Nested Sprite id={} ({} frames), recursing...", indent,
                           sprite->id, sprite->num_frames);
            std::vector<DrawItem> nested;
            // A tracked list is the sprite's state at the prepared frame. Without one, the sprite
            // is shown as its first frame's tags leave it, or as nothing if it has no frames.
            auto tracked = engine.sprite_display_lists_.find(item.character_id);
            if (tracked != engine.sprite_display_lists_.end()) {
                nested = expand_sprite(engine, tracked->second, matrix, depth + 1);
            } else {
                DisplayList first;
                if (!sprite->frames.empty()) first.apply_tags(sprite->frames.front());
                nested = expand_sprite(engine, first, matrix, depth + 1);
            }
            std::move(nested.begin(), nested.end(), std::back_inserter(out));
        } else if (const auto* bitmap = std::get_if<character::Bitmap>(&character)) {
            // Bitmap quads, like the text rectangles below, are not deducted from the vertex
            // allowance; each has already cost one visit.
            if (auto mesh = bitmap_quad(engine.bitmap_rgba(*bitmap), bitmap->width, bitmap->height, matrix)) {
                if (depth < 3)
                    log::debug(kLogTarget, "    [SceneGraph] {}Bitmap id={} ({}x{}) tessellated as textured quad",
                               indent, bitmap->id, bitmap->width, bitmap->height);
                out.push_back(DrawItem{std::move(*mesh), kWhite});
            } else if (depth < 3) {
                log::warn(kLogTarget, "    [SceneGraph] {}Bitmap id={} ({}x{}) tessellation failed", indent,
                          bitmap->id, bitmap->width, bitmap->height);
            }
        } else if (const auto* text = std::get_if<character::Text>(&character)) {
            if (auto layout = engine.text_layout_.layout_text(*text)) {
                std::vector<DrawItem> glyphs = engine.text_layout_.render_text(*layout, matrix);
                if (depth < 2)
                    log::debug(kLogTarget, "    [SceneGraph] {}Text id={} rendered with {} glyphs (Flash-accurate)",
                               indent, text->id, glyphs.size());
                for (DrawItem& glyph : glyphs) {
                    take_vertices(engine.scene_vertices_left_, glyph.mesh);
                    out.push_back(std::move(glyph));
                }
            } else if (auto mesh = fallback_rect_mesh(*text, matrix)) {
                if (depth < 2)
                    log::debug(kLogTarget, "    [SceneGraph] {}Text id={} rendered as rect (fallback)", indent,
                               text->id);
                // Byte channels are scaled to the 0 to 1 range that Color4 uses: 255 becomes 1.0
                // and 51 becomes 0.2.
                const Color4 color{text->color[0] / 255.0f, text->color[1] / 255.0f, text->color[2] / 255.0f,
                                   text->color[3] / 255.0f};
                out.push_back(DrawItem{std::move(*mesh), color});
            }
        } else if (const auto* button = std::get_if<character::Button>(&character)) {
            if (depth < 3)
                log::debug(kLogTarget, "    [SceneGraph] {}Button id={} with {} up records, expanding...", indent,
                           button->id, button->records.size());
            engine.append_button(out, *button, matrix, nullptr);
        }
    }
    return out;
}

// Meshes are built in stage pixels and stretched to the renderer's size here. The axes scale
// separately, so a different aspect ratio distorts the picture: a 550x400 stage on 1100x1200 gives
// factors 2 and 3, and the point (10, 20) moves to (20, 60). The vertices change in place, so this
// must run once per item list. A stage without width or height is left unscaled, which also avoids
// dividing by zero.
void RenderEngine::map_stage_to_output(std::vector<DrawItem>& items) const {
    if (!movie_ || movie_->width == 0 || movie_->height == 0) return;
    const auto [w, h] = renderer_->size();
    if (w == movie_->width && h == movie_->height) return;
    const float sx = static_cast<float>(static_cast<double>(w) / movie_->width);
    const float sy = static_cast<float>(static_cast<double>(h) / movie_->height);
    for (DrawItem& item : items) {
        for (MeshVertex& v : item.mesh.vertices) {
            v.position[0] *= sx;
            v.position[1] *= sy;
        }
    }
}

Result<RgbaFrame> RenderEngine::compose_frame(std::uint32_t n) {
    const auto size = renderer_->size();
    // The order of these tests matters. A video movie takes the first route even before an image
    // exists, and a stream image replaces the display list entirely, so other items on the list
    // are not drawn with it. Errors pass through without a stamp.
    Result<RgbaFrame> frame = is_video_swf_        ? video_image_frame(n, size)
                              : jpeg_stream_frame_ ? stream_bitmap_frame(n)
                              : !movie_            ? fail(AppError::swf_runtime("No SWF loaded"))
                                                   : display_list_frame(n, size);
    if (frame) stamp(*frame, n, frame_rate_);
    return frame;
}

Result<RgbaFrame> RenderEngine::video_image_frame(std::uint32_t n, std::pair<std::uint32_t, std::uint32_t> size) {
    const auto [w, h] = size;
    if (!video_frame_) {
        if (n < 5) log::warn(kLogTarget, "[Render] Video SWF frame {}: no decoded video frame available, using fallback", n);
        // A missing image yields a plain background frame and not an error, so a conversion goes
        // on with the right number of frames.
        return make_filled_frame(w, h, background_color_);
    }
    auto frame =
        renderer_->compose_scaled_frame(video_frame_->data, video_frame_->width, video_frame_->height, background_color_);
    if (n < 5)
        log::debug(kLogTarget, "[Render] Video SWF frame {} rendered: {}x{} video", n, video_frame_->width,
                   video_frame_->height);
    return frame;
}

Result<RgbaFrame> RenderEngine::stream_bitmap_frame(std::uint32_t n) {
    // The pointer is dereferenced without a test: compose_frame comes here only when it is set.
    auto frame =
        renderer_->compose_scaled_frame(*jpeg_stream_frame_, jpeg_stream_width_, jpeg_stream_height_, background_color_);
    if (n < 5 || n % 100 == 0)
        log::info(kLogTarget, "[Render] JPEG-stream frame {} rendered: {}x{} bitmap", n, jpeg_stream_width_,
                  jpeg_stream_height_);
    return frame;
}

Result<RgbaFrame> RenderEngine::display_list_frame(std::uint32_t n, std::pair<std::uint32_t, std::uint32_t> size) {
    const auto [w, h] = size;
    // The allowances must be renewed before the items are collected. Left over from the previous
    // frame, a spent allowance would cut sprites short and keep new shapes from being tessellated.
    start_frame_allowances();
    std::vector<DrawItem> items = main_list_items(n);
    if (n < 3 || n % 50 == 0) log::info(kLogTarget, "[ComposeFrame] Frame {}: total {} shapes to render", n, items.size());
    if (items.empty()) {
        if (n < 10) log::warn(kLogTarget, "[Render] Frame {}: no shapes to render, using background color fallback", n);
        // An empty list does not reach the renderer: the background frame is made directly at the
        // output size.
        return make_filled_frame(w, h, background_color_);
    }
    map_stage_to_output(items);
    auto frame = renderer_->render_frame(background_color_, items);
    if (n < 5) {
        const bool has_content =
            std::any_of(items.begin(), items.end(), [](const DrawItem& i) { return !i.mesh.vertices.empty(); });
        log::info(kLogTarget, "[Render] Frame {} rendered: {} shapes, has_content={}, size={}x{}, bg=[{},{},{},{}]", n,
                  items.size(), has_content, w, h, channel(background_color_, 0), channel(background_color_, 1),
                  channel(background_color_, 2), channel(background_color_, 3));
    }
    return frame;
}

// Clearing the two reported flags lets each frame warn once more. Shapes that were refused earlier
// get their turn now, and those already cached no longer use the fill budget, so the waiting ones
// get through over successive frames.
void RenderEngine::start_frame_allowances() {
    scene_visits_left_ = SceneGraph::kMaxVisitsPerFrame;
    scene_vertices_left_ = SceneGraph::kMaxVerticesPerFrame;
    scene_budget_reported_ = false;
    fill_work_ = 0;
    fill_budget_reported_ = false;
}

// Walks the main list from the lowest depth to the highest, so later items cover earlier ones.
// Items placed directly on this list do not use up visits; only those inside sprites do. An id
// missing from the dictionary skips its item and the rest are still drawn.
std::vector<DrawItem> RenderEngine::main_list_items(std::uint32_t n) {
    held_pixels_next_.clear();
    std::vector<DrawItem> items;
    if (n == 0) log::debug(kLogTarget, "[ComposeFrame] Frame {}: {} items on root DL", n, display_list_.size());
    for (const auto& [depth, item] : display_list_.items()) {
        auto found = movie_->characters.find(item.character_id);
        if (found == movie_->characters.end()) {
            if (n < 5)
                log::warn(kLogTarget, "  [DL] Character id={} (depth={}) NOT FOUND in dictionary", item.character_id,
                          depth);
            continue;
        }
        const Character& character = found->second;
        if (const auto* shape = std::get_if<character::Shape>(&character)) {
            append_main_shape(items, *shape, item, depth, n);
        } else if (const auto* sprite = std::get_if<character::Sprite>(&character)) {
            append_main_sprite(items, *sprite, item, depth, n);
        } else if (const auto* bitmap = std::get_if<character::Bitmap>(&character)) {
            append_main_bitmap(items, *bitmap, item, depth, n);
        } else if (const auto* text = std::get_if<character::Text>(&character)) {
            append_main_text(items, *text, item, depth, n);
        } else if (const auto* button = std::get_if<character::Button>(&character)) {
            if (n < 5)
                log::debug(kLogTarget, "  [DL] Button id={} depth={} with {} up records, expanding...", button->id,
                           depth, button->records.size());
            append_button(items, *button, item.matrix, &item.color_transform);
        }
    }
    // What this frame used becomes the stock for the next one, and entries it did not use are
    // released by the clearing. The swap has to wait until all items, nested ones included, have
    // asked for their pixels.
    held_pixels_.swap(held_pixels_next_);
    held_pixels_next_.clear();
    return items;
}

void RenderEngine::append_main_shape(std::vector<DrawItem>& items, const character::Shape& shape,
                                     const PlacedItem& item, std::uint16_t depth, std::uint32_t n) {
    const Color4 color = apply_color_transform(first_fill_color(shape.fill_styles), item.color_transform);
    if (auto mesh = shape_mesh(shape, item.matrix)) {
        if (n == 0) log::debug(kLogTarget, "  [DL] Shape id={} depth={}: {} verts", shape.id, depth, mesh->vertices.size());
        items.push_back(DrawItem{std::move(*mesh), color});
    }
}

// Expansion starts at depth 0 with the item's own matrix as parent. The frame number only controls
// logging here, since prepare_frame has already chosen the sprite's list.
void RenderEngine::append_main_sprite(std::vector<DrawItem>& items, const character::Sprite& sprite,
                                      const PlacedItem& item, std::uint16_t depth, std::uint32_t n) {
    std::vector<DrawItem> expanded;
    auto tracked = sprite_display_lists_.find(sprite.id);
    if (tracked != sprite_display_lists_.end()) {
        if (n < 5)
            log::debug(kLogTarget, "  [DL] Sprite id={} depth={} ({} items in DL), expanding via Scene Graph...",
                       sprite.id, depth, tracked->second.size());
        expanded = SceneGraph::expand_sprite(*this, tracked->second, item.matrix, 0);
        if (n < 5) log::debug(kLogTarget, "  [DL] Sprite id={} produced {} shapes", sprite.id, expanded.size());
    } else {
        if (n < 5)
            log::debug(kLogTarget, "  [DL] Sprite id={} depth={} (no tracked DL, using frame 0 fallback)", sprite.id,
                       depth);
        DisplayList first;
        if (!sprite.frames.empty()) first.apply_tags(sprite.frames.front());
        expanded = SceneGraph::expand_sprite(*this, first, item.matrix, 0);
    }
    std::move(expanded.begin(), expanded.end(), std::back_inserter(items));
}

void RenderEngine::append_main_bitmap(std::vector<DrawItem>& items, const character::Bitmap& bitmap,
                                      const PlacedItem& item, std::uint16_t depth, std::uint32_t n) {
    SharedBytes rgba = bitmap_rgba(bitmap);
    // With no pixels the span stays empty, and the hash of empty input still gives a valid key.
    std::span<const std::uint8_t> bytes;
    if (rgba) bytes = *rgba;
    const BitmapKey key{bitmap_content_hash(bytes), bitmap.width, bitmap.height, bitmap.id};
    // The lookup decides only whether the bytes are stored; the quad below is drawn from the
    // pixels that bitmap_rgba returned. Two images that share a key therefore do not get mixed up
    // on screen.
    if (bitmap_cache_.get(key, n)) {
        if (n < 5)
            log::debug(kLogTarget, "  [DL] Bitmap id={} depth={} ({}x{}) - CACHE HIT", bitmap.id, depth,
                       bitmap.width, bitmap.height);
    } else {
        bitmap_cache_.insert(key, rgba, n);
        if (n < 5)
            log::debug(kLogTarget, "  [DL] Bitmap id={} depth={} ({}x{}) - CACHE MISS, stored", bitmap.id, depth,
                       bitmap.width, bitmap.height);
    }
    // The bytes are moved into the quad, so this must stay after the cache insertion, which still
    // needs the pointer.
    if (auto mesh = bitmap_quad(std::move(rgba), bitmap.width, bitmap.height, item.matrix)) {
        if (n < 5)
            log::debug(kLogTarget, "  [DL] Bitmap id={} depth={} ({}x{}) tessellated: {} verts, {} indices", bitmap.id,
                       depth, bitmap.width, bitmap.height, mesh->vertices.size(), mesh->indices.size());
        items.push_back(DrawItem{std::move(*mesh), apply_color_transform(kWhite, item.color_transform)});
    }
}

void RenderEngine::append_main_text(std::vector<DrawItem>& items, const character::Text& text, const PlacedItem& item,
                                    std::uint16_t depth, std::uint32_t n) {
    // Glyphs are preferred. Without a layout a rectangle in the text's colour takes their place,
    // and if its width or height is under 0.5 the text adds nothing to the frame.
    if (auto layout = text_layout_.layout_text(text)) {
        std::vector<DrawItem> glyphs = text_layout_.render_text(*layout, item.matrix);
        if (n < 5)
            log::debug(kLogTarget, "  [DL] Text id={} depth={} rendered with {} glyphs (Flash-accurate)", text.id,
                       depth, glyphs.size());
        std::move(glyphs.begin(), glyphs.end(), std::back_inserter(items));
    } else if (auto mesh = fallback_rect_mesh(text, item.matrix)) {
        const Color4 color{text.color[0] / 255.0f, text.color[1] / 255.0f, text.color[2] / 255.0f,
                           text.color[3] / 255.0f};
        if (n < 5)
            log::debug(kLogTarget,
                       "  [DL] Text id={} depth={} bounds=({:.0f},{:.0f},{:.0f},{:.0f}) rendered as rect (fallback)",
                       text.id, depth, text.bounds[0], text.bounds[1], text.bounds[2], text.bounds[3]);
        items.push_back(DrawItem{std::move(*mesh), color});
    }
}

}  // namespace kavriconverter_lib::engine
