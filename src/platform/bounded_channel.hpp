// A bounded channel with RAII ends: one sender (threads may share it) and one receiver. It holds
// at most `max_items` values and at most `max_bytes` of them by the given weight (a value heavier
// than the whole budget still passes, alone). A send waits while the channel is full and fails once
// the receiver is gone; a receive waits while it is empty and ends once the sender is gone and
// the queue is drained. Dropping an end closes its side and wakes the other.
//
//   auto [tx, rx] = make_bounded_channel<Frame>({32, 512u << 20}, [](const Frame& f) { return f.size(); });
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kavriconverter_lib::platform {

struct ChannelLimits {
    std::size_t max_items = 1;
    std::size_t max_bytes = static_cast<std::size_t>(-1);
};

namespace channel_detail {

template <class T>
class State {
public:
    State(ChannelLimits limits, std::function<std::size_t(const T&)> weigh)
        : limits_(limits), weigh_(std::move(weigh)) {}

    // The value back when the receiver is gone.
    std::optional<T> send(T value) {
        const std::size_t weight = weigh_(value);
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return !receiver_open_ || has_room(weight); });
        if (!receiver_open_) return value;
        queue_.push_back(Entry{std::move(value), weight});
        bytes_ += weight;
        items_.notify_one();
        return std::nullopt;
    }

    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        items_.wait(lock, [&] { return !queue_.empty() || !sender_open_; });
        if (queue_.empty()) return std::nullopt;
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= entry.weight;
        space_.notify_one();
        return std::move(entry.value);
    }

    std::size_t queued() {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    void close_sender() {
        std::lock_guard lock(mutex_);
        sender_open_ = false;
        items_.notify_all();
    }

    void close_receiver() {
        std::deque<Entry> dropped;
        {
            std::lock_guard lock(mutex_);
            receiver_open_ = false;
            dropped.swap(queue_);
            bytes_ = 0;
            space_.notify_all();
        }
    }

private:
    struct Entry {
        T value;
        std::size_t weight;
    };

    bool has_room(std::size_t weight) const {
        if (queue_.size() >= limits_.max_items) return false;
        return queue_.empty() || bytes_ + weight <= limits_.max_bytes;
    }

    const ChannelLimits limits_;
    const std::function<std::size_t(const T&)> weigh_;
    std::mutex mutex_;
    std::condition_variable space_;
    std::condition_variable items_;
    std::deque<Entry> queue_;
    std::size_t bytes_ = 0;
    bool sender_open_ = true;
    bool receiver_open_ = true;
};

}  // namespace channel_detail

template <class T>
class ChannelSender {
public:
    explicit ChannelSender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
    ChannelSender(ChannelSender&&) noexcept = default;
    ChannelSender& operator=(ChannelSender&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    ~ChannelSender() { close(); }

    // Waits for room; gives the value back when the receiver is gone (or this end was closed).
    std::optional<T> send(T value) {
        if (!state_) return value;
        return state_->send(std::move(value));
    }
    // Values sent and not yet received.
    std::size_t queued() const { return state_ ? state_->queued() : 0; }
    void close() {
        if (state_) std::exchange(state_, nullptr)->close_sender();
    }

private:
    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class ChannelReceiver {
public:
    explicit ChannelReceiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    ~ChannelReceiver() { close(); }

    // The next value, waiting for one; none once the sender is gone and nothing is queued.
    std::optional<T> receive() {
        if (!state_) return std::nullopt;
        return state_->receive();
    }
    // Drops the queued values and wakes a waiting sender, whose send then fails.
    void close() {
        if (state_) std::exchange(state_, nullptr)->close_receiver();
    }

private:
    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(
    ChannelLimits limits, std::function<std::size_t(const T&)> weigh = [](const T&) { return std::size_t{0}; }) {
    if (limits.max_items == 0) limits.max_items = 1;
    auto state = std::make_shared<channel_detail::State<T>>(limits, std::move(weigh));
    return {ChannelSender<T>(state), ChannelReceiver<T>(std::move(state))};
}

}  // namespace kavriconverter_lib::platform
