// What every file of a download run shares: the run's counters and speed
// limit, the progress and completion events, and the write of body bytes
// into a file's temporary with each chunk's steps in order. Used by the run
// itself (download.cpp) and by the assembly of a file from local blocks and
// fetched ranges (reuse_assembly.cpp).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"
#include "base/result.h"
#include "records/records.h"
#include "update/detail/body_verifier.h"
#include "update/detail/download_target_file.h"
#include "update/detail/file_placement.h"
#include "update/detail/in_use_retry.h"

namespace ql {
class HttpClient;
class HttpResponse;
class Runtime;
class Sha256;
struct BodyChunks;
struct Settings;
}  // namespace ql

namespace ql::detail {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point since, Clock::time_point now);

// The limit as a cumulative average from the run's start: after each chunk
// received from the network the run waits until the network bytes so far
// are due. Time spent below the limit is credited; bytes copied from local
// files are no network bytes and never wait.
class SpeedLimit {
public:
    // Absent, zero, negative and not-a-number all mean no limit.
    explicit SpeedLimit(std::optional<double> mebibytes_per_second);

    // The wait that brings the average down to the limit; zero when it is
    // already there. A limit so small that the wait would outlast an hour is
    // held to an hour.
    Clock::duration pause_after(uint64_t received, double elapsed_seconds) const;

private:
    std::optional<double> bytes_per_second_;
};

// Counters of the whole run, fixed or advanced as the files arrive.
struct RunCounters {
    uint64_t total_files = 0;
    uint64_t total_bytes = 0;  // the sum of the listed sizes
    // Bytes in place in the files' temporaries, all files: received from the
    // network or copied from local data. What the bar shows.
    uint64_t downloaded = 0;
    uint64_t received = 0;  // of those, the bytes that came over the network
    Clock::time_point start;
    bool launcher_replaced = false;  // the running launcher's own file was among them

    // The average line speed of the whole run so far, pauses included: a
    // copy from the disk is not counted as line speed.
    double speed(Clock::time_point now) const;
    double percent_by_files(uint64_t files) const;
    double percent_by_bytes() const;
};

// The file being fetched.
struct FileCounters {
    uint64_t index = 0;
    std::string const* path = nullptr;        // the item's path as received
    std::optional<uint64_t> declared_length;  // the response's Content-Length
    uint64_t written = 0;
    Clock::time_point last_progress;
};

// Taken once the file's good response has arrived (or its reuse is
// planned); sent then, or, after a whole fetch's response, once the file
// behind was reported (file_behind.h).
records::DownloadProgress file_start_progress(RunCounters const& run, FileCounters const& file);
// Sent after a written chunk, at most once per whole second of the file.
records::DownloadProgress chunk_progress(RunCounters const& run, FileCounters const& file);
// Sent once the file is in place.
records::DownloadProgress file_done_progress(RunCounters const& run, FileCounters const& file);

void send_progress(EventSink& events, records::DownloadProgress const& progress);
void send_completion(EventSink& events, std::optional<std::string> failure);
// The run's success; the page learns whether a restart will use a new launcher.
void send_success(EventSink& events, RunCounters const& counters);
// The completion event of a cancelled run, and its text.
Error cancelled(EventSink& events);
// Another program still held the file when the time for waiting ran out.
Error in_use(std::string const& path_text);
// The end of a step at a file's name that a hold may have delayed: a cancel,
// the file still held, or "Failed to create file {local}: {reason}".
Error file_step_failure(EventSink& events, StepEnd end, std::string const& local_text, std::string const& reason);
// A body that is not the listed file ends the run as a bad status does.
Error not_as_listed(EventSink& events, std::string const& path, BodyVerifier const& verifier);

// A blocking job's own Result inside the runtime's (which fails only when the
// job could not run).
template <typename T>
Result<T> flatten(Result<Result<T>> outcome) {
    if (!outcome) return std::move(outcome).take_error();
    return std::move(outcome).value();
}

class RequestWindow;
class DonorFiles;
class PreparedReuses;
struct FileBehind;

// Everything one file needs from the run.
struct Run {
    Runtime& runtime;
    EventSink& events;
    DownloadCancelFlag& cancel_flag;
    Settings const& settings;
    std::filesystem::path const& install_dir;
    HttpClient& client;
    SpeedLimit const& limit;
    RunCounters& counters;
    BodyChunks& received;  // the batch being written; its storage serves every file
    std::vector<records::FileToDownload> const& items;
    RequestWindow& requests;
    // Per item: whether local data is there to be reused (decided before the
    // first request), and whether the item may be reused at all (a partial
    // download of it is then kept for the next run).
    std::vector<bool> const& reuses_local_data;
    std::vector<bool> const& may_reuse;
    DonorFiles const& donors;  // other local files that may hold an item's blocks
    PreparedReuses& prepared;  // reused files prepared on an earlier file's turn
    FileBehind& behind;        // the file whose end runs on the pool (file_behind.h)
    RunningLauncher const& launcher;
};

// Makes the folders of the file at `local`. A cheap blocking call, made on
// the task: the folders usually exist. A path that ends in a separator has
// an empty file name; its folder is the one above the last name (the target
// then cannot be created). Fails with "Failed to create directory: {}".
Result<void> create_folders(std::filesystem::path const& local);

// Makes the temporary of a target that has none yet (TargetFile::unopened),
// waiting out another program's hold on its name. Fails as
// file_step_failure says.
asio::awaitable<Result<void>> open_target(Run& run, TargetFile& target, std::string const& local_text);

// Where bytes written to a file came from: the network counts towards the
// line speed and the speed limit, a local copy only towards the progress.
enum class ByteOrigin { Network, Local };

// Writes one job's chunks with one blocking call (which first makes the
// target's temporary when it has none yet), then takes each chunk's
// remaining steps in order: counters, pause (network bytes only), chunk
// event. Counters, pauses and events follow only bytes the file has
// accepted: a failed job ends at the chunk it did not take whole, and the
// chunks before it were written. `digest`, when given, is fed the bytes the
// file took, on the same job. A chunk event first settles the file behind
// (file_behind.h). Fails with "Failed to write {local}: {}".
asio::awaitable<Result<void>> write_chunks(Run& run, TargetFile& target, FileCounters& file, std::string_view bytes,
                                           std::span<size_t const> sizes, std::string const& local_text, Sha256* digest,
                                           ByteOrigin origin = ByteOrigin::Network);

// How a streamed body ended: whole, or refused by the caller's check.
enum class BodyEnd { Ended, Refused };

// Streams `response`'s body into `target`. The client hands the body over in
// batches of the chunks it gathered meanwhile, so one hop between threads
// serves many chunks; each chunk still takes its own steps in order (cancel
// check, write, counters, pause, chunk event), and plan_write_job decides
// which chunks one job on the blocking pool writes. `accept` sees each
// batch before any of it is written: false ends the body there, nothing of
// that batch written (BodyEnd::Refused). The end of the body is no
// cancellation point: a body whose every chunk was written has ended.
// Fails as a cancel does (the file behind settled first, then the
// completion event sent), with "Stream error: {}", or with write_chunks'
// text.
asio::awaitable<Result<BodyEnd>> stream_body(Run& run, HttpResponse& response, TargetFile& target, FileCounters& file,
                                             std::string const& local_text, Sha256* digest,
                                             std::function<bool(std::string_view)> const& accept);

}  // namespace ql::detail
