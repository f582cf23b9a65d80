// Runs one job per item on a few worker threads and hands back the results in
// item order, whatever order the workers finish in. The publisher copies and
// hashes a release with it on both cores; `verify` re-hashes with it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

namespace ql::publish {

inline constexpr unsigned kHashWorkers = 2;

// `job(i)` must be safe to call from several threads at once for different i.
// Items are taken in order, so a long file at the front does not hold up the
// rest; `results[i]` is `job(i)`.
template <typename Job>
auto run_ordered(size_t count, unsigned workers, Job job) -> std::vector<decltype(job(size_t{}))> {
    using Value = decltype(job(size_t{}));
    std::vector<std::optional<Value>> slots(count);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            slots[i].emplace(job(i));
    };
    unsigned threads = static_cast<unsigned>(std::clamp<size_t>(workers, 1, std::max<size_t>(count, 1)));
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 1; t < threads; ++t)
            pool.emplace_back(work);
        work();
    }  // joined here
    std::vector<Value> results;
    results.reserve(count);
    for (auto& slot : slots)
        results.push_back(std::move(*slot));
    return results;
}

}  // namespace ql::publish
