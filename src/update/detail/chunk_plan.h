// How a download run groups the chunks of one received batch into write jobs
// on the blocking pool. Kept apart from the run so that the grouping can be
// checked on its own, without a server, a clock or a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ql::detail {

// The chunks `sizes[first, end)` of a batch, `bytes` long together, written by
// one job. `cancelled`: a cancel request was seen before chunk `end`, so the
// run writes this job (when it has chunks) and then stops.
struct WriteJob {
    size_t first = 0;
    size_t end = 0;
    size_t bytes = 0;
    bool cancelled = false;

    friend bool operator==(WriteJob const&, WriteJob const&) = default;
};

// Plans the job that starts at `sizes[first]`, `downloaded` bytes into the run.
// Each chunk first takes its cancel check (`cancel_requested()`); a chunk that
// passes joins the job. A chunk after which a pause is due
// (`pause_due_after(downloaded bytes once it is written)`) ends the job, so the
// next chunk's cancel check comes after the pause. Elapsed time only grows, so
// a chunk with no pause due when planned has none due once written either.
template <typename CancelRequested, typename PauseDueAfter>
WriteJob plan_write_job(std::span<size_t const> sizes, size_t first, uint64_t downloaded,
                        CancelRequested&& cancel_requested, PauseDueAfter&& pause_due_after) {
    WriteJob job{.first = first, .end = first};
    while (job.end < sizes.size()) {
        if (cancel_requested()) {
            job.cancelled = true;
            break;
        }
        size_t const size = sizes[job.end++];
        job.bytes += size;
        downloaded += size;
        if (pause_due_after(downloaded)) break;
    }
    return job;
}

}  // namespace ql::detail
