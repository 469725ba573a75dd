// The SWF pipeline driven through its seams: a scripted engine and encoder show the frame order,
// the pre-roll, progress, back-pressure, cancel and pause, the partial-output rule and the render
// thread's failures without depending on timing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine/pipeline/audio/audio_fixtures.hpp"
#include "engine/pipeline/swf_pipeline/swf_pipeline_fixtures.hpp"
#include "log.hpp"
#include "support/waiting.hpp"

using namespace pipeline_test;
namespace klog = kavriconverter_lib::log;

namespace {

// The test keeps its own shared pointers to both scripts, so it can set them before the run and
// read them after the engine and encoder are gone. The seams are built from the two pointers, so
// they must stay declared after them: members are initialized in declaration order.
struct Scripted {
    std::shared_ptr<EngineScript> engine = std::make_shared<EngineScript>();
    std::shared_ptr<EncoderScript> encoder = std::make_shared<EncoderScript>();
    eng::PipelineSeams seams{scripted_engines(engine), scripted_encoders(encoder)};
};

// The range is half-open, like the pipeline's frame ranges: iota(3, 8) gives 3, 4, 5, 6, 7, and
// from >= to gives an empty list.
std::vector<std::uint32_t> iota(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

// Once paused, the frames composed and sent stop moving: both counts hold still for 250 ms.
bool composed_and_sent_hold_still(const Scripted& s, const RunContext& ctx) {
    // Both counters are added into one number so that a single watch covers the render side and
    // the sending side. The composed count only grows, so a frame rendered during the 250 ms shows
    // up in the sum.
    return kavri_test::held_still(
               [&] { return std::uint64_t{s.engine->composed.load()} + ctx.control->current_frame->load(); },
               std::chrono::milliseconds(250))
        .has_value();
}

}  // namespace

// Five of ten frames are rendered, 3 up to but not including 8. Start, count and end all differ,
// so a mix-up of absolute frame numbers and frames done would show in the expected values.
TEST(SwfPipelineSeams, RangeIsPreRolledRenderedInOrderAndReported) {
    RunContext ctx;
    Scripted s;
    std::vector<std::uint32_t> job_progress;
    // The callback runs inside write_frame, on the thread that called run, so the vector needs no
    // lock. Reading the job takes the list's mutex, so this also relies on the pipeline not
    // holding that mutex while it writes.
    s.encoder->on_write = [&](std::uint32_t) { job_progress.push_back(ctx.job().progress); };
    // The sink is set up before the run so that the messages of the first steps are captured too.
    auto sink = std::make_shared<klog::CaptureSink>();
    klog::ScopedSink guard(sink);

    auto result = ctx.run(s.seams, blank_movie(10), settings_for(lib::OutputFormat::Mp4, 3, 8));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, ctx.settings.output_dir / "movie.mp4");

    // The whole log can be compared because one thread makes these calls, whatever the encoder
    // does meanwhile. Frame 3 is prepared twice: once by the pre-roll after the reset, and again
    // by the render loop just before it is composed.
    const std::vector<std::string> expected = {"create 64x48", "load",      "reset",     "prepare 3", "prepare 3",
                                               "compose 3",    "prepare 4", "compose 4", "prepare 5", "compose 5",
                                               "prepare 6",    "compose 6", "prepare 7", "compose 7"};
    EXPECT_EQ(s.engine->call_log(), expected);
    // Byte 0 of a scripted frame is its frame number, so this list shows the order and the
    // absolute numbers of the frames that reached the encoder, with none lost or doubled.
    EXPECT_EQ(s.encoder->first_bytes, iota(3, 8));
    EXPECT_TRUE(s.encoder->finished);
    EXPECT_FALSE(s.encoder->aborted);
    EXPECT_EQ(s.encoder->config->fps, 10.0);
    EXPECT_EQ(s.encoder->config->video_codec, lib::VideoCodec::H264);
    EXPECT_FALSE(s.encoder->config->audio_path);  // a silent movie

