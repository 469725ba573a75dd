/*
 * Tests the process-wide registry of FFmpeg process ids and the creation, locking and sweeping of
 * temporary files. The registry tests swap in kill functions that record ids in globals, and their
 * fixture empties the registry before and after each test because its state outlives them. The
 * temp file tests point TMPDIR at a folder of their own, so a sweep touches only what the test put
 * there. File locks decide whether a sweep may take a file, which is why some tests probe them
 * through a second descriptor or a second process.
 */
#include "engine/media/process_registry.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "env_override.hpp"
#include "log.hpp"
#include "platform/child_process.hpp"
#include "platform/file_lock.hpp"
#include "support/test_env.hpp"
#include "support/waiting.hpp"

namespace engine = kavriconverter_lib::engine;
namespace klog = kavriconverter_lib::log;
namespace fs = std::filesystem;

namespace {

// Ids in the order they were signalled. The tests register made-up ids such as 7, which may belong
// to real processes, so a recording or ignoring kill function must be installed whenever these are
// killed.
std::vector<std::uint32_t> g_killed;
// Per kill: whether the registry was locked while the process was signalled.
std::vector<bool> g_locked_while_killing;
// Registers an id while the kills run.
std::thread g_registrar;

// Runs inside kill_all_ffmpeg, on the thread that does the kills.
void record_kill(std::uint32_t pid) {
    g_killed.push_back(pid);
    // The lock is tested from another thread, because a thread that owns a plain mutex may not try
    // it again. Waiting with get() ties the answer to this very kill.
    g_locked_while_killing.push_back(
        !std::async(std::launch::async, engine::process_registry_testing::lock_is_free).get());
    // Only the first kill starts the thread, as assigning over a joinable std::thread ends the
    // program. It must not be joined here: register_pid waits for the lock that the kills hold, so
    // joining would deadlock. A test whose kills reach this function has to join it afterwards.
    if (g_killed.size() == 1) g_registrar = std::thread([] { engine::register_pid(30); });
}
void ignore_kill(std::uint32_t) {}
// Records without starting the registrar thread, so a test using it has no extra id 30 and nothing
// to join.
void note_kill(std::uint32_t pid) { g_killed.push_back(pid); }

// Starts each test with an empty registry and the recorder as kill function.
class ProcessRegistry : public ::testing::Test {
protected:
    // Ids left over from earlier code are drained through ignore_kill, so none of them is
    // signalled or recorded. The recorder goes in only after that.
    void SetUp() override {
        previous_ = engine::set_kill_function(&ignore_kill);
        engine::kill_all_ffmpeg();
        engine::set_kill_function(&record_kill);
        g_killed.clear();
        g_locked_while_killing.clear();
    }
    // The registry is emptied before the previous kill function returns; in the other order, a
    // leftover made-up id could be signalled for real.
    void TearDown() override {
        engine::set_kill_function(&ignore_kill);
        engine::kill_all_ffmpeg();
        engine::set_kill_function(previous_);
    }
    engine::KillFunction previous_ = nullptr;
};

}  // namespace

TEST_F(ProcessRegistry, DuplicatesAreAllRemovedAndUnknownIdsStillLog) {
    auto cap = std::make_shared<klog::CaptureSink>();
    klog::ScopedSink guard(cap);
    engine::register_pid(7);
    engine::register_pid(8);
    engine::register_pid(7);
    EXPECT_EQ(engine::registered_pids(), (std::vector<std::uint32_t>{7, 8, 7}));
    // One call removes both entries for 7, not just the first, and leaves 8 in place.
    engine::unregister_pid(7);
    EXPECT_EQ(engine::registered_pids(), (std::vector<std::uint32_t>{8}));
    engine::unregister_pid(99);
    EXPECT_EQ(engine::registered_pids(), (std::vector<std::uint32_t>{8}));
    EXPECT_TRUE(cap->contains("[ProcessRegistry] Registered FFmpeg PID: 7"));
    EXPECT_TRUE(cap->contains("[ProcessRegistry] Unregistered FFmpeg PID: 99"));
    ASSERT_FALSE(cap->records().empty());
    EXPECT_EQ(cap->records()[0].target, "kavriconverter_lib::engine::process_registry");
    EXPECT_EQ(cap->records()[0].level, klog::Level::Info);
}

