#include "delta/block_match.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string_view>

#include "delta/detail/scan_kernels.h"
#include "platform/platform.h"

namespace ql::delta {
namespace {

// Read this much at a time; the buffer holds one block more, carried over
// from the piece before, so that a window may straddle two reads.
constexpr size_t kReadPiece = 1024 * 1024;
// The scan's tables number blocks in 32 bits (and one more for "none").
constexpr size_t kMostBlocks = 0xFFFFFFFEu;

// The weak checksums of the blocks still sought, for the per-window probe:
// first a filter of a hash of each checksum (one load; on data with no
// matches nearly every window ends there), then, when it may hold the
// window's checksum, an open-addressed table from checksum to the blocks
// that have it.
class WeakTable {
public:
    WeakTable(BlockIndex const& index, ReusePlan const& plan) {
        size_t const full_blocks =
            index.block_count() > 0 && index.block_length(index.block_count() - 1) < index.block_size
                ? index.block_count() - 1
                : index.block_count();
        for (size_t block = 0; block < full_blocks; ++block)
            if (!plan.blocks[block]) entries_.push_back(uint64_t{index.weak[block]} << 32 | block);
        std::sort(entries_.begin(), entries_.end());

        // About 64 bits per block sought (three set in one word each): a
        // window of data with no matches passes the filter about once in
        // 1,100, each pass costing a probe of the table below. Between 4 KiB
        // and 4 MiB: it is probed once per byte, and 8 bytes per block keep
        // it within a processor's second-level cache for files up to a GiB
        // or two (past 8 GiB in 16 KiB blocks it lets more windows through).
        unsigned words_log2 = 10;
        while (words_log2 < 20 && (uint64_t{1} << words_log2) * 32 < uint64_t{entries_.size()} * 64) ++words_log2;
        words_.assign(size_t{1} << words_log2, 0);
        filter_ = {words_.data(), 32 - words_log2};
        for (uint64_t entry : entries_) {
            uint32_t const hash = detail::filter_hash(static_cast<uint32_t>(entry >> 32));
            words_[filter_.word_of(hash)] |= detail::WindowFilter::bits_of(hash);
        }

        // Each distinct checksum once, at most half full.
        unsigned buckets_log2 = 4;
        while ((size_t{1} << buckets_log2) < entries_.size() * 2) ++buckets_log2;
        buckets_.assign(size_t{1} << buckets_log2, Bucket{});
        bucket_shift_ = 64 - buckets_log2;
        for (size_t i = 0; i < entries_.size(); ++i) {
            uint32_t const weak = static_cast<uint32_t>(entries_[i] >> 32);
            if (i > 0 && static_cast<uint32_t>(entries_[i - 1] >> 32) == weak) continue;
            size_t at = bucket_of(weak);
            while (buckets_[at].first_entry != 0) at = (at + 1) & (buckets_.size() - 1);
            buckets_[at] = {weak, static_cast<uint32_t>(i + 1)};
        }
    }

    bool empty() const { return entries_.empty(); }
    detail::WindowFilter const& filter() const { return filter_; }

    // Calls `visit` with each block whose weak checksum is `weak`.
    template <typename Visit>
    void for_each_block(uint32_t weak, Visit&& visit) const {
        for (size_t at = bucket_of(weak); buckets_[at].first_entry != 0; at = (at + 1) & (buckets_.size() - 1)) {
            if (buckets_[at].weak != weak) continue;
            for (size_t i = buckets_[at].first_entry - 1;
                 i < entries_.size() && static_cast<uint32_t>(entries_[i] >> 32) == weak; ++i)
                visit(static_cast<size_t>(entries_[i] & 0xFFFFFFFFu));
            return;
        }
    }

private:
    struct Bucket {
        uint32_t weak = 0;
        uint32_t first_entry = 0;  // one past its index in entries_; 0 for an empty bucket
    };
    size_t bucket_of(uint32_t weak) const {
        return static_cast<size_t>((uint64_t{weak} * 0x9E3779B97F4A7C15u) >> bucket_shift_);
    }

