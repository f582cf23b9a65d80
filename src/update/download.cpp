#include "update/download.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/saturating.h"
#include "base/utf8.h"
#include "install/install_dir.h"
#include "layout/paths.h"
#include "platform/platform.h"
#include "records/records.h"
#include "runtime/http_client.h"
#include "runtime/runtime.h"
#include "server/file_server.h"
#include "settings/settings.h"
#include "signing/sha256.h"
#include "update/detail/body_verifier.h"
#include "update/detail/chunk_plan.h"
#include "update/detail/download_target_file.h"
#include "update/detail/file_placement.h"
#include "update/detail/free_space_check.h"
#include "update/release_check.h"

namespace ql {
namespace {

using Clock = std::chrono::steady_clock;
using detail::BodyVerifier;
using detail::plan_write_job;
using detail::TargetFile;
using detail::WriteJob;

// One client serves every file of a run. A file may take as long as its size
// and the line need; what bounds a request is the wait for its response head
// and then each wait for the next body byte.
constexpr std::chrono::seconds kFirstByteTimeout{30};
constexpr std::chrono::seconds kDefaultStallLimit{60};
std::atomic<int64_t> stall_limit_ms{std::chrono::milliseconds(kDefaultStallLimit).count()};
// The longest single speed-limit pause: the timer must be able to represent
// it, and a limit that small is no practical difference.
constexpr std::chrono::seconds kLongestPause{3600};
constexpr std::chrono::seconds kVersionRefreshTimeout{10};
constexpr double kBytesPerMebibyte = 1048576.0;
constexpr char kProgressEvent[] = "download-progress";
constexpr char kCompleteEvent[] = "download-complete";
// Requests sent ahead wait with their bodies arriving while earlier files are
// written. Their listed sizes together stay within this budget, and each
// keeps at most its listed size and one byte more, so the bodies received
// ahead stay bounded; a file larger than the budget is asked for on its turn.
constexpr uint64_t kAheadBudgetBytes = 8 * 1024 * 1024;
// No disk holds a file this large (8 PiB), and every size up to it is exact
// as a double, which the progress figures are. A list that names a larger
// one is refused before the first request.
constexpr uint64_t kLargestListedSize = uint64_t{1} << 53;
// A server offering HTTP/1.1 only gets the requests ahead on a few
// connections of their own instead of one shared one.
constexpr long kConnectionsPerServer = 6;

double seconds_since(Clock::time_point since, Clock::time_point now) {
    return std::chrono::duration<double>(now - since).count();
}

// The limit as a cumulative average from the run's start: after each written
// chunk the run waits until the bytes so far are due. Time spent below the
// limit is credited.
class SpeedLimit {
public:
    // Absent, zero, negative and not-a-number all mean no limit.
    explicit SpeedLimit(std::optional<double> mebibytes_per_second) {
        if (mebibytes_per_second && *mebibytes_per_second > 0)
            bytes_per_second_ = *mebibytes_per_second * kBytesPerMebibyte;
    }

    // The wait that brings the average down to the limit; zero when it is
    // already there. A limit so small that the wait would outlast an hour is
    // held to an hour.
    Clock::duration pause_after(uint64_t downloaded, double elapsed_seconds) const {
        if (!bytes_per_second_) return Clock::duration::zero();
        double due_seconds = static_cast<double>(downloaded) / *bytes_per_second_;
        if (!(due_seconds > elapsed_seconds)) return Clock::duration::zero();
        double pause_seconds = std::min(due_seconds - elapsed_seconds, double(kLongestPause.count()));
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pause_seconds));
    }

private:
    std::optional<double> bytes_per_second_;
};

// Counters of the whole run, fixed or advanced as the files arrive.
struct RunCounters {
    uint64_t total_files = 0;
    uint64_t total_bytes = 0;  // the sum of the listed sizes
    uint64_t downloaded = 0;   // bytes written, all files
    Clock::time_point start;
    bool launcher_replaced = false;  // the running launcher's own file was among them

