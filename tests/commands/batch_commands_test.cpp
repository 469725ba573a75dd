// The batch-queue commands through the dispatcher.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands_fixture.hpp"

namespace kavri_test {
namespace {

using BatchCommandsTest = CommandsFixture;

// The path goes through the JSON writer, which adds the quotes and escapes characters such as
// backslashes that would break the argument text.
std::string add_args(const fs::path& path) {
    return R"({"path":)" + nlohmann::json(path.string()).dump() +
           R"(,"settings":{"output_format":"mp4","quality":80,"alpha_channel":false}})";
}

TEST_F(BatchCommandsTest, SequenceRepliesAsGiven) {
    EXPECT_EQ(ok("get_batch_jobs"), "[]");
    EXPECT_EQ(ok("get_batch_status"),
              R"({"completed_jobs":0,"failed_jobs":0,"is_running":false,"pending_jobs":0,"total_jobs":0})");

    write_text(temp_ / "a.swf", "FWS");
    EXPECT_EQ(ok("add_batch_job", add_args(temp_ / "a.swf")), R"("batch_0")");
    // A refused add uses up no number: after batch_0 and this failure, the next job is batch_1.
    EXPECT_EQ(error("add_batch_job", add_args(temp_ / "missing.swf")),
              "System error: File not found: " + (temp_ / "missing.swf").string());
    // A folder is accepted as well, since the path only has to exist here. Adding a.swf again
    // gives a job of its own, not the earlier id.
    EXPECT_EQ(ok("add_batch_job", add_args(temp_.path())), R"("batch_1")");
    EXPECT_EQ(ok("add_batch_job", add_args(temp_ / "a.swf")), R"("batch_2")");

    EXPECT_EQ(ok("get_batch_status"),
              R"({"completed_jobs":0,"failed_jobs":0,"is_running":false,"pending_jobs":3,"total_jobs":3})");
    EXPECT_EQ(ok("start_batch"), R"({"message":"Batch processing started","pending_jobs":3,"total_jobs":3})");
    EXPECT_EQ(ok("get_batch_status"),
              R"({"completed_jobs":0,"failed_jobs":0,"is_running":false,"pending_jobs":3,"total_jobs":3})");

    const std::string jobs = ok("get_batch_jobs");
    // Builds the expected row for job n as text, with the keys in alphabetical order, because the
    // replies are compared as whole strings.
    const auto entry = [&](int n, const fs::path& path) {
        return R"({"id":"batch_)" + std::to_string(n) + R"(","output_path":null,"progress":0,"status":"Pending","swf_path":)" +
               nlohmann::json(path.string()).dump() + "}";
    };
    EXPECT_EQ(jobs, "[" + entry(0, temp_ / "a.swf") + "," + entry(1, temp_.path()) + "," + entry(2, temp_ / "a.swf") + "]");

    // Cancelling raises the queue's shared flag and leaves the job list as it was.
    EXPECT_EQ(ok("cancel_batch"), "null");
    EXPECT_TRUE(state_->batch->queue.cancel_requested->load());
    EXPECT_EQ(ok("get_batch_jobs"), jobs);
    // All three jobs are still Pending, so there is nothing completed to clear and the list must
    // stay identical.
    EXPECT_EQ(ok("clear_batch_completed"), "null");
    EXPECT_EQ(ok("get_batch_jobs"), jobs);
    EXPECT_EQ(ok("get_batch_status"),
              R"({"completed_jobs":0,"failed_jobs":0,"is_running":false,"pending_jobs":3,"total_jobs":3})");
}

TEST_F(BatchCommandsTest, SettingsAreReadStrictly) {
    write_text(temp_ / "a.swf", "FWS");
    EXPECT_EQ(error("add_batch_job", R"({"path":")" + (temp_ / "a.swf").string() + R"(","settings":{"quality":80}})"),
              "invalid args `settings` for command `add_batch_job`: missing field `output_format`");
    // The file exists, so the settings alone caused the refusal; the empty list shows that no job
    // was queued before they were read.
    EXPECT_EQ(ok("get_batch_jobs"), "[]");
}

}  // namespace
}  // namespace kavri_test
