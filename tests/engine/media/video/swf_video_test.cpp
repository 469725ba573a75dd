// Video streams read from SWF files by the parser and decoded natively, and the swf-video tool.
#include <gtest/gtest.h>

#include "engine/swf/swf_container.hpp"
#include "engine/swf/swf_tags.hpp"
#include "engine/media/video_decoder.hpp"
#include "engine/media/video/video_fixtures.hpp"

namespace lib = kavriconverter_lib;
namespace swf = lib::engine::swf;
using lib::engine::VideoDecoder;
using lib::engine::VideoImage;
using lib::engine::VideoStreamRecord;
namespace fs = std::filesystem;

namespace {

struct SwfVideo {
    VideoStreamRecord stream;
    std::vector<std::vector<uint8_t>> frames;
};

// The first video stream of an SWF and its VideoFrame data, through the parser.
std::optional<SwfVideo> first_video(const std::vector<uint8_t>& bytes) {
    auto file = swf::decompress(bytes);
    EXPECT_TRUE(file) << (file ? "" : file.error());
    if (!file) return std::nullopt;
    auto tags = swf::parse(*file);
    EXPECT_TRUE(tags);
    if (!tags) return std::nullopt;
    std::optional<SwfVideo> out;
    for (const auto& tag : *tags) {
        if (const auto* def = tag.get<swf::DefineVideoStream>(); def && !out) {
            out = SwfVideo{{def->id, def->num_frames, def->width, def->height, def->codec}, {}};
        } else if (const auto* vf = tag.get<swf::VideoFrame>(); vf && out && vf->stream_id == out->stream.id) {
            out->frames.push_back(vf->data);
        }
    }
    return out;
}

void expect_native_decode(const SwfVideo& video, const std::vector<std::vector<uint8_t>>& reference) {
    ASSERT_EQ(video.frames.size(), reference.size());
    std::optional<VideoImage> last;
    for (size_t k = 0; k < video.frames.size(); ++k) {
        auto image = VideoDecoder::decode_frame(video.frames[k], video.stream, last ? &*last : nullptr);
        ASSERT_TRUE(image) << "frame " << k;
        ASSERT_TRUE(image->data == reference[k]) << "frame " << k << " differs from FFmpeg's decode";
        last = std::move(image);
    }
}

}  // namespace

// Screen Video in an FFmpeg-made SWF, in each container form.
TEST(SwfVideo, ScreenVideoFromFfmpegSwf) {
    kavri_test::TempDir dir;
    fs::path made = dir / "sv.swf";
    video_test::testsrc(made, "flashsv", "150x100", "1.5");
    if (HasFatalFailure()) return;
    auto reference = video_test::ffmpeg_rgba_frames(made, dir / "ref.raw", 150, 100);
    auto fws = video_test::read_bytes(made);
    for (const auto& bytes : {fws, video_test::to_cws(fws), video_test::to_zws(fws)}) {
        auto video = first_video(bytes);
        ASSERT_TRUE(video);
        EXPECT_EQ(video->stream.codec, 3);
        EXPECT_EQ(video->stream.width, 150);
        expect_native_decode(*video, reference);
    }
}

// Screen Video v2: FFmpeg's SWF muxer does not take it, so its FLV packets go into an SWF of
// our own, each after its frame-type/codec byte as SWF files carry them; the reference is
// FFmpeg's decode of the FLV.
TEST(SwfVideo, ScreenVideoV2InSwf) {
    kavri_test::TempDir dir;
    fs::path flv = dir / "sv2.flv";
    video_test::testsrc(flv, "flashsv2", "100x70", "1.5", "-g 6");
    if (HasFatalFailure()) return;
    auto reference = video_test::ffmpeg_rgba_frames(flv, dir / "ref.raw", 100, 70);
    auto packets = video_test::flv_video_packets(flv);
    std::vector<uint8_t> tags = video_test::bitmap_tag(3);
    auto def = video_test::define_video_stream(9, uint16_t(packets.size()), 100, 70, 6);
    tags.insert(tags.end(), def.begin(), def.end());
    for (size_t k = 0; k < packets.size(); ++k) {
        std::vector<uint8_t> data = {uint8_t(packets[k].key ? 0x16 : 0x26)};
        data.insert(data.end(), packets[k].data.begin(), packets[k].data.end());
        for (const auto& t : {video_test::video_frame_tag(9, uint16_t(k), data), video_test::show_frame_tag()})
            tags.insert(tags.end(), t.begin(), t.end());
    }
    auto video = first_video(video_test::to_cws(video_test::fws_file(100, 70, uint16_t(packets.size()), tags)));
    ASSERT_TRUE(video);
    EXPECT_EQ(video->stream.id, 9);
    expect_native_decode(*video, reference);
}

// kavri-dev swf-video writes one PNG per image; FFmpeg reads them back equal to its own decode.
TEST(SwfVideo, ToolWritesPngFrames) {
    kavri_test::TempDir dir;
    kavri_test::TempDir tmp;
    for (auto [codec, name] : {std::pair{"flv", "h263"}, std::pair{"flashsv", "sv"}}) {
        SCOPED_TRACE(name);
        fs::path made = dir / (std::string(name) + ".swf");
        video_test::testsrc(made, codec, "64x48", "0.8");
        if (HasFatalFailure()) return;
        auto reference = video_test::ffmpeg_rgba_frames(made, dir / "ref.raw", 64, 48);
        fs::path out = dir / name;
        int rc = kavri_test::run_shell("TMPDIR=" + video_test::quote(tmp.path()) + " " +
                                       video_test::quote(KAVRI_DEV_TOOL) + " swf-video " + video_test::quote(made) +
                                       " " + video_test::quote(out) + " > /dev/null 2>&1");
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(fs::exists(out / "frame_00007.png"));
        EXPECT_FALSE(fs::exists(out / "frame_00008.png"));
        auto back = video_test::ffmpeg_rgba_frames(out / "frame_%05d.png", dir / "back.raw", 64, 48);
        ASSERT_EQ(back.size(), reference.size());
        for (size_t k = 0; k < back.size(); ++k) EXPECT_TRUE(back[k] == reference[k]) << "frame " << k;
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}
