// The end of a fetched file, taken off the run's path. Once a file's body is
// whole, its last steps (the signed list's SHA-256, the sync, the listed
// XXH32, the rename into place) run on the blocking pool while the run goes
// on with the next file's body: the sync waits for the disk, and the next
// file's bytes need not wait with it.
//
// The events keep the order of one file at a time. The next file says
// nothing (its start event is held back) until the file behind is reported:
// its done event, or the failure that ends the run. At most one file is
// behind: the next one's end waits until it is reported.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/platform.h"
#include "records/records.h"
#include "signing/sha256.h"
#include "update/detail/body_verifier.h"
#include "update/detail/download_run.h"
#include "update/detail/download_target_file.h"

namespace ql::detail {

// One file from its first body byte to its report. The task streams the
// body into `target` (feeding `digest` and `verifier`); `finish` then runs
// on the pool, and `report` on the task once it has run.
class FinishingFile : public std::enable_shared_from_this<FinishingFile> {
public:
    // `place_at_end`: whether the checked file is renamed into place by the
    // pool job (not the running launcher's own file, which `report` sets
    // aside and replaces).
    // Fails only when the system's crypto cannot set up the SHA-256 that a
    // signed list's item needs.
    static Result<std::shared_ptr<FinishingFile>> make(records::FileToDownload const& item, std::filesystem::path local,
                                                       std::string local_text, FileCounters file, bool place_at_end);
    FinishingFile(records::FileToDownload const& item, std::filesystem::path local, std::string local_text,
                  FileCounters file, bool place_at_end, std::optional<Sha256> digest);

    records::FileToDownload const& item() const { return item_; }
    std::string const& local_text() const { return local_text_; }
    bool placed_at_end() const { return place_at_end_; }
    TargetFile& target() { return target_; }
    FileCounters& file() { return file_; }
    std::optional<BodyVerifier>& verifier() { return verifier_; }
    // Null unless the signed list names the file's SHA-256.
    Sha256* digest() { return digest_ ? &*digest_ : nullptr; }

    // For a file that ends unplaced: a file with a block index keeps its
    // temporary for the next run, which then fetches (or copies) only what
    // it lacks; any other temporary is removed.
    asio::awaitable<void> leave_target(Run& run);

    // Runs `finish` on the pool; `finished` returns once it has run. Called on
    // the run's strand, once, on a file the run holds as its file behind. The
    // run's counters as they stand now are the ones the done event reports.
    void start_finish(Run& run);
    asio::awaitable<void> finished();
    bool has_finished() const { return finished_; }

    // The outcome, on the task: the checks' failures (with their events), the
    // rename when the job left it to the task (a hold, or the launcher's own
    // file), then the done event. A file that ends here unplaced is removed,
    // or kept for the next run where it may be reused.
    asio::awaitable<Result<void>> report(Run& run);

private:
    void finish();

    records::FileToDownload const& item_;
    std::filesystem::path local_;
    std::string local_text_;
    FileCounters file_;
    bool place_at_end_;
    TargetFile target_;
    std::optional<BodyVerifier> verifier_;
    std::optional<Sha256> digest_;

    // Set by `start_finish`.
    RunCounters counters_at_end_;
    std::optional<asio::steady_timer> waker_;
    bool finished_ = false;

    // Written by the pool job, read by the task once it has run.
    std::optional<std::string> job_failure_;
    std::string received_sha256_;
    std::optional<Result<void>> synced_;
    bool rename_tried_ = false;
    Result<void> renamed_;
    platform::RefusalCause rename_refusal_ = platform::RefusalCause::Other;
};

// The run's file behind and the held-back start event of the file after it.
struct FileBehind {
    std::shared_ptr<FinishingFile> file;
    std::optional<records::DownloadProgress> next_start;
    // False when the disk has room for one file at a time only: a file
    // behind still has the file it replaces beside it while the next one is
    // written (free_space_check.h). Each file is then reported before the
    // next one starts.
    bool disk_has_room = true;
};

// Reports the file behind, if any, then sends the held-back start event, if
// any. Anything of the file being fetched that sends an event (its failures,
// its chunk events, its end) settles first. Fails with the file behind's
// failure, after which the file being fetched says nothing.
asio::awaitable<Result<void>> settle_behind(Run& run);
// The same once the file behind's job has run (or when none is behind):
// each written batch asks, so that a file's done event follows its end
// closely even while the next body is slow to come.
asio::awaitable<Result<void>> settle_behind_if_finished(Run& run);

}  // namespace ql::detail
