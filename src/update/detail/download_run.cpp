/*
 * Moves a download's bytes from the HTTP response into a target file and reports how far the run
 * has come. stream_body pulls batches, shows each to accept and cuts it into jobs; write_chunks
 * runs a job on the blocking pool, then advances the counters chunk by chunk. Progress, speed and
 * the limit's pauses are computed from those shared counters. A cancel and a hash mismatch send
 * their completion event where the error is made; the other failures built here only return the
 * error.
 */
#include "update/detail/download_run.h"

#include <algorithm>
#include <system_error>

#include "runtime/http_client.h"
#include "runtime/runtime.h"
#include "signing/sha256.h"
#include "update/detail/chunk_plan.h"
#include "update/detail/file_behind.h"

namespace ql::detail {
namespace {

// The longest single speed-limit pause: the timer must be able to represent
// it, and a limit that small is no practical difference.
constexpr std::chrono::seconds kLongestPause{3600};
constexpr double kBytesPerMebibyte = 1048576.0;
constexpr char kProgressEvent[] = "download-progress";
constexpr char kCompleteEvent[] = "download-complete";

records::DownloadProgress progress_common(RunCounters const& run, FileCounters const& file) {
    records::DownloadProgress progress;
    progress.current_file_index = file.index;
    progress.total_files = run.total_files;
    progress.current_file_path = *file.path;
    progress.current_file_bytes = file.written;
    progress.current_file_total = file.declared_length;
    progress.total_bytes_to_download = run.total_bytes;
    progress.total_bytes_downloaded = run.downloaded;
    progress.speed_bytes_per_sec = run.speed(Clock::now());
    return progress;
}

}  // namespace

Result<void> create_folders(std::filesystem::path const& local) {
    // A path that ends in a separator has no file name, and its first parent_path only drops the
    // separator: for "a/b/" the second gives "a", the same folder as for "a/b".
    std::filesystem::path const folder = local.has_filename() ? local.parent_path() : local.parent_path().parent_path();
    std::error_code folder_error;
    std::filesystem::create_directories(folder, folder_error);
    if (folder_error) return error("Failed to create directory: " + folder_error.message());
    return {};
}

double seconds_since(Clock::time_point since, Clock::time_point now) {
    return std::chrono::duration<double>(now - since).count();
}

SpeedLimit::SpeedLimit(std::optional<double> mebibytes_per_second) {
    // Zero, a negative number and NaN all fail this test and leave the run unlimited, so
    // pause_after never divides by zero.
    if (mebibytes_per_second && *mebibytes_per_second > 0)
        bytes_per_second_ = *mebibytes_per_second * kBytesPerMebibyte;
}

// Compares the whole run with the limit, not the last chunk: at 2 MiB/s, 10 MiB are due after 5 s,
// so 3 s elapsed gives a pause of 2 s. Time lost earlier is therefore made up before a pause is
// due again.
Clock::duration SpeedLimit::pause_after(uint64_t received, double elapsed_seconds) const {
    if (!bytes_per_second_) return Clock::duration::zero();
    double due_seconds = static_cast<double>(received) / *bytes_per_second_;
    if (!(due_seconds > elapsed_seconds)) return Clock::duration::zero();
    double pause_seconds = std::min(due_seconds - elapsed_seconds, double(kLongestPause.count()));
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pause_seconds));
}

double RunCounters::speed(Clock::time_point now) const {
    double elapsed = seconds_since(start, now);
    // Uses received, not downloaded, so bytes from another origin than the network do not inflate
    // the speed.
    return elapsed > 0 ? static_cast<double>(received) / elapsed : 0.0;
}

double RunCounters::percent_by_files(uint64_t files) const {
    return static_cast<double>(files) / static_cast<double>(total_files) * 100.0;
}

double RunCounters::percent_by_bytes() const {
    return static_cast<double>(downloaded) / static_cast<double>(total_bytes) * 100.0;
}

