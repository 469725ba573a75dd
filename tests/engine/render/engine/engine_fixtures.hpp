// Fixtures for the render engine tests: small movies from the SWF test writer, engines on either
// renderer, and pixel reads of composed frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/render/swf_cpu_renderer.hpp"
#include "engine/render/swf_render_engine.hpp"
#if KAVRI_HAVE_GPU
#include "engine/render/swf_gpu_renderer.hpp"
#endif
#include "support/swf_writer.hpp"
#include "support/test_env.hpp"

namespace engine_test {

namespace eng = kavriconverter_lib::engine;
namespace model = kavriconverter_lib::engine::swf;
namespace w = kavri_test::swf;
using Bytes = std::vector<std::uint8_t>;
using Pixel = std::array<std::uint8_t, 4>;

// The value Gpu exists in every build; where the GPU renderer is not built, make_engine ignores
// the choice and gives a CPU engine.
enum class Backend { Cpu, Gpu };

// Name generator for parameterised suites: it turns the index suffix of a test name into the
// renderer's name. Googletest accepts only letters, digits and underscores here.
inline std::string backend_name(const testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Cpu ? "Cpu" : "Gpu";
}

// Values for instantiating suites over the renderers. Gpu is listed only where it is built;
// otherwise make_engine would run the same CPU test twice under two names.
inline std::vector<Backend> backends() {
#if KAVRI_HAVE_GPU
    return {Backend::Cpu, Backend::Gpu};
#else
    return {Backend::Cpu};
#endif
}

// An engine on the asked renderer; the GPU renderer must be available where it is built.
inline eng::RenderEngine make_engine(Backend backend, std::uint32_t width, std::uint32_t height) {
#if KAVRI_HAVE_GPU
    if (backend == Backend::Gpu) {
        auto gpu = eng::GpuRenderer::create(width, height);
        // A failed creation is recorded as a test failure, then control falls through to the CPU
        // engine below, so the caller still gets a usable engine.
        EXPECT_TRUE(gpu.has_value()) << (gpu ? "" : gpu.error().to_string());
        if (gpu) return eng::RenderEngine(std::move(*gpu));
    }
#endif
    (void)backend;
    // The cast above this line keeps builds without the GPU branch free of an unused parameter
    // warning.
    return eng::RenderEngine(std::make_unique<eng::CpuRenderer>(width, height));
}

inline model::Rgba rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) { return {r, g, b, a}; }

// Matrix offsets are in twips, 20 to the pixel: translate(1.5, 2) gives tx 30 and ty 40. The cast
// cuts towards zero, so anything finer than a twentieth of a pixel is lost. The other members keep
// their defaults.
inline model::Matrix translate(double x_px, double y_px) {
    model::Matrix m;
    m.tx = static_cast<std::int32_t>(x_px * 20);
    m.ty = static_cast<std::int32_t>(y_px * 20);
    return m;
}

inline model::Matrix scale_translate(double s, double x_px, double y_px) {
    model::Matrix m = translate(x_px, y_px);
    // Scale is 16.16 fixed point, where 65536 is 1.0: s = 4 stores 262144. The skew terms b and c
    // are left alone.
    m.a = m.d = static_cast<std::int32_t>(s * 65536);
    return m;
}

// A solid rectangle from (0, 0) to (w, h) pixels.
inline model::DefineShape rect_shape(std::uint16_t id, double w_px, double h_px, model::Rgba color) {
    const auto w = static_cast<std::int32_t>(w_px * 20), h = static_cast<std::int32_t>(h_px * 20);
    model::DefineShape s;
    s.id = id;
    s.version = 3;
    // Rectangles are ordered x_min, x_max, y_min, y_max, not as two corner points.
    s.shape.bounds = {0, w, 0, h};
    model::FillStyle fill;
    fill.color = color;
    s.shape.fill_styles = {fill};
    model::StyleChange move;
    move.move_x = 0;
    move.move_y = 0;
    // Fill indices count from 1, since 0 means no fill, so this picks the single style above. With
    // y pointing down, the inside lies to the right of the edges below, which is the side
    // fill_style1 paints.
    move.fill_style1 = 1;
    // Edges are relative steps: right, down, left, up. They sum to zero, so the outline closes
    // where it began; an edge inserted by a test must keep that sum.
    s.shape.records = {move, model::StraightEdge{w, 0}, model::StraightEdge{0, h}, model::StraightEdge{-w, 0},
                       model::StraightEdge{0, -h}};
    return s;
}

// A PlaceObject2: a new character at the depth, or (id 0) a move of what is there.
inline w::EncodedTag place(std::uint16_t id, std::uint16_t depth = 1, std::optional<model::Matrix> matrix = {},
                           std::optional<model::ColorTransform> cx = {}, std::optional<std::uint16_t> clip_depth = {}) {
    model::PlaceObject o;
    o.version = 2;
    o.depth = depth;
    // Id 0 is the switch between the two kinds of tag, so it cannot be used as a character id. A
    // move leaves character_id empty and acts on whatever the depth holds.
    o.is_move = id == 0;
    if (id) o.character_id = id;
    o.matrix = matrix;
    o.color_transform = cx;
    o.clip_depth = clip_depth;
    return w::encode(o);
}

// Version 2 names the depth alone; the removed character's id is not needed.
inline w::EncodedTag remove(std::uint16_t depth) {
    model::RemoveObject r;
    r.version = 2;
    r.depth = depth;
    return w::encode(r);
}

