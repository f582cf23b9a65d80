// The block scan's speed (find_blocks) on a generated file, page cache warm,
// against XXH64 over the same file read the same way in the same run: the
// fastest a pass that looks at every byte can be. Two cases:
//   no matches   the index of other content: one roll and one probe per
//                byte, the scan's worst case;
//   all matches  the file's own index: a block summed and hashed afresh
//                after every jump.
// Prints MB/s on this thread's CPU time (the machine is shared with other
// builds; waiting for a core is no part of the cost) and wall time.
//
//   delta_scan_bench [--dir DIR] [--size MIB] [--runs N] [--keep]
//
// DIR (default ./delta-scan-bench-data) receives one file of MIB (default
// 1024) MiB; it is removed afterwards unless --keep.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "delta/block_index.h"
#include "delta/block_match.h"

namespace {

namespace fs = std::filesystem;

struct Times {
    double cpu_seconds = 0;
    double wall_seconds = 0;
};

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The best of `runs` (the least disturbed by other work on the machine).
Times best_of(int runs, std::function<void()> const& work) {
    Times best{1e30, 1e30};
    for (int i = 0; i < runs; ++i) {
        auto const wall_start = std::chrono::steady_clock::now();
        double const cpu_start = thread_cpu_seconds();
        work();
        best.cpu_seconds = std::min(best.cpu_seconds, thread_cpu_seconds() - cpu_start);
        best.wall_seconds = std::min(
            best.wall_seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count());
    }
    return best;
}

// Incompressible bytes from a fast generator, `seed` choosing the stream.
void fill(std::vector<uint64_t>& words, uint64_t& state) {
    for (auto& word : words) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        word = state;
    }
}

// Writes `bytes` of the stream `seed` to `path` and returns its index.
ql::delta::BlockIndex write_file(fs::path const& path, uint64_t bytes, uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ql::delta::BlockIndexBuilder builder;
    std::vector<uint64_t> words(1 << 17);  // 1 MiB
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (uint64_t left = bytes; left > 0;) {
        fill(words, state);
        size_t const piece = static_cast<size_t>(std::min<uint64_t>(left, words.size() * sizeof(uint64_t)));
        out.write(reinterpret_cast<char const*>(words.data()), static_cast<std::streamsize>(piece));
        builder.update(std::string_view(reinterpret_cast<char const*>(words.data()), piece));
        left -= piece;
    }
    return builder.finish();
}

// The index of the stream `seed` without writing it anywhere.
ql::delta::BlockIndex index_of_stream(uint64_t bytes, uint64_t seed) {
    ql::delta::BlockIndexBuilder builder;
    std::vector<uint64_t> words(1 << 17);
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (uint64_t left = bytes; left > 0;) {
        fill(words, state);
        size_t const piece = static_cast<size_t>(std::min<uint64_t>(left, words.size() * sizeof(uint64_t)));
        builder.update(std::string_view(reinterpret_cast<char const*>(words.data()), piece));
        left -= piece;
    }
    return builder.finish();
}

// The peer: XXH64 of the whole file, read in pieces of 1 MiB as the scan reads.
uint64_t xxh64_of_file(fs::path const& path) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open");
        std::exit(1);
    }
    XXH64_state_t* state = XXH64_createState();
    XXH64_reset(state, 0);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t const got = ::read(fd, buffer.data(), buffer.size());
        if (got <= 0) break;
        XXH64_update(state, buffer.data(), static_cast<size_t>(got));
    }
    ::close(fd);
    uint64_t const digest = XXH64_digest(state);
    XXH64_freeState(state);
    return digest;
}

void print(char const* what, uint64_t bytes, Times times, Times peer) {
    double const mb = static_cast<double>(bytes) / 1e6;
    std::printf("%-22s %8.0f MB/s cpu %8.0f MB/s wall   %.2fx of XXH64's time (cpu)\n", what, mb / times.cpu_seconds,
                mb / times.wall_seconds, times.cpu_seconds / peer.cpu_seconds);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = "delta-scan-bench-data";
    uint64_t mib = 1024;
    int runs = 3;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (arg == "--size" && i + 1 < argc)
            mib = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (arg == "--keep")
            keep = true;
        else {
            std::fprintf(stderr, "usage: delta_scan_bench [--dir DIR] [--size MIB] [--runs N] [--keep]\n");
            return 2;
        }
    }
    uint64_t const bytes = mib * 1024 * 1024;
    fs::create_directories(dir);
    fs::path const file = dir / "scan.bin";
    std::printf("generating %llu MiB ...\n", static_cast<unsigned long long>(mib));
    ql::delta::BlockIndex const own_index = write_file(file, bytes, 1);
    ql::delta::BlockIndex const other_index = index_of_stream(bytes, 2);

    // Warms the page cache too.
    uint64_t digest = 0;
    Times const peer = best_of(runs, [&] { digest = xxh64_of_file(file); });

    auto scan = [&](ql::delta::BlockIndex const& index, size_t& found) {
        ql::delta::ReusePlan plan(index);
        auto result = ql::delta::find_blocks(file, dir, 0, index, plan);
        if (!result.ok()) {
            std::fprintf(stderr, "find_blocks: %s\n", result.error_text().c_str());
            std::exit(1);
        }
        found = static_cast<size_t>(
            std::count_if(plan.blocks.begin(), plan.blocks.end(), [](auto const& block) { return block.has_value(); }));
    };
    size_t found_none = 0;
    size_t found_all = 0;
    Times const none = best_of(runs, [&] { scan(other_index, found_none); });
    Times const all = best_of(runs, [&] { scan(own_index, found_all); });

    std::printf("file %llu MiB, %zu blocks of %u bytes, best of %d runs, XXH64 %016llx\n",
                static_cast<unsigned long long>(mib), own_index.block_count(), own_index.block_size, runs,
                static_cast<unsigned long long>(digest));
    print("XXH64 (peer)", bytes, peer, peer);
    print("scan, no matches", bytes, none, peer);
    print("scan, all matches", bytes, all, peer);
    std::printf("blocks found: %zu of %zu (no matches), %zu of %zu (all matches)\n", found_none,
                other_index.block_count(), found_all, own_index.block_count());
    if (!keep) fs::remove_all(dir);
    return found_none == 0 && found_all == own_index.block_count() ? 0 : 1;
}
