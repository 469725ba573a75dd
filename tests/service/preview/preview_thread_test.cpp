// The preview thread's queue and replies, the routing of loads by extension and the JSON form
// of a frame.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "preview_fixtures.hpp"

using namespace preview_test;
using service::PreviewReply;
using service::PreviewRequest;
using service::PreviewRequestKind;

namespace {

// Holds each request in the handler until the test lets one through.
class Gate {
public:
    // Adds permits that stay until used, so a pass given before a request arrives is not lost. All
    // waiters are woken because the handler and the test wait on the same condition variable for
    // different things.
    void pass(int count = 1) {
        {
            std::lock_guard lock(mutex_);
            allowed_ += count;
        }
        changed_.notify_all();
    }
    // Counts the arrival before blocking, so wait_arrived can return while the request is still
    // held here. Each return uses up one permit.
    void wait_turn() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return allowed_ > 0; });
        --allowed_;
    }
    // Waits until `count` requests have reached the handler.
    bool wait_arrived(int count) {
        // Gives false when the time limit passes first, so a stuck thread fails the test instead
        // of hanging it.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kavri_test::kHungRunCeiling, [&] { return arrived_ >= count; });
    }

private:
    // Guards both counters, which are touched by the preview thread and the test thread.
    std::mutex mutex_;
    std::condition_variable changed_;
    // Permits not yet used; wait_turn takes one for each request it lets go.
    int allowed_ = 0;
    // Total arrivals since the start. It never goes down, so callers pass a running total to
    // wait_arrived.
    int arrived_ = 0;
};

// Replies to a load with an SwfInfo named after the requested path.
PreviewReply echo_path(const PreviewRequest& request) {
    kavriconverter_lib::SwfInfo info;
    info.file_name = request.path;
    return info;
}

}  // namespace

TEST(PreviewQueue, ANinthWaitingRequestBlocksInTheSendUntilTheThreadTakesTheOldest) {
    // Declared before the thread fixture, whose handler refers to it, so the gate is destroyed
    // after the fixture.
    Gate gate;
    PreviewThread thread([&](const PreviewRequest& request) {
        gate.wait_turn();
        return echo_path(request);
    });
    std::vector<std::thread> callers;
    // Sized up front so that each caller writes only its own slot, without a lock or a
    // reallocation.
    std::vector<std::string> replies(10);
    std::atomic<int> done = 0;
    auto call = [&](int i) {
        // The index is captured by value because the parameter is gone once call returns, while
        // the caller may still be running. Each caller also owns its handle.
        callers.emplace_back([&, i, handle = thread.handle()] {
            auto info = handle.load_swf("file" + std::to_string(i));
            replies[i] = info ? info->file_name : info.error().to_string();
            ++done;
        });
    };
    call(0);
    ASSERT_TRUE(gate.wait_arrived(1));  // the thread holds request 0
    for (int i = 1; i <= 8; ++i) {
        call(i);
        // Waiting for each request to be queued before starting the next fixes the order, so file1
        // is surely the oldest.
        ASSERT_TRUE(kavri_test::eventually([&] { return service::preview_testing::waiting_requests(thread.handle()) == std::size_t(i); }));
    }
    call(9);  // the queue is full: this caller waits in the send
    // A caller blocked in the send changes nothing the test could wait for, so a fixed pause gives
    // it time to get there. The count must then still be 8.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(service::preview_testing::waiting_requests(thread.handle()), 8u);
    EXPECT_EQ(done, 0);

    gate.pass();  // request 0 answered; the thread takes request 1 and the ninth gets in
    ASSERT_TRUE(gate.wait_arrived(2));
    EXPECT_TRUE(kavri_test::eventually([&] { return done == 1; }));
    // Taking request 1 leaves seven waiting, 2 to 8, and request 9 fills the free place to make
    // eight again.
    EXPECT_TRUE(kavri_test::eventually([&] { return service::preview_testing::waiting_requests(thread.handle()) == 8u; }));

    // One permit is spent, so nine more cover requests 1 to 9. The joins then make the replies
    // complete before they are read.
    gate.pass(9);
    for (auto& caller : callers) caller.join();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(replies[i], "file" + std::to_string(i));  // each reply to its own caller
}

TEST(PreviewQueue, ThreadEndingHoldingARequestLeavesItAndTheWaitingOnesUnansweredAndLaterOnesUnavailable) {
    Gate gate;
    // The return type is spelled out because the body only throws and gives nothing to deduce it
    // from.
    PreviewThread thread([&](const PreviewRequest&) -> PreviewReply {
        gate.wait_turn();
        throw std::runtime_error("handler failed");
    });
    std::vector<std::thread> callers;
    std::vector<std::string> errors(3);
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&, i, handle = thread.handle()] {
            auto status = handle.seek(std::uint32_t(i));
            errors[i] = status ? "ok" : status.error().to_string();
        });
        // Request 0 must be inside the handler before the others are sent; otherwise the number
        // waiting would not settle at exactly 2.
        if (i == 0) {
            ASSERT_TRUE(gate.wait_arrived(1));
        }
    }
    ASSERT_TRUE(kavri_test::eventually([&] { return service::preview_testing::waiting_requests(thread.handle()) == 2u; }));
    // One permit is enough: the exception ends the thread, so the two waiting requests never reach
    // the handler and their callers are released with the same error as the first.
    gate.pass();
    for (auto& caller : callers) caller.join();
    for (const auto& error : errors) EXPECT_EQ(error, "SWF runtime error: Preview thread did not respond");

    // Sent after the thread has gone, this request is refused with a different message, so callers
    // can tell it from one that was accepted but lost.
    auto later = thread->get_frame();
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().to_string(), "SWF runtime error: Preview thread unavailable");
    EXPECT_EQ(later.error().kind(), kavriconverter_lib::AppError::Kind::SwfRuntime);
}

