#include "app/preview_scheme.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "app/bridge.hpp"

namespace kavriconverter_lib::app {

std::optional<commands::PreviewStep> preview_step_for_path(std::string_view path) {
    if (!path.starts_with(kPreviewPathPrefix)) return std::nullopt;
    std::string_view name = path.substr(kPreviewPathPrefix.size());
    if (name == "frame") return commands::PreviewStep::Current;
    if (name == "advance") return commands::PreviewStep::Next;
    return std::nullopt;
}

bool preview_request_allowed(const PreviewRequestFacts& facts, std::string_view page_key) {
    return facts.from_our_view && is_own_page(facts.view_uri) && facts.method == "GET" && facts.page_key &&
           !page_key.empty() && *facts.page_key == page_key;
}

std::vector<std::uint8_t> preview_frame_body(const service::PreviewFrame& frame) {
    const std::array<std::uint32_t, kPreviewHeaderValues> header = {
        frame.width,
        frame.height,
        frame.frame,
        frame.audio_sample_rate,
        frame.audio_channels,
        static_cast<std::uint32_t>(frame.audio_pcm.size()),
    };
    // The picture always takes width * height * 4 bytes, so that the sound is found where the
    // header says.
    std::size_t picture_bytes = std::size_t{frame.width} * frame.height * 4;
    std::size_t pcm_bytes = frame.audio_pcm.size() * sizeof(std::int16_t);
    std::vector<std::uint8_t> body(kPreviewHeaderBytes + picture_bytes + pcm_bytes);
    std::uint8_t* out = body.data();
    std::memcpy(out, header.data(), kPreviewHeaderBytes);
    out += kPreviewHeaderBytes;
    if (!frame.rgba.empty()) std::memcpy(out, frame.rgba.data(), std::min(picture_bytes, frame.rgba.size()));
    out += picture_bytes;
    if (pcm_bytes) std::memcpy(out, frame.audio_pcm.data(), pcm_bytes);
    return body;
}

}  // namespace kavriconverter_lib::app
