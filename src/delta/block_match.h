// Finding a published file's blocks in data the installation already holds:
// the earlier version at the file's name, a download interrupted earlier, a
// damaged copy, another local file. Each source is scanned once with a
// rolling checksum (a block found at any byte offset counts, so an insertion
// moves the rest without hiding it); a weak match is confirmed by the
// block's strong hash. Blocking: the download run calls it on the runtime's
// blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/result.h"
#include "delta/block_index.h"

namespace ql::delta {

// Where a block of the new file lies in local data.
struct BlockSource {
    uint32_t source = 0;  // the caller's number for the scanned file
    uint64_t offset = 0;  // of the block's first byte in that file
};

// For each block of the index: where it was found, if anywhere.
struct ReusePlan {
    explicit ReusePlan(BlockIndex const& index) : blocks(index.block_count()) {}
    std::vector<std::optional<BlockSource>> blocks;
    uint64_t found_bytes(BlockIndex const& index) const;
    bool complete() const;
};

// A run of consecutive blocks to fetch: bytes [offset, offset + length).
struct MissingRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// Scans the regular file at `path` (opened as platform::FileReader::
// open_regular with `root`) for blocks of `index` that `plan` still lacks,
// and records where they are under `source`. Reads the file once, front to
// back, in large pieces; memory stays at a few blocks whatever its size.
// `stop`, when raised, ends the scan early (what was found so far stays).
// Fails with the system's text when the file cannot be opened or read.
Result<void> find_blocks(std::filesystem::path const& path, std::filesystem::path const& root, uint32_t source,
                         BlockIndex const& index, ReusePlan& plan, std::atomic<bool> const* stop = nullptr);

// The blocks `plan` lacks, neighbours joined into one range, in file order.
std::vector<MissingRange> missing_ranges(BlockIndex const& index, ReusePlan const& plan);

}  // namespace ql::delta
