/*
 * Builds complete SWF files in memory, with the same bytes for the same arguments. Both builders
 * fill a MovieWriter in file order: header fields, character definitions, then placements closed
 * by show_frame, and finally the end tag before the bytes are taken. A definition must come before
 * the placement that names its id. Shape ids start at 1 and equal the depth the shape is placed
 * at. Lengths are in twips, 20 to a pixel.
 */
#include "support/bench_movies.hpp"

#include <cmath>

#include "support/shape_fixtures.hpp"
#include "support/swf_writer.hpp"

namespace kavri_test {

namespace {

namespace model = kavriconverter_lib::engine::swf;
namespace w = kavri_test::swf;

model::DefineShape shape(std::uint16_t id) {
    // A 60 x 40 px rounded-top rectangle around its own origin.
    const std::int32_t hw = 600, hh = 400;
    model::DefineShape s;
    s.id = id;
    s.version = 3;
    // The top edge is a curve from y -400 with its control point at -800. A quadratic curve rises
    // half way to its control point, so it peaks at -600, which is -hh - 200.
    s.shape.bounds = {-hw, hw, -hh - 200, hh};
    model::FillStyle fill;
    // The casts wrap at 256, so neighbouring ids get clearly different colours: id 3 gives 111, 17
    // and 159.
    fill.color = {static_cast<std::uint8_t>(id * 37), static_cast<std::uint8_t>(id * 91),
                  static_cast<std::uint8_t>(id * 53), 255};
    s.shape.fill_styles = {fill};
    model::StyleChange move;
    move.move_x = -hw;
    move.move_y = -hh;
    // Styles count from 1, and 0 means no fill. The outline runs clockwise on screen, which puts
    // the inside on the right, the side that fill_style1 paints.
    move.fill_style1 = 1;
    // Edges are relative to the pen. After the curve they go down 800, left 1200 and up 800, which
    // ends at the starting point and closes the outline.
    s.shape.records = {move, model::CurvedEdge{hw, -400, hw, 400}, model::StraightEdge{0, 2 * hh},
                       model::StraightEdge{-2 * hw, 0}, model::StraightEdge{0, -2 * hh}};
    return s;
}

model::Matrix placement(std::uint16_t i, std::uint16_t frame) {
    const double angle = 0.05 * frame + i;
    model::Matrix m;
    // Matrix factors are 16.16 fixed point, so 65536 is 1.0. With c = -b this is a pure rotation
    // that keeps the size.
    m.a = m.d = static_cast<std::int32_t>(65536 * std::cos(angle));
    m.b = static_cast<std::int32_t>(65536 * std::sin(angle));
    m.c = -m.b;
    // Twenty columns 62 px apart, with a speed of 1 to 3 px a frame. For i = 5 and frame 10, x is
    // 40 + 310 + 30 = 380 and y is 40 + 0 + 10 = 50. The wrap limits are fixed and do not follow
    // the movie size.
    const double x = std::fmod(40.0 + (i % 20) * 62 + frame * (1 + i % 3), 1240.0);
    const double y = std::fmod(40.0 + (i / 20) * 68 + frame * (i % 2), 680.0);
    m.tx = static_cast<std::int32_t>(x * 20);
    m.ty = static_cast<std::int32_t>(y * 20);
    return m;
}

}  // namespace

std::vector<std::uint8_t> moving_shapes_movie(std::uint16_t frames, std::uint16_t shapes, std::uint32_t width,
                                              std::uint32_t height) {
    w::MovieWriter movie;
    movie.frame_size = {0, static_cast<std::int32_t>(width * 20), 0, static_cast<std::int32_t>(height * 20)};
    // The rate is 8.8 fixed point, so 30 << 8 means 30.0 fps.
    movie.frame_rate = 30 << 8;
    movie.frame_count = frames;
    // Shapes take the ids 1 to `shapes`, so the count must stay below 500, the id of the bitmap.
    for (std::uint16_t i = 0; i < shapes; ++i) movie.add(w::encode(shape(static_cast<std::uint16_t>(i + 1))));

    // A 128 x 128 lossless bitmap.
    std::vector<std::uint8_t> argb;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            argb.insert(argb.end(), {255, static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 2), 128});
    model::DefineBitsLossless bitmap;
    bitmap.version = 2;
    bitmap.id = 500;
    bitmap.format = 5;
    bitmap.width = 128;
    bitmap.height = 128;
    bitmap.data = w::zlib_compress(argb);
    movie.add(w::encode(bitmap));

