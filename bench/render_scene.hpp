// The render benchmark scene, shared by the benchmarks that render it: 300 frames at 1280x720
// with 200 moving, rotating shapes and a 128x128 bitmap.
#pragma once

#include <sys/resource.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/swf_writer.hpp"

namespace kavri_bench {

inline constexpr std::uint32_t kSceneWidth = 1280, kSceneHeight = 720;
inline constexpr std::uint16_t kSceneFrames = 300, kSceneShapes = 200;

namespace scene_detail {
namespace model = kavriconverter_lib::engine::swf;
namespace w = kavri_test::swf;

inline model::DefineShape shape(std::uint16_t id) {
    // A 60 x 40 px rounded-top rectangle around its own origin.
    const std::int32_t hw = 600, hh = 400;
    model::DefineShape s;
    s.id = id;
    s.version = 3;
    s.shape.bounds = {-hw, hw, -hh - 200, hh};
    model::FillStyle fill;
    fill.color = {static_cast<std::uint8_t>(id * 37), static_cast<std::uint8_t>(id * 91),
                  static_cast<std::uint8_t>(id * 53), 255};
    s.shape.fill_styles = {fill};
    model::StyleChange move;
    move.move_x = -hw;
    move.move_y = -hh;
    move.fill_style1 = 1;
    s.shape.records = {move, model::CurvedEdge{hw, -400, hw, 400}, model::StraightEdge{0, 2 * hh},
                       model::StraightEdge{-2 * hw, 0}, model::StraightEdge{0, -2 * hh}};
    return s;
}

inline model::Matrix placement(std::uint16_t i, std::uint16_t frame) {
    const double angle = 0.05 * frame + i;
    model::Matrix m;
    m.a = m.d = static_cast<std::int32_t>(65536 * std::cos(angle));
    m.b = static_cast<std::int32_t>(65536 * std::sin(angle));
    m.c = -m.b;
    const double x = std::fmod(40.0 + (i % 20) * 62 + frame * (1 + i % 3), 1240.0);
    const double y = std::fmod(40.0 + (i / 20) * 68 + frame * (i % 2), 680.0);
    m.tx = static_cast<std::int32_t>(x * 20);
    m.ty = static_cast<std::int32_t>(y * 20);
    return m;
}

}  // namespace scene_detail

// The scene as an uncompressed SWF file.
inline std::vector<std::uint8_t> build_scene_movie() {
    using namespace scene_detail;
    w::MovieWriter movie;
    movie.frame_size = {0, kSceneWidth * 20, 0, kSceneHeight * 20};
    movie.frame_rate = 30 << 8;
    movie.frame_count = kSceneFrames;
    for (std::uint16_t i = 0; i < kSceneShapes; ++i) movie.add(w::encode(shape(static_cast<std::uint16_t>(i + 1))));

    // A 128 x 128 lossless bitmap.
    std::vector<std::uint8_t> argb;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            argb.insert(argb.end(), {255, static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 2), 128});
    uLongf size = compressBound(static_cast<uLong>(argb.size()));
    std::vector<std::uint8_t> z(size);
    compress(z.data(), &size, argb.data(), static_cast<uLong>(argb.size()));
    z.resize(size);
    model::DefineBitsLossless bitmap;
    bitmap.version = 2;
    bitmap.id = 500;
    bitmap.format = 5;
    bitmap.width = 128;
    bitmap.height = 128;
    bitmap.data = std::move(z);
    movie.add(w::encode(bitmap));

    for (std::uint16_t frame = 0; frame < kSceneFrames; ++frame) {
        for (std::uint16_t i = 0; i < kSceneShapes; ++i) {
            model::PlaceObject p;
            p.version = 2;
            p.depth = static_cast<std::uint16_t>(i + 1);
            p.is_move = frame > 0;
            if (frame == 0) p.character_id = static_cast<std::uint16_t>(i + 1);
            p.matrix = placement(i, frame);
            movie.add(w::encode(p));
        }
        model::PlaceObject b;
        b.version = 2;
        b.depth = kSceneShapes + 1;
        b.is_move = frame > 0;
        if (frame == 0) b.character_id = 500;
        model::Matrix m;
        m.a = m.d = 2 * 65536;
        m.tx = (100 + frame * 3) * 20;
        m.ty = 300 * 20;
        b.matrix = m;
        movie.add(w::encode(b));
        movie.show_frame();
    }
    movie.end();
    return movie.fws();
}

// Peak resident memory of the process so far, in MiB.
inline double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace kavri_bench
