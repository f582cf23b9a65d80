// A file's block index: what a client needs to find, in any data it already
// holds, the parts of the published file it does not have to fetch. The
// publisher writes one beside each larger published file; the download run
// reads it, scans local files for its blocks and fetches only the rest.
// The format is in docs/publishing.md ("Block indexes").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ql::delta {

// The block size the publisher uses: small enough that a changed region costs
// little beyond itself, large enough that the index stays far below 0.1 % of
// the data (14 bytes per block).
inline constexpr uint32_t kDefaultBlockSize = 16 * 1024;
// Sizes a reader accepts: powers of two in this range.
inline constexpr uint32_t kSmallestBlockSize = 4 * 1024;
inline constexpr uint32_t kLargestBlockSize = 1024 * 1024;
// A block's anchor (see BlockIndex) lies within this many bytes of its start.
inline constexpr uint32_t kAnchorReach = 4096;
inline constexpr uint16_t kNoAnchor = 0xFFFF;
// Files at least this large get an index; smaller ones are fetched whole.
inline constexpr uint64_t kIndexedFileMinSize = 256 * 1024;
// Where the indexes lie on the server: a folder beside the trees, holding
// each tree's indexes under the files' own relative paths
// ("block-index/game-files/data/world.pak").
inline constexpr char kBlockIndexFolder[] = "block-index";

// The rolling checksum of a window of bytes (two 16-bit sums), which can be
// moved along the data one byte at a time in constant time.
class RollingChecksum {
public:
    // The checksum of `window`.
    explicit RollingChecksum(std::string_view window);
    // Moves the window one byte on: `leaving` drops off its start, `entering`
    // joins its end. The window's length stays the same.
    // Inline, so that a caller rolling byte by byte keeps the sums in
    // registers.
    void roll(unsigned char leaving, unsigned char entering) {
        // Both sums are kept modulo 2^32, which 2^16 divides: value() takes
        // their low halves, exactly the sums modulo 2^16.
        a_ += uint32_t{entering} - uint32_t{leaving};
        b_ += a_ - length_ * uint32_t{leaving};
    }
    uint32_t value() const { return (a_ & 0xFFFFu) | (b_ << 16); }

private:
    uint32_t a_ = 0;
    uint32_t b_ = 0;
    uint32_t length_ = 0;
};

// The strong hash of one block: XXH64, seed 0.
uint64_t block_strong_hash(std::string_view block);

// Block k holds bytes [k * block_size, min((k + 1) * block_size, file_size)).
// Its anchor is the first window of block_size bytes, starting at or after
// the block's start and less than kAnchorReach bytes after it, that is an
// anchor (delta/detail/scan_kernels.h: chosen by its bytes alone) and lies
// within the file: the window at offset anchor_offset from the block's
// start, whose weak checksum is anchor_weak. A scan of other data tests
// blocks only where it meets an anchor and steps back by the offset to the
// block's start. A block with no such window (the short last block, the
// last full ones when the file ends first, long runs of one byte value) has
// kNoAnchor and anchor_weak 0; it is found right after a block found before
// it, at the start of the data, or as the same content as another block.
struct BlockIndex {
    uint32_t block_size = kDefaultBlockSize;
    uint64_t file_size = 0;
    std::vector<uint32_t> anchor_weak;
    std::vector<uint16_t> anchor_offset;
    std::vector<uint64_t> strong;  // block_strong_hash of each block
    // Every block is block_size long but the last, which holds the rest.
    size_t block_count() const { return strong.size(); }
    uint64_t block_offset(size_t block) const { return uint64_t{block} * block_size; }
    uint32_t block_length(size_t block) const;
    bool operator==(BlockIndex const&) const = default;
};

// Builds the index of a file whose bytes are fed in order, in any pieces.
// A block is finished once the bytes its anchor may lie in have come (or the
// file has ended).
class BlockIndexBuilder {
public:
    explicit BlockIndexBuilder(uint32_t block_size = kDefaultBlockSize);
    void update(std::string_view bytes);
    BlockIndex finish();

private:
    void add_block(std::string_view block_and_after);

    BlockIndex index_;
    std::string pending_;  // from the start of the first unfinished block
    size_t consumed_ = 0;  // bytes of pending_ before that start
};

// The index as published: little-endian, "QLBLOCK2", block size (u32), file
// size (u64), then per block its anchor's weak checksum (u32), its anchor's
// offset (u16) and its strong hash (u64).
std::string write_block_index(BlockIndex const& index);

// The most bytes the index of a file of `listed_size` can hold; the download
// run reads no more.
uint64_t block_index_max_bytes(uint64_t listed_size);

// Reads a published index for a file the list gives `listed_size`. Fails
// with "malformed block index: {what}" on a wrong magic (an index of an
// earlier layout included), a block size that is not a power of two in
// range, a file size other than the listed one, a length other than the
// header and one record per block (sizes checked without overflow), or an
// anchor that lies out of its reach or past the file's end.
Result<BlockIndex> read_block_index(std::string_view bytes, uint64_t listed_size);

}  // namespace ql::delta
