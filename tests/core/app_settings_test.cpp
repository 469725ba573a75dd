/*
 * Exercises AppSettings against real files: where the settings file and default folders are found,
 * which JSON is accepted, the exact bytes a save writes, and what remains on disk when a load or
 * save cannot go through. The fixture points HOME and XDG_CONFIG_HOME into a temporary folder, so
 * load and save, which take no path, work on the file the tests plant and read back. A failed load
 * shows as the default settings, sometimes with a captured warning, while a failed save returns an
 * error. The closing tests cover the command's JSON argument and reply and the choice of import
 * folder.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <csignal>
#include <functional>
#include <fstream>
#include <sstream>

#include "env_guard.hpp"
#include "log.hpp"
#include "settings.hpp"
#include "support/test_env.hpp"

using namespace kavriconverter_lib;
namespace klog = kavriconverter_lib::log;
namespace fs = std::filesystem;

namespace {

// Returns the raw bytes, or an empty string when the file cannot be opened, so a missing file
// shows up as a mismatch instead of an exception.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent folders and replaces earlier content. The temporary stream closes at the end
// of the statement, so the bytes are written out before the next call reads them.
void write_all(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A private HOME with its own configuration folder and user dirs.
class AppSettingsTest : public ::testing::Test {
protected:
    // The environment has to be in place before the first path lookup, as the settings code finds
    // its folders through it.
    void SetUp() override {
        env_.set("HOME", tmp_.path().string());
        env_.set("XDG_CONFIG_HOME", (tmp_ / "config").string());
        write_all(tmp_ / "config/user-dirs.dirs",
                  "XDG_VIDEOS_DIR=\"$HOME/Videos\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
        // The folders must really exist: a configured Videos folder that is missing is passed over
        // for Documents.
        fs::create_directories(tmp_ / "Videos");
        fs::create_directories(tmp_ / "Documents");
    }
    fs::path file() const { return tmp_ / "config/kavriconverter/kavriconverter.json"; }
    fs::path home() const { return tmp_.path(); }
    void write_file(const std::string& content) { write_all(file(), content); }

    kavri_test::TempDir tmp_;
    // Declared after the folder, so it is destroyed first, while the folder still exists.
    EnvGuard env_;
};

// Sets all seven fields, each to something other than its default, so a load that fell back to the
// defaults cannot pass for a successful one.
const char* kValid = R"({"output_dir": "/o", "default_format": "gif", "default_quality": 55,
  "max_concurrent_jobs": 2, "ffmpeg_path": "/usr/bin/ffmpeg", "recent_files": ["/a.swf", "/b.mp4"],
  "last_import_dir": "/imports"})";

}  // namespace

TEST_F(AppSettingsTest, DefaultsAndFileLocation) {
    EXPECT_EQ(settings_file_path(), file());
    AppSettings d = AppSettings::defaults();
    EXPECT_EQ(d.output_dir, home() / "Videos/KavriVideoConverter_Output");
    EXPECT_EQ(d.default_format, OutputFormat::Mp4);
    EXPECT_EQ(d.default_quality, 80);
    EXPECT_EQ(d.max_concurrent_jobs, 4u);
    EXPECT_EQ(d.ffmpeg_path, std::nullopt);
    EXPECT_TRUE(d.recent_files.empty());
    EXPECT_EQ(d.last_import_dir, std::nullopt);
    EXPECT_FALSE(fs::exists(d.output_dir));  // not created here

    // Without the Videos folder the Documents folder is used.
    fs::remove(tmp_ / "Videos");
    // The configuration still names Videos here; only the folder is gone, which is enough to move
    // on to Documents.
    EXPECT_EQ(AppSettings::defaults().output_dir, home() / "Documents/KavriVideoConverter_Output");
    fs::remove(tmp_ / "config/user-dirs.dirs");
    // Without user-dirs.dirs the Documents folder is no longer known, although it still exists,
    // and the path becomes relative to the working directory.
    EXPECT_EQ(AppSettings::defaults().output_dir, fs::path("./KavriVideoConverter_Output"));

    env_.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(settings_file_path(), home() / ".config/kavriconverter/kavriconverter.json");
    env_.unset("HOME");
    // With neither variable set there is no settings path at all, rather than a relative one.
    EXPECT_EQ(settings_file_path(), std::nullopt);
}

TEST_F(AppSettingsTest, LoadReadsAValidFile) {
    // Whitespace after the object is allowed, unlike the stray text in the next test.
    write_file(std::string(kValid) + "\n\r\n\t ");
    AppSettings s = AppSettings::load();
    EXPECT_EQ(s.output_dir, fs::path("/o"));
    EXPECT_EQ(s.default_format, OutputFormat::Gif);
    EXPECT_EQ(s.default_quality, 55);
    EXPECT_EQ(s.max_concurrent_jobs, 2u);
    EXPECT_EQ(s.ffmpeg_path, fs::path("/usr/bin/ffmpeg"));
    EXPECT_EQ(s.recent_files, (std::vector<fs::path>{"/a.swf", "/b.mp4"}));
    EXPECT_EQ(s.last_import_dir, fs::path("/imports"));

    // The two optional paths may be left out, an unknown key is skipped even when its value is
    // nested, and a job count of 0 is kept as read instead of being raised.
    write_file(R"({"output_dir": "/o", "default_format": "mp4", "default_quality": 1, "max_concurrent_jobs": 0,
                  "recent_files": [], "extra": {"deep": [1]}})");
    AppSettings partial = AppSettings::load();
    EXPECT_EQ(partial.output_dir, fs::path("/o"));
    EXPECT_EQ(partial.max_concurrent_jobs, 0u);
    EXPECT_EQ(partial.ffmpeg_path, std::nullopt);
    EXPECT_EQ(partial.last_import_dir, std::nullopt);

    // An array is read by position in field order. These six elements stop before last_import_dir,
    // which becomes empty; five elements or eight are refused in the next test.
    write_file(R"(["/o", "wav", 3, 1, null, ["/x"]])");
    AppSettings array = AppSettings::load();
    EXPECT_EQ(array.default_format, OutputFormat::Wav);
    EXPECT_EQ(array.last_import_dir, std::nullopt);
}

TEST_F(AppSettingsTest, LoadFallsBackToDefaultsAndLeavesTheFile) {
    const AppSettings defaults = AppSettings::defaults();
    EXPECT_EQ(AppSettings::load(), defaults);  // no file
    // Several entries sit just past a limit: a quality of 256 is one more than eight bits hold,
    // "MP4" differs from a known format only in case, and one object merely lacks recent_files.
    // Others repeat a key, start with a byte order mark or contain a byte that is not UTF-8.
    const std::string bad_files[] = {
        "",
        "null",
        R"({"output_dir": "/o", "default_format": "mp4", "default_quality": 1, "max_concurrent_jobs": 1})",
        R"({"output_dir": "/o", "default_format": "mp4", "default_quality": 256, "max_concurrent_jobs": 1, "recent_files": []})",
        R"({"output_dir": "/o", "default_format": "mp4", "default_quality": 1, "default_quality": 1, "max_concurrent_jobs": 1, "recent_files": []})",
        R"({"output_dir": "/o", "default_format": "mp4", "default_quality": 1, "max_concurrent_jobs": -1, "recent_files": []})",
        R"({"output_dir": "/o", "default_format": "MP4", "default_quality": 1, "max_concurrent_jobs": 1, "recent_files": []})",
        R"({"output_dir": "/o", "default_format": "mp4", "default_quality": 1, "max_concurrent_jobs": 1, "recent_files": []} x)",
        R"({"output_dir": "/o", "default_format": "mp4", "default_quality": 1, "max_concurrent_jobs": 1, "recent_files": [1]})",
        "\xEF\xBB\xBF" + std::string(kValid),
        std::string(R"({"output_dir": "/o)") + "\xff" + R"(", "default_format": "mp4", "default_quality": 1, "max_concurrent_jobs": 1, "recent_files": []})",
        R"(["/o", "wav", 3, 1, null])",
        R"(["/o", "wav", 3, 1, null, [], null, 8])",
    };
    for (const std::string& content : bad_files) {
        write_file(content);
        EXPECT_EQ(AppSettings::load(), defaults) << content;
        // The refused file must survive byte for byte, since loading is not allowed to repair or
        // replace it.
        EXPECT_EQ(read_all(file()), content);
    }
    // A folder where the file should be.
    fs::remove(file());
    fs::create_directories(file());
    EXPECT_EQ(AppSettings::load(), defaults);
}

TEST_F(AppSettingsTest, ReadErrorTexts) {
    // Folds success and failure into one string, so each case below is a single comparison.
    auto err = [](const std::string& text) {
        auto r = AppSettings::from_json_str(text);
        return r ? std::string("ok") : r.error();
    };
    EXPECT_EQ(err(kValid), "ok");
    // Columns count from 1. The missing field is noticed only when the object closes, and that
    // brace is character 20.
    EXPECT_EQ(err(R"({"output_dir": "/o"})"), "missing field `default_format` at line 1 column 20");
    // The repeat is reported at the end of the second key: it spans characters 24 to 40, so its
    // value is never reached.
    EXPECT_EQ(err(R"({"default_quality": 1, "default_quality": 2})"),
              "duplicate field `default_quality` at line 1 column 40");
    EXPECT_EQ(err(R"({"default_format": 3})"), "expected value at line 1 column 20");
    // Format names are not trimmed, so the trailing space makes this one unknown. The column is
    // that of the closing quote: the string starts at 20 and is 12 characters long with its
    // quotes, ending at 31.
    EXPECT_EQ(err(R"({"default_format": "avi_alpha "})"),
              "unknown variant `avi_alpha `, expected one of `mp4`, `avi`, `avi_alpha`, `mov`, `flv`, `wmv`, `mkv`, "
              "`gif`, `webm`, `png_seq`, `bmp_seq`, `jpg_seq`, `tiff_seq`, `mp3`, `wav`, `mpeg`, `3gp` at line 1 column 31");
    EXPECT_EQ(err(R"({"recent_files": "/a"})"), "invalid type: string \"/a\", expected a sequence at line 1 column 21");
    EXPECT_EQ(err("7"), "invalid type: integer `7`, expected struct AppSettings at line 1 column 1");
}

TEST_F(AppSettingsTest, SaveWritesThePrettyFileAndLoadsItBack) {
    AppSettings s = AppSettings::defaults();
    // The quotes here, the backslash and the two-byte character below check escaping: the first
    // two are escaped in the file, while UTF-8 text is written as it is.
    s.output_dir = "/videos/out \"x\"";
    s.default_format = OutputFormat::ThreeGp;
    s.ffmpeg_path = fs::path("C:\\ffmpeg.exe");
    s.recent_files = {"/a.swf", "/\xC3\xA9.mp4"};
    ASSERT_TRUE(s.save().has_value());
    // The layout is exact: two-space indents, fields in a fixed order, an unset path written as
    // null, and no newline at the end.
    EXPECT_EQ(read_all(file()),
              "{\n"
              "  \"output_dir\": \"/videos/out \\\"x\\\"\",\n"
              "  \"default_format\": \"3gp\",\n"
              "  \"default_quality\": 80,\n"
              "  \"max_concurrent_jobs\": 4,\n"
              "  \"ffmpeg_path\": \"C:\\\\ffmpeg.exe\",\n"
              "  \"recent_files\": [\n"
              "    \"/a.swf\",\n"
              "    \"/\xC3\xA9.mp4\"\n"
              "  ],\n"
              "  \"last_import_dir\": null\n"
              "}");
    EXPECT_EQ(AppSettings::load(), s);

    AppSettings empty = AppSettings::defaults();
    ASSERT_TRUE(empty.save().has_value());
    // An empty list stays on one line, unlike a filled one, which takes a line per path.
    EXPECT_NE(read_all(file()).find("\"recent_files\": [],\n"), std::string::npos);
    EXPECT_EQ(AppSettings::load(), empty);
    // No temporary files are left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);

    // An extra key is read and dropped by the next save.
    write_file(std::string(kValid).insert(1, "\"theme\": \"dark\", "));
    AppSettings loaded = AppSettings::load();
    ASSERT_TRUE(loaded.save().has_value());
    EXPECT_EQ(read_all(file()).find("theme"), std::string::npos);
    EXPECT_EQ(AppSettings::load(), loaded);
}

TEST_F(AppSettingsTest, SaveKeepsTheModeAndFollowsALink) {
    // Uses lstat so that a link reports itself and not its target; the link check further down
    // depends on that.
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode;
    };
    AppSettings s = AppSettings::defaults();
    ASSERT_TRUE(s.save().has_value());
    EXPECT_EQ(mode_of(file()) & 07777, 0644u);  // a new file
    // Narrows the mode so that the next save has something other than the new-file mode to
    // preserve.
    ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
    s.default_quality = 55;
    ASSERT_TRUE(s.save().has_value());
    EXPECT_EQ(mode_of(file()) & 07777, 0600u);
    EXPECT_EQ(AppSettings::load(), s);

    // The settings file is a relative link into another folder: the target is replaced.
    const fs::path target = tmp_ / "dotfiles/settings.json";
    fs::create_directories(target.parent_path());
    // The rename carries the 0600 mode along, which is why the target is still expected to have it
    // after the save.
    fs::rename(file(), target);
    // A relative link is resolved from the folder that holds it, so the two steps up from
    // config/kavriconverter lead to the temporary folder and then into dotfiles.
    fs::create_symlink("../../dotfiles/settings.json", file());
    s.default_quality = 66;
    ASSERT_TRUE(s.save().has_value());
    EXPECT_TRUE(S_ISLNK(mode_of(file())));
    EXPECT_EQ(mode_of(target) & 07777, 0600u);
    EXPECT_NE(read_all(target).find("\"default_quality\": 66"), std::string::npos);
    EXPECT_EQ(AppSettings::load(), s);
    // No temporary file is left in either folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

// A file that did not load (here a valid object followed by stray text) is kept beside the new
// one before the first save over it, replacing an older copy; later saves over the good file
// keep nothing more.
TEST_F(AppSettingsTest, SaveKeepsAFileThatDidNotLoadAsBad) {
    // Everything before the trailing words would load, so they alone make the file damaged.
    const std::string damaged = std::string(kValid) + " trailing words";
    const fs::path bad = file().string() + ".bad";
    write_file(damaged);
    write_all(bad, "an older damaged file");
    auto capture = std::make_shared<klog::CaptureSink>(klog::Level::Warn);
    klog::ScopedSink sink(capture);

    AppSettings loaded = AppSettings::load();
    EXPECT_EQ(loaded, AppSettings::defaults());
    // A value unlike the default shows that the later load reads the newly saved file and does not
    // fall back again.
    loaded.default_quality = 42;
    ASSERT_TRUE(loaded.save().has_value());
    EXPECT_EQ(read_all(bad), damaged);
    EXPECT_EQ(AppSettings::load(), loaded);
    // Exactly one message is expected at this level, the one from the save.
    EXPECT_EQ(capture->messages(klog::Level::Warn),
              std::vector<std::string>{"[Settings] Kept the settings file that did not load as " + bad.string()});

    // The file on disk is now good, so this save must neither replace the kept copy nor warn
    // again.
    loaded.default_quality = 43;
    ASSERT_TRUE(loaded.save().has_value());
    EXPECT_EQ(read_all(bad), damaged);
    EXPECT_EQ(capture->messages(klog::Level::Warn).size(), 1u);
}

// When the damaged file cannot be kept (a folder holds its .bad name), it is not saved over.
TEST_F(AppSettingsTest, DamagedFileThatCannotBeKeptIsNotSavedOver) {
    write_file("{\"output_dir\": ");
    // The child makes the folder non-empty, so it cannot simply be removed to free the name.
    fs::create_directories(file().string() + ".bad/child");
    // Nothing was loaded beforehand in this test, so the save has to judge the file on disk by
    // itself.
    auto saved = AppSettings::defaults().save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(read_all(file()), "{\"output_dir\": ");
}

// What stands at a path, links not followed: its type, device numbers and a link's target.
struct Entry {
    mode_t type = 0;
    dev_t device = 0;
    fs::path link;
    bool operator==(const Entry&) const = default;
};
Entry entry_at(const fs::path& path) {
    struct stat st {};
    // A path with nothing there gives an all-default Entry, so an absent file can be compared like
    // any other state.
    if (::lstat(path.c_str(), &st) != 0) return {};
    std::error_code ec;
    // The link target is read only for links, and an error while reading it leaves the path empty
    // instead of throwing.
    return {st.st_mode & S_IFMT, st.st_rdev, S_ISLNK(st.st_mode) ? fs::read_symlink(path, ec) : fs::path()};
}

// Something other than a regular file at the settings path, or a link to one (a device node of the
// test's own, a FIFO): loading gives the defaults at once with a warning, and a save is refused
// with the link and its target left as they were.
TEST_F(AppSettingsTest, NonRegularFileLoadsAsDefaultsAndIsNotSavedOver) {
    const fs::path null_node = tmp_ / "null";
    // On Linux, creating a character device needs the CAP_MKNOD capability; without it the test
    // stops here.
    ASSERT_EQ(::mknod(null_node.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    kavri_test::make_fifo(tmp_ / "fifo");
    // Neither the link nor the FIFO helpers are used with a path whose parent they create, so the
    // settings folder must exist first.
    fs::create_directories(file().parent_path());
    // Each case occupies the same settings path, so make is called inside the loop, once the
    // previous case has been cleared away.
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* refusal;
    };
    const Case cases[] = {
        {"link to a device", [&] { fs::create_symlink(null_node, file()); },
         "a symbolic link to something other than a regular file"},
        {"link to a FIFO", [&] { fs::create_symlink(tmp_ / "fifo", file()); },
         "a symbolic link to something other than a regular file"},
        {"FIFO", [&] { kavri_test::make_fifo(file()); }, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const Entry before = entry_at(file());
        auto capture = std::make_shared<klog::CaptureSink>(klog::Level::Warn);
        klog::ScopedSink sink(capture);
        AppSettings loaded;
        // Opening a FIFO for reading can block until a writer appears, so the load runs under a
        // helper that is given the path.
        kavri_test::run_releasing_fifos([&] { loaded = AppSettings::load(); }, {file()});
        EXPECT_EQ(loaded, AppSettings::defaults());
        // The load gives the same reason for a link and for a plain FIFO; only the save's refusal
        // tells them apart.
        EXPECT_EQ(capture->messages(klog::Level::Warn),
                  std::vector<std::string>{"[Settings] Using the defaults: the settings file " + file().string() +
                                           " was not read: not a regular file"});

        auto saved = AppSettings::defaults().save();
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().to_string(),
                  "IO error: The settings file " + file().string() + " is " + c.refusal + "; it was left unchanged");
        EXPECT_EQ(entry_at(file()), before);
        // The link being unchanged is not enough: the node behind it must also keep its type and
        // device numbers.
        EXPECT_EQ(entry_at(null_node), (Entry{S_IFCHR, makedev(1, 3), {}}));
        EXPECT_EQ(entry_at(tmp_ / "fifo").type, S_IFIFO);
        // The single entry is the planted one, so the refused save left neither a temporary file
        // nor a .bad copy.
        EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
        fs::remove(file());
    }
}

// The copy of a damaged file replaces a link planted at its .bad name instead of writing through
// it; a FIFO there is left alone and the damaged file is not saved over.
TEST_F(AppSettingsTest, BadCopyNeverWritesThroughALink) {
    const std::string damaged = "{\"output_dir\": ";
    const fs::path bad = file().string() + ".bad";
    write_file(damaged);
    write_all(tmp_ / "victim", "victim");
    fs::create_symlink(tmp_ / "victim", bad);
    ASSERT_TRUE(AppSettings::defaults().save().has_value());
    // The name now holds a regular file, so the link itself was replaced, and the unchanged victim
    // below shows that nothing went through it.
    EXPECT_EQ(entry_at(bad).type, S_IFREG);
    EXPECT_EQ(read_all(bad), damaged);
    EXPECT_EQ(read_all(tmp_ / "victim"), "victim");

    // The save above left a good file, so the damage has to be planted again for a copy to be
    // needed.
    write_file(damaged);
    fs::remove(bad);
    kavri_test::make_fifo(bad);
    auto saved = AppSettings::defaults().save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().to_string(),
              "IO error: Cannot keep the settings file that did not load: " + bad.string() + " is a FIFO");
    EXPECT_EQ(entry_at(bad).type, S_IFIFO);
    EXPECT_EQ(read_all(file()), damaged);
}

TEST_F(AppSettingsTest, SaveErrors) {
    AppSettings s = AppSettings::defaults();
    // The byte 0xFF never occurs in valid UTF-8, so this path cannot be written as JSON text.
    s.recent_files = {fs::path("/bad\xff.swf")};
    write_file("old");
    auto r = s.save();
    ASSERT_FALSE(r.has_value());
    // The failure comes from turning the settings into JSON and not from the disk, hence Config
    // and not Io, and the existing file is untouched.
    EXPECT_EQ(r.error().kind(), AppError::Kind::Config);
    EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(read_all(file()), "old");

    // The settings folder cannot be created: a file stands in its place.
    fs::remove_all(tmp_ / "config/kavriconverter");
    write_all(tmp_ / "config/kavriconverter", "not a folder");
    auto io = AppSettings::defaults().save();
    ASSERT_FALSE(io.has_value());
    EXPECT_EQ(io.error().kind(), AppError::Kind::Io);

    // The target is a folder: the rename fails and nothing is left behind.
    fs::remove(tmp_ / "config/kavriconverter");
    fs::create_directories(file() / "child");
    auto folder = AppSettings::defaults().save();
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().kind(), AppError::Kind::Io);
    // The one entry is the folder standing at the settings path itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(AppSettingsTest, SaveThatFailsMidwayKeepsTheOldFile) {
    AppSettings old = AppSettings::defaults();
    old.default_quality = 12;
    ASSERT_TRUE(old.save().has_value());
    const std::string before = read_all(file());

    AppSettings bigger = old;
    // Fifty paths take the output far beyond the 64-byte limit, so the write is certain to be cut
    // short.
    for (int i = 0; i < 50; ++i) bigger.recent_files.push_back("/some/long/path/to/a/recent/file.swf");
    // Writes beyond 64 bytes fail with EFBIG while the limit is set.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limit = saved;
    // Only the soft limit is lowered. The hard limit stays, which lets the process raise the soft
    // one again without privileges.
    limit.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto r = bigger.save();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The result is examined only after the limit and handler are back, so a failed check cannot
    // leave them in force for other tests.
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    // The earlier content must be whole, not truncated or mixed with the first bytes of the new
    // one.
    EXPECT_EQ(read_all(file()), before);
    EXPECT_EQ(AppSettings::load(), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(AppSettingsTest, SaveWithoutConfigFolderUsesTheWorkingDirectory) {
    env_.unset("XDG_CONFIG_HOME");
    env_.unset("HOME");
    fs::path old_cwd = fs::current_path();
    fs::current_path(tmp_.path());
    AppSettings s = AppSettings::defaults();
    s.default_quality = 3;
    auto r = s.save();
    // The working directory belongs to the whole process, so it is restored before a check can end
    // the test.
    fs::current_path(old_cwd);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(fs::exists(tmp_ / "kavriconverter.json"));
    EXPECT_EQ(AppSettings::load().default_quality, 80);  // that file is never read
}

TEST_F(AppSettingsTest, CommandArgumentAndReply) {
    auto args = nlohmann::json::parse(std::string(R"({"settings": )") + kValid + "}");
    auto s = app_settings_from_arg(args);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->default_quality, 55);
    // The reply is compact JSON in the same field order as the file, without its indents and line
    // breaks.
    EXPECT_EQ(app_settings_to_json(*s).value(),
              R"({"output_dir":"/o","default_format":"gif","default_quality":55,"max_concurrent_jobs":2,)"
              R"("ffmpeg_path":"/usr/bin/ffmpeg","recent_files":["/a.swf","/b.mp4"],"last_import_dir":"/imports"})");
    // The argument is already parsed, so the message ends without the line and column that reading
    // from text adds.
    auto bad = app_settings_from_arg(nlohmann::json::parse(R"({"settings": {"output_dir": "/o"}})"));
    EXPECT_EQ(bad.error(), "invalid args `settings` for command `save_settings`: missing field `default_format`");
    // A missing settings key has its own message, distinct from settings that lack a field.
    auto none = app_settings_from_arg(nlohmann::json::object());
    EXPECT_EQ(none.error(),
              "invalid args `settings` for command `save_settings`: command save_settings missing required key settings");
    AppSettings bad_path = *s;
    bad_path.last_import_dir = fs::path("/\xff");
    EXPECT_EQ(app_settings_to_json(bad_path).error(), "path contains invalid UTF-8 characters");
}

TEST_F(AppSettingsTest, ImportDirOrder) {
    AppSettings s = AppSettings::defaults();
    // This folder is never created here, so the final check shows that the last resort is returned
    // without having to exist.
    s.output_dir = "/out";
    fs::create_directories(home() / "imports");
    write_all(home() / "file.swf", "x");
    s.last_import_dir = home() / "imports";
    EXPECT_EQ(swf_import_dir(s), home() / "imports");
    // The remembered path exists but is a file, so it is passed over just like the deleted one
    // below.
    s.last_import_dir = home() / "file.swf";
    EXPECT_EQ(swf_import_dir(s), home() / "Videos");
    s.last_import_dir = home() / "deleted";
    EXPECT_EQ(swf_import_dir(s), home() / "Videos");
    fs::remove(tmp_ / "Videos");
    EXPECT_EQ(swf_import_dir(s), home() / "Documents");
    fs::remove(tmp_ / "config/user-dirs.dirs");
    EXPECT_EQ(swf_import_dir(s), fs::path("/out"));
}
