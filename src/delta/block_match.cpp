#include "delta/block_match.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "delta/detail/scan_kernels.h"
#include "platform/platform.h"

namespace ql::delta {
namespace {

// Read this much at a time; the buffer holds one block more, carried over
// from the piece before, so that a window may straddle two reads, and the
// bytes before the window as far as an anchor may lie from its block's start.
constexpr size_t kReadPiece = 1024 * 1024;
// The scan's tables number blocks in 32 bits (and one more for "none").
constexpr size_t kMostBlocks = 0xFFFFFFFEu;
// At one anchor, the most block starts tested: blocks whose anchors share a
// checksum but lie at other offsets each cost a strong hash, and an index
// made to have many could otherwise make every anchor costly.
constexpr size_t kMostStartsPerAnchor = 4;

// The full-length blocks still sought, two ways: by their anchors' weak
// checksums (an open-addressed table, probed at each anchor the scan meets)
// and by their strong hashes (sorted, for windows tested whole: at the start
// of the data and right after a found block, where a block without an
// anchor can be met too).
class SoughtBlocks {
public:
    SoughtBlocks(BlockIndex const& index, ReusePlan const& plan) {
        size_t const full_blocks =
            index.block_count() > 0 && index.block_length(index.block_count() - 1) < index.block_size
                ? index.block_count() - 1
                : index.block_count();
        for (size_t block = 0; block < full_blocks; ++block) {
            if (plan.blocks[block]) continue;
            by_strong_.push_back({index.strong[block], static_cast<uint32_t>(block)});
            if (index.anchor_offset[block] != kNoAnchor)
                anchors_.push_back(uint64_t{index.anchor_weak[block]} << 32 | block);
        }
        std::sort(by_strong_.begin(), by_strong_.end());
        std::sort(anchors_.begin(), anchors_.end());

        // A bitmap of the anchors' checksums, 16 bits per block: most anchors
        // the scan meets are ruled out by one load from it, which stays in
        // a processor's second-level cache where the table does not.
        unsigned bits_log2 = 10;
        while (bits_log2 < 27 && (size_t{1} << bits_log2) < anchors_.size() * 16) ++bits_log2;
        bits_.assign((size_t{1} << bits_log2) / 64, 0);
        bits_mask_ = (uint32_t{1} << bits_log2) - 1;
        for (uint64_t entry : anchors_) {
            uint32_t const bit = bit_of(static_cast<uint32_t>(entry >> 32));
            bits_[bit / 64] |= uint64_t{1} << (bit % 64);
        }

        // Each distinct checksum once, at most half full.
        unsigned buckets_log2 = 4;
        while ((size_t{1} << buckets_log2) < anchors_.size() * 2) ++buckets_log2;
        buckets_.assign(size_t{1} << buckets_log2, Bucket{});
        bucket_shift_ = 64 - buckets_log2;
        for (size_t i = 0; i < anchors_.size(); ++i) {
            uint32_t const weak = static_cast<uint32_t>(anchors_[i] >> 32);
            if (i > 0 && static_cast<uint32_t>(anchors_[i - 1] >> 32) == weak) continue;
            size_t at = bucket_of(weak);
            while (buckets_[at].first_entry != 0) at = (at + 1) & (buckets_.size() - 1);
            buckets_[at] = {weak, static_cast<uint32_t>(i + 1)};
        }
    }

    size_t anchored() const { return anchors_.size(); }

    // Calls `visit` with each block whose anchor has the weak checksum `weak`.
    template <typename Visit>
    void for_each_anchored(uint32_t weak, Visit&& visit) const {
        uint32_t const bit = bit_of(weak);
        if ((bits_[bit / 64] >> (bit % 64) & 1) == 0) return;
        for (size_t at = bucket_of(weak); buckets_[at].first_entry != 0; at = (at + 1) & (buckets_.size() - 1)) {
            if (buckets_[at].weak != weak) continue;
            for (size_t i = buckets_[at].first_entry - 1;
                 i < anchors_.size() && static_cast<uint32_t>(anchors_[i] >> 32) == weak; ++i)
                visit(static_cast<size_t>(anchors_[i] & 0xFFFFFFFFu));
            return;
        }
    }

