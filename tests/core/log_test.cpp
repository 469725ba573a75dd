/*
 * Checks how a log record becomes a line of text and which sinks receive it. The format test fixes
 * the time zone and the instant so that the whole line can be compared. The sink test sends the
 * same messages to a file and to an in-memory capture, then compares what each kept.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "env_guard.hpp"
#include "support/test_env.hpp"

namespace klog = kavriconverter_lib::log;

TEST(Log, LineFormatInLocalTime) {
    EnvGuard env;
    env.set("TZ", "UTC-2");  // two hours east of UTC
    ::tzset();
    std::tm utc{};
    utc.tm_year = 2024 - 1900;
    utc.tm_mon = 2;
    utc.tm_mday = 5;
    utc.tm_hour = 22;
    utc.tm_min = 4;
    utc.tm_sec = 9;
    // timegm reads the fields as UTC. 22:04:09 on 5 March plus two hours is 00:04:09 on 6 March,
    // so the date must change too.
    auto when = std::chrono::system_clock::from_time_t(::timegm(&utc));
    // The braces in the message must survive: format_line must not treat it as a format string.
    klog::Record record{klog::Level::Warn, "kavriconverter_lib::engine::encoder", "[Encoder] x {}", when};
    EXPECT_EQ(klog::format_line(record), "[2024-03-06 00:04:09 WARN kavriconverter_lib::engine::encoder] [Encoder] x {}");
    record.level = klog::Level::Trace;
    EXPECT_EQ(klog::format_line(record).substr(0, 27), "[2024-03-06 00:04:09 TRACE ");
    env.unset("TZ");
    ::tzset();
}

TEST(Log, FileSinkTakesInfoAndAbove) {
    kavri_test::TempDir tmp;
    auto file = klog::FileSink::open(tmp / "app.log");
    ASSERT_TRUE(file);
    auto capture = std::make_shared<klog::CaptureSink>();
    {
        klog::ScopedSink a(file);
        klog::ScopedSink b(capture);
        EXPECT_TRUE(klog::enabled(klog::Level::Trace));
        klog::info("t::a", "[Tag] info {}", 1);
        klog::debug("t::a", "[Tag] debug {}", 2);
        klog::error("t::b", "[Tag] error");
    }
    // Both sinks are gone after the block, so not even errors are enabled.
    EXPECT_FALSE(klog::enabled(klog::Level::Error));
    // The sink is still held by file here, so the lines must reach the disk without it being
    // closed.
    std::ifstream in(tmp / "app.log");
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    EXPECT_NE(text.find(" INFO t::a] [Tag] info 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" ERROR t::b] [Tag] error\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("debug"), std::string::npos) << text;
    EXPECT_EQ(capture->messages().size(), 3u);
    EXPECT_EQ(capture->messages(klog::Level::Debug), std::vector<std::string>{"[Tag] debug 2"});
    EXPECT_FALSE(klog::FileSink::open(tmp.path()));  // a folder is not a log file
}
