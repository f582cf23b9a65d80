// Progress of a long pass over a release (copying and hashing, verifying),
// printed to a stream at most twice a second: "hashing 12/40 files,
// 123.4/345.0 MiB". Safe to feed from several worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace ql::publish {

class ProgressMeter {
public:
    // `out` may be null: then nothing is printed.
    ProgressMeter(std::string label, size_t total_files, uint64_t total_bytes, std::FILE* out);

    // Bytes of a file still in progress (a large file moves the meter too).
    void bytes_done(uint64_t bytes);
    // A file finished, with the bytes not yet reported through bytes_done.
    void file_done(uint64_t bytes);
    // Prints the final line (once).
    void finish();

private:
    void maybe_print_locked();
    void print_locked(bool final);

    std::string label_;
    size_t total_files_;
    uint64_t total_bytes_;
    std::FILE* out_;
    bool terminal_;
    std::mutex mutex_;
    size_t files_ = 0;
    uint64_t bytes_ = 0;
    bool finished_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_print_{};
};

}  // namespace ql::publish
