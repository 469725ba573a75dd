/*
 * Checks what add_job makes of an input: its output path, its compatibility fields and its place
 * in the list. The output name is the input's stem with the ending of the format, numbered when
 * that path exists on disk or belongs to a listed job. An id that is already listed brings back
 * its job, reset if it had finished, instead of a second one. Video names are judged by extension,
 * while .swf and .exe inputs are analysed. Two tests add from eight threads at once to show that
 * checking and appending cannot be split.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/document/swf_analyzer.hpp"
#include "job_manager_fixture.hpp"
#include "log.hpp"
#include "support/swf_writer.hpp"
#include "support/test_env.hpp"

namespace kavri_test {
namespace {

using kl::JobStatus;
using kl::OutputFormat;

class AddJobTest : public JobManagerFixture {
protected:
    // Jobs without an output folder of their own fall back to this shared setting, so it is in
    // place before the first one is added.
    AddJobTest() {
        std::lock_guard lock(settings_->mutex);
        settings_->value.output_dir = out_.path();
    }

    // Every call makes a new id, so adding the same input twice gives two jobs and does not meet
    // the rule for listed ids. The input need not exist.
    std::string add_input(const std::filesystem::path& input, OutputFormat format,
                          std::optional<std::filesystem::path> output_dir = std::nullopt) {
        kl::SwfInfo info;
        info.id = kl::new_uuid_v4();
        info.file_path = input;
        info.total_frames = 12;
        kl::ConvertSettings settings;
        settings.output_format = format;
        settings.output_dir = std::move(output_dir);
        return manager_.add_job(input, info, settings);
    }
    std::filesystem::path output_of(const std::string& id) { return job(id).output_path; }

    TempDir out_;
    TempDir in_;
};

TEST_F(AddJobTest, NewJobIsPendingWithAnEmptyControlEntry) {
    std::string id = add_input(in_ / "clip.mp4", OutputFormat::Mp4);
    kl::Job added = job(id);
    EXPECT_EQ(added.status, JobStatus::Pending);
    EXPECT_EQ(added.swf_info.id, id);
    EXPECT_EQ(added.total_frames, 12u);
    EXPECT_EQ(added.progress, 0u);
    EXPECT_FALSE(added.error || added.started_at || added.completed_at);
    EXPECT_EQ(svc::JobManagerTestAccess::control_count(manager_), 1u);
    // The job has one control entry at its own index, with nothing in it yet.
    EXPECT_FALSE(svc::JobManagerTestAccess::control_at(manager_, 0).has_value());
}

struct NamingCase {
    std::string input;
    OutputFormat format;
    std::vector<std::string> on_disk;
    std::vector<std::string> listed;  // inputs added before, same format
    std::string expected;
};

class OutputNamingTest : public AddJobTest, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(OutputNamingTest, PassesOverFilesAndListedOutputs) {
    const NamingCase& c = GetParam();
    // Folders are enough even for names like clip.mp4, because whatever exists under a name makes
    // it taken.
    for (const auto& name : c.on_disk) std::filesystem::create_directories(out_ / name);
    for (const auto& name : c.listed) add_input(in_ / name, c.format);
    EXPECT_EQ(output_of(add_input(in_ / c.input, c.format)), out_ / c.expected);
}

// In the third row clip.mp4 is on disk, so the listed clip.avi gets clip_1.mp4. That file is never
// written, but the listed job holds the name, and clip.mov moves on to clip_2.mp4. Only the last
// extension is cut, so movie.final.mov keeps movie.final.
INSTANTIATE_TEST_SUITE_P(
    Names, OutputNamingTest,
    ::testing::Values(NamingCase{"clip.mov", OutputFormat::Mp4, {}, {}, "clip.mp4"},
                      NamingCase{"clip.mov", OutputFormat::Mp4, {"clip.mp4"}, {}, "clip_1.mp4"},
                      NamingCase{"clip.mov", OutputFormat::Mp4, {"clip.mp4"}, {"clip.avi"}, "clip_2.mp4"},
                      NamingCase{"clip.flv", OutputFormat::PngSeq, {}, {}, "clip_png"},
                      NamingCase{"clip.flv", OutputFormat::PngSeq, {"clip_png"}, {}, "clip_png_1"},
                      NamingCase{"clip.flv", OutputFormat::PngSeq, {"clip_png", "clip_png_1"}, {}, "clip_png_2"},
                      NamingCase{"movie.final.mov", OutputFormat::Mkv, {}, {}, "movie.final.mkv"},
                      NamingCase{"song.wmv", OutputFormat::Mpeg, {}, {}, "song.mpg"},
                      NamingCase{"clip.mov", OutputFormat::Mp4, {}, {"clip.mov"}, "clip_1.mp4"}));

TEST_F(AddJobTest, PathWithoutFileNameGetsTheStemOutput) {
    // Neither path has a usable stem, so the name falls back to output. The second gets _1 because
    // the first job is still listed.
    EXPECT_EQ(output_of(add_input(in_ / "..", OutputFormat::Mp4)), out_ / "output.mp4");
    EXPECT_EQ(output_of(add_input("/", OutputFormat::Mp4)), out_ / "output_1.mp4");
}

TEST_F(AddJobTest, JobsOwnOutputFolderWins) {
    TempDir own;
    EXPECT_EQ(output_of(add_input(in_ / "clip.avi", OutputFormat::Mp4, own.path())), own / "clip.mp4");
}

TEST_F(AddJobTest, ListedIdReturnsTheJobResetWhenFinished) {
    kl::SwfInfo info;
    info.id = kl::new_uuid_v4();
    info.file_path = in_ / "clip.avi";
    manager_.add_job(info.file_path, info, {});
    {
        // The hold ends with this block, since add_job needs the job list itself.
        auto locked = manager_.lock_jobs();
        kl::Job& listed = locked.jobs()[0];
        listed.status = JobStatus::Failed;
        listed.progress = 40;
        listed.current_frame = 9;
        listed.error = "Encoder error: x";
        listed.started_at = listed.completed_at = "2024-01-01T00:00:00.000000+00:00";
    }
    kl::ConvertSettings other;
    // Differs from the stored Mp4, so it would show if the second call replaced the settings.
    other.output_format = OutputFormat::Gif;

    EXPECT_EQ(manager_.add_job(info.file_path, info, other), info.id);

    ASSERT_EQ(manager_.lock_jobs().jobs().size(), 1u);
    kl::Job reset = job(info.id);
    EXPECT_EQ(reset.status, JobStatus::Pending);
    EXPECT_EQ(reset.progress, 0u);
    // The frame counter is not part of the reset: 9 stays, while the progress goes from 40 back to
    // 0.
    EXPECT_EQ(reset.current_frame, 9u);
    EXPECT_FALSE(reset.error || reset.started_at || reset.completed_at);
    EXPECT_EQ(reset.settings.output_format, OutputFormat::Mp4);
    EXPECT_EQ(reset.output_path, out_ / "clip.mp4");

    // A job in progress must not be reset, so the whole job is compared before and after the call.
    set_status(info.id, JobStatus::Running);
    kl::Job running = job(info.id);
    EXPECT_EQ(manager_.add_job(info.file_path, info, other), info.id);
    EXPECT_EQ(job(info.id), running);
}

// The id is checked again under the hold that appends.
TEST_F(AddJobTest, ConcurrentAdditionsOfOneRecordMakeOneJob) {
    kl::SwfInfo info;
    info.id = kl::new_uuid_v4();
    info.file_path = in_ / "clip.avi";
    std::vector<std::thread> adders;
    for (int i = 0; i < 8; ++i) adders.emplace_back([&] { EXPECT_EQ(manager_.add_job(info.file_path, info, {}), info.id); });
    for (auto& t : adders) t.join();
    // Two jobs here would mean that two threads had both found the id missing before either of
    // them appended.
    EXPECT_EQ(manager_.lock_jobs().jobs().size(), 1u);
    EXPECT_EQ(svc::JobManagerTestAccess::control_count(manager_), 1u);
}

TEST_F(AddJobTest, ConcurrentAdditionsOfOneFileGetDistinctOutputs) {
    std::vector<std::thread> adders;
    // The ids differ here, so all eight jobs are added and compete for the same output name.
    for (int i = 0; i < 8; ++i) adders.emplace_back([&] { add_input(in_ / "clip.avi", OutputFormat::Mp4); });
    for (auto& t : adders) t.join();
    std::set<std::filesystem::path> outputs;
    for (const auto& job : manager_.lock_jobs().jobs()) outputs.insert(job.output_path);
    EXPECT_EQ(outputs.size(), 8u);
    // One job gets clip.mp4 and the other seven the suffixes 1 to 7, in whatever order the threads
    // come.
    EXPECT_TRUE(outputs.contains(out_ / "clip_7.mp4"));
}

struct LabelCase {
    std::string name;
    std::string content_type;
};

class ContainerLabelTest : public AddJobTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(ContainerLabelTest, VideoInputsAreCompatibleWithTheirContainerLabel) {
    // No file of that name is created, so label and score rest on the name alone, in upper or
    // lower case. An unknown extension, or none, still counts as compatible with score 100.
    kl::Job added = job(add_input(in_ / GetParam().name, OutputFormat::Mp4));
    EXPECT_EQ(added.content_type, GetParam().content_type);
    EXPECT_EQ(added.compat_summary, "Compatible");
    EXPECT_EQ(added.compat_score, 100);
    EXPECT_TRUE(added.is_convertible);
}

INSTANTIATE_TEST_SUITE_P(Labels, ContainerLabelTest,
                         ::testing::Values(LabelCase{"a.flv", "FLV (Flash Video)"}, LabelCase{"a.AVI", "AVI"},
                                           LabelCase{"a.mp4", "MP4"}, LabelCase{"a.m4v", "MP4"},
                                           LabelCase{"a.webm", "WebM"}, LabelCase{"a.mkv", "Matroska (MKV)"},
                                           LabelCase{"a.mov", "MOV (QuickTime)"}, LabelCase{"a.wmv", "WMV"},
                                           LabelCase{"a.xyz", "Unknown"}, LabelCase{"noext", "Unknown"}));

TEST_F(AddJobTest, SwfInputCarriesItsAnalysis) {
    swf::MovieWriter movie;
    movie.frame_count = 8;
    for (int i = 0; i < 8; ++i) movie.show_frame();
    auto bytes = movie.end().fws();
    // The upper-case extension must lead to the analysis too.
    std::filesystem::path input = in_ / "anim.SWF";
    std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The expected values come from the same analyser, so the test shows that add_job carries them
    // over, not that they are right.
    auto analysis = kl::engine::analyze_file(input);
    ASSERT_TRUE(analysis) << analysis.error();

    kl::Job added = job(add_input(input, OutputFormat::Mp4));

    EXPECT_EQ(added.compat_score, analysis->score);
    EXPECT_EQ(added.is_convertible, analysis->is_convertible);
    EXPECT_EQ(added.content_type, kl::engine::label(analysis->content_type));
    EXPECT_EQ(added.compat_summary, analysis->summary);
    EXPECT_EQ(added.output_path, out_ / "anim.mp4");
}

TEST_F(AddJobTest, UnreadableSwfOrExeIsAddedWithTheFailure) {
    auto capture = std::make_shared<kl::log::CaptureSink>();
    kl::log::ScopedSink scoped(capture);
    std::filesystem::path not_swf = in_ / "game.exe";
    std::ofstream(not_swf) << "MZ this is no movie";

    // One file is no movie and the other does not exist. Both are still added, but with score 0
    // and not convertible, unlike the unknown video names above.
    for (const auto& input : {not_swf, in_ / "missing.swf"}) {
        kl::Job added = job(add_input(input, OutputFormat::Mp4));
        EXPECT_EQ(added.content_type, "Unknown");
        EXPECT_EQ(added.compat_score, 0);
        EXPECT_FALSE(added.is_convertible);
        EXPECT_TRUE(added.compat_summary.starts_with("Analysis failed: ")) << added.compat_summary;
        // The reason differs between the two inputs, so only the text in front of it is compared.
        EXPECT_TRUE(capture->contains(
            fmt::format("[JobManager] Compatibility analysis failed for {}: ", input.string())));
    }
}

}  // namespace
}  // namespace kavri_test
