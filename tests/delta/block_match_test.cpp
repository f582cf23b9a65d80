// Finding a new file's blocks in local data: the cases a player's
// installation meets (an unchanged file, an insertion, an append, damage,
// the content under another name, an interrupted download, tiny and empty
// files), and the ranges left to fetch.
#include "delta/block_match.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "delta/detail/scan_kernels.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"

namespace ql::delta {
namespace {

using ql::testing::TempDir;
// Must equal the block size a default BlockIndexBuilder uses, since index_of relies on that
// default and the tests count offsets in kBlock.
constexpr uint32_t kBlock = kDefaultBlockSize;

using ql::testing::random_bytes;

// Builds the index in one update with the default block size.
BlockIndex index_of(std::string_view bytes) {
    BlockIndexBuilder builder;
    builder.update(bytes);
    return builder.finish();
}

// Scans `local` (written to a file) for the blocks of `wanted`.
struct Scan {
    // The order of the members matters: plan is constructed from index, and members are
    // initialized in the order they are declared.
    TempDir dir;
    BlockIndex index;
    ReusePlan plan;

    explicit Scan(std::string_view wanted) : index(index_of(wanted)), plan(index) {}

    // May be called several times. The plan is kept between calls, so each run adds to what
    // earlier ones found, and source is the number recorded for the blocks found in this run. A
    // failed ASSERT leaves only this function; the calling test goes on.
    void run(std::string_view local, uint32_t source = 0, std::string const& name = "local.bin") {
        auto path = dir.write(name, local);
        auto found = find_blocks(path, dir.path(), source, index, plan);
        ASSERT_TRUE(found.ok()) << found.error_text();
    }

    // Block numbers come out in ascending order, so tests can compare them with a plain list.
    std::vector<size_t> missing_blocks() const {
        std::vector<size_t> missing;
        for (size_t i = 0; i < plan.blocks.size(); ++i)
            if (!plan.blocks[i]) missing.push_back(i);
        return missing;
    }
};

// Each found block's bytes are the wanted block's bytes: where the plan
// says they lie in `local`, they are.
void expect_found_blocks_hold_their_content(Scan const& scan, std::string_view wanted, std::string_view local) {
    for (size_t i = 0; i < scan.plan.blocks.size(); ++i) {
        auto const& found = scan.plan.blocks[i];
        // Missing blocks are passed over, so an empty plan satisfies this check. Callers test
        // separately which blocks had to be found.
        if (!found) continue;
        auto const length = scan.index.block_length(i);
        // Checked first because substr silently shortens a range that passes the end, which would
        // blur the cause of a failure.
        ASSERT_LE(found->offset + length, local.size()) << i;
        EXPECT_EQ(local.substr(found->offset, length), wanted.substr(scan.index.block_offset(i), length)) << i;
    }
}

TEST(FindBlocks, AnIdenticalFileHoldsEveryBlockInPlace) {
    // Larger than one read, with a short last block.
    std::string const file = random_bytes(3 * 1024 * 1024 + 1234, 1);
    Scan scan(file);
    // A source other than the default 0 shows that the number passed in is the one recorded.
    scan.run(file, 4);
    EXPECT_TRUE(scan.plan.complete());
    for (size_t i = 0; i < scan.plan.blocks.size(); ++i) {
        ASSERT_TRUE(scan.plan.blocks[i]) << i;
        EXPECT_EQ(scan.plan.blocks[i]->source, 4u);
        EXPECT_EQ(scan.plan.blocks[i]->offset, scan.index.block_offset(i));
    }
    EXPECT_EQ(scan.plan.found_bytes(scan.index), file.size());
    EXPECT_TRUE(missing_ranges(scan.index, scan.plan).empty());
}

TEST(FindBlocks, AnInsertionAtTheFrontShiftsTheRest) {
    std::string const old_file = random_bytes(3 * 1024 * 1024 + 1234, 2);
    // Block 0 now holds 100 new bytes and 16284 old ones, so it occurs nowhere in the old file.
    // Block 1 starts at 16384 here and at 16284 there.
    std::string const new_file = random_bytes(100, 3) + old_file;
    Scan scan(new_file);
    scan.run(old_file);
    // Only the first block holds new bytes; the others, the short last one
    // included, lie 100 bytes earlier in the old file.
    EXPECT_EQ(scan.missing_blocks(), std::vector<size_t>{0});
    for (size_t i = 1; i < scan.plan.blocks.size(); ++i)
        EXPECT_EQ(scan.plan.blocks[i]->offset, scan.index.block_offset(i) - 100) << i;
    expect_found_blocks_hold_their_content(scan, new_file, old_file);
    // Missing data is fetched by whole blocks, so the 100 new bytes cost a full block.
    auto const ranges = missing_ranges(scan.index, scan.plan);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].offset, 0u);
    EXPECT_EQ(ranges[0].length, kBlock);
}

