// The SWF test writer: a bit writer, encoders for the records the parser decodes, tag framing
// and whole movies as FWS, CWS (zlib) or ZWS (LZMA). No gtest here: fuzz targets link it too.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "engine/swf/swf_tags.hpp"
#include "engine/swf/swf_types.hpp"

namespace kavri_test::swf {

namespace model = kavriconverter_lib::engine::swf;
using Bytes = std::vector<std::uint8_t>;

// MSB-first bit writer; byte writes align first, little-endian.
class BitWriter {
public:
    void ub(unsigned n, std::uint32_t value);
    void sb(unsigned n, std::int32_t value) { ub(n, static_cast<std::uint32_t>(value)); }
    void flag(bool v) { ub(1, v ? 1 : 0); }
    void align();
    void u8(std::uint8_t v);
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void s16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
    void bytes(std::span<const std::uint8_t> b);
    void string(std::span<const std::uint8_t> b);  // the bytes and a NUL
    void string(std::string_view s);
    const Bytes& data();  // aligned contents
    std::size_t bit_size() const { return data_.size() * 8 - (bit_ == 0 ? 0 : 8 - bit_); }

private:
    Bytes data_;
    unsigned bit_ = 0;  // bits used in the last byte (0 = aligned)
};

// Smallest widths: unsigned (0 for 0) and signed two's complement (0 for 0).
unsigned bits_unsigned(std::uint32_t v);
unsigned bits_signed(std::int32_t v);

Bytes str(std::string_view s);

void write_rect(BitWriter& w, const model::Rect& r);
void write_matrix(BitWriter& w, const model::Matrix& m);
void write_cxform(BitWriter& w, const model::ColorTransform& c, bool with_alpha);
void write_rgb(BitWriter& w, const model::Rgba& c);
void write_rgba(BitWriter& w, const model::Rgba& c);
void write_fill_style(BitWriter& w, const model::FillStyle& f, int shape_version);
void write_fill_styles(BitWriter& w, const std::vector<model::FillStyle>& f, int shape_version);
void write_line_style(BitWriter& w, const model::LineStyle& l, int shape_version);
void write_line_styles(BitWriter& w, const std::vector<model::LineStyle>& l, int shape_version);
// Shape records and the end record. The style index widths are the smallest that hold the style
// counts and every index used.
void write_shape_records(BitWriter& w, const std::vector<model::ShapeRecord>& records, int shape_version,
                         unsigned fill_bits, unsigned line_bits);
// SHAPE (bit widths, then records), widths chosen from the records; `num_fill_styles` and
// `num_line_styles` size the first widths.
void write_shape(BitWriter& w, const std::vector<model::ShapeRecord>& records, int shape_version,
                 std::size_t num_fill_styles = 1, std::size_t num_line_styles = 0);
void write_shape_with_style(BitWriter& w, const model::Shape& s, int shape_version);
void write_filter_list(BitWriter& w, std::span<const std::uint8_t> raw);

// A tag body with the code it goes under.
struct EncodedTag {
    std::uint16_t code = 0;
    Bytes body;
};

EncodedTag encode(const model::PlaceObject& p, std::uint8_t swf_version = 10);
EncodedTag encode(const model::RemoveObject& p);
EncodedTag encode(const model::SetBackgroundColor& p);
EncodedTag encode(const model::DefineBits& p);
EncodedTag encode(const model::JpegTables& p);
EncodedTag encode(const model::DefineBitsJpeg2& p);
EncodedTag encode(const model::DefineBitsJpeg3& p);
EncodedTag encode(const model::DefineBitsLossless& p);
EncodedTag encode(const model::DefineSound& p);
EncodedTag encode(const model::SoundStreamHead& p, bool version2);
EncodedTag encode(const model::SoundStreamBlock& p);
EncodedTag encode(const model::StartSound& p);
EncodedTag encode(const model::StartSound2& p);
EncodedTag encode(const model::DefineVideoStream& p);
EncodedTag encode(const model::VideoFrame& p);
EncodedTag encode(const model::DoAction& p);
EncodedTag encode(const model::DoInitAction& p);
EncodedTag encode(const model::DoAbc& p, bool version2);
EncodedTag encode(const model::SymbolClass& p);
EncodedTag encode(const model::ExportAssets& p);
EncodedTag encode(const model::FrameLabel& p);
EncodedTag encode(const model::FileAttributes& p);
EncodedTag encode(const model::Metadata& p);
EncodedTag encode(const model::DefineShape& p);
// The end edges are written from `end_records` (the record's own end_edges bytes are ignored).
EncodedTag encode(const model::DefineMorphShape& p, const std::vector<model::ShapeRecord>& end_records);
EncodedTag encode(const model::DefineFont& p);
EncodedTag encode(const model::DefineFont2& p);
EncodedTag encode(const model::DefineFont4& p);
EncodedTag encode(const model::DefineFontInfo& p);
EncodedTag encode(const model::DefineFontName& p);
EncodedTag encode(const model::DefineText& p);
EncodedTag encode(const model::DefineEditText& p);
EncodedTag encode(const model::DefineButton& p);
EncodedTag encode(const model::DefineButton2& p);

// RECORDHEADER + body; the long form when the body has 63 bytes or more, or when asked.
Bytes frame_tag(std::uint16_t code, std::span<const std::uint8_t> body, bool force_long = false);
inline Bytes frame_tag(const EncodedTag& t, bool force_long = false) { return frame_tag(t.code, t.body, force_long); }

// DefineSprite body from an id, frame count and the already framed nested tags.
EncodedTag define_sprite(std::uint16_t id, std::uint16_t frame_count, std::span<const std::uint8_t> framed_tags);

// A movie under construction: header fields and framed tags.
struct MovieWriter {
    std::uint8_t version = 10;
    model::Rect frame_size{0, 11000, 0, 8000};
    std::uint16_t frame_rate = 24 << 8;
    std::uint16_t frame_count = 1;
    Bytes tags;

    MovieWriter& add(const EncodedTag& t, bool force_long = false);
    MovieWriter& add(std::uint16_t code, std::span<const std::uint8_t> body = {}, bool force_long = false);
    MovieWriter& show_frame() { return add(1); }
    MovieWriter& end() { return add(0); }
    // The uncompressed file (FWS) with the right file length.
    Bytes fws() const;
};

// A zlib stream of `raw` at the given level (-1: zlib's default, 0 stores, 9 packs hardest);
// empty when zlib fails.
Bytes zlib_compress(std::span<const std::uint8_t> raw, int level = -1);

// A zlib stream (level 9) of `prefix` followed by `zeros` zero bytes, made without holding the
// zeros: a small file that inflates to far more than its size.
Bytes zlib_zero_stream(std::span<const std::uint8_t> prefix, std::size_t zeros);

// Recompresses an FWS file as CWS (zlib) or ZWS (LZMA).
Bytes to_cws(std::span<const std::uint8_t> fws);
Bytes to_zws(std::span<const std::uint8_t> fws);

// Seed files for the fuzz target: small movies covering every record kind.
std::vector<std::pair<std::string, Bytes>> seed_movies();

}  // namespace kavri_test::swf
