/*
 * Checks two ways of running indexed jobs in parallel while handing results back in item order: a
 * plain call made from the test thread, and a coroutine that runs its jobs on a Runtime's pool
 * threads. SlowEarlyItems makes the first items the slowest, so results stored in finishing order
 * would show up as wrong values. For the pool variant, run_on_pool spawns a task, waits for its
 * reply through a promise and returns a PoolRun that the tests inspect.
 */
#include "runtime/ordered_parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "runtime/blocking_ordered.h"
#include "runtime/runtime.h"

namespace ql {
namespace {

using namespace std::chrono_literals;

// Counts how many jobs run at the same time; early items take longest, so
// later ones overtake them.
struct SlowEarlyItems {
    // Atomic because jobs on several threads share one object; most_at_once keeps the highest
    // value that running has reached.
    std::atomic<int> running{0}, most_at_once{0};
    size_t operator()(size_t i) {
        int now = ++running;
        // A failed exchange reloads seen, so the loop ends once the stored peak is at least now. A
        // thread holding 1 cannot overwrite a 2 stored meanwhile.
        for (int seen = most_at_once; now > seen && !most_at_once.compare_exchange_weak(seen, now);)
            ;
        // Item 0 sleeps 2000 microseconds and item 39 sleeps 50. The subtraction is unsigned, so
        // an index above 40 would wrap to a huge sleep.
        std::this_thread::sleep_for(std::chrono::microseconds((40 - i) * 50));
        --running;
        return i * i;
    }
};

// Past 60 s a failure is recorded, yet get() still waits for the value. The caller's locals, which
// the running task uses by reference, therefore stay alive until the reply.
template <typename T>
T wait_for(std::future<T>& future) {
    if (future.wait_for(60s) != std::future_status::ready) ADD_FAILURE() << "the run did not finish";
    return future.get();
}

TEST(OrderedParallelFor, ResultsFollowItemOrderWhateverTheFinishingOrder) {
    SlowEarlyItems items;
    auto results = ordered_parallel_for(40, 2, [&](size_t i) { return items(i); });
    ASSERT_EQ(results.size(), 40u);
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], i * i);
    // Exactly 2 proves both halves: the lane limit was kept, and jobs really overlapped.
    EXPECT_EQ(items.most_at_once.load(), 2);
}

TEST(OrderedParallelFor, NoItemsRunsNothing) {
    int calls = 0;
    auto results = ordered_parallel_for(0, 2, [&](size_t) { return ++calls; });
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(calls, 0);
}

TEST(OrderedParallelFor, AFailingJobIsThrownOnceTheOthersAreDone) {
    std::atomic<int> calls{0};
    EXPECT_THROW(ordered_parallel_for(20, 3,
                                      [&](size_t i) {
                                          // Counted before the throw, so the total of 20 includes
                                          // item 5 itself.
                                          ++calls;
                                          if (i == 5) throw std::runtime_error("unreadable");
                                          return i;
                                      }),
                 std::runtime_error);
    EXPECT_EQ(calls.load(), 20);
}

// Runs the pool variant from a task on the workers, as a command does, and
// records which threads ran the jobs.
struct PoolRun {
    Result<std::vector<size_t>> results = error("not run");
    std::thread::id worker;
    std::set<std::thread::id> job_threads;
};

// The job, the task and the reply callback hold references to locals here, so the function must
// not return before wait_for has the reply.
PoolRun run_on_pool(Runtime& runtime, size_t count, unsigned lanes, bool fail_one) {
    PoolRun run;
    std::mutex mutex;
    SlowEarlyItems items;
    auto job = [&](size_t i) {
        {
            // The lock covers the set insert alone. Holding it during items(i) would make the jobs
            // run one after another.
            std::lock_guard lock(mutex);
            run.job_threads.insert(std::this_thread::get_id());
        }
        if (fail_one && i == 7) throw std::runtime_error("disk on fire");
        return items(i);
    };
    // A coroutine lambda's captures live in the closure, not in the coroutine frame, so task has
    // to stay a named local that outlives the run.
    auto task = [&]() -> asio::awaitable<Result<std::vector<size_t>>> {
        run.worker = std::this_thread::get_id();
        auto results = co_await run_blocking_ordered(runtime, count, lanes, job);
        // Turns a resume on the wrong thread into an error result, which the callers' ok() checks
        // then report.
        if (std::this_thread::get_id() != run.worker) co_return error("the task did not resume on its worker");
        co_return results;
    };
    std::promise<Result<std::vector<size_t>>> reply;
    auto future = reply.get_future();
    runtime.spawn<std::vector<size_t>>(task(), [&](Result<std::vector<size_t>> r) { reply.set_value(std::move(r)); });
    run.results = wait_for(future);
    return run;
}

TEST(RunBlockingOrdered, RunsOnSeveralPoolThreadsInItemOrder) {
    Runtime runtime(1, 2);
    PoolRun run = run_on_pool(runtime, 40, 4, false);
    ASSERT_TRUE(run.results.ok()) << run.results.error_text();
    ASSERT_EQ(run.results->size(), 40u);
    for (size_t i = 0; i < run.results->size(); ++i) EXPECT_EQ((*run.results)[i], i * i);
    EXPECT_FALSE(run.job_threads.contains(run.worker)) << "a job ran on the worker";
    EXPECT_EQ(run.job_threads.size(), 2u) << "the pool's two threads share the items";
}

TEST(RunBlockingOrdered, MoreLanesThanPoolThreadsStillFinish) {
    // One pool thread: the leading lane must never wait for a lane that is
    // still queued behind it.
    Runtime runtime(1, 1);
    PoolRun run = run_on_pool(runtime, 40, 4, false);
    ASSERT_TRUE(run.results.ok()) << run.results.error_text();
    EXPECT_EQ(run.results->size(), 40u);
    // Four lanes were asked for, but the single pool thread ran the jobs of them all.
    EXPECT_EQ(run.job_threads.size(), 1u);
}

TEST(RunBlockingOrdered, AFailingJobBecomesAnErrorText) {
    Runtime runtime(1, 2);
    // Item 7 of the 20 throws, and its message has to come back unchanged as the error text.
    PoolRun run = run_on_pool(runtime, 20, 2, true);
    ASSERT_FALSE(run.results.ok());
    EXPECT_EQ(run.results.error_text(), "disk on fire");
}

TEST(RunBlockingOrdered, NoItemsGivesAnEmptyResult) {
    Runtime runtime(1, 1);
    PoolRun run = run_on_pool(runtime, 0, 4, false);
    ASSERT_TRUE(run.results.ok()) << run.results.error_text();
    EXPECT_TRUE(run.results->empty());
}

}  // namespace
}  // namespace ql