TEST(FindBlocks, AppendedBytesAreAllThatIsMissing) {
    std::string const old_file = random_bytes(40 * kBlock + 300, 4);
    // Block 40 grows from 300 to 5300 bytes. It is still shorter than a full block, so no block 41
    // appears.
    std::string const new_file = old_file + random_bytes(5000, 5);
    Scan scan(new_file);
    scan.run(old_file);
    // Blocks 0-39 as they were; block 40 holds the old tail and new bytes.
    EXPECT_EQ(scan.missing_blocks(), std::vector<size_t>{40});
    expect_found_blocks_hold_their_content(scan, new_file, old_file);
}

TEST(FindBlocks, DamagedBlocksAreExactlyTheMissingOnes) {
    std::string const file = random_bytes(30 * kBlock + 999, 6);
    std::string damaged = file;
    // One flipped bit in each block. Byte 77 also lies inside block 30, which has only 999 bytes.
    for (size_t block : {3, 17, 18, 30}) damaged[block * kBlock + 77] ^= 0x20;
    Scan scan(file);
    scan.run(damaged);
    EXPECT_EQ(scan.missing_blocks(), (std::vector<size_t>{3, 17, 18, 30}));
    expect_found_blocks_hold_their_content(scan, file, damaged);

    auto const ranges = missing_ranges(scan.index, scan.plan);
    // Four damaged blocks give three ranges, because 17 and 18 touch.
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].offset, 3u * kBlock);
    EXPECT_EQ(ranges[0].length, kBlock);
    EXPECT_EQ(ranges[1].offset, 17u * kBlock);  // neighbours joined
    EXPECT_EQ(ranges[1].length, 2u * kBlock);
    EXPECT_EQ(ranges[2].offset, 30u * kBlock);
    EXPECT_EQ(ranges[2].length, 999u);  // the short last block
    // 27 full blocks remain, 442368 bytes; the short block counts with its real length.
    EXPECT_EQ(scan.plan.found_bytes(scan.index), file.size() - 3 * kBlock - 999);
}

TEST(FindBlocks, AnotherFileWithTheContentIsNamedBySourceNumber) {
    std::string const file = random_bytes(12 * kBlock + 5, 7);
    Scan scan(file);
    // A scan that finds nothing still succeeds and leaves all 13 blocks open, the 5-byte last one
    // included.
    scan.run(random_bytes(20 * kBlock, 8), 1, "unrelated.bin");
    EXPECT_EQ(scan.missing_blocks().size(), 13u);
    // The content elsewhere, behind other bytes.
    std::string const other = random_bytes(5 * kBlock + 3, 9) + file + random_bytes(777, 10);
    scan.run(other, 7, "moved/renamed.bin");
    EXPECT_TRUE(scan.plan.complete());
    for (auto const& found : scan.plan.blocks) EXPECT_EQ(found->source, 7u);
    EXPECT_EQ(scan.plan.blocks[0]->offset, 5u * kBlock + 3);
    expect_found_blocks_hold_their_content(scan, file, other);
}