    // The job is told the progress of the frames written before each write: 0, 19, 39, 59, 79.
    EXPECT_EQ(job_progress, (std::vector<std::uint32_t>{0, 19, 39, 59, 79}));
    // The job's progress is written frames * 99 / 5, rounded down: one frame gives 19.8, so 19,
    // and all five give 99. The job stays at 99 here while the control below reaches 100.
    EXPECT_EQ(ctx.job().progress, 99u);
    // The job counts frames done, 5, while the control's current_frame below holds the absolute
    // number of the last frame, 7.
    EXPECT_EQ(ctx.job().current_frame, 5u);
    EXPECT_EQ(ctx.control->status->load(), eng::control_status::kCompleted);
    EXPECT_EQ(ctx.control->progress->load(), 100u);
    EXPECT_EQ(ctx.control->current_frame->load(), 7u);

    for (const char* line : {"[Audio Pipeline] Extracting audio from SWF...",
                             "[Video Pipeline] Starting: 64x48, frames 3-8, codec=H264",
                             "[Video Pipeline] Encoder initialized, waiting for frames...",
                             "Render thread started: 64x48, frames 3-8", "Render engine initialized successfully",
                             "SWF loaded in render thread, total_frames=10",
                             "Render thread finished: 5 frames sent, channel closed",
                             "Encoding: 5 frames written to FFmpeg (expected 5)", "Render thread completed successfully",
                             "[Video Pipeline] Finalizing FFmpeg (muxing output)...",
                             "[Video Pipeline] Encoding complete, FFmpeg finalized"}) {
        EXPECT_TRUE(sink->contains(line)) << line;
    }
    EXPECT_FALSE(sink->contains("mismatch"));
}

// Past the engine's own frame count the last prepared state keeps being composed; a range
// beyond the header's count is empty.
TEST(SwfPipelineSeams, FramesBeyondTheEnginesCountAndEmptyRanges) {
    {
        RunContext ctx;
        Scripted s;
        // The header says four frames but the engine reports two. The output length follows the
        // header, so frames 2 and 3 are composed without a prepare call. With the start at frame 0
        // there is no reset or pre-roll either.
        s.engine->total_frames = 2;
        ASSERT_TRUE(ctx.run(s.seams, blank_movie(4), settings_for(lib::OutputFormat::Mp4)));
        const std::vector<std::string> expected = {"create 64x48", "load",      "prepare 0", "compose 0",
                                                   "prepare 1",    "compose 1", "compose 2", "compose 3"};
        EXPECT_EQ(s.engine->call_log(), expected);
    }
    struct Case {
        std::optional<std::uint32_t> start, end;
    };
    // The first case starts at frame 9 of a 4-frame movie, the second ends before it starts. Both
    // must succeed with zero frames instead of failing or wrapping around to a huge count.
    for (Case c : {Case{9, std::nullopt}, Case{3, 1}}) {
        RunContext ctx;
        Scripted s;
        auto sink = std::make_shared<klog::CaptureSink>();
        klog::ScopedSink guard(sink);
        ASSERT_TRUE(ctx.run(s.seams, blank_movie(4), settings_for(lib::OutputFormat::Mp4, c.start, c.end)));
        EXPECT_EQ(s.encoder->writes, 0u);
        // An empty range still goes through finish, which is where the scripted encoder writes its
        // output file when there were no writes. Without that file the run could not pass the
        // check for an empty output.
        EXPECT_TRUE(s.encoder->finished);
        EXPECT_EQ(s.engine->composed.load(), 0u);
        EXPECT_TRUE(sink->contains("Render thread finished: 0 frames sent, channel closed"));
        EXPECT_EQ(ctx.control->progress->load(), 100u);
    }
}