TEST_F(ProcessRegistry, KillAllOnEmptyRegistryDoesNothing) {
    auto cap = std::make_shared<klog::CaptureSink>();
    klog::ScopedSink guard(cap);
    engine::kill_all_ffmpeg();
    EXPECT_TRUE(g_killed.empty());
    EXPECT_TRUE(cap->messages().empty());
}

// The kills happen under the registry's lock, so a concurrent owner cannot unregister and reap
// one of the ids (freeing it for reuse) before it is signalled; an id registered meanwhile waits
// for the kills and stays.
TEST_F(ProcessRegistry, KillAllKillsInOrderUnderTheLockAndKeepsIdsRegisteredMeanwhile) {
    auto cap = std::make_shared<klog::CaptureSink>();
    klog::ScopedSink guard(cap);
    // The repeated 10 is kept as its own entry and is therefore signalled twice, giving 10, 20,
    // 10.
    for (std::uint32_t pid : {10u, 20u, 10u}) engine::register_pid(pid);
    EXPECT_TRUE(engine::is_registered_pid(20));
    engine::kill_all_ffmpeg();
    ASSERT_TRUE(g_registrar.joinable());
    // Waits until id 30 has been registered, which can happen only after the kills release the
    // lock; reading the list earlier would be a race.
    g_registrar.join();
    EXPECT_EQ(g_killed, (std::vector<std::uint32_t>{10, 20, 10}));
    EXPECT_EQ(g_locked_while_killing, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(engine::registered_pids(), (std::vector<std::uint32_t>{30}));
    EXPECT_FALSE(engine::is_registered_pid(20));
    EXPECT_TRUE(engine::is_registered_pid(30));
    EXPECT_TRUE(cap->contains("[ProcessRegistry] Killing FFmpeg PID: 20"));
}

TEST_F(ProcessRegistry, PoisonedLockIsPassedOver) {
    auto cap = std::make_shared<klog::CaptureSink>();
    klog::ScopedSink guard(cap);
    engine::register_pid(5);
    // From here on, registering, unregistering and killing each log a failure and change nothing,
    // so 5 stays, 6 is never added and no kill is recorded.
    engine::process_registry_testing::set_poisoned(true);
    engine::register_pid(6);
    engine::unregister_pid(5);
    engine::kill_all_ffmpeg();
    // Has to be cleared before the test ends, since TearDown's drain would be skipped under a
    // poisoned lock and 5 would leak into the next test.
    engine::process_registry_testing::set_poisoned(false);
    EXPECT_TRUE(g_killed.empty());
    EXPECT_EQ(engine::registered_pids(), (std::vector<std::uint32_t>{5}));
    EXPECT_TRUE(cap->contains("[ProcessRegistry] Failed to lock PID registry: poisoned lock: another task failed inside"));
    EXPECT_FALSE(cap->contains("PID: 6"));
}

TEST_F(ProcessRegistry, DefaultKillEndsARegisteredChild) {
    engine::set_kill_function(nullptr);  // back to the real SIGKILL
    auto child = kavriconverter_lib::platform::ChildProcess::spawn("sleep", {"30"});
    ASSERT_TRUE(child);
    engine::register_pid(child->id());
    engine::kill_all_ffmpeg();
    // The child is reaped only here, after the kill, so its id could not have been reused in
    // between. The signal checked below tells a kill from sleep simply finishing.
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
}

// Once closed, the registry kills what is registered at once and keeps nothing.
TEST_F(ProcessRegistry, ClosedRegistryKillsEachNewProcessAtOnce) {
    engine::set_kill_function(&note_kill);
    engine::register_pid(7);
    // Closing kills 7, which was already registered; 8 is then killed by its own registration.
    engine::close_process_registry();
    engine::register_pid(8);
    // The closed state is process-wide. Without reopening, 9 and the ids of later tests would be
    // killed as soon as they were registered.
    engine::process_registry_testing::reopen();
    engine::register_pid(9);
    EXPECT_EQ(g_killed, (std::vector<std::uint32_t>{7, 8}));
    EXPECT_EQ(engine::registered_pids(), (std::vector<std::uint32_t>{9}));
}

// The order of the members matters: env reads the path of tmp when built and, being destroyed
// first, restores TMPDIR before tmp goes away.
class TempFiles : public ::testing::Test {
protected:
    kavri_test::TempDir tmp;
    kavri_test::EnvOverride env{"TMPDIR", tmp.path().native()};
};

TEST_F(TempFiles, NamesCarryPrefixUuidAndExtension) {
    // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    const std::regex form("kavriconverter_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.wav");
    fs::path a = engine::temp_file_path("wav");
    // Leading dots of the extension are dropped, so "..wav" ends in ".wav" just like "wav".
    fs::path b = engine::temp_file_path("..wav");
    EXPECT_EQ(a.parent_path(), tmp.path());
    EXPECT_EQ(b.parent_path(), tmp.path());
    EXPECT_TRUE(std::regex_match(a.filename().native(), form)) << a;
    EXPECT_TRUE(std::regex_match(b.filename().native(), form)) << b;
    EXPECT_NE(a, b);
    // Only a name is made; no file is created or reserved.
    EXPECT_FALSE(fs::exists(a));
    std::string bare = engine::temp_file_path("").filename().native();
    // An empty extension still leaves the dot: 15 characters of prefix, 36 of UUID and 1 dot make
    // 52.
    EXPECT_EQ(bare.size(), std::string("kavriconverter_").size() + 36 + 1);
    EXPECT_EQ(bare.back(), '.');
}

TEST_F(TempFiles, CreatedFilesAreExclusiveAndPrivate) {
    auto temp = engine::create_temp_file("swf", "stream_");
    ASSERT_TRUE(temp) << temp.error().to_string();
    const std::optional<fs::path>& path = temp->path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), tmp.path());
    EXPECT_TRUE(path->filename().native().starts_with("kavriconverter_stream_"));
    EXPECT_TRUE(path->filename().native().ends_with(".swf"));
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    // A temp folder that is a file: an Io error, nothing created.
    kavri_test::EnvOverride broken("TMPDIR", (tmp.path() / path->filename()).native());
    // temp still holds its file, so TMPDIR now names an existing regular file and nothing can be
    // created beneath it.
    auto failed = engine::create_temp_file("wav");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), kavriconverter_lib::AppError::Kind::Io);
}

