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
#include "update/detail/body_verifier.h"
#include "update/detail/donor_files.h"
#include "update/detail/download_run.h"
#include "update/detail/download_target_file.h"
#include "update/detail/file_behind.h"
#include "update/detail/free_space_check.h"
#include "update/detail/installation_listing.h"
#include "update/detail/leftover_downloads.h"
#include "update/detail/request_window.h"
#include "update/detail/reuse_assembly.h"
#include "update/release_check.h"

namespace ql {
namespace {

using detail::BodyEnd;
using detail::BodyVerifier;
using detail::cancelled;
using detail::Clock;
using detail::create_folders;
using detail::file_start_progress;
using detail::FileCounters;
using detail::FinishingFile;
using detail::flatten;
using detail::not_as_listed;
using detail::RequestWindow;
using detail::Run;
using detail::RunCounters;
using detail::seconds_since;
using detail::send_completion;
using detail::send_progress;
using detail::settle_behind;
using detail::SpeedLimit;
using detail::stream_body;

// One client serves every file of a run. A file may take as long as its size
// and the line need; what bounds a request is the wait for its response head
// and then each wait for the next body byte.
constexpr std::chrono::seconds kFirstByteTimeout{30};
constexpr std::chrono::seconds kDefaultStallLimit{60};
std::atomic<int64_t> stall_limit_ms{std::chrono::milliseconds(kDefaultStallLimit).count()};
// No disk holds a file this large (8 PiB), and every size up to it is exact
// as a double, which the progress figures are. A list that names a larger
// one is refused before the first request.
constexpr uint64_t kLargestListedSize = uint64_t{1} << 53;
// A server offering HTTP/1.1 only gets the requests ahead on connections of
// their own instead of one shared one: one per request ahead, since each
// carries a single small answer per round trip. On a 40 ms, 100 Mbit/s line
// 2,000 files of 64 KiB took 1.67x the line's limit on 6 connections, 1.24x
// on 10 and 1.02x on 16 (docs/update.md, "Line bench").
constexpr long kConnectionsPerServer = 16;

}  // namespace

namespace {

// Streams the body into the file's temporary: every chunk takes its steps
// in order (cancel check, write, counters, pause, chunk event). Once the body
// has ended whole, its checks, sync and rename into place run on the pool as
// the file behind (file_behind.h), and the run goes on; the running
// launcher's own file is reported at once. A body that fails on its way in
// leaves its temporary to be kept or removed here.
asio::awaitable<Result<void>> receive_body(Run& run, HttpResponse& response,
                                           std::shared_ptr<detail::FinishingFile> finishing) {
    FinishingFile& file = *finishing;
    std::string const& local_text = file.local_text();
    // An over-long body is cut off at the batch that passes the listed size.
    auto within_listing = [&](std::string_view batch) {
        return !file.verifier() || file.verifier()->take(batch) != BodyVerifier::Verdict::OverLong;
    };
    auto streamed =
        co_await stream_body(run, response, file.target(), file.file(), local_text, file.digest(), within_listing);
    // Whatever became of this body, the file behind is reported first.
    auto settled = co_await settle_behind(run);
    if (!settled || !streamed || *streamed == BodyEnd::Refused) {
        co_await file.leave_target(run);
        if (!settled) co_return settled;
        if (!streamed) co_return std::move(streamed).take_error();
        co_return not_as_listed(run.events, file.item().path, *file.verifier());
    }
    // An empty body has had no job to make its temporary.
    if (!file.target().opened()) QL_CO_CHECK(co_await detail::open_target(run, file.target(), local_text));
    run.behind.file = finishing;
    finishing->start_finish(run);
    if (!file.placed_at_end() || !run.behind.disk_has_room) QL_CO_CHECK(co_await settle_behind(run));
    co_return Result<void>();
}

// Fetches one item into its target file (steps: url, local path, folders and
// request (or the request sent ahead), the next requests ahead, status,
// folders of a request sent ahead, file-start event, stream into the
// temporary beside the name (made by the first write), checks and sync,
// rename into place, file-done event).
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

    // Where the installation holds data of the file (its earlier version, a
    // download of it kept from an earlier run), only the parts it lacks are
    // fetched; when that cannot be done, the file is fetched whole below.
    if (run.reuses_local_data[index]) {
        // An assembly says what it does as it goes: the file behind first.
        QL_CO_CHECK(co_await settle_behind(run));
        co_await run.requests.fill(index);
        QL_CO_TRY(detail::Reuse reuse, co_await detail::assemble_by_reuse(run, item, index, local, local_text));
        if (reuse == detail::Reuse::Placed) co_return Result<void>();
    }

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
        if (cancel_flag.load()) {
            QL_CO_CHECK(co_await settle_behind(run));
            co_return cancelled(events);
        }
        co_return error("Failed to request " + url + ": " + response.error_text());
    }
    if (!response->is_success()) {
        std::string status = status_text(response->status());
        QL_CO_CHECK(co_await settle_behind(run));
        send_completion(events, "HTTP " + status + " for " + item.path + "\nURL: " + url);
        co_return error("Download failed: " + status + " for " + item.path + "\nURL: " + url);
    }
    if (sent_ahead) QL_CO_CHECK(create_folders(local));

