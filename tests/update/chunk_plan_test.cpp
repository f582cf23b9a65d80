#include "update/detail/chunk_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ql::detail {

// gtest prints a failing job with this; found by argument-dependent lookup.
void PrintTo(WriteJob const& job, std::ostream* out) {
    *out << "[" << job.first << ", " << job.end << ") " << job.bytes << " bytes" << (job.cancelled ? " cancelled" : "");
}

namespace {

// One batch planned job by job, as the run does: each row scripts when a
// cancel request is seen (before the chunk at that index) and after which
// byte totals a pause is due, and lists the jobs the run must get.
struct Case {
    std::string name;
    std::vector<size_t> sizes;
    uint64_t downloaded;                    // before the batch
    std::optional<size_t> cancel_before;    // chunk index whose check sees the request
    std::vector<uint64_t> pause_due_after;  // bytes into the batch after which a pause is due
    std::vector<WriteJob> jobs;
};

TEST(PlanWriteJob, GroupsChunksBetweenCancelChecksAndPauses) {
    std::vector<Case> const cases = {
        {"no limit, no cancel: one job", {10, 20, 30}, 0, std::nullopt, {}, {{0, 3, 60, false}}},
        {"a pause ends the job at its chunk",
         {10, 20, 30, 40},
         100,
         std::nullopt,
         {30},
         {{0, 2, 30, false}, {2, 4, 70, false}}},
        {"a pause after every chunk",
         {5, 5, 5},
         0,
         std::nullopt,
         {5, 10, 15},
         {{0, 1, 5, false}, {1, 2, 5, false}, {2, 3, 5, false}}},
        {"a pause after the last chunk ends nothing early", {1, 2}, 0, std::nullopt, {3}, {{0, 2, 3, false}}},
        {"cancel before the first chunk writes nothing", {10, 20}, 0, 0, {}, {{0, 0, 0, true}}},
        {"cancel mid-batch writes the chunks before it", {10, 20, 30}, 0, 2, {}, {{0, 2, 30, true}}},
        {"a pause then a cancel", {10, 20, 30}, 0, 2, {10}, {{0, 1, 10, false}, {1, 2, 20, true}}},
        {"an empty batch plans no job", {}, 0, std::nullopt, {}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<WriteJob> jobs;
        size_t checked = 0;  // index of the chunk whose cancel check comes next
        uint64_t downloaded = c.downloaded;
        for (size_t next = 0; next < c.sizes.size();) {
            auto cancel_requested = [&] { return c.cancel_before && checked++ >= *c.cancel_before; };
            auto pause_due_after = [&](uint64_t total) {
                return std::find(c.pause_due_after.begin(), c.pause_due_after.end(), total - c.downloaded) !=
                       c.pause_due_after.end();
            };
            WriteJob job = plan_write_job(c.sizes, next, downloaded, cancel_requested, pause_due_after);
            jobs.push_back(job);
            ASSERT_LE(jobs.size(), c.sizes.size() + 1) << "planning does not advance";
            if (job.cancelled) break;
            next = job.end;
            downloaded += job.bytes;
        }
        EXPECT_EQ(jobs, c.jobs);
    }
}

// The byte totals the pause check sees count from the run's start, chunk by
// chunk, so the speed limit sees what the file will have accepted.
TEST(PlanWriteJob, AsksAboutAPauseWithTheRunTotalAfterEachChunk) {
    std::vector<size_t> const sizes = {3, 4, 5};
    std::vector<uint64_t> asked;
    plan_write_job(
        sizes, 1, 1000, [] { return false; },
        [&](uint64_t total) {
            asked.push_back(total);
            return false;
        });
    EXPECT_EQ(asked, (std::vector<uint64_t>{1004, 1009}));
}

}  // namespace
}  // namespace ql::detail
