// The program-wide error value and the Result alias every fallible operation returns.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace kavriconverter_lib {

class AppError {
public:
    enum class Kind {
        Io,
        SwfParse,
        SwfRuntime,
        Render,
        Audio,
        Encoder,
        FfmpegNotFound,
        Pipeline,
        Job,
        Config,
        System,
        Other,
    };

    static AppError io(std::error_code code) { return AppError(Kind::Io, {}, code); }
    static AppError io_errno(int errno_value) { return io(std::error_code(errno_value, std::generic_category())); }
    // An Io error described by a text of its own ("not a regular file") instead of a system code.
    static AppError io_text(std::string m) { return AppError(Kind::Io, std::move(m)); }
    static AppError swf_parse(std::string m) { return AppError(Kind::SwfParse, std::move(m)); }
    static AppError swf_runtime(std::string m) { return AppError(Kind::SwfRuntime, std::move(m)); }
    static AppError render(std::string m) { return AppError(Kind::Render, std::move(m)); }
    static AppError audio(std::string m) { return AppError(Kind::Audio, std::move(m)); }
    static AppError encoder(std::string m) { return AppError(Kind::Encoder, std::move(m)); }
    static AppError ffmpeg_not_found() { return AppError(Kind::FfmpegNotFound, {}); }
    static AppError pipeline(std::string m) { return AppError(Kind::Pipeline, std::move(m)); }
    static AppError job(std::string m) { return AppError(Kind::Job, std::move(m)); }
    static AppError config(std::string m) { return AppError(Kind::Config, std::move(m)); }
    static AppError system(std::string m) { return AppError(Kind::System, std::move(m)); }
    static AppError other(std::string m) { return AppError(Kind::Other, std::move(m)); }

    Kind kind() const { return kind_; }
    // The message of a text kind (or of io_text); empty for other Io errors and FfmpegNotFound.
    const std::string& message() const { return message_; }
    // The operating-system error of an Io error.
    std::error_code io_code() const { return io_code_; }

    // The display text: the kind's prefix followed by its payload.
    std::string to_string() const;

private:
    AppError(Kind kind, std::string message, std::error_code code = {})
        : kind_(kind), message_(std::move(message)), io_code_(code) {}

    Kind kind_;
    std::string message_;
    std::error_code io_code_;
};

template <class T>
using Result = std::expected<T, AppError>;

using Status = Result<void>;

inline std::unexpected<AppError> fail(AppError error) { return std::unexpected<AppError>(std::move(error)); }

// The system's text for an error: "No such file or directory (os error 2)".
std::string os_error_text(std::error_code code);
std::string os_error_text(int errno_value);

}  // namespace kavriconverter_lib
