// The bounded channel: its two limits, order, closing from either end, and a closed receiver
// waking a sender that waits for room.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/bounded_channel.hpp"

namespace plat = kavriconverter_lib::platform;

namespace {

// Sends 0, 1, ... (weight: the string's length) until a send fails; `sent` counts the sends done.
std::thread producer(plat::ChannelSender<std::string> tx, std::atomic<int>& sent, int count, std::size_t size) {
    return std::thread([tx = std::move(tx), &sent, count, size]() mutable {
        for (int i = 0; i < count; ++i) {
            if (tx.send(std::string(size, char('a' + i % 26)))) return;
            sent.store(i + 1);
        }
    });
}

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

auto by_length = [](const std::string& s) { return s.size(); };

}  // namespace

TEST(BoundedChannel, CountLimitHoldsTheSenderAndOrderIsKept) {
    auto [tx, rx] = plat::make_bounded_channel<std::string>({3, 1000}, by_length);
    std::atomic<int> sent{0};
    std::thread t = producer(std::move(tx), sent, 6, 1);
    while (sent.load() < 3) std::this_thread::yield();
    settle();
    EXPECT_EQ(sent.load(), 3);
    std::string got;
    while (auto item = rx.receive()) got += *item;
    t.join();
    EXPECT_EQ(got, "abcdef");  // the sender's end closed: the receive loop ends after the queue
}

TEST(BoundedChannel, ByteLimitHoldsTheSenderButAnOversizedItemPassesAlone) {
    auto [tx, rx] = plat::make_bounded_channel<std::string>({32, 250}, by_length);
    std::atomic<int> sent{0};
    std::thread t = producer(std::move(tx), sent, 4, 100);
    while (sent.load() < 2) std::this_thread::yield();
    settle();
    EXPECT_EQ(sent.load(), 2);  // a third 100-byte item would exceed 250
    int received = 0;
    while (rx.receive()) ++received;
    t.join();
    EXPECT_EQ(received, 4);

    auto [big_tx, big_rx] = plat::make_bounded_channel<std::string>({32, 10}, by_length);
    EXPECT_FALSE(big_tx.send(std::string(50, 'x')));
    EXPECT_EQ(big_rx.receive()->size(), 50u);
}

TEST(BoundedChannel, ClosedReceiverWakesABlockedSenderAndGivesTheItemBack) {
    auto [tx, rx] = plat::make_bounded_channel<std::string>({1}, by_length);
    ASSERT_FALSE(tx.send("first"));
    std::optional<std::string> returned;
    std::thread t([&, tx = std::move(tx)]() mutable { returned = tx.send("second"); });
    settle();
    rx.close();
    t.join();
    EXPECT_EQ(returned, "second");
    EXPECT_FALSE(rx.receive());
}

TEST(BoundedChannel, DroppedSenderEndsTheReceiverAfterTheQueue) {
    auto [tx, rx] = plat::make_bounded_channel<std::string>({4}, by_length);
    ASSERT_FALSE(tx.send("x"));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.receive(), "x");
    EXPECT_FALSE(rx.receive());
    EXPECT_TRUE(tx.send("after"));  // a moved-from end is closed
}