    // The average speed of the whole run so far, pauses included.
    double speed(Clock::time_point now) const {
        double elapsed = seconds_since(start, now);
        return elapsed > 0 ? static_cast<double>(downloaded) / elapsed : 0.0;
    }
    double percent_by_files(uint64_t files) const {
        return static_cast<double>(files) / static_cast<double>(total_files) * 100.0;
    }
    double percent_by_bytes() const {
        return static_cast<double>(downloaded) / static_cast<double>(total_bytes) * 100.0;
    }
};

// The file being fetched.
struct FileCounters {
    uint64_t index = 0;
    std::string const* path = nullptr;        // the item's path as received
    std::optional<uint64_t> declared_length;  // the response's Content-Length
    uint64_t written = 0;
    Clock::time_point last_progress;
};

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

// Sent once the file's good response has arrived, before the file is created.
records::DownloadProgress file_start_progress(RunCounters const& run, FileCounters const& file) {
    records::DownloadProgress progress = progress_common(run, file);
    progress.current_file_bytes = 0;
    progress.overall_percent = run.percent_by_files(file.index);
    return progress;
}

// Sent after a written chunk, at most once per whole second of the file.
records::DownloadProgress chunk_progress(RunCounters const& run, FileCounters const& file) {
    records::DownloadProgress progress = progress_common(run, file);
    progress.overall_percent = run.total_bytes > 0 ? run.percent_by_bytes() : run.percent_by_files(file.index);
    return progress;
}