TEST(PreviewQueue, ErrorsOfTheHandlerArePassedThroughAndTheThreadEndsWithItsLastHandle) {
    PreviewThread thread([](const PreviewRequest&) -> PreviewReply {
        return kavriconverter_lib::fail(kavriconverter_lib::AppError::render("boom"));
    });
    auto copy = thread.handle();
    auto frame = copy.advance();
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().to_string(), "Render error: boom");
    { auto dropped = std::move(copy); }
    // Dropping the copy must not stop the thread while another handle exists. The short wait is
    // expected to run out, and only after end() may the wait succeed.
    EXPECT_FALSE(thread.wait_for_end(std::chrono::milliseconds(50)));  // the fixture still holds one
    thread.end();
    EXPECT_TRUE(thread.wait_for_end());
}

TEST(PreviewRouting, SwfAndExeInAnyCaseGoToTheSwfLoaderEverythingElseToTheMediaLoader) {
    std::mutex mutex;
    std::vector<PreviewRequestKind> kinds;
    PreviewThread thread([&](const PreviewRequest& request) {
        std::lock_guard lock(mutex);
        kinds.push_back(request.kind);
        return echo_path(request);
    });
    // Only the last extension counts, whatever its case, so e.swf.mkv is media. A name such as
    // .swf is all stem and has no extension, so it goes to the media loader too.
    const std::vector<std::pair<std::string, PreviewRequestKind>> cases = {
        {"/m/a.SWF", PreviewRequestKind::LoadSwf},   {"/m/b.Exe", PreviewRequestKind::LoadSwf},
        {"/m/c.swf", PreviewRequestKind::LoadSwf},   {"/m/d.mp4", PreviewRequestKind::LoadMedia},
        {"/m/noext", PreviewRequestKind::LoadMedia}, {"/m/.swf", PreviewRequestKind::LoadMedia},
        {"/m/e.swf.mkv", PreviewRequestKind::LoadMedia},
    };
    for (const auto& [path, kind] : cases) {
        auto info = service::load_preview_file(thread.handle(), path);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->file_name, path);
        // The load returns only after the handler has replied, so the last recorded kind belongs
        // to this path.
        EXPECT_EQ(kinds.back(), kind) << path;
    }
}

TEST(PreviewFrameJson, GetFrameAndAdvanceRepliesOfATwoByOnePicture) {
    service::PreviewFrame frame{.rgba = {255, 0, 0, 255, 0, 0, 255, 128}, .audio_pcm = {}, .width = 2, .height = 1, .frame = 7};
    // Without samples the audio_pcm key is left out altogether, while the sample rate and channel
    // count are written even when zero.
    EXPECT_EQ(service::preview_frame_to_json(frame),
              R"({"width":2,"height":1,"frame":7,"rgba":[255,0,0,255,0,0,255,128],"audio_sample_rate":0,"audio_channels":0})");

    frame.audio_sample_rate = 48000;
    frame.audio_channels = 2;
    EXPECT_EQ(service::preview_frame_to_json(frame),
              R"({"width":2,"height":1,"frame":7,"rgba":[255,0,0,255,0,0,255,128],"audio_sample_rate":48000,"audio_channels":2})");

    // Both ends of the signed 16-bit range have to survive, and the frame number below is the
    // largest 32-bit value, so it must be written as unsigned.
    frame.audio_pcm = {-32768, 0, 32767, -1};
    frame.frame = 4294967295u;
    EXPECT_EQ(service::preview_frame_to_json(frame),
              R"({"width":2,"height":1,"frame":4294967295,"rgba":[255,0,0,255,0,0,255,128],)"
              R"("audio_pcm":[-32768,0,32767,-1],"audio_sample_rate":48000,"audio_channels":2})");
}

TEST(PreviewFrameJson, AnEmptyPictureIsAnEmptyArrayAndEveryByteValueIsWritten) {
    EXPECT_EQ(service::preview_frame_to_json({}),
              R"({"width":0,"height":0,"frame":0,"rgba":[],"audio_sample_rate":0,"audio_channels":0})");
    // Width and height stay 0 although 256 bytes are added, so the array must follow the length of
    // the data and not the picture size.
    service::PreviewFrame all;
    std::string expected;
    for (int v = 0; v < 256; ++v) {
        all.rgba.push_back(std::uint8_t(v));
        expected += (v ? "," : "") + std::to_string(v);
    }
    // Going through a real parser proves the text is valid JSON, and dump() writes it back without
    // spaces, matching the expected list.
    auto parsed = nlohmann::json::parse(service::preview_frame_to_json(all));
    EXPECT_EQ(parsed["rgba"].dump(), "[" + expected + "]");
}