    for (std::uint16_t frame = 0; frame < frames; ++frame) {
        for (std::uint16_t i = 0; i < shapes; ++i) {
            model::PlaceObject p;
            p.version = 2;
            p.depth = static_cast<std::uint16_t>(i + 1);
            // The first frame puts a character at each depth. Later frames name no character and
            // only change the matrix of what is already there.
            p.is_move = frame > 0;
            if (frame == 0) p.character_id = static_cast<std::uint16_t>(i + 1);
            p.matrix = placement(i, frame);
            movie.add(w::encode(p));
        }
        model::PlaceObject b;
        b.version = 2;
        b.depth = shapes + 1;
        b.is_move = frame > 0;
        if (frame == 0) b.character_id = 500;
        model::Matrix m;
        m.a = m.d = 2 * 65536;
        // 3 px to the right per frame without wrapping: frame 10 puts it at 130 px, or 2600 twips.
        m.tx = (100 + frame * 3) * 20;
        m.ty = 300 * 20;
        b.matrix = m;
        movie.add(w::encode(b));
        movie.show_frame();
    }
    movie.end();
    return movie.fws();
}

std::vector<std::uint8_t> serrated_discs_movie(int discs, int edges, std::uint32_t width, std::uint32_t height) {
    w::MovieWriter movie;
    movie.frame_size = {0, static_cast<std::int32_t>(width * 20), 0, static_cast<std::int32_t>(height * 20)};
    movie.frame_count = 1;
    const SerratedDisc disc{.edges = edges};
    const double radius = disc.inner_radius() + disc.tooth;  // twips
    // Brings the outer radius, teeth included, to a sixth of the height: at 720 px that is 14400 /
    // 6 = 2400 twips, or 120 px.
    const double scale = height * 20.0 / 6.0 / radius;
    for (int i = 0; i < discs; ++i) {
        const auto id = static_cast<std::uint16_t>(i + 1);
        model::DefineShape s;
        s.id = id;
        s.version = 3;
        // Rounded up so that the whole-number bounds still enclose the tips of the teeth.
        const auto r = static_cast<std::int32_t>(std::ceil(radius));
        s.shape.bounds = {-r, r, -r, r};
        model::FillStyle fill;
        fill.color = {static_cast<std::uint8_t>(80 * i), 40, static_cast<std::uint8_t>(200 - 60 * i), 255};
        s.shape.fill_styles = {fill};
        s.shape.records = serrated_disc_records(disc);
        movie.add(w::encode(s));
    }
    for (int i = 0; i < discs; ++i) {
        model::PlaceObject o;
        o.version = 2;
        o.depth = static_cast<std::uint16_t>(i + 1);
        o.character_id = static_cast<std::uint16_t>(i + 1);
        model::Matrix m;
        m.a = m.d = static_cast<std::int32_t>(scale * 65536);
        // Splits the width into discs + 1 equal parts: three discs on 1280 px have their centres
        // at 320, 640 and 960 px.
        m.tx = static_cast<std::int32_t>(width * 20.0 * (i + 1) / (discs + 1));
        m.ty = static_cast<std::int32_t>(height * 10.0);
        o.matrix = m;
        movie.add(w::encode(o));
    }
    movie.show_frame();
    movie.end();
    return movie.fws();
}

}  // namespace kavri_test