TEST_F(TempFiles, CleanupRemovesOnlyOwnPrefixedFilesAtTopLevel) {
    auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
    kavri_test::TempDir outside;
    touch(tmp / "kavriconverter_x.wav");
    touch(tmp / "kavriconverter_stream_y.swf");
    touch(tmp / "other_kavriconverter_a.wav");
    // A name that is not valid UTF-8 is expected to survive the sweep even though prefix and
    // extension match.
    touch(tmp / "kavriconverter_\xff.wav");
    fs::create_directory(tmp / "kavriconverter_z");
    fs::create_directory(tmp / "sub");
    touch(tmp / "sub" / "kavriconverter_in.wav");
    touch(outside / "target.wav");
    // For a link to a file the sweep removes the link and leaves its target; the link to a folder
    // below is kept altogether.
    fs::create_symlink(outside / "target.wav", tmp / "kavriconverter_link.wav");
    fs::create_symlink(outside.path(), tmp / "kavriconverter_dirlink");
    touch(tmp / "kavriconverter_foreign.wav");
    // Giving the file to another user normally needs root. When it fails, the file stays our own
    // and may be swept, so the check below applies only if it worked.
    bool foreign = ::chown((tmp / "kavriconverter_foreign.wav").c_str(), 54321, 54321) == 0;

    auto cap = std::make_shared<klog::CaptureSink>();
    klog::ScopedSink guard(cap);
    engine::cleanup_temp_files();

    EXPECT_FALSE(fs::exists(tmp / "kavriconverter_x.wav"));
    EXPECT_FALSE(fs::exists(tmp / "kavriconverter_stream_y.swf"));
    // is_symlink looks at the link itself, whereas exists would follow it and report on the
    // target.
    EXPECT_FALSE(fs::is_symlink(tmp / "kavriconverter_link.wav"));
    EXPECT_TRUE(fs::exists(outside / "target.wav"));
    EXPECT_TRUE(fs::exists(tmp / "other_kavriconverter_a.wav"));
    EXPECT_TRUE(fs::exists(tmp / "kavriconverter_\xff.wav"));
    EXPECT_TRUE(fs::is_directory(tmp / "kavriconverter_z"));
    EXPECT_TRUE(fs::is_symlink(tmp / "kavriconverter_dirlink"));
    EXPECT_TRUE(fs::exists(tmp / "sub" / "kavriconverter_in.wav"));
    if (foreign) {
        EXPECT_TRUE(fs::exists(tmp / "kavriconverter_foreign.wav"));
    }
    EXPECT_TRUE(cap->contains("[TempCleanup] Removing " + (tmp / "kavriconverter_x.wav").native()));
}

