// The asynchronous runtime: worker threads that run each command as a
// coroutine task, a separate pool for blocking file work, and timers. A
// command reads top to bottom as a coroutine; blocking work is awaited
// (`run_blocking`), never waited on by a worker.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "base/result.h"

namespace ql {

class Runtime {
public:
    // `worker_threads` run tasks and network I/O; `blocking_threads` run
    // blocking jobs (file reads, hashing, writes).
    explicit Runtime(unsigned worker_threads = 2, unsigned blocking_threads = 2);
    ~Runtime();  // stops the loops and joins every thread; running tasks are dropped
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    asio::any_io_executor executor();           // the workers
    asio::any_io_executor blocking_executor();  // the pool for blocking jobs

    // Starts `task` as its own task on the workers. `done` is called exactly
    // once, on a worker thread, with the task's outcome; an exception that
    // escapes the task becomes an error text.
    template <typename T>
    void spawn(asio::awaitable<Result<T>> task, std::function<void(Result<T>)> done);

    // Runs `job` on the blocking pool and resumes the calling coroutine on its
    // own executor with the job's value, or with an error text when the job
    // failed (threw) or was dropped.
    // Name a job that captures by value before awaiting it: GCC 12 destroys
    // a closure built inside a co_await expression twice.
    template <typename Job>
    asio::awaitable<Result<std::invoke_result_t<Job>>> run_blocking(Job job);

    // Waits `duration` on a timer; holds no thread meanwhile.
    asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ql

#include "runtime/runtime_inl.h"