// Goes by files even when the byte total is known, unlike the two below: the third of four files
// (index 2) starts at 50 percent.
records::DownloadProgress file_start_progress(RunCounters const& run, FileCounters const& file) {
    records::DownloadProgress progress = progress_common(run, file);
    progress.current_file_bytes = 0;
    progress.overall_percent = run.percent_by_files(file.index);
    return progress;
}

records::DownloadProgress chunk_progress(RunCounters const& run, FileCounters const& file) {
    records::DownloadProgress progress = progress_common(run, file);
    progress.overall_percent = run.total_bytes > 0 ? run.percent_by_bytes() : run.percent_by_files(file.index);
    return progress;
}

records::DownloadProgress file_done_progress(RunCounters const& run, FileCounters const& file) {
    records::DownloadProgress progress = progress_common(run, file);
    // Index plus one counts this file as done: index 2 of four gives 3 and, without a byte total,
    // 75 percent.
    progress.current_file_index = file.index + 1;
    progress.current_file_total = file.declared_length.value_or(file.written);
    progress.overall_percent = run.total_bytes > 0 ? run.percent_by_bytes() : run.percent_by_files(file.index + 1);
    return progress;
}

void send_progress(EventSink& events, records::DownloadProgress const& progress) {
    events.emit(kProgressEvent, records::write(progress));
}

void send_completion(EventSink& events, std::optional<std::string> failure) {
    records::DownloadComplete complete;
    complete.success = !failure.has_value();
    complete.error = std::move(failure);
    events.emit(kCompleteEvent, records::write(complete));
}

void send_success(EventSink& events, RunCounters const& counters) {
    records::DownloadComplete complete;
    complete.launcher_updated = counters.launcher_replaced;
    events.emit(kCompleteEvent, records::write(complete));
}

Error in_use(std::string const& path_text) {
    return error(path_text + " is in use by another program. Close the game and try again.");
}

// Only a cancel sends a completion event from here; the other ends just return the error.
Error file_step_failure(EventSink& events, StepEnd end, std::string const& local_text, std::string const& reason) {
    if (end == StepEnd::Cancelled) return cancelled(events);
    if (end == StepEnd::StillInUse) return in_use(local_text);
    return error("Failed to create file " + local_text + ": " + reason);
}

// Sends the event and makes the error in one step, so a path that returns this must not send a
// second completion.
Error cancelled(EventSink& events) {
    send_completion(events, "cancelled");
    return error("Download cancelled");
}

Error not_as_listed(EventSink& events, std::string const& path, BodyVerifier const& verifier) {
    std::string const hashes = "expected " + verifier.expected_hash() + ", got " + verifier.actual_hash();
    send_completion(events, "Hash mismatch for " + path + ": " + hashes);
    return error("Downloaded file does not match the list: " + path + " (" + hashes + ")");
}

asio::awaitable<Result<void>> open_target(Run& run, TargetFile& target, std::string const& local_text) {
    auto opened = co_await retry_while_in_use<void>(run.runtime, run.cancel_flag, target.final_path(),
                                                    [&](platform::RefusalCause* cause) { return target.open(cause); });
    if (opened.end != StepEnd::Done)
        co_return file_step_failure(run.events, opened.end, local_text, opened.result.error_text());
    co_return Result<void>();
}