// The render thread runs at most 32 frames ahead: while the encoder holds the first frame, 32
// wait in the channel and one more is composed and blocks on its send. A cancel then ends the
// run, the blocked render thread is woken and joined.
TEST(SwfPipelineSeams, BackPressureAndCancelWhileTheRenderThreadIsBlocked) {
    RunContext ctx;
    Scripted s;
    // The mutex and the condition variable are used from the render thread through on_compose, so
    // they must outlive it. They do, because run joins that thread before it returns.
    std::mutex mutex;
    std::condition_variable cv;
    s.engine->on_compose = [&](std::uint32_t) {
        std::lock_guard lock(mutex);  // no wake-up lost between the waiter's test and its wait
        cv.notify_all();
    };
    std::uint32_t composed_while_held = 0;
    s.encoder->on_write = [&](std::uint32_t n) {
        // Only the first write is held. Later writes return at once, so a frame taken after the
        // cancel cannot block the run here.
        if (n != 1) return;
        std::unique_lock lock(mutex);
        // 34 is the frame held in this write, plus 32 in the channel, plus the one blocked on its
        // send. This wait has no time limit: with a smaller channel the count would not reach 34
        // and the test would hang here.
        cv.wait(lock, [&] { return s.engine->composed.load() >= 34; });
        // A channel without a bound would keep the render thread going.
        cv.wait_for(lock, std::chrono::milliseconds(150), [&] { return s.engine->composed.load() > 34; });
        // The count is taken before the cancel is set, so it shows the effect of the full channel
        // alone and not that of a stopping render thread.
        composed_while_held = s.engine->composed.load();
        ctx.control->cancel->store(true);
    };
    auto sink = std::make_shared<klog::CaptureSink>();
    klog::ScopedSink guard(sink);

    auto result = ctx.run(s.seams, blank_movie(200), settings_for(lib::OutputFormat::Mp4));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Job error: Cancelled by user");
    EXPECT_EQ(composed_while_held, 34u);
    // If the encoding loop takes one more frame before it sees the cancel, a place in the channel
    // falls free, the blocked send goes through and one further compose is possible: 34 + 1.
    EXPECT_LE(s.engine->composed.load(), 35u);
    EXPECT_TRUE(s.encoder->aborted);
    EXPECT_FALSE(s.encoder->finished);
    EXPECT_EQ(ctx.control->status->load(), eng::control_status::kCancelled);
    // The held write itself succeeds once the callback returns, so one frame counts as written
    // although the cancel was set during it.
    EXPECT_TRUE(sink->contains("[Video Pipeline] Cancelled by user after 1 frames"));
    // The blocked render thread ends: woken by the closed channel, or, when the encoding loop took
    // one more frame before it saw the cancel, by its own cancel check after that send.
    const bool closed_on_send = sink->contains("Frame channel closed, stopping render at frame 33");
    EXPECT_TRUE(sink->contains(closed_on_send ? "Render thread finished: 33 frames sent, channel closed"
                                              : "Render thread finished: 34 frames sent, channel closed"));
}

// Pause holds the render thread; a cancel while paused ends the run within a pause step.
TEST(SwfPipelineSeams, CancelWhilePaused) {
    RunContext ctx;
    Scripted s;
    // The flag is set from inside the compose of frame 3, on the rendering thread. That frame is
    // still finished and sent; the pause takes hold before the next one, which makes the counts
    // below exact.
    s.engine->on_compose = [&](std::uint32_t frame) {
        if (frame == 3) ctx.control->pause->store(true);
    };
    // run blocks until the conversion ends, so it gets its own thread and leaves this one free to
    // watch the counters and set the cancel.
    auto run = std::async(std::launch::async,
                          [&] { return ctx.run(s.seams, blank_movie(40), settings_for(lib::OutputFormat::Mp4)); });
    while (!ctx.control->pause->load()) std::this_thread::yield();
    // This wait must come before the exact counts: the pause flag is set while frame 3 is still
    // being composed, and the frame needs time to reach the encoder and the control.
    EXPECT_TRUE(composed_and_sent_hold_still(s, ctx));
    EXPECT_EQ(s.engine->composed.load(), 4u);  // frame 3 is sent, frame 4 waits
    EXPECT_EQ(ctx.control->current_frame->load(), 3u);
    // The share is 4 * 99 / 40 = 9.9, rounded down to 9.
    EXPECT_EQ(ctx.control->progress->load(), 9u);  // 4 of 40 sent
    // The pause flag stays set, so the run can end only if the paused loop looks at the cancel
    // flag as well.
    ctx.control->cancel->store(true);
    auto result = run.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Job error: Cancelled by user");
    EXPECT_EQ(ctx.control->status->load(), eng::control_status::kCancelled);
    // The four frames sent before the pause were all written, and none after the cancel. The list
    // is read after run.get(), when the pipeline no longer touches it.
    EXPECT_EQ(s.encoder->first_bytes, iota(0, 4));
}

