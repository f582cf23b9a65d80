// The ordered parallel-for on the runtime's blocking pool: blocking jobs (a
// hash of each listed file) run there, several at once, while the awaiting
// command holds no worker.
#pragma once

#include <asio/post.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/ordered_parallel_for.h"
#include "runtime/runtime.h"

namespace ql {

// Runs `job(0)` ... `job(count - 1)` on up to `lanes` of the blocking pool's
// threads and resumes the calling coroutine on its own executor with the
// results in item order, or with an error text when a job threw. The pool's
// size bounds how many run at once. `job` is copied into the run; whatever it
// refers to must outlive the await (a coroutine frame's locals do).
template <typename Job>
asio::awaitable<Result<std::vector<decltype(std::declval<Job&>()(size_t{}))>>> run_blocking_ordered(Runtime& runtime,
                                                                                                    size_t count,
                                                                                                    unsigned lanes,
                                                                                                    Job job) {
    // Shared with the helper lanes: one still queued when the run is over
    // finds no item left and only drops its reference.
    auto work = std::make_shared<OrderedWork<Job>>(count, std::move(job));
    for (unsigned lane = 1; lane < ordered_lane_count(count, lanes); ++lane)
        asio::post(runtime.blocking_executor(), [work] { work->drain(); });
    // The leading lane waits for the items the helpers still run: a blocking
    // wait, on the pool where blocking waits belong.
    auto lead = [work] {
        work->drain();
        work->wait_until_finished();
    };
    auto finished = co_await runtime.run_blocking(lead);
    if (!finished) co_return error(finished.error_text());
    if (auto failure = work->failure()) co_return error(detail::describe_exception(failure));
    co_return work->take_results();
}

}  // namespace ql
