// The block index: the rolling checksum against its written definition, the
// builder fed in any pieces (each block's anchor where the definition puts
// it), the published form read back, and every refusal of the reader.
#include "delta/block_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "delta/detail/scan_kernels.h"
#include "support/test_bytes.h"

namespace ql::delta {
namespace {

using ql::testing::random_bytes;

// The checksum exactly as docs/publishing.md defines it, summed naively.
uint32_t checksum_by_definition(std::string_view window) {
    // 64-bit sums cannot overflow here: for the largest window, 1 MiB of 0xFF bytes, b stays near
    // 1.4 * 10^14. The reduction modulo 2^16 can therefore wait until the end.
    uint64_t a = 0;
    uint64_t b = 0;
    uint64_t const n = window.size();
    for (size_t i = 0; i < window.size(); ++i) {
        uint64_t const x = static_cast<unsigned char>(window[i]);
        a += x;
        // The first byte weighs n and the last weighs 1, so b depends on the order of the bytes
        // while a does not.
        b += (n - i) * x;
    }
    // The sum a fills the low 16 bits and b the high 16 bits of the result.
    return static_cast<uint32_t>((a % 65536) + 65536 * (b % 65536));
}

TEST(RollingChecksum, MatchesItsDefinition) {
    // "abc": a = 97 + 98 + 99 = 294, b = 3*97 + 2*98 + 1*99 = 586.
    EXPECT_EQ(RollingChecksum("abc").value(), 294u + 65536u * 586u);
    // An empty window is valid and has both sums zero.
    EXPECT_EQ(RollingChecksum("").value(), 0u);
    // Both sums past 2^16: 0xFF bytes of every block size.
    for (uint32_t length : {kSmallestBlockSize, kDefaultBlockSize, kLargestBlockSize}) {
        // For 4096 bytes, a = 1044480, which leaves 61440 modulo 2^16, and b = 2139617280, which
        // leaves 63488.
        std::string const high(length, '\xff');
        EXPECT_EQ(RollingChecksum(high).value(), checksum_by_definition(high)) << length;
    }
    // Lengths around the sixteen bytes the summing takes at a time.
    std::string const text = random_bytes(70001, 1);
    for (size_t length : {1, 15, 16, 17, 33, 4095, 70000, 70001}) {
        auto const window = std::string_view(text).substr(0, length);
        EXPECT_EQ(RollingChecksum(window).value(), checksum_by_definition(window)) << length;
    }
}

TEST(RollingChecksum, RollingEqualsSummingAfresh) {
    // The random part is followed by runs of the highest and the lowest byte value, so rolling
    // meets large sums, no change at all inside a run, and the jump from 0xFF to 0.
    std::string const data = random_bytes(20000, 2) + std::string(9000, '\xff') + std::string(9000, '\0');
    for (size_t length : {size_t{1}, size_t{7}, size_t{4096}, size_t{16384}}) {
        SCOPED_TRACE(length);
        RollingChecksum rolling(std::string_view(data).substr(0, length));
        for (size_t start = 1; start + length <= data.size(); ++start) {
            // The byte leaving at the front comes first, the byte entering at the back second.
            // With length 7 and start 1, data[0] leaves and data[7] enters, giving the window of
            // bytes 1 to 7.
            rolling.roll(static_cast<unsigned char>(data[start - 1]),
                         static_cast<unsigned char>(data[start + length - 1]));
            // Summing afresh costs a whole window, so only every 997th position and the last one
            // are compared. Each value builds on the one before, so an error in an unchecked step
            // is normally still there at the next comparison.
            if (start % 997 == 0 || start + length == data.size()) {
                ASSERT_EQ(rolling.value(), checksum_by_definition(std::string_view(data).substr(start, length)))
                    << start;
            }
        }
    }
}

// The other tests here compare stored hashes with block_strong_hash itself, so they would still
// pass if its seed or algorithm changed. These fixed values are what catches a change that would
// make indexes already written useless.
TEST(BlockStrongHash, IsXxh64SeedZero) {
    // Published values of XXH64 with seed 0.
    EXPECT_EQ(block_strong_hash(""), 0xEF46DB3751D8E999ull);
    EXPECT_EQ(block_strong_hash("a"), 0xD24EC4F1A98C6E5Bull);
}

TEST(BlockIndexBuilder, AnyPiecesGiveTheSameIndex) {
    uint32_t const block = kSmallestBlockSize;
    // The sizes cover an empty file, one byte, both sides of a block boundary, an exact multiple,
    // and longer files with a short last block.
    for (size_t size : {size_t{0}, size_t{1}, size_t{block - 1}, size_t{block}, size_t{block + 1},
                        size_t{3 * block + 17}, size_t{8 * block}, size_t{40 * block + 5}}) {
        SCOPED_TRACE(size);
        // The size doubles as the seed, so each size has its own data and a failure can be
        // repeated.
        std::string const data = random_bytes(size, static_cast<unsigned>(size));
        BlockIndexBuilder whole(block);
        whole.update(data);
        BlockIndex const index = whole.finish();

        EXPECT_EQ(index.block_size, block);
        EXPECT_EQ(index.file_size, size);
        // The division rounds up: 3 * 4096 + 17 = 12305 bytes give 16400 / 4096 = 4 blocks, and an
        // empty file gives none.
        ASSERT_EQ(index.block_count(), (size + block - 1) / block);
        ASSERT_EQ(index.strong.size(), index.block_count());
        // Running end of the blocks seen so far. Comparing each offset with it, and the final
        // value with the file size, shows that the blocks cover the file without gaps or overlaps.
        uint64_t covered = 0;
        for (size_t i = 0; i < index.block_count(); ++i) {
            EXPECT_EQ(index.block_offset(i), covered);
            auto const slice = std::string_view(data).substr(covered, index.block_length(i));
            EXPECT_EQ(index.strong[i], block_strong_hash(slice)) << i;
            // The anchor: the first window of a block's length from the
            // block's start on that is an anchor, within reach and within
            // the file.
            std::optional<size_t> anchor;
            // The window may run on into the next block but not past the file's end. With 40 *
            // 4096 + 5 bytes, block 39 can only try offsets 0 to 5, and the 5-byte block 40 cannot
            // try one.
            for (size_t offset = 0; offset < kAnchorReach && covered + offset + block <= size; ++offset) {
                if (detail::is_anchor(
                        RollingChecksum(std::string_view(data).substr(covered + offset, block)).value())) {
                    anchor = offset;
                    break;
                }
            }
            if (anchor) {
                EXPECT_EQ(index.anchor_offset[i], *anchor) << i;
                EXPECT_EQ(index.anchor_weak[i],
                          checksum_by_definition(std::string_view(data).substr(covered + *anchor, block)))
                    << i;
            } else {
                // A block without an anchor stores a zero checksum beside the marker. The reader
                // refuses any other checksum there, so the builder must not leave a stale one
                // behind.
                EXPECT_EQ(index.anchor_offset[i], kNoAnchor) << i;
                EXPECT_EQ(index.anchor_weak[i], 0u) << i;
            }
            covered += index.block_length(i);
        }
        EXPECT_EQ(covered, size);

        // Odd pieces, some straddling blocks, some longer than one.
        BlockIndexBuilder pieces(block);
        // Seeded apart from the data, yet repeatable for each size.
        std::mt19937 cut(static_cast<unsigned>(size) + 5);
        for (size_t at = 0; at < size;) {
            // A piece is 0 to 8194 bytes long, so update is also handed empty pieces, which must
            // change nothing. For size 0 the loop does not run, and finish is called with no
            // update before it.
            size_t const piece = std::min<size_t>(size - at, cut() % (2 * block + 3));
            pieces.update(std::string_view(data).substr(at, piece));
            at += piece;
        }
        // Compares the whole index, so block size, file size and every record must be independent
        // of how the bytes were cut.
        EXPECT_EQ(pieces.finish(), index);
    }
}

TEST(BlockIndex, WrittenAndReadBack) {
    // Five full blocks and a short one of 123 bytes, 82043 bytes in six blocks.
    std::string const data = random_bytes(5 * kDefaultBlockSize + 123, 9);
    BlockIndexBuilder builder;
    builder.update(data);
    BlockIndex const index = builder.finish();
    std::string const written = write_block_index(index);

    // The layout: magic, block size, file size, then 14 bytes per block
    // (anchor checksum, anchor offset, strong hash), little-endian.
    ASSERT_EQ(written.size(), 20u + 14u * 6u);
    EXPECT_EQ(written.substr(0, 8), "QLBLOCK2");
    // The explicit length is needed because the bytes include zeros, at which a plain literal
    // would end. 16384 is 0x4000, stored as 00 40 00 00.
    EXPECT_EQ(written.substr(8, 4), std::string("\x00\x40\x00\x00", 4));                   // 16384
    EXPECT_EQ(written.substr(12, 8), std::string("\x7b\x40\x01\x00\x00\x00\x00\x00", 8));  // 82043
    auto little_endian = [&](size_t at, int length) {
        uint64_t value = 0;
        // Goes from the highest byte down: 7b 40 01 becomes 0x01, then 0x0140, then 0x01407b,
        // which is 82043.
        for (int i = length - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(written[at + i]);
        return value;
    };
    // The first record starts right after the 20-byte header: checksum at 20, offset at 24, strong
    // hash at 26.
    EXPECT_EQ(little_endian(20, 4), index.anchor_weak[0]);
    EXPECT_EQ(little_endian(24, 2), index.anchor_offset[0]);
    EXPECT_EQ(little_endian(26, 8), index.strong[0]);
    EXPECT_NE(index.anchor_offset[0], kNoAnchor) << "random data has an anchor within reach";
    EXPECT_EQ(index.anchor_offset[5], kNoAnchor) << "the short last block has none";
    // The bound knows only the file size, so it assumes blocks of 4096: 21 blocks and 314 bytes
    // here, against the 104 written.
    EXPECT_LE(written.size(), block_index_max_bytes(data.size()));

    // The reader is also given the size the file is expected to have, and compares the header with
    // it.
    auto read = read_block_index(written, data.size());
    ASSERT_TRUE(read.ok()) << read.error_text();
    EXPECT_EQ(*read, index);

    // An empty file: a header and nothing else.
    BlockIndexBuilder empty;
    std::string const empty_index = write_block_index(empty.finish());
    EXPECT_EQ(empty_index.size(), 20u);
    auto read_empty = read_block_index(empty_index, 0);
    ASSERT_TRUE(read_empty.ok()) << read_empty.error_text();
    EXPECT_EQ(read_empty->block_count(), 0u);
}

TEST(BlockIndex, MaxBytesCoversEveryBlockSize) {
    // 4096 and 4097 lie on either side of a block boundary, giving bounds of 34 and 48 bytes.
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{4096}, uint64_t{4097}, uint64_t{1} << 30}) {
        SCOPED_TRACE(size);
        // The smallest accepted block size gives the longest index.
        EXPECT_EQ(block_index_max_bytes(size), 20 + 14 * ((size + 4095) / 4096));
    }
    // The expected value is written out because the formula in the loop would wrap: adding 4095 to
    // the largest 64-bit size leaves 4094, which divides to no blocks. The function has to round
    // up without that overflow.
    EXPECT_EQ(block_index_max_bytes(std::numeric_limits<uint64_t>::max()), 20 + 14 * (uint64_t{1} << 52));
}

// A header for the refusal cases: magic, block size, file size.
std::string header(std::string_view magic, uint32_t block_size, uint64_t file_size) {
    // Put together by hand instead of with write_block_index, so that a case can hold values no
    // builder would produce.
    std::string out(magic);
    // Lowest byte first; the cast keeps just the low eight bits of each shifted value.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(block_size >> shift));
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>(file_size >> shift));
    return out;
}

