#include "update/detail/reuse_assembly.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "delta/block_index.h"
#include "delta/block_match.h"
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

// Why an attempt stops without placing the file: a failure that ends the
// run, or something about the server's answers that a whole fetch avoids.
struct Stop {
    std::optional<Error> failure;  // none: fetch whole
};

class Assembly {
public:
    Assembly(Run& run, records::FileToDownload const& item, uint64_t index, std::filesystem::path const& local,
             std::string const& local_text)
        : run_(run), item_(item), index_(index), local_(local), local_text_(local_text) {}

    asio::awaitable<Result<Reuse>> assemble();

private:
    asio::awaitable<std::optional<BlockIndex>> fetch_index(std::optional<Error>& failure);
    asio::awaitable<std::optional<Error>> copy_local(uint64_t from, uint64_t to, bool& fetch_whole);
    asio::awaitable<std::optional<Error>> fetch_range(size_t number, bool& fetch_whole);
    asio::awaitable<void> send_ranges_ahead(size_t after);
    asio::awaitable<Result<Reuse>> give_up(std::optional<Error> failure);

    Run& run_;
    records::FileToDownload const& item_;
    uint64_t index_;
    std::filesystem::path const& local_;
    std::string const& local_text_;

    BlockIndex block_index_;
    std::optional<ReusePlan> plan_;
    std::vector<std::filesystem::path> sources_;
    std::vector<std::optional<platform::FileReader>> readers_;
    std::vector<MissingRange> ranges_;
    struct Ahead {
        size_t number;
        HttpRequest request;
    };
    std::deque<Ahead> ahead_;
    uint64_t ahead_bytes_ = 0;
    size_t next_to_send_ = 0;

    std::optional<TargetFile> target_;
    FileCounters file_;
    std::optional<BodyVerifier> verifier_;
    std::optional<Sha256> digest_;
};

asio::awaitable<std::optional<BlockIndex>> Assembly::fetch_index(std::optional<Error>& failure) {
    // Asked for ahead while the files before this one arrived, or now.
    std::optional<HttpRequest> request = run_.requests.take_block_index(index_);
    if (!request) {
        HttpRequest sent = co_await run_.client.send(block_index_url(run_.settings, item_));
        request.emplace(std::move(sent));
    }
    auto response = co_await std::move(*request).response();
    if (!response || response->status() != 200) {
        if (run_.cancel_flag.load()) failure = cancelled(run_.events);
        co_return std::nullopt;
    }
    auto bytes = co_await response->read_all(delta::block_index_max_bytes(item_.size));
    if (!bytes) {
        if (run_.cancel_flag.load()) failure = cancelled(run_.events);
        co_return std::nullopt;
    }
    // The list vouches for the index (and a signed list's signature for the
    // list): an index other than the listed one is not used at all.
    if (sha256_hex(*bytes) != *item_.block_index_sha256) co_return std::nullopt;
    auto index = delta::read_block_index(*bytes, item_.size);
    if (!index) co_return std::nullopt;
    co_return std::move(index).value();
}

