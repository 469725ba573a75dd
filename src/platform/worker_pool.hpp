// An elastic pool of worker threads for commands and blocking tasks. A submitted task runs on an
// idle worker, or on a new worker when none is idle; a task may block for as long as it needs (its
// blocking work runs inline on its worker), so the pool has no upper bound. A worker that stays
// idle for the idle timeout retires.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace kavriconverter_lib::platform {

class WorkerPool {
public:
    using Task = std::move_only_function<void()>;

    explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
    // Waits until every submitted task has run and every worker has ended.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Hands `task` to a worker and returns at once. A task that throws is logged and the worker
    // goes on. When no worker thread can be started, the task runs on the calling thread.
    void submit(Task task);

    // Workers alive at the moment, busy or idle.
    std::size_t worker_count() const;
    // Workers waiting for a task at the moment.
    std::size_t idle_count() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kavriconverter_lib::platform