// One record: anchor checksum, anchor offset, strong hash.
std::string record(uint32_t anchor_weak, uint16_t anchor_offset, uint64_t strong) {
    // The fields are appended without padding, 4 + 2 + 8 = 14 bytes.
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(anchor_weak >> shift));
    for (int shift = 0; shift < 16; shift += 8) out.push_back(static_cast<char>(anchor_offset >> shift));
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>(strong >> shift));
    return out;
}

TEST(ReadBlockIndex, RefusesWhatIsNotAnIndexOfTheListedFile) {
    // Two blocks of 4096 in a file of 5000: the first block's anchor may lie
    // up to 904 bytes on, the second (short) block has none.
    std::string const records_of_two = record(7, 904, 1) + record(0, kNoAnchor, 2);
    // The expected text is the start of the message, and listed_size is passed to the reader as
    // the size known from outside the index.
    struct Case {
        char const* name;
        std::string bytes;
        uint64_t listed_size;
        char const* expected;
    };
    // Some inputs break more than one rule, so the expected texts also fix the order of the
    // checks. The earlier layout has 44 bytes where 48 would be due, but must be refused for its
    // magic, not for its length.
    Case const cases[] = {
        {"empty", "", 0, "malformed block index: truncated: 0 bytes, shorter than its header"},
        {"half a header", header("QLBLOCK2", 4096, 5000).substr(0, 13), 5000,
         "malformed block index: truncated: 13 bytes, shorter than its header"},
        {"wrong magic", header("QLBLOCK3", 4096, 5000) + records_of_two, 5000,
         "malformed block index: not a block index (wrong magic)"},
        {"the earlier layout", header("QLBLOCK1", 4096, 5000) + std::string(24, '\x01'), 5000,
         "malformed block index: not a block index (wrong magic)"},
        {"block size not a power of two", header("QLBLOCK2", 5000, 5000) + record(0, kNoAnchor, 0), 5000,
         "malformed block index: block size 5000 is not a power of two from 4096 to 1048576"},
        {"block size too small", header("QLBLOCK2", 2048, 4096) + records_of_two, 4096,
         "malformed block index: block size 2048 is not a power of two from 4096 to 1048576"},
        {"block size too large", header("QLBLOCK2", 2 * 1024 * 1024, 5000) + record(0, kNoAnchor, 0), 5000,
         "malformed block index: block size 2097152 is not a power of two from 4096 to 1048576"},
        {"block size zero", header("QLBLOCK2", 0, 5000) + records_of_two, 5000,
         "malformed block index: block size 0 is not a power of two"},
        {"file size other than listed", header("QLBLOCK2", 4096, 5000) + records_of_two, 5001,
         "malformed block index: file size 5000, list says 5001"},
        {"truncated records", header("QLBLOCK2", 4096, 5000) + records_of_two.substr(0, 27), 5000,
         "malformed block index: truncated: 47 bytes, 48 expected"},
        {"trailing bytes", header("QLBLOCK2", 4096, 5000) + records_of_two + "x", 5000,
         "malformed block index: trailing bytes: 49 bytes, 48 expected"},
        {"empty file with a record", header("QLBLOCK2", 4096, 0) + record(0, kNoAnchor, 0), 0,
         "malformed block index: trailing bytes: 34 bytes, 20 expected"},
        {"an anchor whose window passes the file's end",
         header("QLBLOCK2", 4096, 5000) + record(7, 905, 1) + record(0, kNoAnchor, 2), 5000,
         "malformed block index: block 0 has its anchor at 905, out of its reach"},
        {"an anchor past the reach",
         header("QLBLOCK2", 4096, 20000) + record(7, 4096, 1) + record(0, kNoAnchor, 2) + record(0, kNoAnchor, 2) +
             record(0, kNoAnchor, 2) + record(0, kNoAnchor, 2),
         20000, "malformed block index: block 0 has its anchor at 4096, out of its reach"},
        {"the short last block with an anchor", header("QLBLOCK2", 4096, 5000) + record(7, 0, 1) + record(7, 0, 2),
         5000, "malformed block index: block 1 has its anchor at 0, out of its reach"},
        {"no anchor but its checksum", header("QLBLOCK2", 4096, 5000) + record(7, 0, 1) + record(3, kNoAnchor, 2), 5000,
         "malformed block index: block 1 has no anchor but an anchor checksum"},
        // 2^52 blocks: 14 bytes each would overflow any 32-bit length and
        // are far beyond the input; refused before anything is allocated.
        {"huge block count", header("QLBLOCK2", 4096, std::numeric_limits<uint64_t>::max()) + records_of_two,
         std::numeric_limits<uint64_t>::max(),
         "malformed block index: truncated: 48 bytes, 63050394783186964 expected"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_block_index(c.bytes, c.listed_size);
        ASSERT_FALSE(read.ok());
        // Searching backwards from position 0 can only match at the start, so a message may go on
        // after the expected text, as it does for block size zero.
        EXPECT_EQ(read.error_text().rfind(c.expected, 0), 0u) << read.error_text();
    }
    // The same bytes with the right length and size are an index.
    EXPECT_TRUE(read_block_index(header("QLBLOCK2", 4096, 5000) + records_of_two, 5000).ok());
}

}  // namespace
}  // namespace ql::delta
