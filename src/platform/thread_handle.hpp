// A thread whose body returns a value, joined for that value. A body that throws does not end the
// program: the exception is caught on the thread and `join` reports the thread as panicked.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <pthread.h>

namespace kavriconverter_lib::platform {

// The one text that stands for the payload of a body that ended by an exception.
inline constexpr const char* kThreadPanicPayload = "uncaught exception";

struct ThreadPanic {
    std::string payload = kThreadPanicPayload;
};

template <class T>
class ThreadHandle {
public:
    ThreadHandle() = default;
    ThreadHandle(ThreadHandle&&) noexcept = default;
    ThreadHandle& operator=(ThreadHandle&& other) noexcept {
        release();
        thread_ = std::move(other.thread_);
        state_ = std::move(other.state_);
        return *this;
    }
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    // A handle dropped without a join lets its thread run on: the thread owns what it needs.
    ~ThreadHandle() { release(); }

    // Starts `body` on a new thread; `name` (at most 15 bytes) is the thread's system name.
    template <class Body>
    static ThreadHandle spawn(std::string name, Body body) {
        ThreadHandle handle;
        handle.state_ = std::make_shared<State>();
        handle.thread_ = std::thread([state = handle.state_, name = std::move(name), body = std::move(body)]() mutable {
            if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            try {
                state->value.emplace(body());
            } catch (...) {
                state->value.reset();
            }
        });
        return handle;
    }

    // Waits for the thread; its value, or ThreadPanic when the body threw. Call once.
    std::expected<T, ThreadPanic> join() {
        if (!thread_.joinable()) return std::unexpected(ThreadPanic{});
        thread_.join();
        auto state = std::move(state_);
        if (!state->value) return std::unexpected(ThreadPanic{});
        return std::move(*state->value);
    }

private:
    struct State {
        std::optional<T> value;
    };

    void release() {
        if (thread_.joinable()) thread_.detach();
    }

    std::thread thread_;
    std::shared_ptr<State> state_;
};

}  // namespace kavriconverter_lib::platform
