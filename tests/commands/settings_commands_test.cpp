// get_settings, save_settings, get_swf_import_dir and open_output_folder.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "commands/import_commands.hpp"
#include "commands_fixture.hpp"

namespace kavri_test {
namespace {

using SettingsCommandsTest = CommandsFixture;

// The members go in just before the closing braces, so a non-empty argument must begin with a
// comma, as in `,"extra":1`. The optional ffmpeg_path and last_import_dir are left out on purpose.
std::string settings_arg(const std::string& members) {
    return R"({"settings":{"output_dir":"/videos/out","default_format":"gif","default_quality":55,)"
           R"("max_concurrent_jobs":2,"recent_files":["/a.swf"])" +
           members + "}}";
}

TEST_F(SettingsCommandsTest, SaveStoresFileAndSharedRecordWhichTheJobManagerSees) {
    // A member the record does not know is accepted and dropped; it is absent from the expected
    // text below.
    EXPECT_EQ(ok("save_settings", settings_arg(R"(,"extra":1)")), "null");
    // Compared as text, so field order counts as well. Optional fields missing from the request
    // come back as null.
    const std::string expected =
        R"({"output_dir":"/videos/out","default_format":"gif","default_quality":55,"max_concurrent_jobs":2,)"
        R"("ffmpeg_path":null,"recent_files":["/a.swf"],"last_import_dir":null})";
    EXPECT_EQ(ok("get_settings"), expected);
    // load() reads the file back from disk, so this compares the stored copy with the one in
    // memory.
    EXPECT_EQ(kl::AppSettings::load(), shared_settings());
    EXPECT_EQ(state_->job_manager.max_concurrent_jobs(), 2u);
}

TEST_F(SettingsCommandsTest, SaveRefusesBadRecordsAndChangesNothing) {
    const std::string before = ok("get_settings");
    // Each record breaks one rule: formats are lower case, quality must fit in 0 to 255, no field
    // may come twice, and recent_files is required, unlike the optional paths.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"settings":{"output_dir":"/o","default_format":"MP4","default_quality":1,"max_concurrent_jobs":1,"recent_files":[]}})",
         "unknown variant `MP4`, expected one of"},
        {R"({"settings":{"output_dir":"/o","default_format":"mp4","default_quality":300,"max_concurrent_jobs":1,"recent_files":[]}})",
         "invalid value: integer `300`, expected u8"},
        {R"({"settings":{"output_dir":"/o","default_format":"mp4","default_quality":-1,"max_concurrent_jobs":1,"recent_files":[]}})",
         "invalid value: integer `-1`, expected u8"},
        {R"({"settings":{"output_dir":"/o","output_dir":"/p","default_format":"mp4","default_quality":1,"max_concurrent_jobs":1,"recent_files":[]}})",
         "duplicate field `output_dir`"},
        {R"({"settings":{"output_dir":"/o","default_format":"mp4","default_quality":1,"max_concurrent_jobs":1}})",
         "missing field `recent_files`"},
    };
    for (const auto& [args, part] : cases) {
        std::string text = error("save_settings", args);
        EXPECT_TRUE(text.starts_with("invalid args `settings` for command `save_settings`: ")) << text;
        // Only part of the message is compared, since the parser may add more text around it.
        EXPECT_NE(text.find(part), std::string::npos) << text;
    }
    EXPECT_EQ(ok("get_settings"), before);
    // No settings file existed before, so one appearing here would mean that a refused record had
    // reached the disk.
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(SettingsCommandsTest, FailedWriteKeepsTheOldSettings) {
    const std::string before = ok("get_settings");
    // A plain file takes the folder's name, so the folder cannot be made and the write fails. The
    // record in memory must then stay as it was.
    write_text(temp_ / "config/kavriconverter", "a file where the settings folder belongs");
    EXPECT_TRUE(error("save_settings", settings_arg("")).starts_with("IO error: "));
    EXPECT_EQ(ok("get_settings"), before);
}

// The file is written under the settings lock: after saves and imports racing each other the
// file holds exactly the shared record.
TEST_F(SettingsCommandsTest, OverlappingSavesAndImportsLeaveFileAndRecordAlike) {
    fs::create_directories(temp_ / "imports");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Sixteen threads in all, a save and an import for each i. Which one finishes last is
        // open, so the test compares file and record with each other and not with fixed values.
        threads.emplace_back([this, i] {
            ok("save_settings", R"({"settings":{"output_dir":"/o","default_format":"mp4","default_quality":)" +
                                    std::to_string(i) + R"(,"max_concurrent_jobs":1,"recent_files":[]}})");
        });
        threads.emplace_back([this, i] {
            fs::path folder = temp_ / "imports" / std::to_string(i);
            fs::create_directories(folder);
            cmd::save_last_import_dir(*state_->settings, folder);
        });
    }
    // All writers must be done before the comparison, or the file and the record could be read at
    // different moments.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(kl::AppSettings::load(), shared_settings());
}

