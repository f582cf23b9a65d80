// Ordered parallel-for: one job per item, run on a few lanes at once, with the
// results handed back in item order whatever order the lanes finish in. The
// launcher hashes an installation with it (on the runtime's blocking pool, see
// blocking_ordered.h) and the publisher copies and hashes a release with it
// (on threads of its own, below). Standard library only, so that a tool can
// use it without the runtime's event loops.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ql {

// How many lanes are worth starting for `count` items: at least one, never
// more than there are items.
inline unsigned ordered_lane_count(size_t count, unsigned wanted) {
    return static_cast<unsigned>(std::clamp<size_t>(wanted, 1, std::max<size_t>(count, 1)));
}

// The state one ordered run shares between its lanes. Each lane calls
// `drain`: it takes the next untaken item until none is left, so a long item
// at the front does not hold up the rest, and each result lands in its own
// slot. A lane only takes an item while it runs, so once one lane's `drain`
// returns, every item has been taken by a lane that is running it:
// `wait_until_finished` then waits for no lane that has yet to start.
// `job(i)` must be safe to call from several threads at once for different i.
template <typename Job>
class OrderedWork {
public:
    using Value = decltype(std::declval<Job&>()(size_t{}));

    OrderedWork(size_t count, Job job) : job_(std::move(job)), slots_(count), unfinished_(count) {}

    void drain() {
        for (size_t i = next_.fetch_add(1); i < slots_.size(); i = next_.fetch_add(1)) {
            try {
                slots_[i].emplace(job_(i));
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!failure_) failure_ = std::current_exception();
            }
            std::lock_guard lock(mutex_);
            if (--unfinished_ == 0) finished_.notify_all();
        }
    }

    void wait_until_finished() {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return unfinished_ == 0; });
    }

    // After `wait_until_finished`: the first exception a job threw, if any.
    std::exception_ptr failure() const { return failure_; }

    // After `wait_until_finished`, when no job threw: `results[i]` is `job(i)`.
    std::vector<Value> take_results() {
        std::vector<Value> results;
        results.reserve(slots_.size());
        for (auto& slot : slots_) results.push_back(std::move(*slot));
        return results;
    }

private:
    Job job_;
    std::vector<std::optional<Value>> slots_;
    std::atomic<size_t> next_{0};
    std::mutex mutex_;
    std::condition_variable finished_;
    size_t unfinished_;
    std::exception_ptr failure_;
};

// Runs `job(0)` ... `job(count - 1)` on up to `lanes` threads, the calling one
// among them, and returns the results in item order. A thread that cannot be
// started leaves its share to the others. An exception a job throws is thrown
// again here once every other item is done.
template <typename Job>
auto ordered_parallel_for(size_t count, unsigned lanes, Job job) -> std::vector<decltype(job(size_t{}))> {
    OrderedWork<Job> work(count, std::move(job));
    {
        std::vector<std::jthread> helpers;
        for (unsigned lane = 1; lane < ordered_lane_count(count, lanes); ++lane) {
            try {
                helpers.emplace_back([&work] { work.drain(); });
            } catch (std::system_error const&) {
                break;
            }
        }
        work.drain();
    }  // joined here
    if (auto failure = work.failure()) std::rethrow_exception(failure);
    return work.take_results();
}

}  // namespace ql
