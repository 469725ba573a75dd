// The page's preview frames as binary bodies, free of GTK: which address asks for which frame,
// who may ask, and the body's layout.
//
//   GET kavri://localhost/preview/frame     the current frame (as get_preview_frame)
//   GET kavri://localhost/preview/advance   the next frame (as advance_preview_frame)
//   ... with ".jpeg" appended (/preview/advance.jpeg): the picture as a JPEG, for playback
//
// A request must come from our view showing our page, by GET, and carry the run's page key in
// the kPreviewKeyHeader header; anything else is answered 403. Answers are never cached. A body
// is seven 32-bit unsigned values in the host's byte order (width, height, frame, audio sample
// rate, audio channels, audio sample count, JPEG byte count), the sound's signed 16-bit samples
// in the host's byte order, then the picture: the JPEG when its byte count is above 0, else
// width * height * 4 RGBA bytes. A failed call answers 500 with the command's error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/preview_commands.hpp"
#include "engine/pipeline/frame_ops.hpp"
#include "service/preview.hpp"

namespace kavriconverter_lib::app {

inline constexpr std::string_view kPreviewPathPrefix = "/preview/";
inline constexpr std::string_view kPreviewKeyHeader = "X-Kavri-Page-Key";
inline constexpr std::size_t kPreviewHeaderValues = 7;
inline constexpr std::size_t kPreviewHeaderBytes = kPreviewHeaderValues * sizeof(std::uint32_t);
inline constexpr int kPreviewJpegQuality = 85;
// The colour behind the page's preview canvas (the preview screen in ui/styles.css); a JPEG
// picture is flattened over it.
inline constexpr engine::Rgb kPreviewScreenColor{0, 0, 0};

using PreviewFrameResult = std::expected<service::PreviewFrame, std::string>;
// Runs one frame request off the calling thread; calls `done` exactly once, from any thread.
using PreviewFrameHandler =
    std::function<void(commands::PreviewStep step, std::function<void(PreviewFrameResult)> done)>;

enum class PictureEncoding { Rgba, Jpeg };

struct PreviewFrameRequest {
    commands::PreviewStep step;
    PictureEncoding encoding;
    bool operator==(const PreviewFrameRequest&) const = default;
};

// The request a path below kPreviewPathPrefix names; none for any other path.
std::optional<PreviewFrameRequest> preview_request_for_path(std::string_view path);

// What the shell knows of a request for a frame.
struct PreviewRequestFacts {
    bool from_our_view = false;
    std::string_view view_uri;  // the address the requesting view shows
    std::string_view method;
    std::optional<std::string_view> page_key;  // the key header, when sent
};

// Only our page's own script may read frames.
bool preview_request_allowed(const PreviewRequestFacts& facts, std::string_view page_key);

// A JPEG picture is the RGBA one laid over kPreviewScreenColor; a JPEG that cannot be made gives
// the RGBA picture.
std::vector<std::uint8_t> preview_frame_body(const service::PreviewFrame& frame, PictureEncoding encoding);

}  // namespace kavriconverter_lib::app
