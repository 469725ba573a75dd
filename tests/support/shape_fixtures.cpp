/*
 * Builds test outlines as shape records: a move to an absolute start in twips, then straight edges
 * that hold offsets from the previous point. The offsets of each outline sum to zero, so it ends
 * exactly where it began.
 */
#include "support/shape_fixtures.hpp"

#include <cmath>
#include <utility>

namespace kavri_test {

namespace model = kavriconverter_lib::engine::swf;

double Hatch::stripe_area() const {
    // Cross product of the two sides; 20 twips make a pixel, so 400 square twips make a square
    // pixel. Sides (200, 0) and (0, 40) give 8000 / 400 = 20. The casts keep the products from
    // overflowing 32 bits.
    return std::abs(double(along_x) * across_y - double(along_y) * across_x) / (20.0 * 20.0);
}

void add_hatch(std::vector<model::ShapeRecord>& records, const Hatch& h, int stripes) {
    records.reserve(records.size() + std::size_t(stripes) * 5);
    for (int i = 0; i < stripes; ++i) {
        model::StyleChange move;
        move.move_x = h.origin_x + i * h.step_x;
        move.move_y = h.origin_y + i * h.step_y;
        records.push_back(move);
        records.push_back(model::StraightEdge{h.along_x, h.along_y});
        records.push_back(model::StraightEdge{h.across_x, h.across_y});
        records.push_back(model::StraightEdge{-h.along_x, -h.along_y});
        records.push_back(model::StraightEdge{-h.across_x, -h.across_y});
    }
}

double SerratedDisc::inner_radius() const { return double(edges) * step / (2 * M_PI); }

std::vector<model::ShapeRecord> serrated_disc_records(const SerratedDisc& disc) {
    std::vector<model::ShapeRecord> records;
    records.reserve(std::size_t(disc.edges) + 1);
    auto corner = [&](int i) {
        // Odd corners lie on the outer radius; an odd edge count would put two inner corners side
        // by side at the seam.
        const double r = disc.inner_radius() + (i % 2 == 1 ? disc.tooth : 0);
        const double a = 2 * M_PI * double(i) / double(disc.edges);
        return std::pair{disc.centre_x + std::int32_t(std::lround(r * std::cos(a))),
                         disc.centre_y + std::int32_t(std::lround(r * std::sin(a)))};
    };
    auto [x, y] = corner(0);
    model::StyleChange move;
    move.move_x = x;
    move.move_y = y;
    records.push_back(move);
    for (int i = 1; i <= disc.edges; ++i) {
        const auto [nx, ny] = corner(i % disc.edges);
        // Differences of already rounded corners, so rounding errors do not add up along the rim.
        records.push_back(model::StraightEdge{nx - x, ny - y});
        x = nx;
        y = ny;
    }
    return records;
}

}  // namespace kavri_test