TEST_F(SettingsCommandsTest, ImportDirFallsBackToVideosForMissingOrFileFolder) {
    fs::create_directories(temp_ / "last");
    // Changes only the record in memory. The lock ends with the lambda, so it is free again before
    // the next command reads the settings.
    auto set_last = [&](const fs::path& path) {
        std::lock_guard lock(state_->settings->mutex);
        state_->settings->value.last_import_dir = path;
    };
    set_last(temp_ / "last");
    EXPECT_EQ(ok("get_swf_import_dir"), "\"" + (temp_ / "last").string() + "\"");
    fs::remove(temp_ / "last");
    EXPECT_EQ(ok("get_swf_import_dir"), "\"" + (temp_ / "Videos").string() + "\"");
    // The same path exists again, now as a plain file: existing is not enough, it must be a
    // folder.
    write_text(temp_ / "last", "");
    EXPECT_EQ(ok("get_swf_import_dir"), "\"" + (temp_ / "Videos").string() + "\"");
    // Bytes that are not UTF-8 are replaced, never refused.
    fs::path odd = temp_ / "odd\xff";
    // Linux file names are plain bytes, so a lone 0xFF is allowed although it is not valid UTF-8.
    fs::create_directories(odd);
    set_last(odd);
    // The single bad byte turns into U+FFFD, which is the three bytes EF BF BD in UTF-8.
    EXPECT_EQ(ok("get_swf_import_dir"), "\"" + (temp_ / "odd").string() + "\xEF\xBF\xBD\"");
}

class OpenOutputFolderTest : public CommandsFixture {
protected:
    // A stand-in for the desktop's opener on PATH that records its arguments.
    void install_opener() {
        // The script writes to a temporary name and renames it, so once the record exists it is
        // complete and the waiting test cannot read half of it.
        write_text(temp_ / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" + record().string() + ".tmp\"\n"
                                           "mv \"" + record().string() + ".tmp\" \"" + record().string() + "\"\n");
        fs::permissions(temp_ / "bin/xdg-open", fs::perms::owner_all);
        env_.set("PATH", (temp_ / "bin").string() + ":/usr/bin:/bin");
    }
    fs::path record() const { return temp_ / "opened.txt"; }
};

TEST_F(OpenOutputFolderTest, CreatesTheFolderAndHandsItToTheOpener) {
    install_opener();
    EXPECT_EQ(ok("open_output_folder"), "null");
    EXPECT_TRUE(fs::is_directory(temp_ / "out"));
    // The command may answer before the opener has run, so the record is waited for.
    ASSERT_TRUE(eventually([&] { return fs::exists(record()); }));
    std::ifstream in(record());
    std::string count, folder;
    // The first line is the number of arguments, the second the first argument. A count of 1 shows
    // that the path arrived whole.
    std::getline(in, count);
    std::getline(in, folder);
    EXPECT_EQ(count, "1");
    EXPECT_EQ(folder, (temp_ / "out").string());
}

TEST_F(OpenOutputFolderTest, ReportsMissingOpenerAndUncreatableFolder) {
    // This folder is not created, so the search for the opener ends in error 2.
    env_.set("PATH", (temp_ / "empty-bin").string());
    EXPECT_EQ(error("open_output_folder"), "System error: Failed to open folder: No such file or directory (os error 2)");
    write_text(temp_ / "blocker", "");
    {
        std::lock_guard lock(state_->settings->mutex);
        // A folder cannot be made below a plain file. PATH still has no opener, so getting the IO
        // error shows that the folder is created before the opener is started.
        state_->settings->value.output_dir = temp_ / "blocker/out";
    }
    EXPECT_TRUE(error("open_output_folder").starts_with("IO error: "));
}

}  // namespace
}  // namespace kavri_test