TEST(FindBlocks, ALaterSourceFillsOnlyWhatIsStillMissing) {
    std::string const file = random_bytes(10 * kBlock, 11);
    Scan scan(file);
    // Fills blocks 0 to 3 from source 1.
    scan.run(file.substr(0, 4 * kBlock), 1, "first.bin");
    scan.run(file, 2, "second.bin");
    EXPECT_TRUE(scan.plan.complete());
    // The second file holds all ten blocks, but those already found keep their first source.
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(scan.plan.blocks[i]->source, i < 4 ? 1u : 2u) << i;
}

TEST(FindBlocks, AnInterruptedDownloadGivesItsWholeBlocks) {
    std::string const file = random_bytes(2 * 1024 * 1024 + 4321, 12);
    // The download breaks off 500 bytes into block 100. That partial block cannot be confirmed by
    // its hash, so it counts as missing.
    std::string const prefix = file.substr(0, 100 * kBlock + 500);
    Scan scan(file);
    scan.run(prefix);
    auto const missing = scan.missing_blocks();
    ASSERT_FALSE(missing.empty());
    EXPECT_EQ(missing.front(), 100u);
    // The file has 129 blocks, so 29 are missing.
    EXPECT_EQ(missing.size(), scan.index.block_count() - 100);
    auto const ranges = missing_ranges(scan.index, scan.plan);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].offset, 100u * kBlock);
    // The range ends at the file's real end instead of a full block's: 463073 bytes from offset
    // 1638400.
    EXPECT_EQ(ranges[0].offset + ranges[0].length, file.size());
}