    std::vector<uint64_t> entries_;  // (weak << 32 | block), sorted
    std::vector<uint32_t> words_;
    detail::WindowFilter filter_;
    std::vector<Bucket> buckets_;
    unsigned bucket_shift_ = 64;
};

// Moves from the window at `at` (not yet tested; `sums` are its sums) to the
// first window at or after it whose filter bit is set, or to `last_start`,
// and returns its start with `sums` moved along. The scan's cost on data with
// no matches lies here: the vector kernel passes over eight clear windows
// at a time, and the few windows left before `last_start` go one at a time
// on sums in registers.
size_t next_candidate(unsigned char const* bytes, size_t at, size_t last_start, uint32_t window,
                      detail::WindowSums& sums, detail::WindowFilter const& filter) {
    detail::WindowSums rolling = sums;
    while (!filter.may_hold(rolling.weak()) && at != last_start) {
        size_t const passed = detail::skip_windows_without_candidates(bytes, at, last_start, window, rolling, filter);
        if (passed != at) {
            at = passed;
            continue;
        }
        rolling.roll(bytes[at], bytes[at + window], window);
        ++at;
    }
    sums = rolling;
    return at;
}

}  // namespace

uint64_t ReusePlan::found_bytes(BlockIndex const& index) const {
    uint64_t bytes = 0;
    for (size_t block = 0; block < blocks.size(); ++block)
        if (blocks[block]) bytes += index.block_length(block);
    return bytes;
}

bool ReusePlan::complete() const {
    return std::all_of(blocks.begin(), blocks.end(), [](auto const& block) { return block.has_value(); });
}

std::vector<MissingRange> missing_ranges(BlockIndex const& index, ReusePlan const& plan) {
    std::vector<MissingRange> ranges;
    for (size_t block = 0; block < plan.blocks.size(); ++block) {
        if (plan.blocks[block]) continue;
        uint64_t const offset = index.block_offset(block);
        if (!ranges.empty() && ranges.back().offset + ranges.back().length == offset)
            ranges.back().length += index.block_length(block);
        else
            ranges.push_back({offset, index.block_length(block)});
    }
    return ranges;
}

// The scan. Full-length blocks are found at any offset by a rolling checksum
// over a window of one block: when the filter may hold its checksum the
// table is searched, and on
// a weak match the window's strong hash decides. A found window is recorded
// for every block it equals that the plan still lacks (repeated content
// such as runs of zeros fills all of its blocks at once), and the window
// then jumps a whole block; otherwise it rolls one byte.
//
// The last block, when shorter than the others, is not rolled for (a second
// window would double the scan's cost). Its length is checked where it can
// be met: at the start of the data, right after each full-block match (the
// rest of the file that followed those blocks), and at the end of the data
// (the file's tail, whatever came before it). Those cover an unchanged tail,
// a tail behind an insertion or a replaced middle, and a file that holds
// the new one followed by more.
Result<void> find_blocks(std::filesystem::path const& path, std::filesystem::path const& root, uint32_t source,
                         BlockIndex const& index, ReusePlan& plan, std::atomic<bool> const* stop) {
    QL_TRY(auto reader, platform::FileReader::open_regular(path, root));
    size_t const block_count = index.block_count();
    if (plan.blocks.size() != block_count) return error("the reuse plan is not one of this block index");
    if (block_count == 0 || plan.complete()) return {};
    // Block numbers are kept in 32 bits: 16 TiB and more in 4 KiB blocks.
    if (block_count > kMostBlocks) return error("the block index has too many blocks to scan for");

    size_t const window = index.block_size;
    size_t const last_block = block_count - 1;
    size_t const tail_length = index.block_length(last_block);
    bool const short_tail = tail_length < window;
    size_t lacking = 0;
    for (auto const& block : plan.blocks) lacking += block ? 0 : 1;

    WeakTable const table(index, plan);
    detail::WindowFilter const filter = table.filter();
    uint32_t const window32 = index.block_size;
    std::unique_ptr<char[]> const storage(new char[kReadPiece + window]);
    char* const data = storage.get();
    size_t const capacity = kReadPiece + window;
    uint64_t base = 0;    // the file offset of data[0]
    size_t filled = 0;    // bytes of data[] that hold the file
    size_t position = 0;  // the window's start in data[]
    bool end_of_file = false;

    auto stopped = [&] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
    // Keeps the bytes from the window on (and at least the last block's
    // worth, so that the file's tail is still at hand at its end), then reads
    // until the buffer is full or the file ends.
    auto refill = [&]() -> Result<void> {
        size_t const keep_from = std::min(position, filled > window ? filled - window : 0);
        std::memmove(data, data + keep_from, filled - keep_from);
        base += keep_from;
        filled -= keep_from;
        position -= keep_from;
        while (filled < capacity && !end_of_file) {
            QL_TRY(size_t got, reader.read(data + filled, capacity - filled));
            if (got == 0) end_of_file = true;
            filled += got;
        }
        return {};
    };
    auto record = [&](size_t block, uint64_t offset) {
        if (plan.blocks[block]) return;
        plan.blocks[block] = BlockSource{source, offset};
        --lacking;
    };
    auto check_tail_at = [&](size_t at) {
        if (!short_tail || plan.blocks[last_block] || filled - at < tail_length) return;
        std::string_view const bytes(data + at, tail_length);
        if (RollingChecksum(bytes).value() == index.weak[last_block] &&
            block_strong_hash(bytes) == index.strong[last_block])
            record(last_block, base + at);
    };
    // Whether the window at `at` holds a block: records it for every
    // lacking block with its content.
    auto confirm = [&](size_t at, uint32_t weak) {
        bool matched = false;
        std::optional<uint64_t> strong;
        table.for_each_block(weak, [&](size_t block) {
            if (!strong) strong = block_strong_hash(std::string_view(data + at, window));
            if (*strong != index.strong[block]) return;
            matched = true;
            record(block, base + at);
        });
        return matched;
    };

    QL_CHECK(refill());
    bool tail_check_pending = true;  // at the start of the data
    while (lacking > 0 && !stopped()) {
        if (tail_check_pending) {
            if (filled - position >= tail_length || end_of_file) {
                check_tail_at(position);
                tail_check_pending = false;
            } else {
                QL_CHECK(refill());
                continue;
            }
        }
        if (table.empty()) {
            // Nothing to roll for (only the short last block is sought): read
            // on to the file's end for its tail.
            if (end_of_file) break;
            position = filled;
            QL_CHECK(refill());
            continue;
        }
        if (filled - position < window) {
            if (end_of_file) break;
            QL_CHECK(refill());
            continue;
        }

        auto const* bytes = reinterpret_cast<unsigned char const*>(data);
        auto sums = detail::WindowSums::of(RollingChecksum(std::string_view(data + position, window)).value());
        bool matched = false;
        for (;;) {
            size_t const last_start = filled - window;
            size_t at = position;
            for (;;) {
                at = next_candidate(bytes, at, last_start, window32, sums, filter);
                uint32_t const weak = sums.weak();
                if (filter.may_hold(weak) && confirm(at, weak)) {
                    matched = true;
                    break;
                }
                if (at == last_start) break;
                sums.roll(bytes[at], bytes[at + window], window32);
                ++at;
            }
            position = at;
            if (matched || end_of_file || stopped()) break;
            // The window reached the end of the buffer: roll on into the next piece.
            QL_CHECK(refill());
            if (filled - position == window) break;  // the file ended just there
            sums.roll(bytes[position], bytes[position + window], window32);
            ++position;
        }
        if (!matched) {
            if (end_of_file || filled - position == window) break;
            continue;
        }
        position += window;
        tail_check_pending = true;  // what followed the found block
    }

    // The file's last bytes: the buffer always keeps at least a block of them.
    if (lacking > 0 && !stopped() && end_of_file && filled >= tail_length) check_tail_at(filled - tail_length);
    return {};
}

}  // namespace ql::delta
