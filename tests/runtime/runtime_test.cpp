/*
 * Checks that a Runtime runs coroutine tasks on its workers, moves blocking jobs to other threads,
 * and keeps no thread busy while a task sleeps. In most tests the test thread spawns a task, the
 * completion callback fulfils a promise, and the test thread waits on its future for a limited
 * time. The sleeping test counts callbacks instead and fulfils its promise on the last one.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ql {
namespace {

using namespace std::chrono_literals;

// A missing reply becomes an error result, so a stuck runtime fails the test instead of hanging
// it.
template <typename T>
Result<T> wait_for(std::future<Result<T>>& future) {
    if (future.wait_for(10s) != std::future_status::ready) return error("watchdog: no reply within 10 s");
    return future.get();
}

TEST(Runtime, BlockingJobRunsOffTheWorkersAndReturnsItsValue) {
    Runtime runtime(1, 1);
    std::promise<Result<std::thread::id>> reply;
    auto future = reply.get_future();
    // The lambda captures nothing and takes the runtime as a parameter, which is kept in the
    // coroutine frame; the task therefore does not depend on the closure staying alive.
    auto task = [](Runtime& rt) -> asio::awaitable<Result<std::thread::id>> {
        auto worker = std::this_thread::get_id();
        auto job = co_await rt.run_blocking([] { return std::this_thread::get_id(); });
        if (!job) co_return error(job.error_text());
        if (*job == worker) co_return error("blocking job ran on the worker");
        // The thread id is compared again after the co_await, because a task could otherwise carry
        // on unnoticed on the thread that ran the job.
        if (std::this_thread::get_id() != worker) co_return error("task did not resume on its worker");
        co_return *job;
    };
    runtime.spawn<std::thread::id>(task(runtime), [&](Result<std::thread::id> r) { reply.set_value(std::move(r)); });
    auto outcome = wait_for(future);
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error_text());
}

TEST(Runtime, BlockingJobOwnsWhatItCaptures) {
    // A job that owns what it captures: alive while it runs, destroyed once
    // afterwards. It is named before the co_await on purpose (see run_blocking).
    Runtime runtime;
    std::promise<Result<size_t>> reply;
    auto future = reply.get_future();
    auto task = [](Runtime& rt) -> asio::awaitable<Result<size_t>> {
        std::string const text(1000, 'x');
        auto count = [text, shared = std::make_shared<std::vector<int>>(100, 7)] {
            return text.size() + shared->size();
        };
        co_return co_await rt.run_blocking(std::move(count));
    };
    runtime.spawn<size_t>(task(runtime), [&](Result<size_t> r) { reply.set_value(std::move(r)); });
    auto outcome = wait_for(future);
    ASSERT_TRUE(outcome.ok()) << outcome.error_text();
    // 1000 characters plus 100 vector elements, so both captures were intact when the job ran.
    EXPECT_EQ(*outcome, 1100u);
}

TEST(Runtime, FailingBlockingJobBecomesAnErrorText) {
    Runtime runtime;
    std::promise<Result<int>> reply;
    auto future = reply.get_future();
    auto task = [](Runtime& rt) -> asio::awaitable<Result<int>> {
        // The return type is spelled out because a body that just throws would be deduced as void.
        auto job = co_await rt.run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
        co_return std::move(job).prefixed("job failed: ");
    };
    runtime.spawn<int>(task(runtime), [&](Result<int> r) { reply.set_value(std::move(r)); });
    auto outcome = wait_for(future);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error_text(), "job failed: disk on fire");
}

TEST(Runtime, SleepingTasksHoldNoWorker) {
    // One worker, many tasks sleeping at once: they all finish in about one
    // sleep, which is only possible when a sleep holds no thread.
    Runtime runtime(1, 1);
    constexpr int kTasks = 20;
    std::atomic<int> finished = 0;
    std::promise<void> all_done;
    auto task = [](Runtime& rt) -> asio::awaitable<Result<int>> {
        co_await rt.sleep_for(200ms);
        co_return 1;
    };
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kTasks; ++i)
        runtime.spawn<int>(task(runtime), [&](Result<int>) {
            // The atomic increment lets exactly one callback see 20; a second set_value would
            // throw.
            if (++finished == kTasks) all_done.set_value();
        });
    ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
    // The limit is 200 ms * 20 / 2 = 2 s. Sleeps that blocked the one worker would add up to 4 s,
    // while overlapping ones take about 200 ms, so there is ample room on both sides.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms * kTasks / 2);
}

}  // namespace
}  // namespace ql