// Sent once the file is on stable storage.
records::DownloadProgress file_done_progress(RunCounters const& run, FileCounters const& file) {
    records::DownloadProgress progress = progress_common(run, file);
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

// The run's success; the page learns whether a restart will use a new launcher.
void send_success(EventSink& events, RunCounters const& counters) {
    records::DownloadComplete complete;
    complete.launcher_updated = counters.launcher_replaced;
    events.emit(kCompleteEvent, records::write(complete));
}

Error cancelled(EventSink& events) {
    send_completion(events, "cancelled");
    return error("Download cancelled");
}

// Another program still held the file when the time for waiting ran out.
Error in_use(std::string const& path_text) {
    return error(path_text + " is in use by another program. Close the game and try again.");
}

// The end of a step at a file's name that a hold may have delayed.
Error file_step_failure(EventSink& events, detail::StepEnd end, std::string const& local_text,
                        std::string const& reason) {
    if (end == detail::StepEnd::Cancelled) return cancelled(events);
    if (end == detail::StepEnd::StillInUse) return in_use(local_text);
    return error("Failed to create file " + local_text + ": " + reason);
}

// A body that is not the listed file ends the run as a bad status does.
Error not_as_listed(EventSink& events, std::string const& path, BodyVerifier const& verifier) {
    std::string const hashes = "expected " + verifier.expected_hash() + ", got " + verifier.actual_hash();
    send_completion(events, "Hash mismatch for " + path + ": " + hashes);
    return error("Downloaded file does not match the list: " + path + " (" + hashes + ")");
}

// A blocking job's own Result inside the runtime's (which fails only when the
// job could not run).
template <typename T>
Result<T> flatten(Result<Result<T>> outcome) {
    if (!outcome) return std::move(outcome).take_error();
    return std::move(outcome).value();
}

// The requests sent for the files after the one being written, in list
// order. Only requests go out ahead: every file is still created, written and
// reported on its turn, and an answer that fails is read on its turn too.
// Dropping the window abandons the requests it still holds.
class RequestWindow {
public:
    RequestWindow(HttpClient& client, Settings const& settings, std::filesystem::path const& install_dir,
                  std::vector<records::FileToDownload> const& items)
        : client_(client),
          settings_(settings),
          install_dir_(install_dir),
          items_(items),
          most_ahead_(settings.requests_ahead) {}

    // The request sent ahead for item `index`, if there is one; the caller
    // sends it otherwise.
    std::optional<HttpRequest> take(uint64_t index) {
        next_ = std::max(next_, index + 1);
        if (ahead_.empty() || ahead_.front().index != index) return std::nullopt;
        std::optional<HttpRequest> request(std::move(ahead_.front().request));
        ahead_bytes_ -= items_[index].size;
        ahead_.pop_front();
        return request;
    }

    // Sends requests for the items after `current` while there is room. An
    // item whose path is refused ends the sending: the run ends on it.
    asio::awaitable<void> fill(uint64_t current) {
        next_ = std::max(next_, current + 1);
        while (next_ < items_.size() && ahead_.size() < most_ahead_) {
            auto const& item = items_[next_];
            // Only a listed hash makes the listed size binding (a longer
            // body fails its turn): an item without one is asked for on its
            // turn, and so are those after it.
            if (!item.hash) break;
            // ahead_bytes_ never passes the budget, so this cannot wrap.
            if (item.size > kAheadBudgetBytes - ahead_bytes_) break;
            if (!contained_path(install_dir_, item.path)) break;
            // The body is held whole, never paused (a paused HTTP/2 stream
            // still fills libcurl's window), and stopped one byte past the
            // listed size: the check on its turn then sees it is too long.
            HttpRequest request = co_await client_.send(file_download_url(settings_, item.source, item.path),
                                                        SendOptions{.keep_at_most = item.size + 1});
            ahead_.push_back(Ahead{next_++, std::move(request)});
            ahead_bytes_ += item.size;
        }
    }

private:
    struct Ahead {
        uint64_t index;
        HttpRequest request;
    };
    HttpClient& client_;
    Settings const& settings_;
    std::filesystem::path const& install_dir_;
    std::vector<records::FileToDownload> const& items_;
    uint64_t most_ahead_;
    std::deque<Ahead> ahead_;
    uint64_t ahead_bytes_ = 0;  // the listed sizes of the items in `ahead_`
    uint64_t next_ = 0;         // the first item not yet requested
};

// A cheap blocking call, made on the task: the folders usually exist. A path
// that ends in a separator has an empty file name; its folder is the one
// above the last name (the target then cannot be created).
Result<void> create_folders(std::filesystem::path const& local) {
    std::filesystem::path const folder = local.has_filename() ? local.parent_path() : local.parent_path().parent_path();
    std::error_code folder_error;
    std::filesystem::create_directories(folder, folder_error);
    if (folder_error) return error("Failed to create directory: " + folder_error.message());
    return {};
}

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
    RequestWindow& requests;
    detail::RunningLauncher const& launcher;
};

// Writes one job's chunks with one blocking call, then takes each chunk's
// remaining steps in order: counters, pause, chunk event. Counters, pauses
// and events follow only bytes the file has accepted: a failed job ends at the
// chunk it did not take whole, and the chunks before it were written.
// `digest`, when given, is fed the bytes the file took, on the same job.
asio::awaitable<Result<void>> write_chunks(Run& run, TargetFile& target, FileCounters& file, std::string_view bytes,
                                           std::span<size_t const> sizes, std::string const& local_text,
                                           Sha256* digest) {
    size_t accepted = 0;
    auto write_job = [&] {
        auto written = target.write(bytes, &accepted);
        if (digest) digest->update(bytes.substr(0, accepted));
        return written;
    };
    auto written = flatten(co_await run.runtime.run_blocking(write_job));
    for (size_t size : sizes) {
        if (!written && accepted < size) co_return error("Failed to write " + local_text + ": " + written.error_text());
        accepted -= size;
        file.written += size;
        run.counters.downloaded += size;

        Clock::duration pause =
            run.limit.pause_after(run.counters.downloaded, seconds_since(run.counters.start, Clock::now()));
        if (pause > Clock::duration::zero()) co_await run.runtime.sleep_for(pause);

        Clock::time_point now = Clock::now();
        if (now - file.last_progress >= std::chrono::seconds(1)) {
            file.last_progress = now;
            send_progress(run.events, chunk_progress(run.counters, file));
        }
    }
    co_return Result<void>();
}