asio::awaitable<Result<void>> write_chunks(Run& run, TargetFile& target, FileCounters& file, std::string_view bytes,
                                           std::span<size_t const> sizes, std::string const& local_text, Sha256* digest,
                                           ByteOrigin origin) {
    // How much of the job the file took. The loop below spends it chunk by chunk: with sizes 100,
    // 200 and 300 and a write failing after 350 bytes, the first two chunks are counted, 50 is
    // left, and the third returns the error.
    size_t accepted = 0;
    // A small file's temporary is made on the job that writes its bytes.
    std::optional<platform::RefusalCause> open_refused;
    auto write_job = [&]() -> Result<void> {
        if (!target.opened()) {
            platform::RefusalCause cause = platform::RefusalCause::Other;
            if (auto made = target.open(&cause); !made) {
                open_refused = cause;
                return made;
            }
        }
        auto written = target.write(bytes, &accepted);
        // Hashes just what the file took, so after a partial write the digest still matches the
        // bytes written.
        if (digest) digest->update(bytes.substr(0, accepted));
        return written;
    };
    auto written = flatten(co_await run.runtime.run_blocking(write_job));
    // open_refused tells a failed open from a failed write, since both come back in written; only
    // an open refused because the file is in use is tried again.
    if (open_refused) {
        // A hold on the temporary's name is waited out, then the job runs
        // again.
        if (*open_refused != platform::RefusalCause::InUse)
            co_return file_step_failure(run.events, StepEnd::Failed, local_text, written.error_text());
        open_refused.reset();
        // The wait may end in a cancel, which is an event.
        QL_CO_CHECK(co_await settle_behind(run));
        QL_CO_CHECK(co_await open_target(run, target, local_text));
        written = flatten(co_await run.runtime.run_blocking(write_job));
    }
    QL_CO_CHECK(co_await settle_behind_if_finished(run));
    for (size_t size : sizes) {
        if (!written && accepted < size) co_return error("Failed to write " + local_text + ": " + written.error_text());
        accepted -= size;
        file.written += size;
        run.counters.downloaded += size;
        // Bytes of another origin move the overall progress but neither use up the speed limit nor
        // count as speed.
        if (origin == ByteOrigin::Network) {
            run.counters.received += size;
            Clock::duration pause =
                run.limit.pause_after(run.counters.received, seconds_since(run.counters.start, Clock::now()));
            if (pause > Clock::duration::zero()) co_await run.runtime.sleep_for(pause);
        }

        Clock::time_point now = Clock::now();
        // At most one chunk event a second for a file; chunks in between show up in the counters
        // of a later event.
        if (now - file.last_progress >= std::chrono::seconds(1)) {
            file.last_progress = now;
            QL_CO_CHECK(co_await settle_behind(run));
            send_progress(run.events, chunk_progress(run.counters, file));
        }
    }
    co_return Result<void>();
}

asio::awaitable<Result<BodyEnd>> stream_body(Run& run, HttpResponse& response, TargetFile& target, FileCounters& file,
                                             std::string const& local_text, Sha256* digest,
                                             std::function<bool(std::string_view)> const& accept) {
    // The batch buffer belongs to the run and is refilled by each next_chunks call. A job only
    // views into it, so its write must have ended before the next call, which awaiting
    // write_chunks ensures.
    BodyChunks& received = run.received;
    auto cancel_requested = [&] { return run.cancel_flag.load(); };
    auto pause_due_after = [&](uint64_t network_bytes) {
        return run.limit.pause_after(network_bytes, seconds_since(run.counters.start, Clock::now())) >
               Clock::duration::zero();
    };
    for (;;) {
        auto taken = co_await response.next_chunks(received);
        if (!taken) {
            // A read that fails after a cancel request is reported as the cancel, not as a stream
            // error.
            if (run.cancel_flag.load()) {
                QL_CO_CHECK(co_await settle_behind(run));
                co_return cancelled(run.events);
            }
            co_return error("Stream error: " + taken.error_text());
        }
        // Sees the whole batch before any of it is written: a refused batch adds nothing to the
        // file, the digest or the counters.
        if (!accept(received.bytes)) co_return BodyEnd::Refused;

        size_t offset = 0;
        for (size_t next = 0; next < received.sizes.size();) {
            WriteJob const job =
                plan_write_job(received.sizes, next, run.counters.received, cancel_requested, pause_due_after);
            // A cancel seen before the first chunk gives an empty job; one seen before the third
            // still has the first two written before the run stops.
            if (job.end > job.first) {
                std::string_view bytes(received.bytes.data() + offset, job.bytes);
                std::span<size_t const> sizes(received.sizes.data() + job.first, job.end - job.first);
                QL_CO_CHECK(co_await write_chunks(run, target, file, bytes, sizes, local_text, digest));
                offset += job.bytes;
            }
            if (job.cancelled) {
                QL_CO_CHECK(co_await settle_behind(run));
                co_return cancelled(run.events);
            }
            next = job.end;
        }
        if (received.body_ended) co_return BodyEnd::Ended;
    }
}

}  // namespace ql::detail