// The partial-output rule after a write error: enough frames and bytes are finished and kept.
TEST(SwfPipelineSeams, PartialOutputRule) {
    // good_writes is the number of frames accepted before the failing one and bytes the size of
    // the output file at that point. kept means that the run reports success; file_stays is about
    // the file alone, which may remain even when the run fails.
    struct Case {
        std::uint32_t good_writes;
        std::uint64_t bytes;
        bool fail_finish;
        bool kept;
        bool file_stays;
    };
    // The rows sit on both sides of each limit. Salvage needs more than 10 frames and more than
    // 1024 bytes; an output that is not salvaged is removed only below 1024 bytes. A file of
    // exactly 1024 bytes therefore falls between the two: the run fails and the file stays.
    const Case cases[] = {
        {10, 5000, false, false, true},   // too few frames; the file is larger than the removal limit
        {11, 1025, false, true, true},    // salvaged
        {11, 1024, false, false, true},   // too small to salvage, not small enough to remove
        {11, 1023, false, false, false},  // removed
        {20, 9000, true, false, true},    // the salvage's finish fails: the write error stands
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.good_writes << " frames, " << c.bytes << " bytes");
        RunContext ctx;
        Scripted s;
        // The script counts writes from 1, so ten good writes mean that the 11th fails.
        s.encoder->fail_write_at = c.good_writes + 1;
        s.encoder->output_bytes = c.bytes;
        s.encoder->fail_finish = c.fail_finish;
        auto sink = std::make_shared<klog::CaptureSink>();
        klog::ScopedSink guard(sink);
        // Sixty frames outlast the channel in the longest case. With 20 good writes the loop has
        // taken 21 frames, 32 more fit in the channel and the 54th send blocks, so the render
        // thread still has work when the channel closes and must log that it stopped.
        auto result = ctx.run(s.seams, blank_movie(60), settings_for(lib::OutputFormat::Mp4));
        const fs::path output = ctx.settings.output_dir / "movie.mp4";
        // The message counts frames from 0: after ten good writes, frames 0 to 9, the failing one
        // is frame 10.
        EXPECT_TRUE(sink->contains("[Video Pipeline] Failed to write frame " + std::to_string(c.good_writes) +
                                   ": Encoder error: scripted write failure"));
        EXPECT_TRUE(sink->contains("Frame channel closed, stopping render at frame"));
        EXPECT_EQ(fs::exists(output), c.file_stays);
        if (c.kept) {
            ASSERT_TRUE(result);
            EXPECT_TRUE(s.encoder->finished);
            // The count can be fixed in the text because the one kept row has 11 good writes.
            EXPECT_TRUE(sink->contains("[Video Pipeline] Partial output saved (11 frames)"));
            EXPECT_EQ(ctx.control->status->load(), eng::control_status::kCompleted);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().to_string(), "Encoder error: scripted write failure");
            // The encoder is either aborted or asked to finish, not both. In the row where the
            // salvage's finish fails, no abort follows, which is also why that file is still
            // there.
            EXPECT_EQ(s.encoder->aborted, !c.fail_finish);
            EXPECT_EQ(sink->contains("Failed to finalize after encode error: Encoder error: scripted finish failure"),
                      c.fail_finish);
            // A failed run leaves the control's status at running; the pipeline reports the
            // failure through its result.
            EXPECT_EQ(ctx.control->status->load(), eng::control_status::kRunning);
        }
    }
}

TEST(SwfPipelineSeams, RenderThreadFailuresAbortTheEncoder) {
    struct Case {
        const char* name;
        // EngineScript holds a mutex and an atomic and cannot be copied into a table, so each case
        // carries a function that changes the live script.
        std::function<void(EngineScript&)> script;
        const char* error;
        const char* log;
    };
    // An exception that escaped a std::thread would end the whole process, so the first case shows
    // that it is caught on the render thread and comes back as a fixed error, without the
    // exception's own text. The other two cases pass the engine's error through unchanged.
    const Case cases[] = {
        {"throws", [](EngineScript& e) { e.throw_at = 2; }, "Render error: Render thread panicked",
         "Render thread panicked: uncaught exception"},
        {"compose fails", [](EngineScript& e) { e.fail_compose_at = 2; }, "Render error: scripted compose failure",
         "Render thread failed: Render error: scripted compose failure"},
        {"create fails", [](EngineScript& e) { e.fail_create = true; }, "Render error: scripted create failure",
         "Failed to create render engine: Render error: scripted create failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunContext ctx;
        Scripted s;
        c.script(*s.engine);
        auto sink = std::make_shared<klog::CaptureSink>();
        klog::ScopedSink guard(sink);
        auto result = ctx.run(s.seams, blank_movie(6), settings_for(lib::OutputFormat::Mp4));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), c.error);
        EXPECT_TRUE(sink->contains(c.log));
        // This holds even when the engine cannot be created, so the encoder already exists by then
        // and has to be closed by abort, not by finish.
        EXPECT_TRUE(s.encoder->aborted);
        EXPECT_FALSE(s.encoder->finished);
        EXPECT_EQ(ctx.control->status->load(), eng::control_status::kRunning);
    }
}

