/*
 * Checks how a media URL becomes a saved file, first through the plain name functions and then
 * through whole downloads from a loopback server. The MediaDownload fixture moves the data folder
 * into a temporary one, and its expect helpers run one download and check both the result and what
 * is left in the folder. They expect to find just the new file, or nothing after a failure, so a
 * successful check removes its file before the next one. Size cap and timeout sit in the shared
 * options_, which a test must change before the download they should affect.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "commands/media_download.hpp"
#include "core/env_guard.hpp"
#include "log.hpp"
#include "support/loopback_server.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace commands = kavriconverter_lib::commands;
namespace log = kavriconverter_lib::log;
using kavri_test::LoopbackServer;
using namespace std::chrono_literals;

TEST(MediaDownloadNames, UrlNameAndExtensionAreTakenLiterally) {
    struct Case {
        std::string url;
        std::optional<std::string> name;
        std::optional<std::string> extension;
    };
    // No extension and an empty one are different results: "noext" and ".swf" have none, while
    // "a." has the empty string. A URL that ends in a slash has no name at all.
    const Case cases[] = {
        {"http://h/clip.mp4?token=abc", "clip.mp4", "mp4"},
        {"http://h/CLIP.MP4", "CLIP.MP4", "mp4"},
        {"http://h/My%20Clip.mp4", "My%20Clip.mp4", "mp4"},
        {"http://h/game.php?id=3", "game.php", "php"},
        {"http://h/clip.mp4#t=10", "clip.mp4#t=10", "mp4#t=10"},
        {"http://h/dir/", std::nullopt, std::nullopt},
        {"http://h/a/b?x=/y.mp4", "y.mp4", "mp4"},
        {"http://h/.swf", ".swf", std::nullopt},
        {"http://h/noext", "noext", std::nullopt},
        {"http://h/a.", "a.", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(commands::url_name(c.url), c.name) << c.url;
        EXPECT_EQ(commands::url_extension(commands::url_name(c.url)), c.extension) << c.url;
    }
}

TEST(MediaDownloadNames, FileNameKeepsTheUrlNameOnlyWhenItsExtensionIsTheKind) {
    EXPECT_EQ(commands::choose_download_file_name("clip.mp4", "mp4"), "clip.mp4");
    // The comparison with the kind is case-sensitive. No value means that the URL name is not
    // used, and the file is then saved as "download." plus the kind, as
    // SavesByUrlNameOrByDetectedKind shows.
    EXPECT_EQ(commands::choose_download_file_name("CLIP.MP4", "mp4"), std::nullopt);
    EXPECT_EQ(commands::choose_download_file_name("movie.mp4", "swf"), std::nullopt);
    EXPECT_EQ(commands::choose_download_file_name(std::nullopt, "swf"), std::nullopt);
    // Just the percent sign is replaced; the digits 20 are safe characters and stay.
    EXPECT_EQ(commands::sanitize_file_name("My%20Clip.mp4"), "My_20Clip.mp4");
    EXPECT_EQ(commands::sanitize_file_name("a b-c.d"), "a_b-c.d");
    // One underscore stands for a whole character, not for each byte: the é takes two bytes and
    // the last character three, yet each gives one.
    EXPECT_EQ(commands::sanitize_file_name("vid\xC3\xA9o\xE6\x97\xA5.mp4"), "vid_o_.mp4");
    // Dots stay but slashes go, so the result is a single path component and cannot climb out of
    // the folder.
    EXPECT_EQ(commands::sanitize_file_name("../x/y.mp4"), ".._x_y.mp4");
}

TEST(MediaDownloadNames, FolderFallsBackToTheTemporaryFolder) {
    kavri_test::TempDir dir;
    EnvGuard env;
    env.set("XDG_DATA_HOME", (dir / "data").string());
    EXPECT_EQ(commands::download_folder(), dir / "data" / "kavriconverter" / "downloads");
    env.unset("XDG_DATA_HOME");
    // With both XDG_DATA_HOME and HOME gone there is no user data folder to build on, which leaves
    // TMPDIR.
    env.unset("HOME");
    env.set("TMPDIR", (dir / "tmp").string());
    EXPECT_EQ(commands::download_folder(), dir / "tmp" / "kavriconverter" / "downloads");
}

class MediaDownload : public ::testing::Test {
protected:
    void SetUp() override { env_.set("XDG_DATA_HOME", (data_ / "data").string()); }

    fs::path folder() const { return data_ / "data" / "kavriconverter" / "downloads"; }

    // Every entry of the downloads folder (none when it does not exist).
    std::vector<fs::path> saved() const {
        std::vector<fs::path> files;
        std::error_code ec;
        // The error_code form gives an empty range for a missing folder instead of throwing, so a
        // download that never made the folder counts as having left nothing.
        for (const auto& entry : fs::directory_iterator(folder(), ec)) files.push_back(entry.path());
        return files;
    }

    kavriconverter_lib::Result<fs::path> download(const std::string& url) {
        return commands::download_media(url, options_);
    }

    // Downloads and checks that exactly the returned file is in the folder, named prefix + `name`.
    void expect_saved(const std::string& url, const std::string& name, std::string_view body) {
        auto path = download(url);
        // ASSERT returns from this helper only, not from the calling test, so later checks in the
        // test still run.
        ASSERT_TRUE(path) << url << ": " << path.error().to_string();
        EXPECT_EQ(path->parent_path(), folder());
        std::string file_name = path->filename().string();
        // The prefix is eight hex digits and an underscore, 9 characters: for clip.mp4 the file
        // name has 9 + 8 = 17.
        ASSERT_EQ(file_name.size(), 9 + name.size()) << file_name;
        EXPECT_EQ(file_name.substr(8), "_" + name);
        EXPECT_TRUE(std::all_of(file_name.begin(), file_name.begin() + 8, [](char c) { return std::isxdigit(c); }));
        auto bytes = kavri_test::read_file_bytes(*path);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), body);
        struct stat info {};
        ASSERT_EQ(::stat(path->c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0111, 0u) << "saved files are never executable";
        // Also proves that no part file stays next to the finished one.
        EXPECT_EQ(saved(), std::vector<fs::path>{*path});
        // The next call in the same test expects to find its own file alone.
        fs::remove(*path);
    }

    // Compares the full message, so it suits errors whose text is fixed, such as a status or an
    // unsupported type.
    void expect_error(const std::string& url, const std::string& display) {
        auto path = download(url);
        ASSERT_FALSE(path) << url;
        EXPECT_EQ(path.error().to_string(), display) << url;
        EXPECT_TRUE(saved().empty()) << url << " left a file behind";
    }

    // For errors where the test fixes just the beginning of the message, since the rest tells the
    // details of the failed transfer.
    void expect_error_prefix(const std::string& url, const std::string& prefix) {
        auto path = download(url);
        ASSERT_FALSE(path) << url;
        EXPECT_TRUE(path.error().to_string().starts_with(prefix)) << path.error().to_string();
        EXPECT_TRUE(saved().empty()) << url << " left a file behind";
    }

    // Members are destroyed in reverse order, so the server and the environment guard go before
    // the temporary folder they were used with.
    kavri_test::TempDir data_;
    EnvGuard env_;
    LoopbackServer server_;
    // The HTTPS loopback server uses test certificates, which a client accepts only when it is
    // given this CA file.
    commands::DownloadOptions options_{.ca_file = kavri_test::TestCertificates::shared().ca_file};
};

// The content outranks the name: a body that starts with FWS, CWS or ZWS is saved as swf even from
// movie.mp4 or game.php. Otherwise the URL's extension decides.
TEST_F(MediaDownload, SavesByUrlNameOrByDetectedKind) {
    server_.put_file("clip.mp4", "MP4DATA");
    server_.put_file("CLIP.MP4", "MP4DATA");
    // The request asks for My%20Clip.mp4 and the server finds the decoded name, while the saved
    // name is built from the undecoded URL.
    server_.put_file("My Clip.mp4", "MP4DATA");
    server_.put_file("game.php", "CWS-compressed");
    server_.put_file("movie.mp4", "FWS-plain");
    server_.put_file("swfnoext", "ZWS-lzma");
    // Three bytes are enough for a file to be kept; the two bytes of two.mp4 in the refusal test
    // are too few.
    server_.put_file("three.swf", "FWS");
    server_.put_file("swfdir/index", "CWS-at-a-folder");
    for (std::string ext : {"mpg", "mpeg", "3gp", "exe", "webm", "m4v"}) server_.put_file("v." + ext, "data");

    log::ScopedSink capture(std::make_shared<log::CaptureSink>());
    expect_saved(server_.url("/clip.mp4?token=abc"), "clip.mp4", "MP4DATA");
    // The kind is still recognised as mp4, but the upper-case name does not match it, so the
    // default name is used.
    expect_saved(server_.url("/CLIP.MP4"), "download.mp4", "MP4DATA");
    expect_saved(server_.url("/My%20Clip.mp4"), "My_20Clip.mp4", "MP4DATA");
    expect_saved(server_.url("/game.php?id=3"), "download.swf", "CWS-compressed");
    expect_saved(server_.url("/movie.mp4"), "download.swf", "FWS-plain");
    expect_saved(server_.url("/swfnoext"), "download.swf", "ZWS-lzma");
    expect_saved(server_.url("/three.swf"), "three.swf", "FWS");
    expect_saved(server_.url("/swfdir/"), "download.swf", "CWS-at-a-folder");
    // The body "data" is no real media: for these extensions the name alone is enough.
    for (std::string ext : {"mpg", "mpeg", "3gp", "exe", "webm", "m4v"})
        expect_saved(server_.url("/v." + ext), "v." + ext, "data");
}

TEST_F(MediaDownload, LogsTheSavedFile) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::ScopedSink scoped(sink);
    server_.put_file("clip.mp4", "12345");
    auto path = download(server_.url("/clip.mp4"));
    ASSERT_TRUE(path);
    EXPECT_TRUE(sink->contains("[URL Import] Saved 5 bytes -> " + path->string()));
    auto records = sink->records();
    ASSERT_FALSE(records.empty());
    // The saved message is the last record, so nothing is logged after it under any target.
    EXPECT_EQ(records.back().target, "kavriconverter_lib::commands");
    EXPECT_EQ(records.back().level, log::Level::Info);
}

TEST_F(MediaDownload, TwoDownloadsOfOneUrlGiveTwoFiles) {
    server_.put_file("clip.mp4", "MP4DATA");
    auto first = download(server_.url("/clip.mp4"));
    auto second = download(server_.url("/clip.mp4"));
    ASSERT_TRUE(first && second);
    // The URL part of both names is equal; just the prefix tells them apart, and it keeps the
    // second download from overwriting the first.
    EXPECT_NE(*first, *second);
    EXPECT_EQ(saved().size(), 2u);
}

TEST_F(MediaDownload, RefusesUnknownOrFalseContentAndLeavesNothing) {
    // An .swf URL has to deliver an SWF signature, so an HTML page behind such a link is refused.
    server_.put_file("movie.swf", "<html>not a movie</html>");
    server_.put_file("clip.mp4", "MP4DATA");
    server_.put_file("page.html", "<html></html>");
    server_.put_file("dir/index", "plain");
    server_.put_file("two.mp4", "ab");
    expect_error(server_.url("/movie.swf"),
                 "Job error: Downloaded content is not a valid SWF (expected FWS/CWS/ZWS header)");
    // The server does have clip.mp4, but the fragment stays in the extension, and "mp4#t=10" is no
    // known kind.
    expect_error(server_.url("/clip.mp4#t=10"), "Job error: Unsupported media type from URL (extension .mp4#t=10)");
    expect_error(server_.url("/page.html"), "Job error: Unsupported media type from URL (extension .html)");
    expect_error(server_.url("/dir/index?x=1"),
                 "Job error: Could not determine media type from URL; use a link ending in a known extension "
                 "(mp4, swf, …)");
    expect_error(server_.url("/dir/"),
                 "Job error: Could not determine media type from URL; use a link ending in a known extension "
                 "(mp4, swf, …)");
    // The extension is accepted here; the size of two bytes is what fails.
    expect_error(server_.url("/two.mp4"), "Job error: Downloaded file is too small");
}

TEST_F(MediaDownload, StatusOutsideTwoHundredsFails) {
    expect_error(server_.url("/status/404"), "Job error: Download failed with HTTP 404 Not Found");
    // 599 has no standard reason phrase, so the message carries a placeholder in its place.
    expect_error(server_.url("/status/599"), "Job error: Download failed with HTTP 599 <unknown status code>");
    expect_error(server_.url("/status/503"), "Job error: Download failed with HTTP 503 Service Unavailable");
    // The status must therefore be checked before the folder is made.
    EXPECT_FALSE(fs::exists(folder())) << "a refused status creates no folder";
}

TEST_F(MediaDownload, FollowsRedirectsOverHttpAndHttpsButNeverToFile) {
    LoopbackServer secure(LoopbackServer::Scheme::Https);
    secure.put_file("clip.mp4", "SECURE");
    // The URL name is what follows the last "/" of the URL as given, here inside its query.
    expect_saved(server_.url("/redirect?to=" + secure.url("/clip.mp4")), "clip.mp4", "SECURE");
    expect_saved(secure.url("/clip.mp4"), "clip.mp4", "SECURE");
    // The URL name is "hostname&x=.mp4", whose extension is mp4. An unknown type therefore cannot
    // be the cause of the failure, and the refused file: target is what ends it.
    expect_error_prefix(server_.url("/redirect?to=file:///etc/hostname&x=.mp4"), "Job error: Download failed: ");
    // The single redirect above is followed, but a chain of 11 is not.
    expect_error_prefix(server_.url("/chain/11?.mp4"), "Job error: Download failed: ");
}

TEST_F(MediaDownload, BodyOverTheLimitOrTooSlowFailsAndLeavesNothing) {
    // The body of 250000 bytes is well over this cap, and the message names the cap and not the
    // size of the body.
    options_.max_bytes = 100000;
    expect_error(server_.url("/big/250000?.mp4"),
                 "Job error: Failed to read download body: the response body exceeds the limit of 100000 bytes");
    // The slow routes stall far past the timeout: before the headers, or after the first body bytes.
    options_.timeout = 2s;
    // The message tells how far the transfer got: a stall before the headers is a failed download,
    // while one after the first body bytes is a failed read of the body.
    expect_error_prefix(server_.url("/slow-head/120?.mp4"), "Job error: Download failed: Timeout was reached");
    expect_error_prefix(server_.url("/slow-body/120?.mp4"), "Job error: Failed to read download body: Timeout was reached");
}

// This test leaves max_bytes at its default of 8589934592, which is 8 * 1024 * 1024 * 1024. The
// declared length is one byte more, the smallest that must be refused.
TEST_F(MediaDownload, DeclaredLengthOverTheCapIsRefusedBeforeTheBody) {
    // The server sends no body at all: only a refusal at the headers can end this download.
    expect_error(server_.url("/declared/8589934593/clip.mp4"),
                 "Job error: Failed to read download body: the response body exceeds the limit of 8589934592 bytes");
}

// Decided before the transfer: a URL name that would not fit the file system behind the prefix
// is saved under the kind's name.
TEST_F(MediaDownload, UrlNameTooLongForTheFileSystemGivesWayToTheKindName) {
    server_.put_file("clip.mp4", "MP4DATA");
    const long name_max = ::pathconf(data_.path().c_str(), _PC_NAME_MAX);
    // pathconf returns -1 when it fails or there is no limit; the repeat count below would then
    // turn negative. 9 is the prefix and 4 is ".mp4".
    ASSERT_GT(name_max, 9 + 4);
    // With the common limit of 255 this is 242 letters plus ".mp4", 246 in all, and the prefix
    // brings it to exactly 255. The extra "b" in too_long makes 256.
    const std::string longest = std::string(name_max - 9 - 4, 'a') + ".mp4";
    const std::string too_long = "b" + longest;
    // The last part of this route can be chosen freely and the server still sends clip.mp4, so
    // just the name differs between the two downloads.
    expect_saved(server_.url("/named/clip.mp4/" + longest), longest, "MP4DATA");
    expect_saved(server_.url("/named/clip.mp4/" + too_long), "download.mp4", "MP4DATA");
}

// What a killed run left goes at start-up; a part file that a download holds stays, and so does
// everything that is no regular part file.
TEST_F(MediaDownload, StalePartFilesGoAndHeldOnesStay) {
    fs::create_directories(folder() / "dir.part");
    std::ofstream(folder() / "stale.part") << "left by a killed run";
    std::ofstream(folder() / "held.part") << "being written";
    std::ofstream(folder() / "saved.mp4") << "a finished download";
    // A FIFO has a matching name but is no regular file; it has to be left alone, and opening it
    // without care could block the start-up.
    kavri_test::make_fifo(folder() / "pipe.part");
    // Read access is enough for flock. The lock belongs to this open file and not to the process,
    // so a second open of held.part in the same process still finds it taken.
    const int held = ::open((folder() / "held.part").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    // Has to run while held is open, because closing the descriptor releases the lock and would
    // make held.part look stale.
    commands::remove_stale_part_files();
    ::close(held);

    // A directory is listed in no fixed order, so the names are compared as a set.
    std::set<std::string> left;
    for (const fs::path& path : saved()) left.insert(path.filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"dir.part", "held.part", "pipe.part", "saved.mp4"}));
}

TEST_F(MediaDownload, BadUrlsFailTheRequest) {
    expect_error_prefix("http://", "Job error: Download failed: ");
    // Port 1 on the loopback address normally has no listener, so the connection itself fails.
    expect_error_prefix("http://127.0.0.1:1/clip.mp4", "Job error: Download failed: ");
}

TEST_F(MediaDownload, FolderThatCannotBeMadeIsAnIoError) {
    server_.put_file("clip.mp4", "MP4DATA");
    // Makes just the parent, so that a plain file can take the place of the downloads folder.
    fs::create_directories(folder().parent_path());
    std::ofstream(folder()) << "a file where the folder belongs";
    auto path = download(server_.url("/clip.mp4"));
    ASSERT_FALSE(path);
    // The server would deliver the clip without trouble, so the failure lies in storing it, and it
    // is reported as Io and not as a job error like the refusals above.
    EXPECT_EQ(path.error().kind(), kavriconverter_lib::AppError::Kind::Io);
    EXPECT_TRUE(path.error().to_string().starts_with("IO error: ")) << path.error().to_string();
}

}  // namespace
