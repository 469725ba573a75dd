/*
 * Checks how user folders are found from environment variables and from the user-dirs.dirs file.
 * The first two tests use a temporary folder as HOME, so the real profile plays no part. They
 * change a variable or the file and ask again in the same process, so the lookups must not keep
 * earlier answers.
 */
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/env_guard.hpp"
#include "support/test_env.hpp"

namespace platform = kavriconverter_lib::platform;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders and replaces old content. The stream is a temporary, so the file
// is flushed and closed before the next lookup reads it.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

}  // namespace

TEST(KnownFolders, BaseDirectoriesFollowTheEnvironment) {
    kavri_test::TempDir tmp;
    EnvGuard env;
    env.set("HOME", tmp.path().string());
    env.unset("XDG_CONFIG_HOME");
    env.unset("XDG_DATA_HOME");
    EXPECT_EQ(platform::config_dir(), tmp.path() / ".config");
    EXPECT_EQ(platform::data_dir(), tmp.path() / ".local/share");

    env.set("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
    env.set("XDG_DATA_HOME", (tmp.path() / "data").string());
    EXPECT_EQ(platform::config_dir(), tmp.path() / "cfg");
    EXPECT_EQ(platform::data_dir(), tmp.path() / "data");

    // Relative values are ignored, as the base-directory rules say.
    env.set("XDG_CONFIG_HOME", "relative/cfg");
    EXPECT_EQ(platform::config_dir(), tmp.path() / ".config");

    env.unset("HOME");
    env.unset("XDG_CONFIG_HOME");
    // With neither variable there is nothing to build on, and the answer is nullopt instead of a
    // relative .config.
    EXPECT_EQ(platform::config_dir(), std::nullopt);
    EXPECT_EQ(platform::home_dir(), std::nullopt);
}

TEST(KnownFolders, UserDirsFromTheUserDirsFile) {
    kavri_test::TempDir tmp;
    EnvGuard env;
    env.set("HOME", tmp.path().string());
    env.set("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
    EXPECT_EQ(platform::videos_dir(), std::nullopt);  // no file
    EXPECT_EQ(platform::documents_dir(), std::nullopt);

    write_file(tmp.path() / "cfg/user-dirs.dirs",
               "# written by xdg-user-dirs-update\n"
               "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
               "XDG_VIDEOS_DIR=\"$HOME/My \\\"Videos\\\"\"\n"
               "XDG_DOCUMENTS_DIR=\"" + (tmp.path() / "docs").string() + "\"\n");
    // Entries naming folders that do not exist are not available.
    EXPECT_EQ(platform::videos_dir(), std::nullopt);
    EXPECT_EQ(platform::documents_dir(), std::nullopt);
    fs::create_directories(tmp.path() / "My \"Videos\"");
    fs::create_directories(tmp.path() / "docs");
    // $HOME is expanded and the escaped quotes become real ones in the folder name. The documents
    // entry is absolute and taken as it stands.
    EXPECT_EQ(platform::videos_dir(), tmp.path() / "My \"Videos\"");
    EXPECT_EQ(platform::documents_dir(), tmp.path() / "docs");

    // An entry set to the home folder is disabled; a malformed one is ignored.
    write_file(tmp.path() / "cfg/user-dirs.dirs",
               "XDG_VIDEOS_DIR=\"$HOME/\"\n"
               "XDG_DOCUMENTS_DIR=Documents\n");
    // The home folder exists, so this nullopt comes from the rule for disabled entries and not
    // from the check for missing folders. The other entry lacks its quotes.
    EXPECT_EQ(platform::videos_dir(), std::nullopt);
    EXPECT_EQ(platform::documents_dir(), std::nullopt);
}

TEST(KnownFolders, TempDirAndExecutable) {
    EnvGuard env;
    env.set("TMPDIR", "/var/tmp/kavri-x");
    EXPECT_EQ(platform::temp_dir(), fs::path("/var/tmp/kavri-x"));
    // An empty TMPDIR counts as unset; taken literally it would give an empty path.
    env.set("TMPDIR", "");
    EXPECT_EQ(platform::temp_dir(), fs::path("/tmp"));
    env.unset("TMPDIR");
    EXPECT_EQ(platform::temp_dir(), fs::path("/tmp"));

    auto exe = platform::current_exe();
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_TRUE(fs::exists(*exe));
}