// Streams the body into the file's temporary and checks it: every chunk
// takes its steps in order (cancel check, write, counters, pause, chunk
// event); once the body has ended, the signed list's SHA-256, the sync and
// the listed XXH32 must all pass. Any failure leaves the temporary to the
// caller, who removes it.
asio::awaitable<Result<void>> receive_body(Run& run, HttpResponse& response, TargetFile& target, FileCounters& file,
                                           records::FileToDownload const& item, std::string const& local_text) {
    EventSink& events = run.events;
    DownloadCancelFlag& cancel_flag = run.cancel_flag;
    // An item from an update or repair check names the listed hash: the body
    // is checked as it streams and cut off once it runs past the listed size.
    std::optional<BodyVerifier> verifier;
    if (item.hash) verifier.emplace(*item.hash, item.size);

    // A signed list's digest of the file, checked once the body has ended.
    std::optional<Sha256> digest;
    if (item.sha256) {
        QL_CO_TRY(Sha256 started, Sha256::start());
        digest = std::move(started);
    }

    // The client hands over the body in batches of the chunks it has gathered
    // meanwhile, so one hop between threads serves many chunks. Each chunk
    // still takes its own steps in order: cancel check, write, counters,
    // pause, chunk event; plan_write_job decides which chunks one job on the
    // blocking pool writes.
    BodyChunks& received = run.received;
    auto cancel_requested = [&] { return cancel_flag.load(); };
    auto pause_due_after = [&](uint64_t downloaded) {
        return run.limit.pause_after(downloaded, seconds_since(run.counters.start, Clock::now())) >
               Clock::duration::zero();
    };
    for (;;) {
        auto taken = co_await response.next_chunks(received);
        if (!taken) {
            if (cancel_flag.load()) co_return cancelled(events);
            co_return error("Stream error: " + taken.error_text());
        }
        if (verifier && verifier->take(received.bytes) == BodyVerifier::Verdict::OverLong)
            co_return not_as_listed(events, item.path, *verifier);

        size_t offset = 0;
        for (size_t next = 0; next < received.sizes.size();) {
            WriteJob const job =
                plan_write_job(received.sizes, next, run.counters.downloaded, cancel_requested, pause_due_after);
            if (job.end > job.first) {
                std::string_view bytes(received.bytes.data() + offset, job.bytes);
                std::span<size_t const> sizes(received.sizes.data() + job.first, job.end - job.first);
                QL_CO_CHECK(
                    co_await write_chunks(run, target, file, bytes, sizes, local_text, digest ? &*digest : nullptr));
                offset += job.bytes;
            }
            if (job.cancelled) co_return cancelled(events);
            next = job.end;
        }

        // The end of the body is no cancellation point: a file whose every
        // chunk was written is completed.
        if (received.body_ended) break;
    }

    if (digest) {
        std::string const received_sha256 = digest->finish_hex();
        if (received_sha256 != *item.sha256) {
            std::string text = "Downloaded file does not match the list: " + item.path + " (expected " + *item.sha256 +
                               ", got " + received_sha256 + ")";
            send_completion(events, text);
            co_return error(std::move(text));
        }
    }

    auto synced = flatten(co_await run.runtime.run_blocking([&] { return target.sync(); }));
    if (!synced) co_return error("Failed to sync " + local_text + ": " + synced.error_text());
    if (verifier && verifier->finish() != BodyVerifier::Verdict::Match)
        co_return not_as_listed(events, item.path, *verifier);
    co_return Result<void>();
}

