// The update check's verification of a generated installation, measured
// against `xxhsum -H0` over the same files in the same run, page cache warm
// (and, with --cold, with the files evicted from it first). Prints seconds,
// throughput and ratios: launcher/xxhsum for hashing one file at a time, and
// the speed-up of hashing on every core.
//
//   verify_bench [--dir DIR] [--runs N] [--cold] [--keep]
//
// DIR (default ./verify-bench-data) receives one 2 GiB file, 20,000 files of
// 64 KiB and 2,000 files of 1 MiB; it is removed afterwards unless --keep.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "update/update_check.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Tree {
    std::string name;
    std::vector<ql::records::FileEntry> entries;
    uint64_t bytes = 0;
};

// Incompressible content from a fast generator, hashed as it is written.
ql::records::FileEntry write_file(fs::path const& dir, std::string const& relative, uint64_t size, uint64_t seed) {
    fs::path const path = dir / relative;
    fs::create_directories(path.parent_path());
    XXH32_state_t* state = XXH32_createState();
    XXH32_reset(state, 0);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (uint64_t left = size; left > 0;) {
        for (auto& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        size_t const piece = static_cast<size_t>(std::min<uint64_t>(left, block.size() * sizeof(uint64_t)));
        out.write(reinterpret_cast<char const*>(block.data()), static_cast<std::streamsize>(piece));
        XXH32_update(state, block.data(), piece);
        left -= piece;
    }
    char hash[9];
    std::snprintf(hash, sizeof hash, "%08x", XXH32_digest(state));
    XXH32_freeState(state);
    ql::records::FileEntry entry;
    entry.name = path.filename().string();
    entry.path = relative;
    entry.size = size;
    entry.hash = hash;
    return entry;
}

Tree make_tree(fs::path const& dir, std::string name, std::string const& folder, size_t files, uint64_t size) {
    Tree tree;
    tree.name = std::move(name);
    for (size_t i = 0; i < files; ++i) {
        char relative[64];
        std::snprintf(relative, sizeof relative, "%s/%03zu/%05zu.dat", folder.c_str(), i / 1000, i);
        tree.entries.push_back(write_file(dir, relative, size, tree.name.size() * 1000003 + i));
        tree.bytes += size;
    }
    return tree;
}

// Wall-clock and processor time of one run. On a machine shared with other
// work the processor time (user + system, every thread) shows the cost of the
// work itself; the wall-clock time is what the player waits.
struct Timing {
    double wall = 0;
    double cpu = 0;
};

double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// `who` is RUSAGE_SELF for work in this process, RUSAGE_CHILDREN for a child
// that `work` waits for.
Timing time_of(int who, std::function<void()> const& work) {
    double const cpu_start = cpu_seconds(who);
    auto const start = Clock::now();
    work();
    return {std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds(who) - cpu_start};
}

// xxhsum -H0 over the tree's files, run from DIR with relative names, its
// output thrown away.
void run_xxhsum(fs::path const& dir, Tree const& tree) {
    std::vector<std::string> arguments{"xxhsum", "-H0"};
    for (auto const& entry : tree.entries) arguments.push_back(entry.path);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t const child = fork();
    if (child == 0) {
        // Its sums and its progress display both go nowhere.
        int const null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execvp("xxhsum", argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "xxhsum failed (status %d)\n", status);
        std::exit(1);
    }
}

// The launcher's own runtime shape: the hashing runs on the blocking pool,
// with a thread for each lane it may take.
ql::Verification verify_file_lists(std::vector<ql::records::FileEntry> const& entries, fs::path const& dir,
                                   ql::HashingConcurrency concurrency) {
    static ql::Runtime runtime(1, ql::kMaxHashingThreads);
    std::promise<ql::Result<ql::Verification>> reply;
    auto outcome = reply.get_future();
    runtime.spawn<ql::Verification>(ql::verify_file_lists(runtime, entries, {}, dir, std::nullopt, concurrency),
                                    [&](ql::Result<ql::Verification> done) { reply.set_value(std::move(done)); });
    auto verification = outcome.get();
    if (!verification.ok()) {
        std::fprintf(stderr, "verification failed: %s\n", verification.error_text().c_str());
        std::exit(1);
    }
    return std::move(*verification);
}

void verify(fs::path const& dir, Tree const& tree, ql::HashingConcurrency concurrency) {
    auto const verification = verify_file_lists(tree.entries, dir, concurrency);
    if (verification.count != 0) {
        std::fprintf(stderr, "%s: %llu files reported as needing update\n", tree.name.c_str(),
                     static_cast<unsigned long long>(verification.count));
        std::exit(1);
    }
}

void evict(fs::path const& dir, Tree const& tree) {
    for (auto const& entry : tree.entries) {
        int const fd = open((dir / entry.path).c_str(), O_RDONLY);
        if (fd >= 0) {
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
    }
}

Timing median(std::vector<Timing> const& timings) {
    std::vector<double> wall, cpu;
    for (auto const& timing : timings) {
        wall.push_back(timing.wall);
        cpu.push_back(timing.cpu);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " / " + five;
}

long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = "verify-bench-data";
    int runs = 3;
    bool cold = false;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string const option = argv[i];
        if (option == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (option == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (option == "--cold")
            cold = true;
        else if (option == "--keep")
            keep = true;
        else {
            std::fprintf(stderr, "usage: verify_bench [--dir DIR] [--runs N] [--cold] [--keep]\n");
            return 2;
        }
    }
    dir = fs::absolute(dir);
    fs::create_directories(dir);

    std::printf("generating the trees in %s ...\n", dir.c_str());
    std::fflush(stdout);
    std::vector<Tree> trees;
    trees.push_back(make_tree(dir, "one 2 GiB file", "large", 1, uint64_t{2} << 30));
    trees.push_back(make_tree(dir, "20,000 x 64 KiB", "small", 20000, 64 << 10));
    trees.push_back(make_tree(dir, "2,000 x 1 MiB", "medium", 2000, 1 << 20));
    Tree all;
    all.name = "all three";
    for (auto const& tree : trees) {
        all.entries.insert(all.entries.end(), tree.entries.begin(), tree.entries.end());
        all.bytes += tree.bytes;
    }
    trees.push_back(all);
    // Written back before anything is timed, so that no run pays for the
    // generation's write-back and eviction finds clean pages.
    sync();

    long const rss_before = max_rss_kib();
    verify(dir, all, ql::HashingConcurrency::OneFileAtATime);  // warms the page cache
    run_xxhsum(dir, all);
    long const rss_after = max_rss_kib();

    std::printf("\nwarm page cache, median of %d runs, %u hardware threads, load average %s\n", runs,
                std::thread::hardware_concurrency(), load_average().c_str());
    std::printf("%-16s %5s | %-19s | %-19s %6s | %-19s %7s\n", "", "", "xxhsum -H0", "launcher, 1 thread", "ratio",
                "launcher, per core", "speedup");
    std::printf("%-16s %5s | %9s %9s | %9s %9s %6s | %9s %9s %7s\n", "tree", "GiB", "wall s", "cpu s", "wall s",
                "cpu s", "cpu", "wall s", "cpu s", "wall");
    for (auto const& tree : trees) {
        std::vector<Timing> sequential, parallel, peer;
        for (int run = 0; run < runs; ++run) {
            // Interleaved, so that a burst of load elsewhere hits all three.
            peer.push_back(time_of(RUSAGE_CHILDREN, [&] { run_xxhsum(dir, tree); }));
            sequential.push_back(
                time_of(RUSAGE_SELF, [&] { verify(dir, tree, ql::HashingConcurrency::OneFileAtATime); }));
            parallel.push_back(time_of(RUSAGE_SELF, [&] { verify(dir, tree, ql::HashingConcurrency::OnePerCore); }));
        }
        Timing const s = median(sequential), p = median(parallel), x = median(peer);
        std::printf("%-16s %5.2f | %9.3f %9.3f | %9.3f %9.3f %6.3f | %9.3f %9.3f %6.2fx\n", tree.name.c_str(),
                    static_cast<double>(tree.bytes) / (1 << 30), x.wall, x.cpu, s.wall, s.cpu, s.cpu / x.cpu, p.wall,
                    p.cpu, s.wall / p.wall);
        std::fflush(stdout);
    }

    if (cold) {
        std::printf("\ncold page cache (files evicted before each run), all three trees, median of %d runs\n", runs);
        std::vector<Timing> sequential, parallel, peer;
        for (int run = 0; run < runs; ++run) {
            evict(dir, all);
            peer.push_back(time_of(RUSAGE_CHILDREN, [&] { run_xxhsum(dir, all); }));
            evict(dir, all);
            sequential.push_back(
                time_of(RUSAGE_SELF, [&] { verify(dir, all, ql::HashingConcurrency::OneFileAtATime); }));
            evict(dir, all);
            parallel.push_back(time_of(RUSAGE_SELF, [&] { verify(dir, all, ql::HashingConcurrency::OnePerCore); }));
        }
        Timing const s = median(sequential), p = median(parallel), x = median(peer);
        std::printf("xxhsum %.3f s, launcher one file at a time %.3f s (ratio %.3f), per core %.3f s (speedup %.2fx)\n",
                    x.wall, s.wall, s.wall / x.wall, p.wall, s.wall / p.wall);
    }

    std::printf("\npeak resident memory: %ld KiB before hashing, %ld KiB after hashing %.1f GiB\n", rss_before,
                rss_after, static_cast<double>(all.bytes) / (1 << 30));
    if (!keep) fs::remove_all(dir);
    return 0;
}