TEST(SwfPipelineSeams, EncodeSizeCropBackgroundAndEmptyOutput) {
    {
        // 65x49 renders, 64x48 encodes; "blue" is no colour; three spaces are no watermark.
        RunContext ctx;
        Scripted s;
        auto job = settings_for(lib::OutputFormat::Mp4);
        job.width = 65;
        job.height = 49;
        job.background_color = "blue";
        // Neither this text nor the colour above may fail the job: a blank watermark and an
        // unreadable colour are treated as if they were not set.
        job.text_watermark = lib::TextWatermarkConfig{.text = "   "};
        ASSERT_TRUE(ctx.run(s.seams, blank_movie(2), job));
        // Each side is rounded down to an even number, since the usual 4:2:0 layout of H.264 needs
        // even sides. The engine still renders the full 65x49. The scripted encoder refuses frames
        // of another size, so the successful run also shows that the pixels were cut to 64x48.
        EXPECT_EQ(s.encoder->config->width, 64u);
        EXPECT_EQ(s.encoder->config->height, 48u);
        EXPECT_EQ(s.engine->call_log().front(), "create 65x49");
    }
    {
        // A header frame rate of 0 runs at 30 fps unless the settings give one.
        RunContext ctx;
        Scripted s;
        ASSERT_TRUE(ctx.run(s.seams, blank_movie(2, 64, 48, 0), settings_for(lib::OutputFormat::Mp4)));
        EXPECT_EQ(s.encoder->config->fps, 30.0);
        auto job = settings_for(lib::OutputFormat::Mp4);
        job.fps = 12.5;
        // The second run gets new scripts so that the config read below cannot be a leftover of
        // the first run.
        Scripted again;
        ASSERT_TRUE(ctx.run(again.seams, blank_movie(2, 64, 48, 0), job));
        EXPECT_EQ(again.encoder->config->fps, 12.5);
    }
    {
        // A 1x1 stage encodes at 2x2; a frame size beyond the allocation limit is refused.
        RunContext ctx;
        Scripted s;
        ASSERT_TRUE(ctx.run(s.seams, blank_movie(2, 1, 1), settings_for(lib::OutputFormat::Mp4)));
        // Rounding 1 down to an even number would give 0, so 2 is the smallest encoded side.
        EXPECT_EQ(s.encoder->config->width, 2u);
        EXPECT_EQ(s.encoder->config->height, 2u);
        auto huge = settings_for(lib::OutputFormat::Mp4);
        // 100000 * 100000 pixels of 4 bytes are 40,000,000,000 bytes. The run has to refuse this
        // with an error before it tries to allocate a frame.
        huge.width = 100000;
        huge.height = 100000;
        auto refused = ctx.run(s.seams, blank_movie(2), huge);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().to_string().starts_with("Pipeline error: Frame size 100000x100000 is too large"))
            << refused.error().to_string();
    }
    {
        RunContext ctx;
        Scripted s;
        // The writes and the finish succeed and the file exists, but with no bytes in it. The run
        // must look at the size of the output and not rely on the encoder's status alone.
        s.encoder->output_bytes = 0;
        auto result = ctx.run(s.seams, blank_movie(2), settings_for(lib::OutputFormat::Mp4));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(),
                  "Encoder error: FFmpeg produced empty output file: " + (ctx.settings.output_dir / "movie.mp4").string());
    }
}

