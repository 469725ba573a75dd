/*
 * Builds striped outlines as shape records and computes the area of one stripe.
 */
#include "support/shape_fixtures.hpp"

#include <cmath>

namespace kavri_test {

namespace model = kavriconverter_lib::engine::swf;

// The cross product gives square twips, and 20 twips make a pixel: along (2000, 0) and across (0,
// 100) give 200000 / 400 = 500.
double Hatch::stripe_area() const {
    return std::abs(double(along_x) * across_y - double(along_y) * across_x) / (20.0 * 20.0);
}

void add_hatch(std::vector<model::ShapeRecord>& records, const Hatch& h, int stripes) {
    // Five records per stripe: one move and four edges, which sum to zero and so close the
    // outline.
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

}  // namespace kavri_test