// Fetches one item into its target file (steps: url, local path, folders and
// request (or the request sent ahead), the next requests ahead, status,
// folders of a request sent ahead, file-start event, the temporary beside
// the name, stream, checks and sync, rename into place, file-done event).
asio::awaitable<Result<void>> fetch_file(Run run, records::FileToDownload const& item, uint64_t index) {
    EventSink& events = run.events;
    DownloadCancelFlag& cancel_flag = run.cancel_flag;

    std::string url = file_download_url(run.settings, item.source, item.path);

    // Either separator splits folders; a path that would leave the
    // installation directory is refused before anything is created or asked.
    auto contained = contained_path(run.install_dir, item.path);
    if (!contained)
        co_return error("Failed to create file " + platform::path_display_text(run.install_dir / utf8_path(item.path)) +
                        ": " + contained.error_text());
    std::filesystem::path local = std::move(contained).value();
    std::string local_text = platform::path_display_text(local);

    // The item's folders are made on its turn: before its request when that
    // goes out now, after its good answer when it went out ahead (so a bad
    // answer leaves no trace of the item on disk).
    std::optional<HttpRequest> request = run.requests.take(index);
    bool const sent_ahead = request.has_value();
    if (!sent_ahead) {
        QL_CO_CHECK(create_folders(local));
        HttpRequest sent = co_await run.client.send(url);
        request.emplace(std::move(sent));
    }
    co_await run.requests.fill(index);
    auto response = co_await std::move(*request).response();
    if (!response) {
        // A cancel also ends the wait for the response head.
        if (cancel_flag.load()) co_return cancelled(events);
        co_return error("Failed to request " + url + ": " + response.error_text());
    }
    if (!response->is_success()) {
        std::string status = status_text(response->status());
        send_completion(events, "HTTP " + status + " for " + item.path + "\nURL: " + url);
        co_return error("Download failed: " + status + " for " + item.path + "\nURL: " + url);
    }
    if (sent_ahead) QL_CO_CHECK(create_folders(local));

    FileCounters file;
    file.index = index;
    file.path = &item.path;
    file.declared_length = response->content_length();
    send_progress(events, file_start_progress(run.counters, file));

    // The body is assembled beside the file's name and renamed over it only
    // once it is whole and checked: an interrupted, cancelled or refused body
    // never stands at the name, and the earlier file stays until then.
    auto created = co_await detail::create_target_file(run.runtime, cancel_flag, local);
    if (created.end != detail::StepEnd::Done)
        co_return file_step_failure(events, created.end, local_text, created.result.error_text());
    TargetFile target = std::move(created.result).value();
    file.written = 0;
    file.last_progress = Clock::now();

    auto received = co_await receive_body(run, *response, target, file, item, local_text);
    if (!received) {
        (void)co_await run.runtime.run_blocking([&] { target.discard(); });
        co_return received;
    }
    auto placed = co_await detail::place_target_file(run.runtime, cancel_flag, target, local, run.launcher);
    if (placed.end != detail::StepEnd::Done) {
        (void)co_await run.runtime.run_blocking([&] { target.discard(); });
        co_return file_step_failure(events, placed.end, local_text, placed.result.error_text());
    }
    run.counters.launcher_replaced = run.counters.launcher_replaced || placed.replaced_running_launcher;
    send_progress(events, file_done_progress(run.counters, file));
    co_return Result<void>();
}

// Fetches the items in list order, each after a cancel check.
asio::awaitable<Result<void>> fetch_files(Run run, std::vector<records::FileToDownload> const& items) {
    for (uint64_t index = 0; index < items.size(); ++index) {
        if (run.cancel_flag.load()) co_return cancelled(run.events);
        QL_CO_CHECK(co_await fetch_file(run, items[index], index));
    }
    co_return Result<void>();
}

