#include "engine/document/movie_diagnostics.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/document/character_bitmaps.hpp"

namespace kavriconverter_lib::engine {

using swf::TagKind;

namespace {

std::string action_text(const PlaceAction& action) {
    switch (action.kind) {
        case PlaceAction::Kind::Place: return fmt::format("Place({})", action.character_id);
        case PlaceAction::Kind::Modify: return "Modify";
        case PlaceAction::Kind::Replace: return fmt::format("Replace({})", action.character_id);
    }
    return "Modify";
}

std::string optional_id_text(const std::optional<std::uint16_t>& id) {
    return id ? fmt::format("Some({})", *id) : std::string("None");
}

std::string sound_compression_name(std::uint8_t format) {
    switch (format) {
        case 0: return "UncompressedUnknownEndian";
        case 1: return "Adpcm";
        case 2: return "Mp3";
        case 3: return "Uncompressed";
        case 4: return "Nellymoser16Khz";
        case 5: return "Nellymoser8Khz";
        case 6: return "Nellymoser";
        case 11: return "Speex";
        default: return fmt::format("Unknown({})", format);
    }
}

std::string sound_format_text(const swf::DefineSound& s) {
    static constexpr std::uint32_t kRates[4] = {5512, 11025, 22050, 44100};
    return fmt::format("SoundFormat {{ compression: {}, sample_rate: {}, is_stereo: {}, is_16_bit: {} }}",
                       sound_compression_name(s.format), kRates[s.rate & 3], s.is_stereo, s.is_16bit);
}

std::string frame_summary_entry(const FrameTag& tag) {
    if (const auto* p = tag.get<frame_tag::PlaceObject>())
        return fmt::format("Place({}, depth={})", action_text(p->action), p->depth);
    if (const auto* r = tag.get<frame_tag::RemoveObject>())
        return fmt::format("Remove(depth={}, char={})", r->depth, optional_id_text(r->character_id));
    return fmt::format("Discriminant({})", tag.value.index());
}

}  // namespace

std::string_view tag_statistics_label(const swf::Tag& tag) {
    switch (tag.code_kind()) {
        case TagKind::ExportAssets: return "ExportAssets";
        case TagKind::ShowFrame: return "ShowFrame";
        case TagKind::DefineBits: return "DefineBits";
        case TagKind::DefineBitsJpeg2: return "DefineBitsJpeg2";
        case TagKind::DefineBitsJpeg3: return "DefineBitsJpeg3";
        case TagKind::DefineBitsLossless: return "DefineBitsLossless";
        case TagKind::DefineButton: return "DefineButton";
        case TagKind::DefineButton2: return "DefineButton2";
        case TagKind::DefineEditText: return "DefineEditText";
        case TagKind::DefineFont: return "DefineFont";
        case TagKind::DefineFont2: return "DefineFont2";
        case TagKind::DefineFont4: return "DefineFont4";
        case TagKind::DefineMorphShape: return "DefineMorphShape";
        case TagKind::DefineShape: return "DefineShape";
        case TagKind::DefineSound: return "DefineSound";
        case TagKind::DefineSprite: return "DefineSprite";
        case TagKind::DefineText: return "DefineText";
        case TagKind::DefineText2: return "DefineText2";
        case TagKind::DefineVideoStream: return "DefineVideoStream";
        case TagKind::DoAbc: return "DoAbc";
        case TagKind::DoAbc2: return "DoAbc2";
        case TagKind::DoAction: return "DoAction";
        case TagKind::DoInitAction: return "DoInitAction";
        case TagKind::End: return "End";
        case TagKind::Metadata: return "Metadata";
        case TagKind::SetBackgroundColor: return "SetBackgroundColor";
        case TagKind::SoundStreamBlock: return "SoundStreamBlock";
        case TagKind::SoundStreamHead: return "SoundStreamHead";
        case TagKind::StartSound: return "StartSound";
        case TagKind::SymbolClass: return "SymbolClass";
        case TagKind::PlaceObject: return "PlaceObject";
        case TagKind::RemoveObject: return "RemoveObject";
        case TagKind::FileAttributes: return "FileAttributes";
        case TagKind::FrameLabel: return "FrameLabel";
        case TagKind::Unknown: return tag.code == static_cast<std::uint16_t>(swf::TagCode::FreeCharacter) ? "FreeCharacter" : "Unknown";
        default: return "Other";
    }
}

std::string placement_sequence_text(const swf::PlaceObject& r) {
    PlaceAction action = place_action(r);
    std::optional<std::uint16_t> shown;
    if (action.kind != PlaceAction::Kind::Modify) shown = action.character_id;
    return fmt::format("PlaceObject({}, depth={}, char={})", action_text(action), r.depth, optional_id_text(shown));
}

std::string tag_sequence_text(const swf::Tag& tag) {
    auto discriminant = [&] { return fmt::format("Other(Discriminant({}))", static_cast<int>(tag.kind)); };
    // A known kind whose record is missing is reported by its number.
    if (tag.kind != TagKind::Unknown && !tag.has_record()) {
        switch (tag.kind) {
            case TagKind::ShowFrame: return "ShowFrame";
            case TagKind::End: return "End";
            case TagKind::SoundStreamHead: return "SoundStreamHead";
            case TagKind::SoundStreamBlock: return "SoundStreamBlock";
            case TagKind::Metadata: return "Metadata";
            case TagKind::FileAttributes: return "FileAttributes";
            default: return discriminant();
        }
    }
    switch (tag.kind) {
        case TagKind::ShowFrame: return "ShowFrame";
        case TagKind::End: return "End";
        case TagKind::Metadata: return "Metadata";
        case TagKind::SoundStreamHead: return "SoundStreamHead";
        case TagKind::SoundStreamBlock: return "SoundStreamBlock";
        case TagKind::FileAttributes: return "FileAttributes";
        case TagKind::ExportAssets:
            return fmt::format("ExportAssets({} assets)", tag.record_as<swf::ExportAssets>().assets.size());
        case TagKind::DefineShape: {
            const auto& r = tag.record_as<swf::DefineShape>();
            return fmt::format("DefineShape(id={}, v={}, {} records, {} fills)", r.id, r.version,
                               r.shape.records.size(), r.shape.fill_styles.size());
        }
        case TagKind::DefineMorphShape: {
            const auto& r = tag.record_as<swf::DefineMorphShape>();
            return fmt::format("DefineMorphShape(id={}, v={})", r.id, r.version);
        }
        case TagKind::DefineSprite: {
            const auto& r = tag.record_as<swf::DefineSprite>();
            return fmt::format("DefineSprite(id={}, frames={})", r.id, r.frame_count);
        }
        case TagKind::DefineBits: return fmt::format("DefineBits(id={})", tag.record_as<swf::DefineBits>().id);
        case TagKind::DefineBitsJpeg2:
            return fmt::format("DefineBitsJpeg2(id={})", tag.record_as<swf::DefineBitsJpeg2>().id);
        case TagKind::DefineBitsJpeg3: {
            const auto& r = tag.record_as<swf::DefineBitsJpeg3>();
            return fmt::format("DefineBitsJpeg3(id={}, data={}, alpha={})", r.id, r.image_data.size(),
                               r.alpha_data.size());
        }
        case TagKind::DefineBitsLossless: {
            const auto& r = tag.record_as<swf::DefineBitsLossless>();
            return fmt::format("DefineBitsLossless(id={}, {}x{}, fmt={})", r.id, r.width, r.height,
                               lossless_format_name(r.format, r.color_table_size));
        }
        case TagKind::DefineButton: return fmt::format("DefineButton(id={})", tag.record_as<swf::DefineButton>().id);
        case TagKind::DefineButton2:
            return fmt::format("DefineButton2(id={})", tag.record_as<swf::DefineButton2>().id);
        case TagKind::DefineEditText:
            return fmt::format("DefineEditText(id={})", tag.record_as<swf::DefineEditText>().id);
        case TagKind::DefineFont: return fmt::format("DefineFont(id={})", tag.record_as<swf::DefineFont>().id);
        case TagKind::DefineFont2: return fmt::format("DefineFont2(id={})", tag.record_as<swf::DefineFont2>().id);
        case TagKind::DefineFont4: return fmt::format("DefineFont4(id={})", tag.record_as<swf::DefineFont4>().id);
        case TagKind::DefineText: return fmt::format("DefineText(id={})", tag.record_as<swf::DefineText>().id);
        case TagKind::DefineText2: return fmt::format("DefineText2(id={})", tag.record_as<swf::DefineText>().id);
        case TagKind::DefineSound: {
            const auto& r = tag.record_as<swf::DefineSound>();
            return fmt::format("DefineSound(id={}, fmt={})", r.id, sound_format_text(r));
        }
        case TagKind::DefineVideoStream: {
            const auto& r = tag.record_as<swf::DefineVideoStream>();
            return fmt::format("DefineVideoStream(id={}, {}x{}, codec={})", r.id, r.width, r.height,
                               video_codec_name(r.codec));
        }
        case TagKind::DoAction: return fmt::format("DoAction({} bytes)", tag.record_as<swf::DoAction>().actions.size());
        case TagKind::DoInitAction: {
            const auto& r = tag.record_as<swf::DoInitAction>();
            return fmt::format("DoInitAction(id={}, {} bytes)", r.sprite_id, r.actions.size());
        }
        case TagKind::DoAbc: return fmt::format("DoAbc({} bytes)", tag.record_as<swf::DoAbc>().abc_data.size());
        case TagKind::DoAbc2: return fmt::format("DoAbc2({} bytes)", tag.record_as<swf::DoAbc>().abc_data.size());
        case TagKind::SymbolClass:
            return fmt::format("SymbolClass({} symbols)", tag.record_as<swf::SymbolClass>().symbols.size());
        case TagKind::FrameLabel: return fmt::format("FrameLabel({})", record_text(tag.record_as<swf::FrameLabel>().name));
        case TagKind::SetBackgroundColor: {
            const auto& c = tag.record_as<swf::SetBackgroundColor>().color;
            return fmt::format("SetBackgroundColor({}, {}, {})", c.r, c.g, c.b);
        }
        case TagKind::PlaceObject: return placement_sequence_text(tag.record_as<swf::PlaceObject>());
        case TagKind::RemoveObject: {
            const auto& r = tag.record_as<swf::RemoveObject>();
            return fmt::format("RemoveObject(depth={}, char={})", r.depth, optional_id_text(r.character_id));
        }
        case TagKind::VideoFrame: {
            const auto& r = tag.record_as<swf::VideoFrame>();
            return fmt::format("VideoFrame(stream={}, frame={}, {} bytes)", r.stream_id, r.frame_num, r.data.size());
        }
        case TagKind::Unknown: return fmt::format("Unknown(code={}, {} bytes)", tag.code, tag.data.size());
        default: return discriminant();
    }
}

std::string frame_summary_text(const FrameTagList& frame) {
    std::vector<std::string> entries;
    for (const auto& t : frame)
        if (t.kind() != FrameTag::Kind::ShowFrame) entries.push_back(frame_summary_entry(t));
    return entries.empty() ? "<empty - no control tags>" : fmt::format("{}", fmt::join(entries, ", "));
}

bool is_show_frame_only(const FrameTagList& frame) {
    return std::all_of(frame.begin(), frame.end(),
                       [](const FrameTag& t) { return t.kind() == FrameTag::Kind::ShowFrame; });
}

}  // namespace kavriconverter_lib::engine