// FrameShaping is tested directly, without a pipeline, because the scripted engine's frames are
// opaque and uniform and would not show alpha or the position of a crop.
TEST(SwfPipelineSeams, FrameShapingFlattensCropsScalesAndKeepsAlpha) {
    eng::FrameShaping shaping;
    shaping.render_width = shaping.render_height = 4;
    shaping.encode_width = shaping.encode_height = 2;
    shaping.background = eng::Rgb{0, 0, 255};
    // A fully transparent 4x4 frame. Over a blue background each pixel becomes opaque blue, and
    // halving the size of an even colour leaves it unchanged, so the first output pixel is exactly
    // 0, 0, 255, 255.
    Bytes transparent(4 * 4 * 4, 0);
    Bytes out = shaping.apply(transparent);
    ASSERT_EQ(out.size(), 2u * 2 * 4);
    EXPECT_EQ((Bytes{out.begin(), out.begin() + 4}), (Bytes{0, 0, 255, 255}));

    shaping.background.reset();
    // The crop is already the encode size, 2x2, so no scaling mixes pixels and the one marked
    // below can be found again unchanged.
    shaping.crop = lib::CropConfig{2, 2, 2, 2};
    Bytes marked(4 * 4 * 4, 0);
    // The offset is (row 2 * width 4 + column 2) * 4 bytes = 40. After the crop this pixel is the
    // first one of the output.
    marked[(2 * 4 + 2) * 4] = 200;  // pixel (2, 2)
    out = shaping.apply(marked);
    EXPECT_EQ(out[0], 200);
    EXPECT_EQ(out[3], 0);  // no background: alpha kept
}

// The start does not clear the flags: a cancel that came before it ends the run at once.
TEST(SwfPipelineSeams, CancelBeforeTheStartHoldsAndBadInputFails) {
    {
        RunContext ctx;
        Scripted s;
        ctx.control->cancel->store(true);
        auto result = ctx.run(s.seams, blank_movie(5), settings_for(lib::OutputFormat::Mp4));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "Job error: Cancelled by user");
        EXPECT_EQ(s.engine->composed.load(), 0u);
        // The encoder is set up even though the cancel was there first, so it must be closed again
        // through abort.
        EXPECT_TRUE(s.encoder->aborted);
        EXPECT_EQ(ctx.control->status->load(), eng::control_status::kCancelled);
    }
    // A new context is needed because the cancel flag of the one above is still set.
    RunContext ctx;
    Scripted s;
    // The first bytes are none of the SWF signatures FWS, CWS and ZWS, so the run fails while
    // parsing.
    auto result = ctx.run(s.seams, Bytes{'M', 'Z', 0, 0, 0, 0, 0, 0, 0, 0}, settings_for(lib::OutputFormat::Mp4));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "SWF parse error: Invalid SWF signature");
    EXPECT_EQ(ctx.control->status->load(), eng::control_status::kRunning);
    // Progress has already moved to 1 when parsing fails, and the error does not set it back.
    EXPECT_EQ(ctx.control->progress->load(), 1u);

    // An output folder that is a file.
    RunContext blocked;
    // A one-byte file stands where the output folder should be, so the folder cannot be created.
    video_test::write_bytes(blocked.settings.output_dir, {1});
    result = blocked.run(s.seams, blank_movie(2), settings_for(lib::OutputFormat::Mp4));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().to_string().starts_with("IO error: ")) << result.error().to_string();
}

