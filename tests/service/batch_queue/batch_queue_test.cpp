/*
 * Works on the open fields of BatchQueue without running a job: statuses are set by hand. add_job
 * appends to jobs and puts the new position into pending; clear_completed removes entries and has
 * to rebuild pending, since it holds positions and not ids. job_list gives the entries that are
 * written as JSON.
 */
#include "service/batch_queue.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace kl = kavriconverter_lib;
using kl::service::BatchJobStatus;
using kl::service::BatchQueue;
using Kind = BatchJobStatus::Kind;

// dump() throws on text that is not valid UTF-8, so broken bytes must already be replaced in what
// the entries turn into. Keys come out sorted because the library's default object type is an
// ordered map.
std::string list_text(const BatchQueue& queue) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : queue.job_list()) list.push_back(entry);
    return list.dump();
}

std::vector<std::uint64_t> pending_of(const BatchQueue& queue) { return {queue.pending.begin(), queue.pending.end()}; }

TEST(BatchQueue, NewQueueIsEmptyWithConcurrencyAtLeastOne) {
    BatchQueue queue(kl::AppSettings{}, 0);
    // A request for 0 is raised to 1, while 3 stays as given.
    EXPECT_EQ(queue.max_concurrent, 1u);
    EXPECT_EQ(BatchQueue(kl::AppSettings{}, 3).max_concurrent, 3u);
    EXPECT_EQ(list_text(queue), "[]");
    EXPECT_TRUE(queue.pending.empty());
    EXPECT_EQ(queue.next_id, 0u);
    EXPECT_FALSE(queue.is_running->load());
    EXPECT_FALSE(queue.cancel_requested->load());
    EXPECT_EQ(queue.completed_count->load(), 0u);
    EXPECT_EQ(queue.failed_count->load(), 0u);
}

TEST(BatchQueue, AdditionsNumberTheIdsAndQueueTheirIndices) {
    BatchQueue queue(kl::AppSettings{}, 1);
    kl::ConvertSettings settings;
    settings.quality = 42;
    EXPECT_EQ(queue.add_job("/in/a.swf", settings), "batch_0");
    EXPECT_EQ(queue.add_job("/in/b.swf", settings), "batch_1");
    EXPECT_EQ(queue.add_job("/in/c.swf", settings), "batch_2");
    EXPECT_EQ(pending_of(queue), (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(queue.jobs[1].swf_path, "/in/b.swf");
    EXPECT_EQ(queue.jobs[1].settings, settings);
    EXPECT_EQ(queue.jobs[1].status, BatchJobStatus{});
}

TEST(BatchQueue, IdsDoNotRepeatPastThirtyTwoBits) {
    BatchQueue queue(kl::AppSettings{}, 1);
    // This is 4294967295, the last 32-bit value. A 32-bit counter would wrap to 0 after it and
    // hand out batch_0 a second time.
    queue.next_id = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(queue.add_job("/in/a.swf", {}), "batch_4294967295");
    EXPECT_EQ(queue.add_job("/in/b.swf", {}), "batch_4294967296");
}

TEST(BatchQueue, JobListWritesSortedKeys) {
    BatchQueue queue(kl::AppSettings{}, 1);
    queue.add_job("/in/clip \"one\".swf", {});
    queue.add_job(std::string("/in/bad\xff.swf"), {});
    queue.jobs[1].status = BatchJobStatus::failed("no \"frames\"\n");
    queue.jobs[1].progress = 7;
    queue.jobs[1].output_path = "/out/b.mp4";
    // The failure text is escaped twice: the debug form turns a quote into backslash and quote,
    // and JSON then escapes both characters again. The byte ff becomes U+FFFD, whose three bytes
    // stand in an ordinary literal because raw strings take no escapes.
    const std::string expected =
        R"j([{"id":"batch_0","output_path":null,"progress":0,"status":"Pending","swf_path":"/in/clip \"one\".swf"},)j"
        R"j({"id":"batch_1","output_path":"/out/b.mp4","progress":7,)j"
        R"j("status":"Failed(\"no \\\"frames\\\"\\n\")","swf_path":"/in/bad)j"
        "\xef\xbf\xbd"
        R"j(.swf"}])j";
    EXPECT_EQ(list_text(queue), expected);
}

TEST(BatchQueue, StatusDebugTexts) {
    struct Case {
        BatchJobStatus status;
        std::string text;
    };
    const Case cases[] = {
        {{Kind::Pending, ""}, "Pending"},
        {{Kind::Running, ""}, "Running"},
        {{Kind::Completed, ""}, "Completed"},
        {{Kind::Cancelled, ""}, "Cancelled"},
        {BatchJobStatus::failed(""), R"(Failed(""))"},
        {BatchJobStatus::failed("plain text"), R"(Failed("plain text"))"},
        {BatchJobStatus::failed(R"(say "hi" \ bye)"), R"(Failed("say \"hi\" \\ bye"))"},
        {BatchJobStatus::failed("tab\tcr\rlf\nnul" + std::string(1, '\0')), R"(Failed("tab\tcr\rlf\nnul\0"))"},
        {BatchJobStatus::failed("bell\x07 esc\x1b del\x7f"), R"(Failed("bell\u{7} esc\u{1b} del\u{7f}"))"},
        {BatchJobStatus::failed("c1 \xc2\x85 kept 'quote' \xc3\xa9"), "Failed(\"c1 \\u{85} kept 'quote' \xc3\xa9\")"},
        {BatchJobStatus::failed("broken \xff"), "Failed(\"broken \xef\xbf\xbd\")"},
    };
    for (const Case& c : cases) EXPECT_EQ(kl::service::batch_job_status_debug(c.status), c.text);
}

TEST(BatchQueue, ClearCompletedDropsCompletedAndRebuildsPending) {
    BatchQueue queue(kl::AppSettings{}, 1);
    for (int i = 0; i < 5; ++i) queue.add_job("/in/a.swf", {});
    // With nothing completed the call must leave both the jobs and pending as they were.
    queue.clear_completed();
    EXPECT_EQ(queue.jobs.size(), 5u);
    EXPECT_EQ(pending_of(queue), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));

    queue.jobs[0].status = {Kind::Completed, ""};
    queue.jobs[1].status = BatchJobStatus::failed("x");
    queue.jobs[3].status = {Kind::Completed, ""};
    queue.jobs[4].status = {Kind::Running, ""};
    queue.clear_completed();
    ASSERT_EQ(queue.jobs.size(), 3u);
    EXPECT_EQ(queue.jobs[0].id, "batch_1");
    EXPECT_EQ(queue.jobs[1].id, "batch_2");
    EXPECT_EQ(queue.jobs[2].id, "batch_4");
    // Jobs 0 and 3 go, which moves jobs 1, 2 and 4 to positions 0, 1 and 2. Failed and running
    // jobs stay listed but do not wait, so pending holds just batch_2 at its new position 1, not
    // at the old 2.
    EXPECT_EQ(pending_of(queue), (std::vector<std::uint64_t>{1}));
}

}  // namespace