// Opens the file anew because a flock belongs to the open file description, so a lock held
// elsewhere in this same process also refuses this one. The result is false too when the file
// cannot be opened, so callers must know that it exists.
bool can_lock(const fs::path& file) {
    kavriconverter_lib::platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && kavriconverter_lib::platform::try_lock_file(fd.get());
}

// The holder keeps its file locked until it removes it; a moved-from holder holds nothing and a
// holder that goes takes its file with it.
TEST_F(TempFiles, HolderKeepsItsFileLockedAndRemovesIt) {
    auto made = engine::create_temp_file("wav");
    ASSERT_TRUE(made) << made.error().to_string();
    // Copied, because the holder gives up its path when it is moved from or removed.
    const fs::path file = *made->path();
    EXPECT_FALSE(can_lock(file));
    {
        engine::TempFile owner(std::move(*made));
        // The moved-from holder is read on purpose: it must have let go of the path, or two
        // holders would claim one file.
        EXPECT_FALSE(made->path());
        EXPECT_FALSE(can_lock(file));
    }
    EXPECT_FALSE(fs::exists(file));

    // The chunks are written back to back, so {1, 2} and {3} read back as the bytes 1, 2, 3.
    auto written = engine::write_temp_file({std::vector<std::uint8_t>{1, 2}, std::vector<std::uint8_t>{3}}, "swf");
    ASSERT_TRUE(written);
    const fs::path copy = *written->path();
    std::ifstream in(copy, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("\x01\x02\x03"));
    written->remove();
    EXPECT_FALSE(written->path());
    EXPECT_FALSE(fs::exists(copy));
    written->remove();  // nothing held: nothing happens
}

// Another instance sharing the temp folder: its held file stays through the sweep, the stale
// files of a run that ended without removing them go.
TEST_F(TempFiles, CleanupLeavesFilesAnotherProcessHolds) {
    const fs::path held = tmp / "kavriconverter_other-run.wav";
    const fs::path stale = tmp / "kavriconverter_ended-run.wav";
    std::ofstream(held) << "in use";
    std::ofstream(stale) << "left";
    // The other instance: a process that holds the file's lock the way a run does.
    auto holder = kavriconverter_lib::platform::ChildProcess::spawn(
        kavri_test::require_program("python3"),
        {"-c", "import fcntl, sys, time; f = open(sys.argv[1]); fcntl.flock(f, fcntl.LOCK_EX); time.sleep(600)",
         held.native()});
    ASSERT_TRUE(holder);
    // spawn returns before the script has taken its lock; sweeping without this wait could delete
    // the held file.
    ASSERT_TRUE(kavri_test::eventually([&] { return !can_lock(held); }));

    auto cap = std::make_shared<klog::CaptureSink>(klog::Level::Debug);
    klog::ScopedSink guard(cap);
    engine::cleanup_temp_files();

    EXPECT_TRUE(fs::exists(held));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(cap->contains("[TempCleanup] Keeping " + held.native() + " (held by a running instance)"));
    (void)holder->kill();
    (void)holder->wait();
    // The wait above guarantees that the holder is gone and its lock released by the system before
    // this second sweep.
    engine::cleanup_temp_files();  // released: now it is stale too
    EXPECT_FALSE(fs::exists(held));
}

// A temp folder that is missing, or a file where the folder is expected: nothing is logged,
// created or removed.
TEST_F(TempFiles, CleanupOfAMissingFolderIsSilent) {
    const fs::path file = tmp / "kavriconverter_a.wav";
    std::ofstream(file) << "x";
    auto cap = std::make_shared<klog::CaptureSink>(klog::Level::Trace);
    klog::ScopedSink guard(cap);
    // The second case points TMPDIR at a file that carries the sweep's own prefix, so treating the
    // folder path itself as a candidate would delete it.
    for (const fs::path& folder : {tmp / "missing", file}) {
        kavri_test::EnvOverride broken("TMPDIR", folder.native());
        engine::cleanup_temp_files();
    }
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(cap->messages().empty()) << cap->messages().front();
    EXPECT_FALSE(fs::exists(tmp / "missing"));
    EXPECT_TRUE(fs::is_regular_file(file));
}
