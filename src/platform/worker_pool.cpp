#include "platform/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "log.hpp"

namespace kavriconverter_lib::platform {

namespace {
constexpr std::string_view kLogTarget = "kavriconverter_lib::platform::worker_pool";
}  // namespace

struct WorkerPool::State {
    explicit State(std::chrono::milliseconds timeout) : idle_timeout(timeout) {}

    const std::chrono::milliseconds idle_timeout;
    std::mutex mutex;
    std::condition_variable wake;     // a task was queued, or the pool stops
    std::condition_variable retired;  // a worker ended
    std::deque<Task> queue;
    std::size_t idle = 0;
    std::size_t live = 0;
    bool stopping = false;
};

namespace {

// The pool whose worker the calling thread is, if any.
thread_local const WorkerPool::State* t_worker_of = nullptr;

void run_task(WorkerPool::Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        log::error(kLogTarget, "[WorkerPool] Task failed: {}", e.what());
    } catch (...) {
        log::error(kLogTarget, "[WorkerPool] Task failed: unknown exception");
    }
}

void worker_loop(std::shared_ptr<WorkerPool::State> state) {
    t_worker_of = state.get();
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (!state->queue.empty()) {
            WorkerPool::Task task = std::move(state->queue.front());
            state->queue.pop_front();
            lock.unlock();
            run_task(task);
            task = nullptr;  // what the task holds goes before the lock is taken again
            lock.lock();
            continue;
        }
        if (state->stopping) break;
        ++state->idle;
        bool woken = state->wake.wait_for(lock, state->idle_timeout,
                                          [&] { return !state->queue.empty() || state->stopping; });
        --state->idle;
        if (!woken) break;
    }
    --state->live;
    state->retired.notify_all();
}

}  // namespace

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout) : state_(std::make_shared<State>(idle_timeout)) {}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    // The last owner may be a task on one of the pool's own workers; that worker ends after it.
    std::size_t own = t_worker_of == state_.get() ? 1 : 0;
    state_->retired.wait(lock, [&] { return state_->live == own; });
}

void WorkerPool::submit(Task task) {
    std::unique_lock lock(state_->mutex);
    state_->queue.push_back(std::move(task));
    if (state_->queue.size() <= state_->idle) {
        state_->wake.notify_one();
        return;
    }
    ++state_->live;
    try {
        // Detached on purpose: the worker shares the state, and the destructor waits for it.
        std::thread(worker_loop, state_).detach();
    } catch (const std::system_error& e) {
        --state_->live;
        Task inline_task = std::move(state_->queue.back());
        state_->queue.pop_back();
        lock.unlock();
        log::warn(kLogTarget, "[WorkerPool] Could not start a worker thread ({}); running the task inline", e.what());
        run_task(inline_task);
    }
}

std::size_t WorkerPool::worker_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->live;
}

std::size_t WorkerPool::idle_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle;
}

}  // namespace kavriconverter_lib::platform