// A sprite whose frames are lists of framed tags (each frame gets its ShowFrame).
inline w::EncodedTag sprite(std::uint16_t id, const std::vector<std::vector<w::EncodedTag>>& frames) {
    Bytes body;
    for (const auto& frame : frames) {
        for (const auto& t : frame) {
            Bytes framed = w::frame_tag(t);
            body.insert(body.end(), framed.begin(), framed.end());
        }
        // Tag code 1 is ShowFrame, with an empty body. It is written even for an empty tag list,
        // so such a frame still counts.
        Bytes show = w::frame_tag(1, {});
        body.insert(body.end(), show.begin(), show.end());
    }
    // Tag code 0 is End and closes the nested tag list. With no frames at all the body is just
    // this tag and the frame count is 0.
    Bytes end = w::frame_tag(0, {});
    body.insert(body.end(), end.begin(), end.end());
    return w::define_sprite(id, static_cast<std::uint16_t>(frames.size()), body);
}

// Declares a stream and the number of frames it announces; it carries no picture data itself.
inline model::DefineVideoStream video_stream(std::uint16_t id, std::uint8_t codec, std::uint16_t width,
                                            std::uint16_t height, std::uint16_t frames) {
    model::DefineVideoStream v;
    v.id = id;
    v.num_frames = frames;
    v.width = width;
    v.height = height;
    v.codec = codec;
    return v;
}

// A DefineBitsLossless2 bitmap of opaque RGBA pixels (rows top-down).
inline w::EncodedTag lossless_bitmap(std::uint16_t id, std::uint16_t width, std::uint16_t height,
                                     const std::vector<Pixel>& pixels) {
    Bytes argb;
    // The format stores alpha first: the pixel {1, 2, 3, 255} is written as 255, 1, 2, 3. Colours
    // in this tag are premultiplied by alpha, which changes nothing for opaque pixels; translucent
    // ones would have to be multiplied before the call.
    for (const Pixel& p : pixels) argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
    Bytes z = w::zlib_compress(argb);
    EXPECT_FALSE(z.empty());
    model::DefineBitsLossless b;
    b.version = 2;
    b.id = id;
    // Format 5 is 32 bits a pixel, so rows need no padding and no colour table.
    b.format = 5;
    b.width = width;
    b.height = height;
    b.data = std::move(z);
    return w::encode(b);
}

// A movie of the given stage size; add tags and frames, then take fws().
struct Movie {
    w::MovieWriter writer;
    // Counts the calls of show(); fws() puts it into the file header.
    std::uint16_t frames = 0;

    // The background tag is written first, ahead of whatever the test adds. The stage size is
    // turned from pixels into twips.
    Movie(std::uint32_t width_px, std::uint32_t height_px, model::Rgba background = {255, 255, 255, 255}) {
        writer.frame_size = {0, static_cast<std::int32_t>(width_px * 20), 0, static_cast<std::int32_t>(height_px * 20)};
        model::SetBackgroundColor bg;
        bg.color = background;
        writer.add(w::encode(bg));
    }
    Movie& add(const w::EncodedTag& t) {
        writer.add(t);
        return *this;
    }
    // A record of the parser's model, encoded by the test writer.
    template <class Record>
    Movie& add(const Record& record) {
        writer.add(w::encode(record));
        return *this;
    }
    Movie& show() {
        writer.show_frame();
        ++frames;
        return *this;
    }
    Bytes fws() {
        // The total is known only now. Frames ended directly through writer.show_frame() would be
        // missing from it, so tests go through show().
        writer.frame_count = frames;
        writer.end();
        return writer.fws();
    }
};

inline Pixel pixel(const eng::RgbaFrame& frame, std::uint32_t x, std::uint32_t y) {
    EXPECT_LT(x, frame.width);
    EXPECT_LT(y, frame.height);
    // The expectations above do not stop the function, so this return keeps a bad coordinate from
    // reading outside the buffer. Inside a frame 64 wide, (1, 1) starts at byte (64 + 1) * 4 =
    // 260.
    if (x >= frame.width || y >= frame.height) return {0, 0, 0, 0};
    const std::uint8_t* p = frame.data.data() + (std::size_t(y) * frame.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

inline Pixel px(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) { return {r, g, b, a}; }

// Prepares and composes frame n.
inline eng::RgbaFrame render(eng::RenderEngine& engine, std::uint32_t n) {
    auto prepared = engine.prepare_frame(n);
    EXPECT_TRUE(prepared.has_value()) << (prepared ? "" : prepared.error().to_string());
    auto frame = engine.compose_frame(n);
    EXPECT_TRUE(frame.has_value()) << (frame ? "" : frame.error().to_string());
    return frame ? std::move(*frame) : eng::RgbaFrame{};
}

// Uses EXPECT because a fatal assertion needs a function returning void. After a failed load the
// engine is still returned, so the caller's later checks run on an engine without a movie.
inline eng::RenderEngine loaded(Backend backend, const Bytes& swf, std::uint32_t width, std::uint32_t height) {
    eng::RenderEngine engine = make_engine(backend, width, height);
    auto status = engine.load_swf(swf);
    EXPECT_TRUE(status.has_value()) << (status ? "" : status.error().to_string());
    return engine;
}

// The tolerance is inclusive and applies to each channel separately, alpha included: 250 against
// 252 passes with 2 and fails with 1.
inline bool near(const Pixel& a, const Pixel& b, int tolerance) {
    for (int i = 0; i < 4; ++i)
        if (std::abs(int(a[i]) - int(b[i])) > tolerance) return false;
    return true;
}

}  // namespace engine_test