TEST(FindBlocks, TheShortLastBlockIsFoundWhereverItCanBe) {
    std::string const file = random_bytes(6 * kBlock + 2500, 13);
    // Block 6, the last one, has 2500 bytes.
    std::string const tail = file.substr(6 * kBlock);
    struct Case {
        char const* name;
        std::string local;
        bool tail_found;
    };
    // In the first case the tail is simply the end of the local file. In the next two other bytes
    // follow it, and it stands right behind the content of block 5. The last two differ from the
    // tail by one byte, missing or changed, so a near match must not count.
    Case const cases[] = {
        {"at the end behind other data", random_bytes(12345, 14) + tail, true},
        {"after the blocks, with more behind", file + random_bytes(3 * kBlock, 15), true},
        {"after blocks that moved", random_bytes(50, 16) + file.substr(0, 6 * kBlock) + tail + "junk", true},
        {"cut short", file.substr(0, file.size() - 1), false},
        {"its last byte changed", file.substr(0, file.size() - 1) + static_cast<char>(file.back() ^ 1), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Scan scan(file);
        scan.run(c.local);
        // Only the tail is decided by the case; whatever else was found is checked by content
        // below.
        EXPECT_EQ(scan.plan.blocks[6].has_value(), c.tail_found);
        expect_found_blocks_hold_their_content(scan, file, c.local);
    }
}

TEST(FindBlocks, AFileShorterThanABlock) {
    std::string const file = random_bytes(3000, 17);
    // The 3000 bytes are the whole local file, its start, or its end.
    for (auto const& local : {file, file + random_bytes(40000, 18), random_bytes(40000, 19) + file}) {
        Scan scan(file);
        ASSERT_EQ(scan.index.block_count(), 1u);
        scan.run(local);
        ASSERT_TRUE(scan.plan.blocks[0]);
        EXPECT_EQ(local.substr(scan.plan.blocks[0]->offset, 3000), file);
    }
    Scan scan(file);
    // Without its first byte the local file has 2999 bytes, too few to hold the block.
    scan.run(file.substr(1));
    EXPECT_FALSE(scan.plan.blocks[0]);
}

TEST(FindBlocks, EmptyFiles) {
    // With no blocks to look for, the plan is complete from the start, and scanning a local file
    // must still succeed.
    Scan nothing_wanted("");
    EXPECT_EQ(nothing_wanted.index.block_count(), 0u);
    nothing_wanted.run(random_bytes(5000, 20));
    EXPECT_TRUE(nothing_wanted.plan.complete());
    EXPECT_TRUE(missing_ranges(nothing_wanted.index, nothing_wanted.plan).empty());

    std::string const file = random_bytes(3 * kBlock + 10, 21);
    Scan scan(file);
    // An empty local file is no error either; run asserts that the scan succeeded.
    scan.run("");
    EXPECT_EQ(scan.missing_blocks().size(), 4u);
    auto const ranges = missing_ranges(scan.index, scan.plan);
    ASSERT_EQ(ranges.size(), 1u);
    // All four blocks join into one range of 3 * 16384 + 10 = 49162 bytes, not rounded up to a
    // full block.
    EXPECT_EQ(ranges[0].length, file.size());
}

TEST(FindBlocks, RepeatedContentFillsEveryBlockThatHoldsIt) {
    // Runs of zeros, as disk images and padded archives have.
    std::string const file = random_bytes(kBlock, 22) + std::string(8 * kBlock, '\0') + random_bytes(kBlock, 23);
    Scan scan(file);
    // A single block of zeros, at offset 6, has to serve all eight wanted ones: a match is not
    // used up by the first block that takes it.
    std::string const local = "header" + std::string(kBlock, '\0');
    scan.run(local);
    // Only the random blocks at both ends remain.
    EXPECT_EQ(scan.missing_blocks(), (std::vector<size_t>{0, 9}));
    expect_found_blocks_hold_their_content(scan, file, local);
}

// Blocks inside a long run of one byte value have no anchor (no window
// within reach differs from the run's); they are met right after the block
// found before them, and the blocks after them by their own anchors.
TEST(FindBlocks, BlocksWithoutAnAnchorAreFoundAfterTheBlockBeforeThem) {
    // A byte whose run is no anchor.
    char run_byte = 1;
    while (detail::is_anchor(RollingChecksum(std::string(kBlock, run_byte)).value())) ++run_byte;
    // Block 0 is random, blocks 1 to 3 are the run, and blocks 4 and 5 are random again.
    std::string const file =
        random_bytes(kBlock, 30) + std::string(3 * kBlock, run_byte) + random_bytes(2 * kBlock, 31);
    Scan scan(file);
    // Confirms that the data really creates the situation under test. Block 3 is left out because
    // its windows reach into the random bytes behind the run, where an anchor can turn up.
    ASSERT_EQ(scan.index.anchor_offset[1], kNoAnchor);
    ASSERT_EQ(scan.index.anchor_offset[2], kNoAnchor);
    // The shift of 100 bytes keeps every block away from its own offset.
    std::string const local = random_bytes(100, 32) + file;
    scan.run(local);
    EXPECT_TRUE(scan.plan.complete()) << scan.missing_blocks().size() << " missing";
    expect_found_blocks_hold_their_content(scan, file, local);
}

// Windows of all zeros are anchors; a long run of them where no block of
// zeros is sought is passed over at once, and what follows is found.
TEST(FindBlocks, ALongRunOfOneValueIsPassedOver) {
    // The premise of this test: if zeros were no anchor, the run would not put an anchor at each
    // of its positions and the case would prove nothing.
    ASSERT_TRUE(detail::is_anchor(RollingChecksum(std::string(kBlock, '\0')).value()));
    std::string const file = random_bytes(6 * kBlock, 33);
    Scan scan(file);
    // The run is longer than several reads and ends 5 bytes off a block boundary, so the first
    // wanted block starts at an odd place.
    std::string const local = std::string(3 * 1024 * 1024 + 5, '\0') + file;
    scan.run(local);
    EXPECT_TRUE(scan.plan.complete()) << scan.missing_blocks().size() << " missing";
    EXPECT_EQ(scan.plan.blocks[0]->offset, 3u * 1024 * 1024 + 5);
    expect_found_blocks_hold_their_content(scan, file, local);
}

TEST(FindBlocks, MatchesAtPiecesBoundaries) {
    // Blocks that straddle the reads of 1 MiB: after an odd shift, every
    // block boundary falls elsewhere relative to the reads.
    std::string const old_file = random_bytes(5 * 1024 * 1024, 24);
    // 1 MiB is exactly 64 blocks, so without a shift no block would straddle two reads. The last
    // shift puts the start of block 0 just 7 bytes before the end of the first read.
    for (size_t shift : {size_t{1}, size_t{kBlock - 1}, size_t{kBlock + 1}, size_t{1024 * 1024 - 7}}) {
        SCOPED_TRACE(shift);
        std::string const local = random_bytes(shift, 25) + old_file;
        Scan scan(old_file);
        scan.run(local);
        EXPECT_TRUE(scan.plan.complete()) << scan.missing_blocks().size() << " missing";
        EXPECT_EQ(scan.plan.blocks[0]->offset, shift);
        expect_found_blocks_hold_their_content(scan, old_file, local);
    }
}

TEST(FindBlocks, ARaisedStopEndsTheScan) {
    std::string const file = random_bytes(4 * kBlock, 26);
    Scan scan(file);
    auto path = scan.dir.write("local.bin", file);
    // Raised before the scan starts, so not even the first block may be recorded.
    std::atomic<bool> stop{true};
    // A stopped scan reports success, so a caller must look at the flag or the plan to tell it
    // from a finished one.
    ASSERT_TRUE(find_blocks(path, scan.dir.path(), 0, scan.index, scan.plan, &stop).ok());
    EXPECT_EQ(scan.missing_blocks().size(), 4u);
    // The same plan is used again: stopping leaves it fit for a later scan that completes it.
    stop = false;
    ASSERT_TRUE(find_blocks(path, scan.dir.path(), 0, scan.index, scan.plan, &stop).ok());
    EXPECT_TRUE(scan.plan.complete());
}

TEST(FindBlocks, FailsWhenTheFileCannotBeOpened) {
    Scan scan(random_bytes(kBlock, 27));
    // Both a file that does not exist and a folder given in place of a file are reported as
    // errors, and neither marks a block as found.
    auto missing = find_blocks(scan.dir.path() / "absent.bin", scan.dir.path(), 0, scan.index, scan.plan);
    EXPECT_FALSE(missing.ok());
    auto folder = find_blocks(scan.dir.path(), scan.dir.path(), 0, scan.index, scan.plan);
    EXPECT_FALSE(folder.ok());
    EXPECT_FALSE(scan.plan.blocks[0]);
}

TEST(MissingRanges, JoinsNeighboursInFileOrder) {
    // Filled in by hand, since only sizes and the presence of a source matter here. The file has
    // 24586 bytes, which makes 7 blocks, and the three lists need that same length.
    BlockIndex index;
    index.block_size = kSmallestBlockSize;
    index.file_size = 6 * kSmallestBlockSize + 10;
    index.anchor_weak.assign(7, 0);
    index.anchor_offset.assign(7, kNoAnchor);
    index.strong.assign(7, 0);
    struct Case {
        char const* found;                                  // one letter per block: x found, . missing
        std::vector<std::pair<uint64_t, uint64_t>> ranges;  // offset, length in bytes
    };
    uint64_t const b = kSmallestBlockSize;
    // In the third case blocks 0 and 1 give 8192 bytes from 0, block 3 gives 4096 from 12288, and
    // blocks 5 and 6 give 4096 + 10 = 4106 from 20480.
    Case const cases[] = {
        {"xxxxxxx", {}},
        {".......", {{0, 6 * b + 10}}},
        {"..x.x..", {{0, 2 * b}, {3 * b, b}, {5 * b, b + 10}}},
        {"x.....x", {{b, 5 * b}}},
        {"xxxxxx.", {{6 * b, 10}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.found);
        ReusePlan plan(index);
        for (size_t i = 0; i < 7; ++i)
            if (c.found[i] == 'x') plan.blocks[i] = BlockSource{0, i * b};
        auto const ranges = missing_ranges(index, plan);
        // Has to stop the test on a mismatch, as the loop below indexes both lists with the same
        // number.
        ASSERT_EQ(ranges.size(), c.ranges.size());
        for (size_t i = 0; i < ranges.size(); ++i) {
            EXPECT_EQ(ranges[i].offset, c.ranges[i].first) << i;
            EXPECT_EQ(ranges[i].length, c.ranges[i].second) << i;
        }
        // A plan is complete exactly when nothing is left to fetch.
        EXPECT_EQ(plan.complete(), c.ranges.empty());
    }
}

}  // namespace
}  // namespace ql::delta
