/*
 * Exercises the shared control block of a conversion run and the thread wrapper that runs its
 * workers. The control holds pointers to atomic flags and counters; one thread sets pause or
 * cancel while another polls them or blocks in hold_while_paused. stop_cancelled and complete_run
 * write the final state, and ThreadHandle carries a worker's result, or its failure, back through
 * join.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "engine/pipeline/run_control.hpp"
#include "platform/thread_handle.hpp"

namespace kavriconverter_lib::engine {
namespace {

TEST(ConversionControl, FreshControlIsZeroAndIndependentOfAnother) {
    auto first = ConversionControl::create();
    auto second = ConversionControl::create();
    EXPECT_EQ(first->status->load(), control_status::kCreated);
    EXPECT_EQ(first->progress->load(), 0u);
    EXPECT_EQ(first->current_frame->load(), 0u);
    EXPECT_FALSE(first->cancel_requested());
    EXPECT_FALSE(first->pause_requested());

    // Raising one control's flag must not show in the other, or cancelling one conversion would
    // stop its neighbours.
    first->cancel->store(true);
    EXPECT_FALSE(second->cancel_requested());
    EXPECT_NE(first->cancel.get(), second->cancel.get());
}

TEST(ConversionControl, PauseHoldEndsOnResumeOrCancel) {
    auto control = ConversionControl::create();
    EXPECT_FALSE(hold_while_paused(*control->pause, *control->cancel));

    control->pause->store(true);
    auto resumed = platform::ThreadHandle<bool>::spawn(
        "test-hold", [control] { return hold_while_paused(*control->pause, *control->cancel); });
    // The worker may not have reached the hold yet. That doesn't matter: with both flags clear the
    // hold returns false at once, so the result is the same under either timing.
    control->pause->store(false);
    EXPECT_EQ(resumed.join().value(), false);

    control->pause->store(true);
    auto cancelled = platform::ThreadHandle<bool>::spawn(
        "test-hold", [control] { return hold_while_paused(*control->pause, *control->cancel); });
    // Pause stays set here, so cancel alone has to end the hold, and true tells the caller to
    // stop.
    control->cancel->store(true);
    EXPECT_EQ(cancelled.join().value(), true);
}

TEST(ConversionControl, StopAndCompletionMarkTheControl) {
    auto control = ConversionControl::create();
    auto stopped = stop_cancelled(*control);
    EXPECT_EQ(stopped.error().to_string(), AppError::job("Cancelled by user").to_string());
    EXPECT_EQ(control->status->load(), control_status::kCancelled);

    // Completion overwrites the cancelled status without checking it, so callers must not complete
    // a run after stopping it.
    complete_run(*control);
    EXPECT_EQ(control->status->load(), control_status::kCompleted);
    EXPECT_EQ(control->progress->load(), 100u);
}

TEST(ThreadHandle, JoinYieldsTheValueOrAPanic) {
    auto ok = platform::ThreadHandle<std::string>::spawn("test-ok", [] { return std::string("done"); });
    auto value = ok.join();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, "done");

    // An exception in the body doesn't escape join; it comes back as an error with a fixed
    // payload, and the text "x" is not part of it.
    auto throwing = platform::ThreadHandle<int>::spawn("test-throw", []() -> int { throw std::runtime_error("x"); });
    auto panicked = throwing.join();
    ASSERT_FALSE(panicked.has_value());
    EXPECT_EQ(panicked.error().payload, platform::kThreadPanicPayload);
}

}  // namespace
}  // namespace kavriconverter_lib::engine
