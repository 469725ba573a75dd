#include "support/fake_ffmpeg.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kavri_test {

namespace {

// A single quote cannot be escaped inside single quotes, so it closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

FakeFfmpeg::FakeFfmpeg(const FakeFfmpegConfig& config) {
    namespace fs = std::filesystem;
    fs::path real_ffmpeg = require_program("ffmpeg");
    fs::path real_ffprobe = require_program("ffprobe");
    std::error_code ec;
    fs::copy_file(fs::path(KAVRI_TEST_SUPPORT_DIR) / "fake-ffmpeg", ffmpeg(), ec);
    if (ec) ADD_FAILURE() << "cannot copy the fake ffmpeg: " << ec.message();
    // Reuses ec, so the copy's result has to be reported before this line.
    fs::permissions(ffmpeg(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ec);
    if (!real_ffprobe.empty()) fs::create_symlink(real_ffprobe, ffprobe(), ec);

    std::ofstream conf(dir_ / "fake-ffmpeg.conf");
    conf << "REAL_FFMPEG=" << shell_quote(real_ffmpeg.native()) << "\n"
         << "FAKE_HWACCELS=" << shell_quote(config.hwaccels) << "\n"
         << "FAKE_ENCODERS=" << shell_quote(config.encoders) << "\n"
         << "FAKE_CALL_LOG=" << shell_quote((dir_ / "calls.log").native()) << "\n"
         << "FAKE_EXIT_IF_ARG=" << shell_quote(config.exit_if_arg) << "\n"
         << "FAKE_EXIT_STDERR=" << shell_quote(config.exit_stderr) << "\n"
         << "FAKE_STDERR_NOTE=" << shell_quote(config.stderr_note) << "\n";
    // Written whenever a code is set, so an exit code of 0 still counts as a setting.
    if (config.exit_code) conf << "FAKE_EXIT_CODE=" << *config.exit_code << "\n";
    if (config.exit_flood_bytes) conf << "FAKE_EXIT_FLOOD_BYTES=" << config.exit_flood_bytes << "\n";
}

std::vector<std::string> FakeFfmpeg::calls() const {
    std::vector<std::string> lines;
    // With no log file the stream fails to open and the list is empty.
    std::ifstream in(dir_ / "calls.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void FakeFfmpeg::clear_calls() const {
    std::error_code ec;
    std::filesystem::remove(dir_ / "calls.log", ec);
}

}  // namespace kavri_test
