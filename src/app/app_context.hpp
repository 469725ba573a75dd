// The application context built once at start-up, on a thread with an 8 MiB stack: the checked
// front-end file table and the default window icon (the 16-pixel image of /icon.ico).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "engine/image/image_decode.hpp"
#include "error.hpp"

namespace kavriconverter_lib::app {

inline constexpr std::size_t kContextThreadStack = 8'388'608;

struct AppContext {
    engine::RgbaImage window_icon;  // 16 x 16 RGBA, 1,024 bytes
};

// The 16 x 16 PNG image of an .ico file, decoded to RGBA.
Result<engine::RgbaImage> icon_image_16(std::span<const std::uint8_t> ico);

// Builds the context from the embedded files: the page must be there and the icon decode.
Result<AppContext> generated_app_context();

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it. Fails when the
// thread cannot be started.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace kavriconverter_lib::app