asio::awaitable<std::optional<Error>> Assembly::copy_local(uint64_t from, uint64_t to, bool& fetch_whole) {
    std::string batch;
    std::vector<size_t> sizes;
    size_t block = static_cast<size_t>(from / block_index_.block_size);
    uint64_t position = from;
    while (position < to) {
        if (run_.cancel_flag.load()) co_return cancelled(run_.events);
        // One job reads the next blocks, up to the batch size.
        batch.clear();
        sizes.clear();
        bool readable = true;
        auto read_job = [&] {
            while (position < to && batch.size() < kCopyBatchBytes) {
                if (block >= plan_->blocks.size() || !plan_->blocks[block]) {
                    readable = false;  // never so: the ranges hold every block not found
                    return;
                }
                auto const& source = *plan_->blocks[block];
                uint32_t const length = block_index_.block_length(block);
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

asio::awaitable<void> Assembly::send_ranges_ahead(size_t after) {
    next_to_send_ = std::max(next_to_send_, after);
    while (next_to_send_ < ranges_.size() && ahead_.size() < kMostRangesAhead) {
        MissingRange const range = ranges_[next_to_send_];
        if (range.length > kRangesAheadBudget - ahead_bytes_) break;
        std::string const url = file_download_url(run_.settings, item_.source, item_.path);
        HttpRequest request = co_await run_.client.send(
            url, SendOptions{.keep_at_most = range.length + 1, .range = byte_range_of(range)});
        ahead_.push_back(Ahead{next_to_send_++, std::move(request)});
        ahead_bytes_ += range.length;
    }
}

asio::awaitable<std::optional<Error>> Assembly::fetch_range(size_t number, bool& fetch_whole) {
    MissingRange const range = ranges_[number];
    std::string const url = file_download_url(run_.settings, item_.source, item_.path);
    std::optional<HttpRequest> request;
    if (!ahead_.empty() && ahead_.front().number == number) {
        request.emplace(std::move(ahead_.front().request));
        ahead_bytes_ -= range.length;
        ahead_.pop_front();
    } else {
        next_to_send_ = std::max(next_to_send_, number + 1);
        HttpRequest sent = co_await run_.client.send(url, SendOptions{.range = byte_range_of(range)});
        request.emplace(std::move(sent));
    }
    co_await send_ranges_ahead(number + 1);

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
    std::optional<Error> failure;
    auto fetched_index = co_await fetch_index(failure);
    if (failure) co_return std::move(*failure);
    if (!fetched_index) co_return Reuse::FetchWhole;
    block_index_ = std::move(*fetched_index);

    // The sources: a download kept from an earlier run (moved aside, since
    // the temporary's name is the new assembly's), then the file at its name.
    auto scan = [&] {
        std::filesystem::path const kept = download_temporary_path(local_);
        std::filesystem::path const previous = previous_download_path(local_);
        if (regular_file_at(kept) && platform::rename_entry(kept, previous))
            sources_.push_back(previous);
        else if (regular_file_at(previous))
            sources_.push_back(previous);
        // Where the name holds no earlier version, the file may have been
        // renamed or moved: copies elsewhere that are likely its earlier self.
        if (regular_file_at(local_))
            sources_.push_back(local_);
        else
            for (auto& donor : run_.donors.for_item(item_)) sources_.push_back(std::move(donor));
        ReusePlan plan(block_index_);
        for (uint32_t number = 0; number < sources_.size() && !plan.complete(); ++number)
            (void)delta::find_blocks(sources_[number], run_.install_dir, number, block_index_, plan, &run_.cancel_flag);
        for (auto const& source : sources_) {
            auto reader = platform::FileReader::open_regular(source, run_.install_dir);
            readers_.push_back(reader ? std::optional<platform::FileReader>(std::move(reader).value()) : std::nullopt);
        }
        plan_.emplace(std::move(plan));
    };
    QL_CO_CHECK(co_await run_.runtime.run_blocking(scan));
    if (run_.cancel_flag.load()) co_return cancelled(run_.events);
    if (plan_->found_bytes(block_index_) == 0) co_return co_await give_up(std::nullopt);
    ranges_ = ranges_to_fetch(block_index_, *plan_);

    file_.index = index_;
    file_.path = &item_.path;
    file_.declared_length = item_.size;
    send_progress(run_.events, file_start_progress(run_.counters, file_));

    // A file built from a copy elsewhere may be the first in its folder.
    QL_CO_CHECK(create_folders(local_));
    auto created = co_await create_target_file(run_.runtime, run_.cancel_flag, local_);
    if (created.end != StepEnd::Done)
        co_return file_step_failure(run_.events, created.end, local_text_, created.result.error_text());
    target_.emplace(std::move(created.result).value());
    file_.last_progress = Clock::now();
    verifier_.emplace(*item_.hash, item_.size);
    if (item_.sha256) {
        QL_CO_TRY(Sha256 started, Sha256::start());
        digest_ = std::move(started);
    }

    // The file front to back: the local blocks before each missing range,
    // then the range, then what follows the last one.
    co_await send_ranges_ahead(0);
    bool fetch_whole = false;
    uint64_t position = 0;
    for (size_t number = 0; number <= ranges_.size(); ++number) {
        uint64_t const local_end = number < ranges_.size() ? ranges_[number].offset : item_.size;
        if (auto copied = co_await copy_local(position, local_end, fetch_whole)) co_return co_await give_up(copied);
        if (fetch_whole) co_return co_await give_up(std::nullopt);
        if (number == ranges_.size()) break;
        if (run_.cancel_flag.load()) co_return co_await give_up(cancelled(run_.events));
        if (auto fetched = co_await fetch_range(number, fetch_whole)) co_return co_await give_up(fetched);
        if (fetch_whole) co_return co_await give_up(std::nullopt);
        position = ranges_[number].offset + ranges_[number].length;
    }
    ahead_.clear();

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
