/*
 * Turns error values into display text. The kind selects a prefix and the stored message follows
 * it, while system errors get the platform's description and their number.
 */
#include "error.hpp"

#include <cstring>

namespace kavriconverter_lib {

std::string os_error_text(int errno_value) {
    return std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) + ")";
}

std::string os_error_text(std::error_code code) { return os_error_text(code.value()); }

std::string AppError::to_string() const {
    switch (kind_) {
        // A text given through io_text wins over the system code. An empty text falls back to the
        // code, so errors made by io or io_errno are described by the system.
        case Kind::Io: return "IO error: " + (message_.empty() ? os_error_text(io_code_) : message_);
        case Kind::SwfParse: return "SWF parse error: " + message_;
        case Kind::SwfRuntime: return "SWF runtime error: " + message_;
        case Kind::Render: return "Render error: " + message_;
        case Kind::Audio: return "Audio error: " + message_;
        case Kind::Encoder: return "Encoder error: " + message_;
        case Kind::FfmpegNotFound: return "FFmpeg not found. Please place ffmpeg in 3rd/ffmpeg/ directory.";
        case Kind::Pipeline: return "Pipeline error: " + message_;
        case Kind::Job: return "Job error: " + message_;
        case Kind::Config: return "Config error: " + message_;
        case Kind::System: return "System error: " + message_;
        case Kind::Other: return message_;
    }
    // Reached only if kind_ holds none of the listed values.
    return message_;
}

}  // namespace kavriconverter_lib
