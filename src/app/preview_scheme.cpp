/*
 * Maps a request path to a frame request, judges who may have frames, and packs a frame into one
 * contiguous body. The three public functions share no state and depend only on their arguments.
 * The body's field order is also written into the page script's readFrame, so a change to the
 * layout has to be made in both places.
 */
#include "app/preview_scheme.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "app/bridge.hpp"
#include "engine/image/image_encode.hpp"

namespace kavriconverter_lib::app {

namespace {

constexpr std::string_view kJpegSuffix = ".jpeg";

// The match is exact and case-sensitive; an empty name or one with a trailing slash gives none.
std::optional<commands::PreviewStep> step_named(std::string_view name) {
    if (name == "frame") return commands::PreviewStep::Current;
    if (name == "advance") return commands::PreviewStep::Next;
    return std::nullopt;
}

// Cuts the view to the smaller of the expected and the held size, so a short buffer is never read
// past its end. A 2x2 frame expects 16 bytes: 20 held bytes give 16, 12 give 12. Widening to
// size_t before multiplying avoids 32-bit wraparound.
std::span<const std::uint8_t> rgba_picture(const service::PreviewFrame& frame) {
    std::size_t bytes = std::size_t{frame.width} * frame.height * 4;
    return std::span(frame.rgba).first(std::min(bytes, frame.rgba.size()));
}

// The page paints an exact picture with its alpha over the preview screen; a JPEG has none, so
// the picture is laid over that same colour first and both look alike.
std::optional<std::vector<std::uint8_t>> jpeg_picture(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                       std::uint32_t height) {
    // Flattening works in place and the frame is const, so it gets a copy.
    std::vector<std::uint8_t> flat(rgba.begin(), rgba.end());
    engine::flatten_over_background(flat, width, height, kPreviewScreenColor);
    auto encoded = engine::encode_jpeg(flat, width, height, kPreviewJpegQuality);
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
}

}  // namespace

std::optional<PreviewFrameRequest> preview_request_for_path(std::string_view path) {
    if (!path.starts_with(kPreviewPathPrefix)) return std::nullopt;
    std::string_view name = path.substr(kPreviewPathPrefix.size());
    PictureEncoding encoding = PictureEncoding::Rgba;
    // The suffix has to go before the name is looked up: "/preview/advance.jpeg" becomes
    // "advance.jpeg", then "advance" with Jpeg.
    if (name.ends_with(kJpegSuffix)) {
        name.remove_suffix(kJpegSuffix.size());
        encoding = PictureEncoding::Jpeg;
    }
    auto step = step_named(name);
    if (!step) return std::nullopt;
    return PreviewFrameRequest{*step, encoding};
}

// An empty run key refuses every request, so an empty header can't match it. The header's presence
// is tested before it is dereferenced.
bool preview_request_allowed(const PreviewRequestFacts& facts, std::string_view page_key) {
    return facts.from_our_view && is_own_page(facts.view_uri) && facts.method == "GET" && facts.page_key &&
           !page_key.empty() && *facts.page_key == page_key;
}

std::vector<std::uint8_t> preview_frame_body(const service::PreviewFrame& frame, PictureEncoding encoding) {
    std::span<const std::uint8_t> rgba = rgba_picture(frame);
    std::vector<std::uint8_t> jpeg;
    // The encoder gets only a complete picture. If this test or the encoding fails, `jpeg` stays
    // empty, which selects RGBA further down.
    if (encoding == PictureEncoding::Jpeg && rgba.size() == std::size_t{frame.width} * frame.height * 4) {
        if (auto encoded = jpeg_picture(rgba, frame.width, frame.height)) jpeg = std::move(*encoded);
    }
    const std::array<std::uint32_t, kPreviewHeaderValues> header = {
        frame.width,
        frame.height,
        frame.frame,
        frame.audio_sample_rate,
        frame.audio_channels,
        static_cast<std::uint32_t>(frame.audio_pcm.size()),
        static_cast<std::uint32_t>(jpeg.size()),
    };
    // An RGBA picture always takes width * height * 4 bytes; what the frame lacks stays zero.
    std::size_t picture_bytes = jpeg.empty() ? std::size_t{frame.width} * frame.height * 4 : jpeg.size();
    // The sound precedes the picture so that it starts at byte 28, an even offset as Int16Array
    // requires; after a JPEG of odd length it would not. A 2x2 RGBA frame with 4 samples takes 28
    // + 8 + 16 = 52 bytes, the picture starting at 36.
    std::size_t pcm_bytes = frame.audio_pcm.size() * sizeof(std::int16_t);
    std::vector<std::uint8_t> body(kPreviewHeaderBytes + pcm_bytes + picture_bytes);
    std::uint8_t* out = body.data();
    std::memcpy(out, header.data(), kPreviewHeaderBytes);
    out += kPreviewHeaderBytes;
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (pcm_bytes) std::memcpy(out, frame.audio_pcm.data(), pcm_bytes);
    out += pcm_bytes;
    std::span<const std::uint8_t> picture = jpeg.empty() ? rgba : std::span<const std::uint8_t>(jpeg);
    if (!picture.empty()) std::memcpy(out, picture.data(), picture.size());
    return body;
}

}  // namespace kavriconverter_lib::app