// The temporary WAV of an SWF with sound goes on every way out, not only after success and cancel.
TEST(SwfPipelineSeams, TemporaryWavGoesOnEveryWayOut) {
    // The seams replace the render engine and the video encoder; the sound is still extracted for
    // real, which needs the program installed.
    kavri_test::require_program("ffmpeg");
    const Bytes swf = audio_test::raw_movie(audio_test::RawFormat{}, 10, 20);
    struct Case {
        const char* name;
        lib::OutputFormat format;
        // Puts one failure in place before the run. It gets the context's folder because some
        // failures are caused by files on disk and not by a script.
        std::function<void(Scripted&, lib::ConvertSettings&, const fs::path& dir)> arrange;
        const char* error;  // the start of the run's error
    };
    // The cases follow the run from stage to stage: preparing the watermark, starting the encoder,
    // rendering, writing, finishing and checking the output. The last one is an audio-only job
    // whose target path is taken by a folder.
    const Case cases[] = {
        {"watermark cannot be prepared", lib::OutputFormat::Mp4,
         [](Scripted&, lib::ConvertSettings& job, const fs::path& dir) {
             // The file exists but holds plain text, so the job gets past a missing-file check and
             // fails when the image is used.
             video_test::write_bytes(dir / "fake.png", {'n', 'o', 't', ' ', 'a', ' ', 'P', 'N', 'G'});
             job.watermark = lib::WatermarkConfig{dir / "fake.png", lib::WatermarkPosition::TopRight, 0.8f, 1.0f};
         },
         "Pipeline error: "},
        {"encoder cannot start", lib::OutputFormat::Mp4,
         [](Scripted& s, lib::ConvertSettings&, const fs::path&) { s.encoder->fail_create = true; },
         "Encoder error: scripted start failure"},
        {"rendering fails", lib::OutputFormat::Mp4,
         [](Scripted& s, lib::ConvertSettings&, const fs::path&) { s.engine->fail_compose_at = 3; },
         "Render error: scripted compose failure"},
        {"a write fails", lib::OutputFormat::Mp4,
         [](Scripted& s, lib::ConvertSettings&, const fs::path&) { s.encoder->fail_write_at = 2; },
         "Encoder error: scripted write failure"},
        {"finishing fails", lib::OutputFormat::Mp4,
         [](Scripted& s, lib::ConvertSettings&, const fs::path&) { s.encoder->fail_finish = true; },
         "Encoder error: scripted finish failure"},
        {"the output is empty", lib::OutputFormat::Mp4,
         [](Scripted& s, lib::ConvertSettings&, const fs::path&) { s.encoder->output_bytes = 0; },
         "Encoder error: FFmpeg produced empty output file: "},
        {"the audio export fails", lib::OutputFormat::Wav,
         [](Scripted&, lib::ConvertSettings&, const fs::path& dir) { fs::create_directories(dir / "out" / "movie.wav"); },
         "Audio error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunContext ctx;
        Scripted s;
        lib::ConvertSettings job = settings_for(c.format);
        c.arrange(s, job, ctx.dir.path());
        auto sink = std::make_shared<klog::CaptureSink>();
        klog::ScopedSink guard(sink);
        auto result = ctx.run(s.seams, swf, job);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().to_string().starts_with(c.error)) << result.error().to_string();
        // Without this line the next check would prove little, as a run that made no WAV leaves no
        // WAV behind. The audio-only job is exempt because it fails in the export itself.
        EXPECT_TRUE(sink->contains("[Audio Pipeline] Audio extracted") || c.format == lib::OutputFormat::Wav);
        // TMPDIR points to this context's own folder, so files of other tests cannot disturb the
        // check.
        EXPECT_TRUE(audio_test::temp_files_in(ctx.tmp.path()).empty());
    }
}

// Before the encoder starts, a file standing at the output path is removed, a folder kept.
TEST(SwfPipelineSeams, OnlyAFileAtTheOutputPathIsRemoved) {
    for (bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        RunContext ctx;
        Scripted s;
        // The encoder fails to start, so it cannot write a new file or clean up an old one. What
        // is left at the path shows the removal step alone.
        s.encoder->fail_create = true;
        const fs::path output = ctx.settings.output_dir / "movie.mp4";
        if (folder) {
            fs::create_directories(output);
        } else {
            video_test::write_bytes(output, {1, 2, 3});
        }
        EXPECT_FALSE(ctx.run(s.seams, blank_movie(2), settings_for(lib::OutputFormat::Mp4)));
        // For a folder both checks expect true. For a file both expect false: it is gone and
        // nothing has taken its place.
        EXPECT_EQ(fs::is_directory(output), folder);
        EXPECT_EQ(fs::exists(output), folder);
    }
}

// A frame rate of 0 in the settings counts as none: the header's rate, else 30.
TEST(SwfPipelineSeams, FrameRateFallsBackFromZero) {
    struct Case {
        std::optional<double> requested;
        std::uint16_t header;  // 8.8 fixed point
        double used;
    };
    // In 8.8 fixed point 12 << 8 is 3072, that is 12.0 frames a second. A requested 0.0 and no
    // request both lead to the header's rate, a header rate of 0 leads to 30, and a real request
    // of 25 wins over the header.
    for (const Case& c : {Case{0.0, 12 << 8, 12.0}, Case{0.0, 0, 30.0}, Case{std::nullopt, 12 << 8, 12.0},
                          Case{25.0, 12 << 8, 25.0}}) {
        SCOPED_TRACE(c.used);
        RunContext ctx;
        Scripted s;
        auto job = settings_for(lib::OutputFormat::Mp4);
        job.fps = c.requested;
        ASSERT_TRUE(ctx.run(s.seams, blank_movie(2, 64, 48, c.header), job));
        EXPECT_EQ(s.encoder->config->fps, c.used);
    }
}

