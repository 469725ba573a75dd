/*
 * Checks the life of the log file: where its folder lies, how files that grew too large are
 * removed, and how lines are written to a new or an existing log. The size limit is tested with
 * sparse files, so large sizes cost no disk space. Tests that write lines install the log file as
 * a sink, log through the shared logger, and remove the sink before they read the file back.
 */
#include "app/log_setup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/close_handling.hpp"
#include "core/env_guard.hpp"
#include "support/test_env.hpp"

namespace app = kavriconverter_lib::app;
namespace klog = kavriconverter_lib::log;
namespace fs = std::filesystem;

namespace {

// A sparse file of the given size: no data blocks are written.
void make_sparse(const fs::path& path, std::uintmax_t size) {
    // resize_file needs an existing file, so an empty one is created and closed first.
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
}

// Reads raw bytes, so the check for carriage returns further down sees exactly what was written.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(LogPurge, DeletesOnlyRegularFilesAboveTheLimit) {
    kavri_test::TempDir dir;
    struct Case {
        const char* name;
        std::uintmax_t size;
        bool kept;
    };
    // The limit is 10 x 1024 x 1024 = 10,485,760 bytes. A file of exactly that size stays and one
    // byte more is deleted, whatever the file is called.
    const Case cases[] = {
        {"kavriconverter.log", 10'485'761, false},
        {"any-name.txt", 10'485'761, false},
        {"exactly.log", 10'485'760, true},
        {"small.log", 12, true},
        {"empty.log", 0, true},
    };
    for (const auto& c : cases) make_sparse(dir / c.name, c.size);
    fs::create_directory(dir / "folder");
    make_sparse(dir / "folder" / "inner.log", 20'000'000);
    fs::create_symlink(dir / "folder" / "inner.log", dir / "link-to-big.log");

    std::vector<std::string> reports;
    app::purge_oversized_logs(dir.path(), [&](const std::string& line) { reports.push_back(line); });

    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
    // Sub-folders are neither entered nor deleted; a link is judged by what it names.
    EXPECT_TRUE(fs::exists(dir / "folder" / "inner.log"));
    // is_symlink looks at the link itself, where exists would follow it. The link is gone because
    // its target is over the limit, while the target in the sub-folder remains.
    EXPECT_FALSE(fs::is_symlink(dir / "link-to-big.log"));
    // Successful deletions produce no report, so the callback stays silent here.
    EXPECT_TRUE(reports.empty());
}

TEST(LogPurge, MissingFolderIsSkipped) {
    kavri_test::TempDir dir;
    std::vector<std::string> reports;
    // A folder that does not exist counts as having nothing to purge and is not reported, as on a
    // first start before any log was written.
    app::purge_oversized_logs(dir / "absent", [&](const std::string& line) { reports.push_back(line); });
    EXPECT_TRUE(reports.empty());
}

TEST(LogFolder, UnderLocalDataElseRelativeLogs) {
    EnvGuard env;
    env.set("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(app::log_folder(), fs::path("/srv/data/kavriconverter/logs"));
    env.unset("XDG_DATA_HOME");
    // HOME has to go as well: the relative folder is the answer when neither variable can supply a
    // data folder.
    env.unset("HOME");
    EXPECT_EQ(app::log_folder(), fs::path("logs"));
}

TEST(LogFile, OversizedLogIsReplacedAndTakesInfoLinesOnly) {
    kavri_test::TempDir dir;
    fs::path folder = dir / "kavriconverter" / "logs";
    fs::create_directories(folder);
    // One byte over the limit, so installing the sink has to replace this file instead of
    // appending to it.
    make_sparse(folder / "kavriconverter.log", 10'485'761);

    auto sink = app::install_log_file(folder);
    ASSERT_TRUE(sink.has_value()) << sink.error().to_string();
    klog::info(app::kAppLogTarget, "Kavri Video Converter starting...");
    // Below the Info level, so this line must not reach the file; the failing third getline below
    // confirms it.
    klog::debug(app::kAppLogTarget, "[TempCleanup] Removing {}", "x");
    klog::warn("kavriconverter_lib::commands", "second");
    // Removing the sink ends the writing before the file is read, and keeps later tests from
    // logging into a deleted folder.
    klog::remove_sink(*sink);

    std::string text = read_text(folder / "kavriconverter.log");
    std::istringstream lines(text);
    std::string first, second, rest;
    std::getline(lines, first);
    std::getline(lines, second);
    // The start of a line varies from run to run, so the test compares just its end and checks the
    // opening bracket separately.
    EXPECT_TRUE(first.ends_with(" INFO kavriconverter_lib] Kavri Video Converter starting...")) << first;
    EXPECT_EQ(first.front(), '[');
    EXPECT_TRUE(second.ends_with(" WARN kavriconverter_lib::commands] second")) << second;
    EXPECT_FALSE(std::getline(lines, rest));
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(LogFile, AppendsToAnExistingLog) {
    kavri_test::TempDir dir;
    std::ofstream(dir / "kavriconverter.log") << "earlier line\n";
    auto sink = app::install_log_file(dir.path());
    ASSERT_TRUE(sink.has_value());
    klog::info(app::kAppLogTarget, "next");
    klog::remove_sink(*sink);
    std::string text = read_text(dir / "kavriconverter.log");
    // The new entry's bracket follows the old newline directly: the earlier content is kept and no
    // blank line or header is put between.
    EXPECT_TRUE(text.starts_with("earlier line\n[")) << text;
}

TEST(LogFile, FolderThatCannotHoldTheLogFails) {
    kavri_test::TempDir dir;
    std::ofstream(dir / "blocker") << "a file where the folder should be";
    // A regular file stands where a parent folder is needed, so the folder cannot be created,
    // whichever user runs the test.
    auto sink = app::install_log_file(dir / "blocker" / "logs");
    ASSERT_FALSE(sink.has_value());
    // The error keeps the system's code, from which a readable text can be made.
    EXPECT_FALSE(kavriconverter_lib::os_error_text(sink.error().io_code()).empty());
}
