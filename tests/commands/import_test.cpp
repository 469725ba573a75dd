// add_files and add_folder: filtering, the bounded parallel probes, the folder walk and the
// remembered import folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "commands/import_commands.hpp"
#include "commands_fixture.hpp"
#include "engine/media/tools/media_fixtures.hpp"
#include "log.hpp"
#include "support/swf_writer.hpp"

namespace kavri_test {
namespace {

namespace klog = kavriconverter_lib::log;

// Inputs live under temp_/tree and results are read back relative to it, so expected lists such as
// {"b.mp4", "a.MP4"} hold whatever the temporary path is. Jobs and the remembered folder are read
// from the state itself, not from a reply, so a test sees what a command really changed.
class ImportTest : public CommandsFixture {
protected:
    // The content is four plain bytes, never real media. That is enough for name filtering and for
    // fake_probe, while the real probes reject such a file; tests that need a real probe to
    // succeed write their own media.
    fs::path touch(const std::string& relative) {
        write_text(temp_ / "tree" / relative, "data");
        return temp_ / "tree" / relative;
    }
    // Order and duplicates are kept, so comparing the result with a list also checks the import
    // order.
    std::vector<std::string> names(const std::vector<kl::SwfInfo>& infos) {
        std::vector<std::string> out;
        for (const auto& info : infos) out.push_back(fs::relative(info.file_path, temp_ / "tree").string());
        return out;
    }
    // What lock_jobs() returns is a temporary that lives to the end of this expression; the size
    // is copied out before it is destroyed, so nothing stays held between checks.
    std::size_t job_count() { return state_->job_manager.lock_jobs().jobs().size(); }
    std::optional<fs::path> last_import_dir() { return shared_settings().last_import_dir; }
};

// Describes any file without looking at it.
kl::Result<kl::SwfInfo> fake_probe(const fs::path& path, const kl::AppSettings&) {
    // Just the id, path and name are filled in. Tests with this probe can check selection, order
    // and jobs, but no media facts such as width or frame count.
    kl::SwfInfo info;
    info.id = kl::new_uuid_v4();
    info.file_path = path;
    info.file_name = path.filename().string();
    return info;
}

// The names belong to no real files, so this checks a decision on the text alone. The last
// extension counts: "a.mp4.txt" is refused, and the dot in "dir.x/a.mp4" does no harm. ".mp4" is
// refused because a leading dot starts a name, not an extension.
TEST(ImportCandidates, FollowTheLowerCasedExtension) {
    // An .exe passes here by its name; whether it really holds a movie is left to the probe, which
    // turns down setup.exe in BrokenFilesAreSkippedWithTheirWarning.
    for (const char* yes : {"a.mp4", "a.MP4", "b.Swf", "c.exe", "d.m4v", "e.webm", "f.MKV", "g.mov", "h.wmv", "i.flv",
                            "j.avi", "dir.x/a.mp4"}) {
        EXPECT_TRUE(cmd::is_import_candidate(yes)) << yes;
    }
    for (const char* no : {"a.txt", "mp4", ".mp4", "a.mp4.txt", "a.mpg", "a."}) {
        EXPECT_FALSE(cmd::is_import_candidate(no)) << no;
    }
}

// Thirty probes finish roughly in reverse and one fails, yet the outcomes must line up with the
// paths by index.
TEST_F(ImportTest, ProbesKeepPathOrderAndNeverExceedTheBound) {
    std::vector<fs::path> paths;
    for (int i = 0; i < 30; ++i) paths.push_back(temp_ / ("clip" + std::to_string(i) + ".mp4"));
    // Several probe threads change these at once through the by-reference capture, hence atomics;
    // they must outlive every probe call.
    std::atomic<int> running{0}, peak{0};
    auto probe = [&](const fs::path& path, const kl::AppSettings& settings) {
        // The pre-increment returns the count with this probe included, so a lone probe sees 1.
        int now = ++running;
        int seen = peak.load();
        // Raises peak to now without losing a higher value from another thread. A failed exchange
        // reloads seen: with now 4 and seen 2, if another thread has just stored 5, seen becomes 5
        // and the loop ends without a write.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // Later paths finish first.
        int index = std::stoi(path.stem().string().substr(4));
        // clip0 sleeps 30 ms and clip29 sleeps 1 ms. The number of paths and this 30 belong
        // together: with more paths the later sleeps would drop to zero or below and no longer be
        // staggered.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 - index));
        // Comes before the early return for index 7, otherwise the failed probe would count as
        // running for the rest of the test and push peak up.
        --running;
        if (index == 7) return kl::Result<kl::SwfInfo>(kl::fail(kl::AppError::system("bad")));
        return fake_probe(path, settings);
    };
    auto outcomes = cmd::probe_paths_parallel(paths, {}, probe);
    // The failed probe keeps its place in the result, so 30 paths give 30 outcomes; the loop below
    // indexes both lists and needs equal sizes.
    ASSERT_EQ(outcomes.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(outcomes[i].path, paths[i]);
        EXPECT_EQ(outcomes[i].info.has_value(), i != 7);
        // Outcome 7 holds an error and has no info to dereference.
        if (outcomes[i].info) {
            EXPECT_EQ(outcomes[i].info->file_path, paths[i]);
        }
    }
    EXPECT_LE(peak.load(), static_cast<int>(cmd::probe_parallelism()));
    EXPECT_GE(cmd::probe_parallelism(), cmd::kMinParallelProbes);
    // Without this, a version that probed one file at a time would pass the upper bound as well.
    EXPECT_GT(peak.load(), 1);
}

TEST_F(ImportTest, AddFilesFiltersKeepsGivenOrderAndRemembersTheFirstFolder) {
    fs::path b = touch("b.mp4"), a = touch("a.MP4"), txt = touch("notes.txt");
    // notes.txt falls to the extension filter. missing.mp4 has a good extension and fake_probe
    // would describe it, so its absence from the result shows that add_files itself drops a path
    // that does not exist.
    auto added = cmd::add_files(*state_, {b, txt, temp_ / "tree/missing.mp4", a, b}, fake_probe);
    EXPECT_EQ(names(added), (std::vector<std::string>{"b.mp4", "a.MP4", "b.mp4"}));
    EXPECT_EQ(job_count(), 3u);  // each probe makes a new id, so the same file twice gives two jobs
    EXPECT_EQ(last_import_dir(), temp_ / "tree");
    // auto makes a copy of the job, so it can still be read after the temporary from lock_jobs()
    // is gone.
    auto job = state_->job_manager.lock_jobs().jobs().front();
    EXPECT_EQ(job.settings, cmd::new_job_settings());
    EXPECT_EQ(job.settings.quality, 80);
    EXPECT_EQ(job.settings.output_format, kl::OutputFormat::Mp4);
}

// Two kinds of nothing: an empty list leaves the remembered folder unset, while a list holding
// just a refused file still sets it.
TEST_F(ImportTest, AddFilesWithNothingUsable) {
    EXPECT_TRUE(cmd::add_files(*state_, {}, fake_probe).empty());
    EXPECT_EQ(last_import_dir(), std::nullopt);
    auto capture = std::make_shared<klog::CaptureSink>();
    klog::ScopedSink sink(capture);
    fs::path txt = touch("sub/readme.txt");
    EXPECT_TRUE(cmd::add_files(*state_, {txt}, fake_probe).empty());
    // A file dropped for its extension is skipped silently, unlike a failed probe, which logs a
    // warning.
    EXPECT_TRUE(capture->messages().empty());
    // The folder comes from the path that was given, even though nothing from it was imported.
    EXPECT_EQ(last_import_dir(), temp_ / "tree/sub");
}

// Runs the add_files command with its real probes: one file fails as a clip, one fails as an SWF,
// and the good one after them is still imported.
TEST_F(ImportTest, BrokenFilesAreSkippedWithTheirWarning) {
    require_program("ffprobe");
    auto capture = std::make_shared<klog::CaptureSink>(klog::Level::Warn);
    klog::ScopedSink sink(capture);
    fs::path broken = touch("broken.mp4"), not_swf = touch("setup.exe");
    fs::path swf = temp_ / "tree/movie.swf";
    swf::MovieWriter movie;
    movie.frame_count = 2;
    movie.show_frame().show_frame().end();
    auto bytes = movie.fws();
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before the import. It would not create temp_/tree; the touch calls above have done that.
    std::ofstream(swf, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto reply = ok("add_files", nlohmann::json({{"paths", {broken.string(), not_swf.string(), swf.string()}}}).dump());
    auto list = nlohmann::json::parse(reply);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["file_name"], "movie.swf");
    EXPECT_EQ(list[0]["total_frames"], 2);
    std::vector<std::string> warnings;
    // The sink takes warnings from every module, so those of other targets are left out before
    // counting.
    for (const auto& record : capture->records()) {
        if (record.target == "kavriconverter_lib::commands") warnings.push_back(record.message);
    }
    ASSERT_EQ(warnings.size(), 2u) << testing::PrintToString(warnings);
    EXPECT_TRUE(warnings[0].starts_with("Failed to probe " + broken.string() + ": ")) << warnings[0];
    // The SWF parse error shows that an .exe goes to the SWF reader, not to ffprobe.
    EXPECT_TRUE(warnings[1].starts_with("Failed to probe " + not_swf.string() + ": SWF parse error: ")) << warnings[1];
}

// A FIFO (or a link to one) named like media is refused before any probe opens it; the
// import answers and adds the real files.
TEST_F(ImportTest, AddFolderRefusesFifosAndImportsTheRest) {
    fs::create_directories(temp_ / "tree");
    make_media(temp_ / "tree", "a.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, false);
    // One FIFO for each probe route: the .mp4 and the .swf are refused with different messages, as
    // the expected warnings show.
    const std::vector<fs::path> fifos = {temp_ / "tree/x.mp4", temp_ / "tree/y.swf"};
    for (const fs::path& fifo : fifos) make_fifo(fifo);
    // The link leads to the FIFO x.mp4, so the check has to look at the target of a link and not
    // at the link itself.
    fs::create_symlink(fifos[0], temp_ / "tree/z.mkv");
    auto capture = std::make_shared<klog::CaptureSink>(klog::Level::Warn);
    klog::ScopedSink sink(capture);

    std::string reply;
    // Opening a FIFO for reading blocks until a writer appears, so a probe that did open one could
    // hang the test; the helper therefore gets the FIFO paths along with the call.
    run_releasing_fifos([&] { reply = ok("add_folder", nlohmann::json({{"path", (temp_ / "tree").string()}}).dump()); },
                        fifos);

    auto list = nlohmann::json::parse(reply);
    ASSERT_EQ(list.size(), 1u) << reply;
    EXPECT_EQ(list[0]["file_name"], "a.mp4");
    EXPECT_EQ(job_count(), 1u);
    // The warnings follow the sorted path order x, y, z, and a.mp4 adds none.
    EXPECT_EQ(capture->messages(klog::Level::Warn),
              (std::vector<std::string>{
                  "Failed to probe " + fifos[0].string() + ": System error: not a regular file",
                  "Failed to probe " + fifos[1].string() + ": SWF parse error: Failed to read file: not a regular file",
                  "Failed to probe " + (temp_ / "tree/z.mkv").string() + ": System error: not a regular file",
              }));
}

// A name found on disk that is not UTF-8 (here Latin-1 "café"): the job is added once and the
// reply writes the name with the bad byte replaced, as get_jobs does, instead of failing.
TEST_F(ImportTest, AddFolderReplyWritesANonUtf8NameLossily) {
    fs::create_directories(temp_ / "tree");
    swf::MovieWriter movie;
    movie.show_frame().end();
    auto bytes = movie.fws();
    // The hex escape ends at the dot, which is no hex digit, so the name holds the single byte
    // 0xE9. In UTF-8 that byte must be followed by continuation bytes; here a dot follows, so it
    // is invalid.
    const fs::path swf = temp_ / "tree" / "caf\xe9.swf";
    std::ofstream(swf, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    auto list = nlohmann::json::parse(ok("add_folder", nlohmann::json({{"path", (temp_ / "tree").string()}}).dump()));

    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["file_path"], (temp_ / "tree").string() + "/caf\uFFFD.swf");
    EXPECT_EQ(list[0]["file_name"], "caf\uFFFD.swf");
    auto jobs = nlohmann::json::parse(ok("get_jobs"));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["job_id"], list[0]["id"]);
    // The job keeps the raw bytes. Just the JSON text is altered; a path with U+FFFD in it would
    // no longer name the file on disk.
    EXPECT_EQ(state_->job_manager.lock_jobs().jobs()[0].swf_info.file_path, swf);
}

// "B" (0x42) sorts before "a" (0x61). "a/c.mkv" comes before "a.mp4" because the component "a" is
// a prefix of "a.mp4"; comparing whole strings would reverse them, as "." (0x2E) is less than "/"
// (0x2F).
TEST_F(ImportTest, AddFolderSortsByComponentBytes) {
    touch("B.mp4");
    touch("a.mp4");
    touch("a/c.mkv");
    touch("a/skip.txt");
    auto added = cmd::add_folder(*state_, temp_ / "tree", fake_probe);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(names(*added), (std::vector<std::string>{"B.mp4", "a/c.mkv", "a.mp4"}));
    EXPECT_EQ(last_import_dir(), temp_ / "tree");
}

TEST_F(ImportTest, AddFolderWalksEachFolderOnceThroughLinkCycles) {
    touch("top.mp4");
    touch("sub/inner.flv");
    fs::create_directory_symlink(temp_ / "tree", temp_ / "tree/sub/back-to-top");
    // inner.flv can now be reached through both sub and again. The test does not fix which of the
    // two names is reported, so it checks the total of 2 and just top.mp4 by name.
    fs::create_directory_symlink(temp_ / "tree/sub", temp_ / "tree/again");
    auto added = cmd::add_folder(*state_, temp_ / "tree", fake_probe);
    ASSERT_TRUE(added.has_value());
    auto found = names(*added);
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(std::count(found.begin(), found.end(), "top.mp4"), 1);
}

// A plain file and a missing path get the same message. The refusal comes before any change:
// file.mp4 would be a candidate, yet no job is added and no folder is remembered.
TEST_F(ImportTest, AddFolderRefusesWhatIsNoFolder) {
    fs::path file = touch("file.mp4");
    EXPECT_EQ(error("add_folder", nlohmann::json({{"path", file.string()}}).dump()),
              "Job error: Not a directory: " + file.string());
    EXPECT_EQ(error("add_folder", R"({"path":"/no/such/folder"})"), "Job error: Not a directory: /no/such/folder");
    EXPECT_EQ(job_count(), 0u);
    EXPECT_EQ(last_import_dir(), std::nullopt);
}

TEST_F(ImportTest, EmptyFolderGivesEmptyListAndIsRemembered) {
    fs::create_directories(temp_ / "empty");
    EXPECT_EQ(ok("add_folder", nlohmann::json({{"path", (temp_ / "empty").string()}}).dump()), "[]");
    EXPECT_EQ(last_import_dir(), temp_ / "empty");
    // load() reads the settings afresh, so this proves that the folder was saved and not just kept
    // in the shared state.
    EXPECT_EQ(kl::AppSettings::load().last_import_dir, temp_ / "empty");
}

TEST_F(ImportTest, UnsavableSettingsStillImportAndKeepTheFolderInMemory) {
    // A plain file where the settings folder should be makes the save fail, whatever the
    // permissions of the user running the test.
    write_text(temp_ / "config/kavriconverter", "a file where the settings folder belongs");
    auto capture = std::make_shared<klog::CaptureSink>(klog::Level::Warn);
    klog::ScopedSink sink(capture);
    touch("x.mp4");
    auto added = cmd::add_folder(*state_, temp_ / "tree", fake_probe);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->size(), 1u);
    ASSERT_EQ(capture->messages(klog::Level::Warn).size(), 1u);
    EXPECT_TRUE(capture->messages(klog::Level::Warn)[0].starts_with("[Settings] Failed to save last_import_dir: IO error: "));
    // The reply is a JSON string, hence the quotes. It still names the folder although nothing
    // could be saved, so it comes from memory.
    EXPECT_EQ(ok("get_swf_import_dir"), "\"" + (temp_ / "tree").string() + "\"");
}

// The two clips differ in container, size and sound, so a mix-up between their probe results would
// show in the fields below.
TEST_F(ImportTest, RealProbesOfTwoClips) {
    fs::create_directories(temp_ / "tree");
    make_media(temp_ / "tree", "one.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    make_media(temp_ / "tree", "two.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, false, "160x120");
    auto list = nlohmann::json::parse(ok("add_folder", nlohmann::json({{"path", (temp_ / "tree").string()}}).dump()));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["file_name"], "one.mp4");
    EXPECT_EQ(list[0]["width"], 320);
    EXPECT_EQ(list[0]["has_audio"], true);
    EXPECT_EQ(list[1]["file_name"], "two.mkv");
    EXPECT_EQ(list[1]["height"], 120);
    EXPECT_EQ(list[1]["has_audio"], false);
    EXPECT_EQ(list[1]["version"], 0);
    auto jobs = nlohmann::json::parse(ok("get_jobs"));
    ASSERT_EQ(jobs.size(), 2u);
    // The id from the probe becomes the job's id, which lets a caller match an import reply to the
    // rows of get_jobs.
    EXPECT_EQ(jobs[0]["job_id"], list[0]["id"]);
    EXPECT_EQ(jobs[0]["status"], "Pending");
    EXPECT_EQ(jobs[0]["content_type"], "MP4");
    EXPECT_EQ(jobs[1]["content_type"], "Matroska (MKV)");
}

}  // namespace
}  // namespace kavri_test
