// Decoders of the SWF records shared by many tags: RECT, MATRIX, CXFORM(WITHALPHA), RGB(A),
// gradients, fill and line styles (plain and morph), SHAPE / SHAPEWITHSTYLE records and the
// skipping of filter lists and clip actions. Each reads from a BitReader and leaves failures
// in the reader's flag; callers check BitReader::ok().
#pragma once

#include <cstdint>
#include <vector>

#include "engine/swf/bit_reader.hpp"
#include "engine/swf/swf_types.hpp"

namespace kavriconverter_lib::engine::swf {

Rect read_rect(BitReader& r);
Matrix read_matrix(BitReader& r);
ColorTransform read_cxform(BitReader& r, bool with_alpha);
Rgba read_rgb(BitReader& r);
Rgba read_rgba(BitReader& r);

// `shape_version` is the DefineShape version 1-4 (colours are RGBA from 3 on).
FillStyle read_fill_style(BitReader& r, int shape_version);
std::vector<FillStyle> read_fill_styles(BitReader& r, int shape_version);
LineStyle read_line_style(BitReader& r, int shape_version);
std::vector<LineStyle> read_line_styles(BitReader& r, int shape_version);

// Shape records up to and including the end record (the end record is not stored), then aligns.
std::vector<ShapeRecord> read_shape_records(BitReader& r, int shape_version, unsigned fill_bits, unsigned line_bits);
// SHAPE: the two bit widths, then the records.
std::vector<ShapeRecord> read_shape(BitReader& r, int shape_version);
// SHAPEWITHSTYLE into the styles and records of `shape`.
void read_shape_with_style(BitReader& r, int shape_version, Shape& shape);

// Morph styles, split into their start and end forms. `morph_version` is 1 or 2.
void read_morph_fill_styles(BitReader& r, std::vector<FillStyle>& start, std::vector<FillStyle>& end);
void read_morph_line_styles(BitReader& r, int morph_version, std::vector<LineStyle>& start, std::vector<LineStyle>& end);

// Skips a FILTERLIST (count byte included) and returns its raw bytes.
std::vector<std::uint8_t> read_filter_list(BitReader& r);
// Skips CLIPACTIONS (end marker included) and returns its raw bytes.
std::vector<std::uint8_t> read_clip_actions(BitReader& r, std::uint8_t swf_version);

}  // namespace kavriconverter_lib::engine::swf
