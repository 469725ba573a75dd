// kavri-dev swf-video FILE OUTDIR: the decoded images of the first video stream as PNG files.
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "commands.hpp"
#include "engine/image/image_encode.hpp"
#include "engine/swf/swf_container.hpp"
#include "engine/swf/swf_tags.hpp"
#include "engine/media/video_decoder.hpp"

namespace {

namespace eng = kavriconverter_lib::engine;
namespace fs = std::filesystem;

int run(const std::vector<std::string>& args) {
    if (args.size() != 2) return kavri_dev::usage_error("swf-video FILE OUTDIR");
    const fs::path input = args[0];
    const fs::path out_dir = args[1];

    const auto read = kavri_dev::read_swf_input("swf-video", input);
    if (!read) return 1;
    const std::vector<uint8_t>& bytes = *read;
    auto file = eng::swf::decompress(bytes);
    if (!file) {
        fmt::print(stderr, "{}: {}\n", input.string(), file.error());
        return 1;
    }
    auto tags = eng::swf::parse(*file);
    if (!tags) {
        fmt::print(stderr, "{}: {}\n", input.string(), tags.error());
        return 1;
    }

    std::optional<eng::VideoStreamRecord> stream;
    // Views, not copies: the bytes behind the tags must stay alive and unchanged until the last
    // frame is decoded.
    std::vector<std::span<const uint8_t>> frames;
    for (const auto& tag : *tags) {
        // The first definition fixes the stream and later ones are ignored. A frame is kept only
        // if it comes after that definition and carries the same id, so frames of other streams
        // are dropped.
        if (const auto* def = tag.get<eng::swf::DefineVideoStream>(); def && !stream) {
            stream = eng::VideoStreamRecord{def->id, def->num_frames, def->width, def->height, def->codec};
        } else if (const auto* vf = tag.get<eng::swf::VideoFrame>(); vf && stream && vf->stream_id == stream->id) {
            frames.emplace_back(vf->data);
        }
    }
    if (!stream) {
        fmt::print(stderr, "{}: no video stream\n", input.string());
        return 1;
    }
    // The frame count is the number of frame tags collected, not the number declared in the stream
    // definition.
    fmt::print("stream id={} {}x{} codec={} frames={}\n", stream->id, stream->width, stream->height,
               eng::video_codec_name(stream->codec), frames.size());

    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec) {
        fmt::print(stderr, "cannot create {}: {}\n", out_dir.string(), ec.message());
        return 1;
    }
    size_t written = 0;
    // Files are numbered by images written, and the counter moves only after a successful write,
    // so the names have no gaps. When a frame yields no image, later numbers fall behind the
    // stream's own frame index.
    auto save = [&](const eng::VideoImage& image) {
        fs::path path = out_dir / fmt::format("frame_{:05}.png", written);
        if (auto status = eng::write_png_file(path, image.data, image.width, image.height); !status) {
            fmt::print(stderr, "{}: {}\n", path.string(), status.error().to_string());
            return false;
        }
        ++written;
        return true;
    };

    // These codec numbers go through one running StreamingDecoder, which gets the whole SWF; the
    // others are decoded frame by frame from the collected data.
    const bool streamed = stream->codec == 2 || stream->codec == 4 || stream->codec == 5;
    if (streamed) {
        auto decoder = eng::StreamingDecoder::start(bytes, *stream);
        if (!decoder) {
            fmt::print(stderr, "cannot start the FFmpeg decoder\n");
            return 1;
        }
        for (uint32_t k = 0; k < frames.size(); ++k) {
            auto image = decoder->read_frame(k);
            // The first frame without an image ends the loop. Files written so far stay, and the
            // count check at the end makes the exit status 1.
            if (!image) break;
            if (!save(*image)) return 1;
        }
    } else {
        // Holds the previous image, which the next decode call receives, so it is replaced only
        // after that call returns. If a frame fails, the old image is saved again: with frame 0
        // decoded and frame 1 failing, frame_00001.png repeats frame_00000.png. Failures before
        // the first image write nothing.
        std::optional<eng::VideoImage> last;
        for (const auto& data : frames) {
            auto image = eng::VideoDecoder::decode_frame(data, *stream, last ? &*last : nullptr);
            if (image) last = std::move(image);
            if (!last || last->data.empty()) continue;
            if (!save(*last)) return 1;
        }
    }
    fmt::print("{} frames written to {}\n", written, out_dir.string());
    // Success means one PNG for each collected frame; a stream without frames also passes, as 0
    // equals 0.
    return written == frames.size() ? 0 : 1;
}

kavri_dev::Registration reg("swf-video", "write the images of an SWF's first video stream as PNG files", run);

}  // namespace
