// Small SWF movies for the loading and analysis tests, built with the SWF test writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/swf_writer.hpp"

namespace swf_load_test {

namespace w = kavri_test::swf;
namespace model = kavriconverter_lib::engine::swf;
using Bytes = std::vector<std::uint8_t>;

// Selects the container form that pack produces from an uncompressed file.
enum class Packing { Fws, Cws, Zws };

// The input must be a complete uncompressed file, header included. For Fws it comes back as an
// unchanged copy.
inline Bytes pack(const Bytes& fws, Packing packing) {
    if (packing == Packing::Cws) return w::to_cws(fws);
    if (packing == Packing::Zws) return w::to_zws(fws);
    return fws;
}

// Joins the parts in the order given. An empty part adds nothing, so optional pieces can be passed
// as empty Bytes.
inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A count of zero or less gives an empty result.
inline Bytes repeat(const Bytes& one, int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), one.begin(), one.end());
    return out;
}

// One framed tag from raw body bytes.
inline Bytes tag(std::uint16_t code, const Bytes& body = {}, bool long_form = false) {
    // long_form asks for the header with the separate 32-bit length even where the body would fit
    // the short form, so tests can cover both header shapes.
    return w::frame_tag(code, body, long_form);
}
// Suits records whose encoder needs nothing but the record. DoAbc and SoundStreamHead take a
// further flag, so their helpers call encode and frame_tag directly.
template <class Record>
Bytes tag_of(const Record& record) {
    return w::frame_tag(w::encode(record));
}

inline Bytes end_tag() { return tag(0); }
inline Bytes show_frame() { return tag(1); }

// A whole SWF file around framed tags.
inline Bytes swf_file(const Bytes& tags, Packing packing = Packing::Fws, std::uint16_t frame_rate = 24 * 256,
                      std::uint16_t frame_count = 1, model::Rect stage = {0, 11000, 0, 8000},
                      std::uint8_t version = 10) {
    w::MovieWriter movie;
    movie.version = version;
    // The stage is in twips, 20 to a pixel, ordered x_min, x_max, y_min, y_max. The default 11000
    // by 8000 is 550 by 400 pixels.
    movie.frame_size = stage;
    // The rate is 8.8 fixed point: the default 24 * 256 is 0x1800, or 24 frames per second.
    movie.frame_rate = frame_rate;
    movie.frame_count = frame_count;
    // The tags are passed on as given, and this helper adds no End tag. Callers append end_tag()
    // themselves, which lets a test leave it out or put tags after it.
    movie.tags = tags;
    return pack(movie.fws(), packing);
}

// DefineShape with an empty edge list and the given numbers of solid and bitmap fills.
inline Bytes define_shape(std::uint16_t id, int solid_fills = 1, int bitmap_fills = 0) {
    model::DefineShape shape;
    shape.version = 1;
    shape.id = id;
    for (int i = 0; i < solid_fills; ++i) shape.shape.fill_styles.push_back(model::FillStyle{});
    for (int i = 0; i < bitmap_fills; ++i) {
        model::FillStyle fill;
        fill.type = model::FillStyleType::ClippedBitmap;
        // Bitmap fills refer to ids 100, 101 and so on. The helper does not define those bitmaps,
        // so a movie that needs them must add them under the same ids.
        fill.bitmap_id = static_cast<std::uint16_t>(100 + i);
        shape.shape.fill_styles.push_back(fill);
    }
    return tag_of(shape);
}

inline Bytes define_sprite(std::uint16_t id, const Bytes& inner_tags, std::uint16_t frames = 1) {
    // The sprite's own End tag is added here, so inner_tags should not bring one. The frames
    // argument is written as given and is not compared with the ShowFrame tags inside.
    return w::frame_tag(w::define_sprite(id, frames, concat({inner_tags, end_tag()})));
}

inline Bytes do_action(const Bytes& actions) {
    model::DoAction action;
    // A zero byte ends an action list, so callers pass the actions without it.
    action.actions = concat({actions, Bytes{0x00}});
    return tag_of(action);
}

