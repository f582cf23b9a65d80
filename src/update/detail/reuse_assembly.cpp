#include "update/detail/reuse_assembly.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "delta/block_index.h"
#include "delta/block_match.h"
#include "layout/paths.h"
#include "platform/platform.h"
#include "runtime/http_client.h"
#include "runtime/runtime.h"
#include "server/download_url.h"
#include "settings/settings.h"
#include "signing/sha256.h"
#include "update/detail/donor_files.h"
#include "update/detail/request_window.h"

namespace ql::detail {
namespace {

using delta::BlockIndex;
using delta::MissingRange;
using delta::ReusePlan;

// Ranges asked for ahead of the one being written, as the run's requests
// ahead are: their bodies are held whole, so their lengths together stay
// within a budget.
constexpr size_t kMostRangesAhead = 16;
constexpr uint64_t kRangesAheadBudget = 8 * 1024 * 1024;
// A file prepared on an earlier file's turn asks for its first ranges then,
// within a smaller share, so that the answers travel while that file is
// written; the rest go ahead on its own turn.
constexpr size_t kMostRangesPrepared = 4;
constexpr uint64_t kRangesPreparedBudget = 2 * 1024 * 1024;
// Local blocks are copied in batches of about this many bytes: one read job
// and one write job each.
constexpr uint64_t kCopyBatchBytes = 1024 * 1024;

bool regular_file_at(std::filesystem::path const& path) {
    auto entry = platform::entry_at(path);
    return entry && *entry && (*entry)->kind == platform::EntryKind::File;
}

// The missing blocks as the ranges to ask for: neighbours joined, and ranges
// one block apart joined too, since fetching so small a gap again costs less
// than another request.
std::vector<MissingRange> ranges_to_fetch(BlockIndex const& index, ReusePlan const& plan) {
    std::vector<MissingRange> ranges;
    for (MissingRange range : delta::missing_ranges(index, plan)) {
        if (!ranges.empty() && range.offset - (ranges.back().offset + ranges.back().length) <= index.block_size)
            ranges.back().length = range.offset + range.length - ranges.back().offset;
        else
            ranges.push_back(range);
    }
    return ranges;
}

ByteRange byte_range_of(MissingRange range) {
    return {range.offset, range.offset + range.length - 1};
}

// The file's URL.
std::string file_url(Run const& run, records::FileToDownload const& item) {
    return file_download_url(run.settings, item.source, item.path);
}

// Fetches the item's block index (asked for ahead, or now) and checks it
// against the list. Nothing when there is none the list vouches for.
asio::awaitable<std::optional<BlockIndex>> fetch_index(Run& run, records::FileToDownload const& item,
                                                       std::optional<HttpRequest> request) {
    if (!request) {
        HttpRequest sent = co_await run.client.send(block_index_url(run.settings, item));
        request.emplace(std::move(sent));
    }
    auto response = co_await std::move(*request).response();
    if (!response || response->status() != 200) co_return std::nullopt;
    auto bytes = co_await response->read_all(delta::block_index_max_bytes(item.size));
    if (!bytes) co_return std::nullopt;
    // The list vouches for the index (and a signed list's signature for the
    // list): an index other than the listed one is not used at all.
    if (sha256_hex(*bytes) != *item.block_index_sha256) co_return std::nullopt;
    auto index = delta::read_block_index(*bytes, item.size);
    if (!index) co_return std::nullopt;
    co_return std::move(index).value();
}

// Sends the prepared file's ranges from `after` on while there is room
// within `most` requests and `budget` bytes.
asio::awaitable<void> send_ranges_ahead(Run& run, records::FileToDownload const& item, PreparedReuse& prepared,
                                        size_t after, size_t most, uint64_t budget) {
    prepared.next_to_send = std::max(prepared.next_to_send, after);
    while (prepared.next_to_send < prepared.ranges.size() && prepared.ahead.size() < most) {
        MissingRange const range = prepared.ranges[prepared.next_to_send];
        if (prepared.ahead_bytes > budget || range.length > budget - prepared.ahead_bytes) break;
        HttpRequest request = co_await run.client.send(
            file_url(run, item), SendOptions{.keep_at_most = range.length + 1, .range = byte_range_of(range)});
        prepared.ahead.push_back(PreparedReuse::RangeAhead{prepared.next_to_send++, std::move(request)});
        prepared.ahead_bytes += range.length;
    }
}

// Fetches the index and scans the local data: the sources are a download
// kept from an earlier run (moved aside, since the temporary's name is the
// new assembly's), then the file at its name or, where the name holds no
// earlier version, its likely earlier copies elsewhere (files this run does
// not fetch, so that no file's turn changes another's sources). Nothing when
// the file is to be fetched whole. Sends no event: a cancel fails it with
// "cancelled", and the file whose turn it is reports that.
asio::awaitable<Result<std::optional<PreparedReuse>>> prepare(Run& run, records::FileToDownload const& item,
                                                              std::filesystem::path const& local,
                                                              std::optional<HttpRequest> index_request) {
    auto fetched_index = co_await fetch_index(run, item, std::move(index_request));
    if (run.cancel_flag.load()) co_return error("cancelled");
    if (!fetched_index) co_return std::optional<PreparedReuse>();
    PreparedReuse prepared;
    prepared.block_index = std::move(*fetched_index);

    auto scan = [&] {
        std::filesystem::path const kept = download_temporary_path(local);
        std::filesystem::path const previous = previous_download_path(local);
        if (regular_file_at(kept) && platform::rename_entry(kept, previous))
            prepared.sources.push_back(previous);
        else if (regular_file_at(previous))
            prepared.sources.push_back(previous);
        if (regular_file_at(local))
            prepared.sources.push_back(local);
        else
            for (auto& donor : run.donors.for_item(item)) prepared.sources.push_back(std::move(donor));
        ReusePlan plan(prepared.block_index);
        for (uint32_t number = 0; number < prepared.sources.size() && !plan.complete(); ++number)
            (void)delta::find_blocks(prepared.sources[number], run.install_dir, number, prepared.block_index, plan,
                                     &run.cancel_flag);
        prepared.plan.emplace(std::move(plan));
    };
    QL_CO_CHECK(co_await run.runtime.run_blocking(scan));
    if (run.cancel_flag.load()) co_return error("cancelled");
    if (!prepared.found_nothing()) prepared.ranges = ranges_to_fetch(prepared.block_index, *prepared.plan);
    co_return std::optional<PreparedReuse>(std::move(prepared));
}

// Prepares the reused files that follow item `index` (at most two, and only
// those whose block index was asked for ahead) and sends their first ranges,
// so that their answers travel while the current file is written instead of
// one round trip on each one's turn. A file that cannot be prepared now is
// prepared on its turn as before.
asio::awaitable<void> prepare_following(Run& run, uint64_t index) {
    constexpr size_t kMostPrepared = 2;
    size_t prepared_now = 0;
    for (uint64_t next = index + 1; next < run.items.size() && prepared_now < kMostPrepared; ++next) {
        if (!run.reuses_local_data[next] || run.prepared.holds(next)) continue;
        std::optional<HttpRequest> index_request = run.requests.take_block_index_early(next);
        if (!index_request) break;
        auto const& item = run.items[next];
        auto local = contained_path(run.install_dir, item.path);
        if (!local) break;
        auto prepared = co_await prepare(run, item, *local, std::move(index_request));
        if (!prepared) co_return;  // a cancel, which the current file's turn reports
        if (*prepared && !(*prepared)->found_nothing())
            co_await send_ranges_ahead(run, item, **prepared, 0, kMostRangesPrepared, kRangesPreparedBudget);
        run.prepared.put(next, std::move(*prepared));
        ++prepared_now;
    }
}

class Assembly {
public:
    Assembly(Run& run, records::FileToDownload const& item, uint64_t index, std::filesystem::path const& local,
             std::string const& local_text)
        : run_(run), item_(item), index_(index), local_(local), local_text_(local_text) {}

