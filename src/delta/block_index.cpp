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

constexpr char kMagic[8] = {'Q', 'L', 'B', 'L', 'O', 'C', 'K', '1'};
constexpr uint64_t kHeaderBytes = 8 + 4 + 8;
constexpr uint64_t kRecordBytes = 4 + 8;

void put_u32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void put_u64(std::string& out, uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

uint32_t get_u32(unsigned char const* at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

uint64_t get_u64(unsigned char const* at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

// Blocks of a file of `file_size` bytes; cannot overflow (a quotient plus
// one is at most the file size when block_size >= 2).
uint64_t block_count_of(uint64_t file_size, uint32_t block_size) {
    return file_size / block_size + (file_size % block_size != 0 ? 1 : 0);
}

// The index's length for `blocks` blocks, or nothing when it would not fit
// in 64 bits.
std::optional<uint64_t> index_length(uint64_t blocks) {
    if (blocks > (std::numeric_limits<uint64_t>::max() - kHeaderBytes) / kRecordBytes) return std::nullopt;
    return kHeaderBytes + blocks * kRecordBytes;
}

bool block_size_accepted(uint32_t block_size) {
    return std::has_single_bit(block_size) && block_size >= kSmallestBlockSize && block_size <= kLargestBlockSize;
}

Error malformed(std::string const& what) {
    return error("malformed block index: " + what);
}

}  // namespace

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
    return static_cast<uint32_t>(file_size - block_offset(block));
}

BlockIndexBuilder::BlockIndexBuilder(uint32_t block_size) {
    assert(block_size_accepted(block_size));
    index_.block_size = block_size;
}

void BlockIndexBuilder::update(std::string_view bytes) {
    index_.file_size += bytes.size();
    auto add_block = [this](std::string_view block) {
        index_.weak.push_back(RollingChecksum(block).value());
        index_.strong.push_back(block_strong_hash(block));
    };
    size_t const block_size = index_.block_size;
    while (!bytes.empty()) {
        // Whole blocks straight from the caller's bytes; only a block split
        // across two pieces is gathered first.
        if (pending_.empty() && bytes.size() >= block_size) {
            add_block(bytes.substr(0, block_size));
            bytes.remove_prefix(block_size);
            continue;
        }
        size_t const taken = std::min(block_size - pending_.size(), bytes.size());
        pending_.append(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
        if (pending_.size() == block_size) {
            add_block(pending_);
            pending_.clear();
        }
    }
}

BlockIndex BlockIndexBuilder::finish() {
    if (!pending_.empty()) {
        index_.weak.push_back(RollingChecksum(pending_).value());
        index_.strong.push_back(block_strong_hash(pending_));
        pending_.clear();
    }
    BlockIndex finished = std::move(index_);
    index_ = BlockIndex{};
    index_.block_size = finished.block_size;
    return finished;
}

std::string write_block_index(BlockIndex const& index) {
    assert(index.weak.size() == index.strong.size());
    std::string out;
    out.reserve(static_cast<size_t>(kHeaderBytes + kRecordBytes * index.block_count()));
    out.append(kMagic, sizeof kMagic);
    put_u32(out, index.block_size);
    put_u64(out, index.file_size);
    for (size_t block = 0; block < index.block_count(); ++block) {
        put_u32(out, index.weak[block]);
        put_u64(out, index.strong[block]);
    }
    return out;
}

uint64_t block_index_max_bytes(uint64_t listed_size) {
    return index_length(block_count_of(listed_size, kSmallestBlockSize)).value_or(std::numeric_limits<uint64_t>::max());
}

Result<BlockIndex> read_block_index(std::string_view bytes, uint64_t listed_size) {
    if (bytes.size() < kHeaderBytes)
        return malformed("truncated: " + std::to_string(bytes.size()) + " bytes, shorter than its header");
    auto const* at = reinterpret_cast<unsigned char const*>(bytes.data());
    if (std::memcmp(at, kMagic, sizeof kMagic) != 0) return malformed("not a block index (wrong magic)");
    uint32_t const block_size = get_u32(at + 8);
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
    index.weak.resize(static_cast<size_t>(blocks));
    index.strong.resize(static_cast<size_t>(blocks));
    unsigned char const* record = at + kHeaderBytes;
    for (size_t block = 0; block < index.weak.size(); ++block, record += kRecordBytes) {
        index.weak[block] = get_u32(record);
        index.strong[block] = get_u64(record + 4);
    }
    return index;
}

}  // namespace ql::delta