// DoABC (72) carrying `size` bytes of bytecode, or DoABC2 (82) with flags and a name first.
inline Bytes do_abc(std::size_t size, bool with_name = false) {
    model::DoAbc abc;
    abc.flags = 1;
    // The name is filled in only for the form that writes it. The same flag goes to encode below,
    // which keeps the record and the chosen tag in step.
    if (with_name) abc.name = w::str("main");
    // The bytecode is one repeated filler byte, so only its length is meaningful.
    abc.abc_data.assign(size, 0x10);
    return w::frame_tag(w::encode(abc, with_name));
}

inline Bytes define_sound(std::uint16_t id) {
    model::DefineSound sound;
    sound.id = id;
    sound.format = 2;
    sound.rate = 3;
    sound.is_16bit = true;
    sound.is_stereo = true;
    sound.sample_count = 100;
    // The four data bytes are a token payload and are not sized to match sample_count.
    sound.data = {1, 2, 3, 4};
    return tag_of(sound);
}

// SoundStreamHead (18) or SoundStreamHead2 (45), uncompressed PCM.
inline Bytes sound_stream_head(bool version2 = false) {
    model::SoundStreamHead head;
    head.playback_rate = 2;
    head.stream_rate = 2;
    head.playback_16bit = head.stream_16bit = true;
    head.sample_count = 16;
    // Both versions share one record type, and the flag passed to encode selects which tag is
    // written.
    return w::frame_tag(w::encode(head, version2));
}

inline Bytes define_video_stream(std::uint16_t id) {
    model::DefineVideoStream video;
    video.id = id;
    // The stream declares 10 frames, but no frame tags are produced here.
    video.num_frames = 10;
    video.width = 64;
    video.height = 48;
    video.codec = 2;
    return tag_of(video);
}

// PlaceObject2 placing `character` at `depth`, optionally with a clip depth and a colour transform.
inline Bytes place_object2(std::uint16_t depth, std::uint16_t character, bool clip = false, bool cxform = false) {
    model::PlaceObject place;
    // One model type serves the PlaceObject variants, and this field selects which is written.
    place.version = 2;
    place.depth = depth;
    place.character_id = character;
    // A clip depth turns the character into a mask for the depths above it up to that value:
    // placed at depth 1, it covers up to depth 6.
    if (clip) place.clip_depth = static_cast<std::uint16_t>(depth + 5);
    // A default transform is enough to make the field present in the tag, and it carries no chosen
    // colour change.
    if (cxform) place.color_transform = model::ColorTransform{};
    return tag_of(place);
}

inline Bytes place_object3_blend(std::uint16_t depth, std::uint16_t character, std::uint8_t blend = 2) {
    model::PlaceObject place;
    // The blend mode field needs version 3, as PlaceObject2 has no place for it.
    place.version = 3;
    place.depth = depth;
    place.character_id = character;
    place.blend_mode = blend;
    return tag_of(place);
}

inline Bytes symbol_class(std::uint16_t id, const std::string& name) {
    model::SymbolClass symbols;
    symbols.symbols.push_back({id, w::str(name)});
    return tag_of(symbols);
}

inline Bytes export_assets(std::uint16_t id, const std::string& name) {
    model::ExportAssets assets;
    assets.assets.push_back({id, w::str(name)});
    return tag_of(assets);
}

// A DefineBitsLossless2 of 32-bit pixels (format 5) with the given zlib data.
inline Bytes define_bits_lossless2(std::uint16_t id, std::uint16_t width, std::uint16_t height, const Bytes& zlib) {
    model::DefineBitsLossless b;
    b.version = 2;
    b.id = id;
    b.format = 5;
    b.width = width;
    b.height = height;
    // The pixel data is stored as passed and not checked against width and height, so a test can
    // supply damaged or mismatched data.
    b.data = zlib;
    return tag_of(b);
}

inline Bytes define_bits_jpeg2(std::uint16_t id, const Bytes& image) {
    model::DefineBitsJpeg2 b;
    b.id = id;
    b.image_data = image;
    return tag_of(b);
}

inline Bytes define_button2(std::uint16_t id, std::uint16_t character) {
    model::DefineButton2 button;
    button.id = id;
    model::ButtonRecord record;
    // The record applies to the up state only, and the character it shows must be defined by the
    // caller.
    record.state_up = true;
    record.character_id = character;
    record.depth = 1;
    button.records.push_back(record);
    return tag_of(button);
}

}  // namespace swf_load_test