    asio::awaitable<Result<Reuse>> assemble();

private:
    asio::awaitable<std::optional<Error>> copy_local(uint64_t from, uint64_t to, bool& fetch_whole);
    asio::awaitable<std::optional<Error>> fetch_range(size_t number, bool& fetch_whole);
    asio::awaitable<Result<Reuse>> give_up(std::optional<Error> failure);

    Run& run_;
    records::FileToDownload const& item_;
    uint64_t index_;
    std::filesystem::path const& local_;
    std::string const& local_text_;

    PreparedReuse prepared_;
    std::vector<std::optional<platform::FileReader>> readers_;

    std::optional<TargetFile> target_;
    FileCounters file_;
    std::optional<BodyVerifier> verifier_;
    std::optional<Sha256> digest_;
};

asio::awaitable<std::optional<Error>> Assembly::copy_local(uint64_t from, uint64_t to, bool& fetch_whole) {
    std::string batch;
    std::vector<size_t> sizes;
    BlockIndex const& block_index = prepared_.block_index;
    ReusePlan const& plan = *prepared_.plan;
    size_t block = static_cast<size_t>(from / block_index.block_size);
    uint64_t position = from;
    while (position < to) {
        if (run_.cancel_flag.load()) co_return cancelled(run_.events);
        // One job reads the next blocks, up to the batch size.
        batch.clear();
        sizes.clear();
        bool readable = true;
        auto read_job = [&] {
            while (position < to && batch.size() < kCopyBatchBytes) {
                if (block >= plan.blocks.size() || !plan.blocks[block]) {
                    readable = false;  // never so: the ranges hold every block not found
                    return;
                }
                auto const& source = *plan.blocks[block];
                uint32_t const length = block_index.block_length(block);
                auto& reader = readers_[source.source];
                size_t const start = batch.size();
                batch.resize(start + length);
                size_t got = 0;
                while (reader && got < length) {
                    auto count = reader->read_at(source.offset + got, batch.data() + start + got, length - got);
                    if (!count || *count == 0) break;
                    got += *count;
                }
                if (got != length) {
                    readable = false;
                    return;
                }
                sizes.push_back(length);
                position += length;
                ++block;
            }
        };
        if (auto ran = co_await run_.runtime.run_blocking(read_job); !ran) co_return std::move(ran).take_error();
        // A local file that changed or shrank since the scan: the whole file
        // is fetched instead.
        if (!readable) {
            fetch_whole = true;
            co_return std::nullopt;
        }
        verifier_->take(batch);
        auto written = co_await write_chunks(run_, *target_, file_, batch, sizes, local_text_,
                                             digest_ ? &*digest_ : nullptr, ByteOrigin::Local);
        if (!written) co_return std::move(written).take_error();
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<Error>> Assembly::fetch_range(size_t number, bool& fetch_whole) {
    MissingRange const range = prepared_.ranges[number];
    std::string const url = file_url(run_, item_);
    std::optional<HttpRequest> request;
    auto& ahead = prepared_.ahead;
    if (!ahead.empty() && ahead.front().number == number) {
        request.emplace(std::move(ahead.front().request));
        prepared_.ahead_bytes -= range.length;
        ahead.pop_front();
    } else {
        prepared_.next_to_send = std::max(prepared_.next_to_send, number + 1);
        HttpRequest sent = co_await run_.client.send(url, SendOptions{.range = byte_range_of(range)});
        request.emplace(std::move(sent));
    }
    co_await send_ranges_ahead(run_, item_, prepared_, number + 1, kMostRangesAhead, kRangesAheadBudget);

    auto response = co_await std::move(*request).response();
    if (!response) {
        if (run_.cancel_flag.load()) co_return cancelled(run_.events);
        co_return error("Failed to request " + url + ": " + response.error_text());
    }
    // Exactly the part asked for, of a file of the listed size, or nothing
    // of it is used: a server that ignores Range (200), answers with another
    // part or splits the answer into several is served by a whole fetch.
    auto const part = response->content_range();
    if (response->status() != 206 || !part || part->range != byte_range_of(range) ||
        part->complete_length != item_.size) {
        fetch_whole = true;
        co_return std::nullopt;
    }
    uint64_t taken = 0;
    auto within_range = [&](std::string_view batch) {
        taken += batch.size();
        if (taken > range.length) return false;
        verifier_->take(batch);
        return true;
    };
    auto end = co_await stream_body(run_, *response, *target_, file_, local_text_, digest_ ? &*digest_ : nullptr,
                                    within_range);
    if (!end) co_return std::move(end).take_error();
    if (*end == BodyEnd::Refused || taken != range.length) fetch_whole = true;
    co_return std::nullopt;
}

asio::awaitable<Result<Reuse>> Assembly::give_up(std::optional<Error> failure) {
    // A failure that ends the run keeps what arrived for the next run; an
    // answer the whole fetch avoids leaves nothing behind.
    auto settle = [&] {
        if (target_) {
            if (failure)
                target_->keep();
            else
                target_->discard();
        }
        if (!failure) (void)platform::remove_entry(previous_download_path(local_));
    };
    (void)co_await run_.runtime.run_blocking(settle);
    if (failure) co_return std::move(*failure);
    co_return Reuse::FetchWhole;
}

asio::awaitable<Result<Reuse>> Assembly::assemble() {
    // Prepared on an earlier file's turn, or now.
    if (auto early = run_.prepared.take(index_)) {
        if (!*early) co_return Reuse::FetchWhole;
        prepared_ = std::move(**early);
    } else {
        auto prepared = co_await prepare(run_, item_, local_, run_.requests.take_block_index(index_));
        if (!prepared) {
            if (run_.cancel_flag.load()) co_return cancelled(run_.events);
            co_return std::move(prepared).take_error();
        }
        if (!*prepared) co_return Reuse::FetchWhole;
        prepared_ = std::move(**prepared);
    }
    if (prepared_.found_nothing()) co_return co_await give_up(std::nullopt);
    auto open_readers = [&] {
        for (auto const& source : prepared_.sources) {
            auto reader = platform::FileReader::open_regular(source, run_.install_dir);
            readers_.push_back(reader ? std::optional<platform::FileReader>(std::move(reader).value()) : std::nullopt);
        }
    };
    QL_CO_CHECK(co_await run_.runtime.run_blocking(open_readers));

    file_.index = index_;
    file_.path = &item_.path;
    file_.declared_length = item_.size;
    send_progress(run_.events, file_start_progress(run_.counters, file_));

    // A file built from a copy elsewhere may be the first in its folder.
    QL_CO_CHECK(create_folders(local_));
    target_.emplace(TargetFile::unopened(local_));
    QL_CO_CHECK(co_await open_target(run_, *target_, local_text_));
    file_.last_progress = Clock::now();
    verifier_.emplace(*item_.hash, item_.size);
    if (item_.sha256) {
        QL_CO_TRY(Sha256 started, Sha256::start());
        digest_ = std::move(started);
    }

    // The file front to back: the local blocks before each missing range,
    // then the range, then what follows the last one. The reused files that
    // follow are prepared while the first answers travel.
    co_await send_ranges_ahead(run_, item_, prepared_, 0, kMostRangesAhead, kRangesAheadBudget);
    co_await prepare_following(run_, index_);
    auto const& ranges = prepared_.ranges;
    bool fetch_whole = false;
    uint64_t position = 0;
    for (size_t number = 0; number <= ranges.size(); ++number) {
        uint64_t const local_end = number < ranges.size() ? ranges[number].offset : item_.size;
        if (auto copied = co_await copy_local(position, local_end, fetch_whole)) co_return co_await give_up(copied);
        if (fetch_whole) co_return co_await give_up(std::nullopt);
        if (number == ranges.size()) break;
        if (run_.cancel_flag.load()) co_return co_await give_up(cancelled(run_.events));
        if (auto fetched = co_await fetch_range(number, fetch_whole)) co_return co_await give_up(fetched);
        if (fetch_whole) co_return co_await give_up(std::nullopt);
        position = ranges[number].offset + ranges[number].length;
    }
    prepared_.ahead.clear();

    // The same checks as a whole body's; a file that fails them was made of
    // local data that was not what it seemed, so a whole fetch follows.
    if (digest_ && digest_->finish_hex() != *item_.sha256) co_return co_await give_up(std::nullopt);
    auto synced = flatten(co_await run_.runtime.run_blocking([&] { return target_->sync(); }));
    if (!synced) co_return co_await give_up(error("Failed to sync " + local_text_ + ": " + synced.error_text()));
    if (verifier_->finish() != BodyVerifier::Verdict::Match) co_return co_await give_up(std::nullopt);

    readers_.clear();  // Windows renames over a file only when nobody holds it
    auto placed = co_await place_target_file(run_.runtime, run_.cancel_flag, *target_, local_, run_.launcher);
    if (placed.end != StepEnd::Done) {
        // Whole and checked: kept, so that the next run only copies it.
        co_return co_await give_up(file_step_failure(run_.events, placed.end, local_text_, placed.result.error_text()));
    }
    target_.reset();
    run_.counters.launcher_replaced = run_.counters.launcher_replaced || placed.replaced_running_launcher;
    (void)co_await run_.runtime.run_blocking([&] { (void)platform::remove_entry(previous_download_path(local_)); });
    send_progress(run_.events, file_done_progress(run_.counters, file_));
    co_return Reuse::Placed;
}

}  // namespace

std::optional<std::optional<PreparedReuse>> PreparedReuses::take(uint64_t index) {
    auto found = prepared_.find(index);
    if (found == prepared_.end()) return std::nullopt;
    std::optional<PreparedReuse> prepared = std::move(found->second);
    prepared_.erase(found);
    return prepared;
}

bool PreparedReuses::holds(uint64_t index) const {
    return prepared_.contains(index);
}

void PreparedReuses::put(uint64_t index, std::optional<PreparedReuse> prepared) {
    prepared_.insert_or_assign(index, std::move(prepared));
}

bool may_reuse(Settings const& settings, bool whole_files, records::FileToDownload const& item) {
    return settings.delta_updates && !whole_files && item.block_index_sha256 && item.hash;
}

bool holds_data_for(std::filesystem::path const& local) {
    return regular_file_at(local) || regular_file_at(download_temporary_path(local)) ||
           regular_file_at(previous_download_path(local));
}

asio::awaitable<Result<Reuse>> assemble_by_reuse(Run& run, records::FileToDownload const& item, uint64_t index,
                                                 std::filesystem::path const& local, std::string const& local_text) {
    Assembly assembly(run, item, index, local, local_text);
    co_return co_await assembly.assemble();
}

}  // namespace ql::detail
