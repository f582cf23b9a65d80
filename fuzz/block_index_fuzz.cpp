// The block index reader on arbitrary bytes, checked against the listed size
// the header itself claims (to reach past the size check) and against one
// taken from the input's tail: an index that reads must write back to
// exactly the input, with one record per block of the listed size, and a
// refusal must say why. Then a small scan: the input written to a file and
// searched for the blocks of an index of the input's own bytes turned
// around; every block found must hold the bytes the index describes.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "delta/block_index.h"
#include "delta/block_match.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(char const* what, std::string_view input) {
    std::fprintf(stderr, "%s (%zu input bytes)\n", what, input.size());
    std::abort();
}

uint64_t little_endian_u64(std::string_view bytes) {
    uint64_t value = 0;
    for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

void read_as_listed(std::string_view input, uint64_t listed_size) {
    auto index = ql::delta::read_block_index(input, listed_size);
    if (!index.ok()) {
        if (index.error_text().rfind("malformed block index: ", 0) != 0) fail("refusal without its prefix", input);
        return;
    }
    if (index->file_size != listed_size) fail("read an index of another size", input);
    if (index->anchor_weak.size() != index->strong.size() || index->anchor_offset.size() != index->strong.size())
        fail("anchor and strong counts differ", input);
    uint64_t covered = 0;
    for (size_t block = 0; block < index->block_count(); ++block) covered += index->block_length(block);
    if (covered != listed_size) fail("the blocks do not cover the file", input);
    if (input.size() > ql::delta::block_index_max_bytes(listed_size)) fail("read past the size cap", input);
    if (ql::delta::write_block_index(*index) != input) fail("does not write back to the input", input);
}

fs::path const& scan_file() {
    static fs::path const path = fs::temp_directory_path() / ("block_index_fuzz_" + std::to_string(::getpid()));
    // Gone when the fuzzer exits normally.
    static bool const removed_at_exit = std::atexit([] {
                                            std::error_code ignored;
                                            fs::remove(scan_file(), ignored);
                                        }) == 0;
    (void)removed_at_exit;
    return path;
}

void scan(std::string_view input) {
    fs::path const& path = scan_file();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    std::string turned(input.rbegin(), input.rend());
    turned += input.substr(0, input.size() / 2);
    ql::delta::BlockIndexBuilder builder(ql::delta::kSmallestBlockSize);
    builder.update(turned);
    auto const index = builder.finish();
    ql::delta::ReusePlan plan(index);
    std::atomic<bool> stop{false};
    if (!ql::delta::find_blocks(path, path.parent_path(), 3, index, plan, &stop).ok()) fail("scan failed", input);
    for (size_t block = 0; block < index.block_count(); ++block) {
        auto const& found = plan.blocks[block];
        if (!found) continue;
        uint32_t const length = index.block_length(block);
        if (found->source != 3 || found->offset + length > input.size()) fail("found outside the file", input);
        auto const bytes = input.substr(found->offset, length);
        if (ql::delta::block_strong_hash(bytes) != index.strong[block])
            fail("found a block where its bytes are not", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    std::string_view input(reinterpret_cast<char const*>(data), size);
    if (input.size() >= 20) read_as_listed(input, little_endian_u64(input.substr(12, 8)));
    if (input.size() >= 8) read_as_listed(input, little_endian_u64(input.substr(input.size() - 8)));
    read_as_listed(input, input.size());
    scan(input);
    return 0;
}