    // Calls `visit` with each block whose strong hash is `strong`.
    template <typename Visit>
    void for_each_with_strong(uint64_t strong, Visit&& visit) const {
        auto it = std::lower_bound(by_strong_.begin(), by_strong_.end(), std::pair<uint64_t, uint32_t>{strong, 0});
        for (; it != by_strong_.end() && it->first == strong; ++it) visit(static_cast<size_t>(it->second));
    }

private:
    struct Bucket {
        uint32_t weak = 0;
        uint32_t first_entry = 0;  // one past its index in anchors_; 0 for an empty bucket
    };
    // Not the anchor hash's top bits, which every anchor has clear.
    uint32_t bit_of(uint32_t weak) const { return detail::anchor_hash(weak) & bits_mask_; }
    size_t bucket_of(uint32_t weak) const {
        return static_cast<size_t>((uint64_t{weak} * 0x9E3779B97F4A7C15u) >> bucket_shift_);
    }

    std::vector<std::pair<uint64_t, uint32_t>> by_strong_;  // (strong, block), sorted
    std::vector<uint64_t> anchors_;                         // (anchor weak << 32 | block), sorted
    std::vector<uint64_t> bits_;
    uint32_t bits_mask_ = 0;
    std::vector<Bucket> buckets_;
    unsigned bucket_shift_ = 64;
};

// The sums of a window of `window` bytes of the value `byte`.
detail::WindowSums sums_of_run(unsigned char byte, uint32_t window) {
    uint32_t const a = window * byte;
    // b = byte * (window + (window - 1) + ... + 1), modulo 2^32.
    uint32_t const weights = static_cast<uint32_t>(uint64_t{window} * (window + 1) / 2);
    return {a, weights * byte};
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
// over a window of one block: at each anchor the table names the blocks
// whose anchors have its checksum, and for each the window one anchor
// offset back is the block's candidate start, where the block's strong
// hash decides. Where a block is found it is recorded for every block of
// that content the plan still lacks (repeated content such as runs of zeros
// fills all of its blocks at once), and the scan goes on right after it,
// testing the window there whole (the next block often follows, and a
// block without an anchor can only be met that way); otherwise it rolls
// one byte. A run of one byte value as long as a window is passed over at
// once: its windows are all the same.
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

    SoughtBlocks const sought(index, plan);
    size_t anchored_lacking = sought.anchored();
    uint32_t const window32 = index.block_size;
    size_t const capacity = kReadPiece + window + kAnchorReach;
    std::unique_ptr<char[]> const storage(new char[capacity]);
    char* const data = storage.get();
    auto const* bytes = reinterpret_cast<unsigned char const*>(data);
    uint64_t base = 0;    // the file offset of data[0]
    size_t filled = 0;    // bytes of data[] that hold the file
    size_t position = 0;  // the window's start in data[]
    bool end_of_file = false;

    auto stopped = [&] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
    // Keeps the bytes from an anchor's reach before the window on (and at
    // least the last block's worth, so that the file's tail is still at hand
    // at its end), then reads until the buffer is full or the file ends.
    auto refill = [&]() -> Result<void> {
        size_t const keep_from =
            std::min(position - std::min<size_t>(position, kAnchorReach), filled > window ? filled - window : 0);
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
        // The table holds the full-length blocks with anchors that were lacking.
        if (index.anchor_offset[block] != kNoAnchor && index.block_length(block) == window) --anchored_lacking;
    };
    auto check_tail_at = [&](size_t at) {
        if (!short_tail || plan.blocks[last_block] || filled - at < tail_length) return;
        if (block_strong_hash(std::string_view(data + at, tail_length)) == index.strong[last_block])
            record(last_block, base + at);
    };
    // Whether the window at `at` holds a sought block's content: records it
    // for every lacking block with that content.
    auto window_holds_a_block = [&](size_t at) {
        uint64_t const strong = block_strong_hash(std::string_view(data + at, window));
        bool holds = false;
        sought.for_each_with_strong(strong, [&](size_t block) {
            holds = true;
            record(block, base + at);
        });
        return holds;
    };
    // At the anchor at `at` with checksum `weak`: the start of a lacking
    // block found there, if any.
    auto block_at_anchor = [&](size_t at, uint32_t weak) -> std::optional<size_t> {
        size_t tried[kMostStartsPerAnchor];
        size_t tries = 0;
        std::optional<size_t> found;
        sought.for_each_anchored(weak, [&](size_t block) {
            if (found || tries == kMostStartsPerAnchor || plan.blocks[block]) return;
            // A start before the data held is before the file's start: the
            // buffer keeps an anchor's reach before the window.
            size_t const offset = index.anchor_offset[block];
            if (offset > at) return;
            size_t const start = at - offset;
            if (std::find(tried, tried + tries, start) != tried + tries) return;
            tried[tries++] = start;
            if (block_strong_hash(std::string_view(data + start, window)) != index.strong[block]) return;
            window_holds_a_block(start);
            found = start;
        });
        return found;
    };
    // Past the windows after the one at `at` that equal it: when that one is
    // a run of one byte value, so is every window while the same byte keeps
    // entering. Returns the last such window (`at` when there is none).
    auto past_run = [&](size_t at, size_t last_start, detail::WindowSums sums) {
        unsigned char const byte = bytes[at];
        if (bytes[at + window] != byte || sums.weak() != sums_of_run(byte, window32).weak()) return at;
        if (std::any_of(bytes + at, bytes + at + window, [byte](unsigned char other) { return other != byte; }))
            return at;
        while (at < last_start && bytes[at + window] == byte) ++at;
        return at;
    };

    QL_CHECK(refill());
    bool at_edge = true;  // the start of the data, or right after a found block
    while (lacking > 0 && !stopped()) {
        if (at_edge) {
            if (filled - position < window && !end_of_file) {
                QL_CHECK(refill());
                continue;
            }
            at_edge = false;
            check_tail_at(position);
            if (filled - position >= window && window_holds_a_block(position)) {
                position += window;
                at_edge = true;
                continue;
            }
        }
        if (anchored_lacking == 0) {
            // Nothing to roll for (only blocks met at an edge are sought):
            // read on to the file's end for its tail.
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

        auto sums = detail::sum_window(bytes + position, window);
        std::optional<size_t> found;
        for (;;) {
            size_t const last_start = filled - window;
            size_t at = position;
            for (;;) {
                at = detail::next_anchor(bytes, at, last_start, window32, sums);
                if (detail::is_anchor(sums.weak())) {
                    found = block_at_anchor(at, sums.weak());
                    if (found) break;
                    at = past_run(at, last_start, sums);
                }
                if (at == last_start) break;
                sums.roll(bytes[at], bytes[at + window], window32);
                ++at;
            }
            position = at;
            if (found || end_of_file || stopped()) break;
            // The window reached the end of the buffer: roll on into the next piece.
            QL_CHECK(refill());
            if (filled - position == window) break;  // the file ended just there
            sums.roll(bytes[position], bytes[position + window], window32);
            ++position;
        }
        if (!found) {
            if (end_of_file || filled - position == window) break;
            continue;
        }
        position = *found + window;
        at_edge = true;  // what followed the found block
    }

    // The file's last bytes: the buffer always keeps at least a block of them.
    if (lacking > 0 && !stopped() && end_of_file && filled >= tail_length) check_tail_at(filled - tail_length);
    return {};
}

}  // namespace ql::delta