// ---- image sequences ----------------------------------------------------------------------------

TEST(SwfImageSequenceSeams, FilesAreNamedAfterAbsoluteFramesWithProgress) {
    RunContext ctx;
    Scripted s;
    std::vector<std::uint32_t> job_progress;
    // An image sequence does not write through the encoder, so progress is sampled at each
    // compose. At that moment the job shows the files finished before this frame.
    s.engine->on_compose = [&](std::uint32_t) { job_progress.push_back(ctx.job().progress); };
    auto result = ctx.run(s.seams, blank_movie(60), settings_for(lib::OutputFormat::PngSeq, 50, 54));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, ctx.settings.output_dir / "movie_png");
    EXPECT_EQ(file_names(*result), (std::vector<std::string>{"frame_000050.png", "frame_000051.png",
                                                             "frame_000052.png", "frame_000053.png"}));
    // The compose callback sees the state before each frame, so the value after the last file is
    // added by hand. With four frames the steps are 24.75, 49.5, 74.25 and 99, rounded down.
    job_progress.push_back(ctx.job().progress);
    EXPECT_EQ(job_progress, (std::vector<std::uint32_t>{0, 24, 49, 74, 99}));
    EXPECT_EQ(ctx.job().current_frame, 4u);
    EXPECT_EQ(ctx.control->status->load(), eng::control_status::kCompleted);
    EXPECT_EQ(ctx.control->progress->load(), 100u);
    // Entries 0 and 1 are the create and the load. The engine is then reset and taken straight to
    // frame 50, with no prepare calls for the frames before it.
    EXPECT_EQ(s.engine->call_log()[2], "reset");
    EXPECT_EQ(s.engine->call_log()[3], "prepare 50");
}

TEST(SwfImageSequenceSeams, OddRenderSizeEmptyRangeAndCancelWhilePaused) {
    {
        RunContext ctx;
        Scripted s;
        auto job = settings_for(lib::OutputFormat::PngSeq, 0, 1);
        job.width = 641;
        job.height = 361;
        auto result = ctx.run(s.seams, blank_movie(3), job);
        ASSERT_TRUE(result);
        // Images get the same even size as video: 641x361 is rendered and 640x360 is stored.
        EXPECT_EQ(png_size(*result / "frame_000000.png"), (std::pair<std::uint32_t, std::uint32_t>{640, 360}));
    }
    {
        RunContext ctx;
        Scripted s;
        auto result = ctx.run(s.seams, blank_movie(3), settings_for(lib::OutputFormat::BmpSeq, 2, 2));
        ASSERT_TRUE(result);
        // The folder must exist even with no frames in it, as listing a missing folder throws.
        EXPECT_TRUE(file_names(*result).empty());
        EXPECT_EQ(ctx.control->status->load(), eng::control_status::kCompleted);
        EXPECT_EQ(ctx.control->progress->load(), 100u);
    }
    {
        RunContext ctx;
        Scripted s;
        // The pause is set during the compose of frame 2. That frame is still written, so three
        // files are expected below.
        s.engine->on_compose = [&](std::uint32_t frame) {
            if (frame == 2) ctx.control->pause->store(true);
        };
        auto run = std::async(std::launch::async,
                              [&] { return ctx.run(s.seams, blank_movie(10), settings_for(lib::OutputFormat::JpgSeq)); });
        while (!ctx.control->pause->load()) std::this_thread::yield();
        EXPECT_TRUE(composed_and_sent_hold_still(s, ctx));
        ctx.control->cancel->store(true);
        auto result = run.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "Job error: Cancelled by user");
        EXPECT_EQ(ctx.control->status->load(), eng::control_status::kCancelled);
        // A cancelled sequence keeps the files it has written, unlike a cancelled video, whose
        // encoder is aborted.
        EXPECT_EQ(file_names(ctx.settings.output_dir / "movie_jpg"),
                  (std::vector<std::string>{"frame_000000.jpg", "frame_000001.jpg", "frame_000002.jpg"}));
    }
}