// Best effort: records the server's version so that the next update check
// takes its cheap path. Any failure leaves the cache as it was.
asio::awaitable<void> refresh_version_cache(Runtime& runtime, Settings const& settings,
                                            std::filesystem::path const& install_dir) {
    auto client = HttpClient::build(runtime, settings, kVersionRefreshTimeout);
    if (!client) co_return;
    std::optional<std::string> bytes = co_await fetch_version_bytes(**client, settings);
    if (!bytes) co_return;
    // With a release key, only a version the signature vouches for is
    // recorded; a refusal leaves the cache as it was, and the next check
    // meets the refusal itself.
    if (checks_release_signatures(settings)) {
        ReceivedDocuments received;
        received.version = *bytes;
        auto checked = co_await check_release_signature(runtime, **client, settings, install_dir, received);
        if (!checked) co_return;
    }
    std::optional<std::string> version = open_version(*bytes, settings);
    if (!version) co_return;
    (void)co_await runtime.run_blocking([&] { write_version_cache(install_dir, *version); });
}

}  // namespace

void set_download_stall_limit_for_tests(std::chrono::milliseconds limit) {
    stall_limit_ms.store(limit.count());
}

asio::awaitable<Result<void>> download_updates(Runtime& runtime, EventSink& events, DownloadCancelFlag& cancel_flag,
                                               std::filesystem::path install_dir, Settings settings,
                                               records::DownloadUpdatesArgs args) {
    // A cancel raised before this moment belongs to no run.
    cancel_flag.store(false);

    SpeedLimit const limit(args.speed_limit_mbps);

    auto const& items = args.files_to_download;
    if (items.empty()) {
        send_completion(events, std::nullopt);
        co_return Result<void>();
    }

    RunCounters counters;
    counters.total_files = items.size();
    for (auto const& item : items) {
        if (item.size > kLargestListedSize)
            co_return error("Listed size too large for " + item.path + ": " + std::to_string(item.size) + " bytes");
        counters.total_bytes = saturating_add(counters.total_bytes, item.size);
    }
    counters.start = Clock::now();

    // Before the first request: a run that cannot fit fails now, not half-way.
    QL_CO_CHECK(flatten(co_await runtime.run_blocking([&] { return detail::check_free_space(install_dir, items); })));
    // Before the first request too: a listed file that another program holds
    // (the game running) ends the run now, after the same wait as on its turn.
    detail::RunningLauncher const launcher = detail::RunningLauncher::find();
    auto const held = co_await detail::wait_for_held_files(runtime, cancel_flag, install_dir, items, launcher);
    if (held.end == detail::StepEnd::Cancelled) co_return cancelled(events);
    if (held.end == detail::StepEnd::StillInUse) co_return in_use(platform::path_display_text(held.first_held));

    {
        // Every request of the run, those sent ahead included, has the same
        // limits. With requests ahead the answers may share one HTTP/2
        // connection, or spread over a few HTTP/1.1 ones; without, one
        // request at a time on one HTTP/1.1 connection.
        RequestLimits const limits{.first_byte = kFirstByteTimeout,
                                   .stall = std::chrono::milliseconds(stall_limit_ms.load()),
                                   .cancel_flag = &cancel_flag};
        HttpClientOptions options;
        if (settings.requests_ahead > 0) {
            options.allow_http2 = true;
            options.max_connections_per_server = kConnectionsPerServer;
        }
        QL_CO_TRY(std::unique_ptr<HttpClient> client, HttpClient::build(runtime, settings, limits, options));
        BodyChunks received;
        RequestWindow requests(*client, settings, install_dir, items);
        Run run{runtime, events,   cancel_flag, settings, install_dir, *client,
                limit,   counters, received,    requests, launcher};
        // The files are fetched on the client's own strand: each call into
        // the client then starts at once instead of hopping between threads.
        QL_CO_CHECK(co_await asio::co_spawn(client->executor(), fetch_files(run, items), asio::use_awaitable));
    }

    co_await refresh_version_cache(runtime, settings, install_dir);
    send_success(events, counters);
    co_return Result<void>();
}

}  // namespace ql
