// Shape outlines from arbitrary bytes: tessellation (with the GLU sweep) must give a valid mesh
// or none, and the CPU renderer must draw it, and a bitmap quad, inside its frame.
#include <memory>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/render/swf_cpu_renderer.hpp"
#include "engine/render/tessellator.hpp"

#include "fuzz_seeds.hpp"

using namespace kavriconverter_lib::engine;

namespace {

// Turns the fuzzer's bytes into a shape description. Reads past the end yield 0 rather than
// failing, so a truncated record is filled up with zeros and a short input still gives a complete
// shape.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return pos_ < size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // The short form is a big-endian signed 16-bit number divided by 4: 0x10 0x00 is 4096 and
    // gives 1024, 0xEF 0xF0 is -4112 and gives -1028. A first byte of 0xF0 or more is only a
    // marker; the next four bytes hold the full 32-bit value.
    int32_t value() {
        // Mostly small deltas, sometimes anything.
        const uint8_t tag = byte();
        if (tag < 0xF0) return int32_t(int16_t(uint16_t(tag) << 8 | byte())) / 4;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return int32_t(v);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Aborting is what makes libFuzzer report the input. The index check matters because an index past
// the vertices would send a renderer outside the array.
void check(const Mesh& m) {
    if (m.indices.size() % 3 != 0 || m.draws.size() != 1) std::abort();
    for (auto i : m.indices) {
        if (i >= m.vertices.size()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = kavri_fuzz::seed_dir();
    if (dir == nullptr) return 0;
    // Header (fill kind, winding, matrix selector), then records: 0 move, 1 line, 2 curve.
    kavri_fuzz::write_seed(dir, "square", {0, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 0, 0, 0, 1, 0, 0, 0x10, 0, 1, 0xEF, 0xF0, 0, 0});
    kavri_fuzz::write_seed(dir, "bow-tie", {0, 1, 1, 0, 0, 0, 0, 0, 1, 0x10, 0, 0x10, 0, 1, 0, 0, 0xEF, 0xF0, 1, 0xEF, 0xF0, 0x10, 0});
    kavri_fuzz::write_seed(dir, "curve", {3, 0, 2, 0, 0x02, 0, 0x02, 0, 2, 0x08, 0, 0x10, 0, 0x08, 0, 0xEF, 0xF0, 1, 0xEF, 0xF0, 0, 0});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t fill_kind = in.byte();
    const bool non_zero = in.byte() & 1;
    const uint8_t matrix_kind = in.byte();

    std::vector<swf::FillStyle> fills;
    // Kind 0 leaves the fill list empty, so shapes without a fill style are tried too.
    if (fill_kind % 4 != 0) {
        swf::FillStyle f;
        f.type = fill_kind % 4 == 1 ? swf::FillStyleType::Solid
                 : fill_kind % 4 == 2 ? swf::FillStyleType::LinearGradient
                                      : swf::FillStyleType::ClippedBitmap;
        f.color = swf::Rgba{fill_kind, 0x40, 0x80, uint8_t(fill_kind * 3)};
        if (f.is_gradient()) f.gradient.records.push_back(swf::GradientRecord{0, f.color});
        fills.push_back(f);
    }
    swf::Matrix m = swf::Matrix::identity();
    // In SWF's 16.16 fixed point 65536 / 8 is a scale of 1/8, which shrinks a 1024-unit edge to
    // 128.
    if (matrix_kind % 3 == 1) m = swf::Matrix{65536 / 8, 0, 0, 65536 / 8, 200, 200};
    // Braces fix the order of the reads from left to right, here and in the edge records;
    // unordered reads could change what a saved input means.
    if (matrix_kind % 3 == 2) m = swf::Matrix{in.value(), in.value(), in.value(), in.value(), in.value(), in.value()};

    std::vector<swf::ShapeRecord> records;
    // Each pass consumes at least its selector byte, so the loop ends; the cap bounds the work per
    // input.
    while (in.more() && records.size() < 4096) {
        switch (in.byte() % 3) {
        case 0: {
            swf::StyleChange s;
            s.move_x = in.value();
            s.move_y = in.value();
            records.push_back(s);
            break;
        }
        case 1:
            records.push_back(swf::StraightEdge{in.value(), in.value()});
            break;
        default:
            records.push_back(swf::CurvedEdge{in.value(), in.value(), in.value(), in.value()});
            break;
        }
    }

    CpuRenderer renderer(32, 24);
    std::vector<DrawItem> items;
    // Having no mesh is a valid outcome. A mesh is checked before it is moved into the draw list.
    if (auto mesh = tessellate_shape(ShapeView{records, fills, 1, non_zero}, m)) {
        check(*mesh);
        items.push_back(DrawItem{std::move(*mesh), first_fill_color(fills)});
    }
    // At four bytes a pixel a 3 x 5 bitmap needs 60 bytes, so inputs below that also try a buffer
    // that is too short.
    auto pixels = std::make_shared<const std::vector<uint8_t>>(data, data + std::min<size_t>(size, 64));
    if (auto quad = bitmap_quad(pixels, 3, 5, m)) {
        check(*quad);
        items.push_back(DrawItem{std::move(*quad), {1, 1, 1, 1}});
    }
    // Rendering has to succeed even with an empty draw list.
    auto frame = renderer.render_frame(0x80FFFFFF, items);
    if (!frame || frame->data.size() != 32 * 24 * 4) std::abort();
    return 0;
}
