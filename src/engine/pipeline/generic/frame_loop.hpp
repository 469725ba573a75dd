// What the two frame routes (the image-sequence export and the frame pipeline) share: the frame
// sizes they check, the read buffer, and the loop that takes one decoded frame after another
// while honouring pause and cancel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/pipeline/generic_decoder.hpp"
#include "error.hpp"

namespace kavriconverter_lib::engine::generic {

inline constexpr std::size_t kFrameReadBuffer = 4 * 1024 * 1024;

// Both the decoder's and the output's frame size must be usable.
Status check_frame_sizes(const DecoderRequest& decoder, const EncoderConfig& encoder);

enum class LoopEnd { Cancelled, CancelledWhilePaused, DecoderEnded, Stopped };

struct LoopOutcome {
    LoopEnd end;
    std::string detail;  // the read error of DecoderEnded
};

// Takes one frame after another from `next_frame` and hands it to `on_frame` until the run is
// cancelled, the decoder's output ends or fails, or `on_frame` returns false.
template <class NextFrame, class OnFrame>
LoopOutcome decode_frames(const ConversionControl& control, NextFrame&& next_frame, OnFrame&& on_frame) {
    for (;;) {
        if (control.cancel_requested()) return {LoopEnd::Cancelled, {}};
        if (hold_while_paused(*control.pause, *control.cancel)) return {LoopEnd::CancelledWhilePaused, {}};
        Result<std::span<std::uint8_t>> frame = next_frame();
        if (!frame) return {LoopEnd::DecoderEnded, frame.error().to_string()};
        if (!on_frame(*frame)) return {LoopEnd::Stopped, {}};
    }
}

}  // namespace kavriconverter_lib::engine::generic
