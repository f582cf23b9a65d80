/*
 * Cuts a file into equal blocks and records, for each, a strong hash and the position and checksum
 * of one anchor window. The builder buffers bytes as they come through update() and hands each
 * block, with the bytes after it, to add_block(); finish() handles what is left and gives the
 * index away. write_block_index() and read_block_index() turn it into bytes and back through the
 * put_ and get_ helpers, so header and record layout must change in both together. The three
 * per-block vectors run in parallel: entry k in each belongs to block k.
 */
#include "delta/block_index.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "delta/detail/scan_kernels.h"

namespace ql::delta {
namespace {

// Spelled as single characters so that no terminating null is stored and sizeof kMagic is exactly
// the 8 bytes written.
constexpr char kMagic[8] = {'Q', 'L', 'B', 'L', 'O', 'C', 'K', '2'};
constexpr uint64_t kHeaderBytes = 8 + 4 + 8;
// Anchor checksum, anchor offset and strong hash, packed without padding.
constexpr uint64_t kRecordBytes = 4 + 2 + 8;

// Shifting rather than copying memory keeps the output little-endian on any host: 0x4000 becomes
// 00 40 00 00.
void put_u32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void put_u16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void put_u64(std::string& out, uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

uint32_t get_u32(unsigned char const* at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

uint16_t get_u16(unsigned char const* at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

uint64_t get_u64(unsigned char const* at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

// Blocks of a file of `file_size` bytes; cannot overflow (a quotient plus
// one is at most the file size when block_size >= 2).
uint64_t block_count_of(uint64_t file_size, uint32_t block_size) {
    // With 4096-byte blocks, 10000 bytes make 2 + 1 = 3 blocks; an empty file makes none.
    return file_size / block_size + (file_size % block_size != 0 ? 1 : 0);
}

// The index's length for `blocks` blocks, or nothing when it would not fit
// in 64 bits.
std::optional<uint64_t> index_length(uint64_t blocks) {
    if (blocks > (std::numeric_limits<uint64_t>::max() - kHeaderBytes) / kRecordBytes) return std::nullopt;
    return kHeaderBytes + blocks * kRecordBytes;
}

bool block_size_accepted(uint32_t block_size) {
    // Zero has no bit set and is refused, so a size accepted here can be divided by.
    return std::has_single_bit(block_size) && block_size >= kSmallestBlockSize && block_size <= kLargestBlockSize;
}

Error malformed(std::string const& what) {
    return error("malformed block index: " + what);
}

}  // namespace

// The length is kept because roll() needs it: the window's first byte counts length_ times in b_.
// For bytes 1, 2, 3, a is 6 and b is 3 + 4 + 3 = 10.
RollingChecksum::RollingChecksum(std::string_view window) : length_(static_cast<uint32_t>(window.size())) {
    auto const sums = detail::sum_window(reinterpret_cast<unsigned char const*>(window.data()), window.size());
    a_ = sums.a;
    b_ = sums.b;
}

uint64_t block_strong_hash(std::string_view block) {
    return XXH64(block.data(), block.size(), 0);
}

uint32_t BlockIndex::block_length(size_t block) const {
    assert(block < block_count());
    if (block + 1 < block_count()) return block_size;
    // For 10000 bytes in 4096-byte blocks, block 2 starts at 8192 and holds 1808. When the file
    // divides evenly, this gives a full block.
    return static_cast<uint32_t>(file_size - block_offset(block));
}

BlockIndexBuilder::BlockIndexBuilder(uint32_t block_size) {
    assert(block_size_accepted(block_size));
    index_.block_size = block_size;
}

// Finishes the block at the start of `bytes`, which hold the block and what
// follows it in the file, as far as its anchor may lie.
void BlockIndexBuilder::add_block(std::string_view bytes) {
    uint32_t const block_size = index_.block_size;
    // The view may run up to kAnchorReach - 1 bytes past the block, so it is cut back before
    // hashing; a short last block is hashed at its own length.
    index_.strong.push_back(block_strong_hash(bytes.substr(0, std::min<size_t>(block_size, bytes.size()))));
    uint16_t anchor = kNoAnchor;
    uint32_t anchor_weak = 0;
    if (bytes.size() >= block_size) {
        // The windows that start within reach and end within the file.
        auto const* data = reinterpret_cast<unsigned char const*>(bytes.data());
        // With 4096-byte blocks and 5000 bytes at hand, the last window that fits starts at 904.
        size_t const last_start = std::min<size_t>(kAnchorReach - 1, bytes.size() - block_size);
        auto sums = detail::sum_window(data, block_size);
        size_t const at = detail::next_anchor(data, 0, last_start, block_size, sums);
        // The search also stops at last_start when it met no anchor, so the sums of the window it
        // stopped at must be tested again.
        if (detail::is_anchor(sums.weak())) {
            anchor = static_cast<uint16_t>(at);
            anchor_weak = sums.weak();
        }
    }
    // Pushed even without an anchor, or later entries would shift against the strong hashes.
    index_.anchor_offset.push_back(anchor);
    index_.anchor_weak.push_back(anchor_weak);
}

void BlockIndexBuilder::update(std::string_view bytes) {
    index_.file_size += bytes.size();
    pending_.append(bytes);
    // A block is finished once every window its anchor may be has come.
    size_t const block_size = index_.block_size;
    // The last possible window starts at kAnchorReach - 1: for 16 KiB blocks, 16384 + 4095 = 20479
    // bytes.
    size_t const reached = block_size + kAnchorReach - 1;
    while (pending_.size() - consumed_ >= reached) {
        add_block(std::string_view(pending_).substr(consumed_, reached));
        // Moves on by one block only, since the bytes after it were just looked at and belong to
        // the next block.
        consumed_ += block_size;
    }
    // Erasing once per call, not per block, moves the remaining bytes only once.
    if (consumed_ > 0) {
        pending_.erase(0, consumed_);
        consumed_ = 0;
    }
}

BlockIndex BlockIndexBuilder::finish() {
    size_t const block_size = index_.block_size;
    size_t const reached = block_size + kAnchorReach - 1;
    // More than one block can be left: with 4 KiB blocks up to 8190 bytes wait here, which make
    // two. substr() shortens the view at the file's end.
    while (consumed_ < pending_.size()) {
        add_block(std::string_view(pending_).substr(consumed_, reached));
        consumed_ += std::min(block_size, pending_.size() - consumed_);
    }
    pending_.clear();
    consumed_ = 0;
    BlockIndex finished = std::move(index_);
    // A moved-from index has unspecified contents, so it is replaced, keeping the block size for a
    // next file.
    index_ = BlockIndex{};
    index_.block_size = finished.block_size;
    return finished;
}

std::string write_block_index(BlockIndex const& index) {
    assert(index.anchor_weak.size() == index.strong.size() && index.anchor_offset.size() == index.strong.size());
    std::string out;
    out.reserve(static_cast<size_t>(kHeaderBytes + kRecordBytes * index.block_count()));
    out.append(kMagic, sizeof kMagic);
    put_u32(out, index.block_size);
    put_u64(out, index.file_size);
    for (size_t block = 0; block < index.block_count(); ++block) {
        put_u32(out, index.anchor_weak[block]);
        put_u16(out, index.anchor_offset[block]);
        put_u64(out, index.strong[block]);
    }
    return out;
}

uint64_t block_index_max_bytes(uint64_t listed_size) {
    // The real block size is unknown before reading, and the smallest one gives the longest index:
    // 1 MiB makes 256 blocks, 20 + 256 * 14 = 3604 bytes.
    return index_length(block_count_of(listed_size, kSmallestBlockSize)).value_or(std::numeric_limits<uint64_t>::max());
}

Result<BlockIndex> read_block_index(std::string_view bytes, uint64_t listed_size) {
    if (bytes.size() < kHeaderBytes)
        return malformed("truncated: " + std::to_string(bytes.size()) + " bytes, shorter than its header");
    auto const* at = reinterpret_cast<unsigned char const*>(bytes.data());
    if (std::memcmp(at, kMagic, sizeof kMagic) != 0) return malformed("not a block index (wrong magic)");
    uint32_t const block_size = get_u32(at + 8);
    // Must come before block_count_of(), which divides by this value.
    if (!block_size_accepted(block_size))
        return malformed("block size " + std::to_string(block_size) + " is not a power of two from " +
                         std::to_string(kSmallestBlockSize) + " to " + std::to_string(kLargestBlockSize));
    uint64_t const file_size = get_u64(at + 12);
    if (file_size != listed_size)
        return malformed("file size " + std::to_string(file_size) + ", list says " + std::to_string(listed_size));
    uint64_t const blocks = block_count_of(file_size, block_size);
    auto const expected = index_length(blocks);
    if (!expected) return malformed(std::to_string(blocks) + " blocks are more than an index can hold");
    if (bytes.size() < *expected)
        return malformed("truncated: " + std::to_string(bytes.size()) + " bytes, " + std::to_string(*expected) +
                         " expected");
    if (bytes.size() > *expected)
        return malformed("trailing bytes: " + std::to_string(bytes.size()) + " bytes, " + std::to_string(*expected) +
                         " expected");

    // The length matched, so `blocks` records lie in `bytes`: the vectors
    // are no larger than the input.
    BlockIndex index;
    index.block_size = block_size;
    index.file_size = file_size;
    index.anchor_weak.resize(static_cast<size_t>(blocks));
    index.anchor_offset.resize(static_cast<size_t>(blocks));
    index.strong.resize(static_cast<size_t>(blocks));
    unsigned char const* record = at + kHeaderBytes;
    for (size_t block = 0; block < index.strong.size(); ++block, record += kRecordBytes) {
        index.anchor_weak[block] = get_u32(record);
        index.anchor_offset[block] = get_u16(record + 4);
        index.strong[block] = get_u64(record + 6);
        uint16_t const anchor = index.anchor_offset[block];
        // Tested first because kNoAnchor is itself beyond kAnchorReach and would be refused below.
        if (anchor == kNoAnchor) {
            if (index.anchor_weak[block] != 0)
                return malformed("block " + std::to_string(block) + " has no anchor but an anchor checksum");
            continue;
        }
        // The anchor's window ends within the file: block_offset(block) is
        // below file_size, and the rest cannot overflow.
        if (anchor >= kAnchorReach || file_size - index.block_offset(block) < uint64_t{anchor} + block_size)
            return malformed("block " + std::to_string(block) + " has its anchor at " + std::to_string(anchor) +
                             ", out of its reach");
    }
    return index;
}

}  // namespace ql::delta