    FileCounters file;
    file.index = index;
    file.path = &item.path;
    file.declared_length = response->content_length();
    file.last_progress = Clock::now();
    // The start event waits until the file behind is reported.
    run.behind.next_start = file_start_progress(run.counters, file);

    // The body is assembled beside the file's name and renamed over it only
    // once it is whole and checked: an interrupted, cancelled or refused body
    // never stands at the name, and the earlier file stays until then. The
    // temporary is made by the job that writes the first bytes. The running
    // launcher's own file takes steps of its own to be placed.
    bool const place_at_end = !run.launcher.may_be(local);
    QL_CO_TRY(auto finishing, FinishingFile::make(item, local, local_text, file, place_at_end));
    co_return co_await receive_body(run, *response, std::move(finishing));
}

// Fetches the items in list order, each after a cancel check.
asio::awaitable<Result<void>> fetch_files(Run run, std::vector<records::FileToDownload> const& items) {
    for (uint64_t index = 0; index < items.size(); ++index) {
        if (run.cancel_flag.load()) {
            QL_CO_CHECK(co_await settle_behind(run));
            co_return cancelled(run.events);
        }
        auto fetched = co_await fetch_file(run, items[index], index);
        if (!fetched) {
            // A file that failed without a word still leaves the one behind
            // to be reported; its failure came first.
            QL_CO_CHECK(co_await settle_behind(run));
            co_return fetched;
        }
    }
    co_return co_await settle_behind(run);
}

// Best effort: records the server's version so that the next update check
// takes its cheap path. Any failure leaves the cache as it was. It asks on
// the run's own client, whose connection is open already (a new one would
// cost three round trips on a far line).
asio::awaitable<void> refresh_version_cache(Runtime& runtime, HttpClient& client, Settings const& settings,
                                            std::filesystem::path const& install_dir) {
    std::optional<std::string> bytes = co_await fetch_version_bytes(client, settings);
    if (!bytes) co_return;
    // With a release key, only a version the signature vouches for is
    // recorded; a refusal leaves the cache as it was, and the next check
    // meets the refusal itself.
    if (checks_release_signatures(settings)) {
        ReceivedDocuments received;
        received.version = *bytes;
        auto checked = co_await check_release_signature(runtime, client, settings, install_dir, received);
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

    // Before the first request: a run that cannot fit fails now, not half-way;
    // and which files the installation holds data of, to reuse.
    std::vector<bool> may_reuse(items.size()), reuses_local_data(items.size());
    detail::DonorFiles donors;
    detail::Room room = detail::Room::ForAFileBehind;
    auto look_at_disk = [&]() -> Result<void> {
        // Partial downloads this run will not reuse go first: they take room
        // that the run may need.
        for (size_t index = 0; index < items.size(); ++index)
            may_reuse[index] = detail::may_reuse(settings, args.whole_files, items[index]);
        detail::InstallationListing const listing = detail::list_installation(install_dir);
        detail::remove_leftover_downloads(install_dir, listing, items, may_reuse);
        QL_TRY(room, detail::check_free_space(install_dir, items));
        bool without_own_data = false;
        for (size_t index = 0; index < items.size(); ++index) {
            auto local = contained_path(install_dir, items[index].path);
            reuses_local_data[index] = may_reuse[index] && local && detail::holds_data_for(*local);
            without_own_data = without_own_data || (may_reuse[index] && !reuses_local_data[index]);
        }
        // A file the installation holds nothing of under its own name may
        // have been renamed or moved: its earlier copy then serves it.
        if (without_own_data) {
            donors = detail::DonorFiles::survey(install_dir, listing, items);
            for (size_t index = 0; index < items.size(); ++index) {
                if (may_reuse[index] && !reuses_local_data[index])
                    reuses_local_data[index] = !donors.for_item(items[index]).empty();
            }
        }
        return {};
    };
    QL_CO_CHECK(flatten(co_await runtime.run_blocking(look_at_disk)));
    // Before the first request too: a listed file that another program holds
    // (the game running) ends the run now, after the same wait as on its turn.
    detail::RunningLauncher const launcher = detail::RunningLauncher::find();
    auto const held = co_await detail::wait_for_held_files(runtime, cancel_flag, install_dir, items, launcher);
    if (held.end == detail::StepEnd::Cancelled) co_return cancelled(events);
    if (held.end == detail::StepEnd::StillInUse) co_return detail::in_use(platform::path_display_text(held.first_held));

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
        RequestWindow requests(*client, settings, install_dir, items, reuses_local_data);
        // Holds requests too: dropped before the client.
        detail::PreparedReuses prepared;
        detail::FileBehind behind;
        behind.disk_has_room = room == detail::Room::ForAFileBehind;
        Run run{runtime, events,   cancel_flag,       settings,  install_dir, *client,  limit,  counters, received,
                items,   requests, reuses_local_data, may_reuse, donors,      prepared, behind, launcher};
        // The files are fetched on the client's own strand: each call into
        // the client then starts at once instead of hopping between threads.
        QL_CO_CHECK(co_await asio::co_spawn(client->executor(), fetch_files(run, items), asio::use_awaitable));
        co_await refresh_version_cache(runtime, *client, settings, install_dir);
    }

    detail::send_success(events, counters);
    co_return Result<void>();
}

}  // namespace ql
