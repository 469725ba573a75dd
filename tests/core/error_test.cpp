/*
 * Fixes the exact texts AppError shows: each kind puts its own prefix before the message, other()
 * adds none, and an empty message still keeps the prefix with its trailing space.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "error.hpp"

using kavriconverter_lib::AppError;

TEST(AppError, DisplayTexts) {
    struct Case {
        AppError error;
        const char* text;
    };
    const Case cases[] = {
        {AppError::other("Cancelled"), "Cancelled"},
        {AppError::pipeline("Cancelled"), "Pipeline error: Cancelled"},
        {AppError::job(""), "Job error: "},
        {AppError::swf_parse("x"), "SWF parse error: x"},
        {AppError::swf_runtime("x"), "SWF runtime error: x"},
        {AppError::render("x"), "Render error: x"},
        {AppError::audio("x"), "Audio error: x"},
        {AppError::encoder("x"), "Encoder error: x"},
        {AppError::config("x"), "Config error: x"},
        {AppError::system("x"), "System error: x"},
        {AppError::io_text("not a regular file"), "IO error: not a regular file"},
        {AppError::ffmpeg_not_found(), "FFmpeg not found. Please place ffmpeg in 3rd/ffmpeg/ directory."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// The expected text takes its wording from strerror() at run time, so it does not depend on the C
// library, while the code is fixed at 2, the value of ENOENT.
TEST(AppError, IoShowsSystemTextAndCode) {
    auto e = AppError::io_errno(ENOENT);
    EXPECT_EQ(e.to_string(), std::string("IO error: ") + std::strerror(ENOENT) + " (os error 2)");
}
