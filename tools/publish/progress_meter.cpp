/*
 * Adds up files and bytes reported by several threads and prints the totals to a stream, throttled
 * by time. The public methods take mutex_ and then call the _locked helpers, which rely on it
 * being held and must not lock it again. Finishing bypasses the throttle, so the last totals are
 * shown.
 */
#include "tools/publish/progress_meter.h"

#include "tools/publish/terminal.h"

namespace ql::publish {

ProgressMeter::ProgressMeter(std::string label, size_t total_files, uint64_t total_bytes, std::FILE* out)
    : label_(std::move(label)),
      total_files_(total_files),
      total_bytes_(total_bytes),
      out_(out),
      terminal_(out != nullptr && is_terminal(out)) {}

void ProgressMeter::bytes_done(uint64_t bytes) {
    std::lock_guard lock(mutex_);
    bytes_ += bytes;
    maybe_print_locked();
}

void ProgressMeter::file_done(uint64_t bytes) {
    std::lock_guard lock(mutex_);
    ++files_;
    bytes_ += bytes;
    maybe_print_locked();
}

void ProgressMeter::maybe_print_locked() {
    auto now = std::chrono::steady_clock::now();
    // A terminal gets a line redrawn in place; a log gets a line now and then.
    auto interval = terminal_ ? std::chrono::milliseconds(500) : std::chrono::milliseconds(2000);
    if (now - last_print_ >= interval) {
        last_print_ = now;
        print_locked(false);
    }
}

void ProgressMeter::finish() {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    print_locked(true);
}

void ProgressMeter::print_locked(bool final) {
    if (out_ == nullptr) return;
    constexpr double kMiB = 1024.0 * 1024.0;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::fprintf(out_, "%s%s %zu/%zu files, %.1f/%.1f MiB", terminal_ ? "\r" : "", label_.c_str(), files_, total_files_,
                 static_cast<double>(bytes_) / kMiB, static_cast<double>(total_bytes_) / kMiB);
    if (final) std::fprintf(out_, " in %.1f s", seconds);
    // On a terminal the newline waits for the final line, and until then each \r overwrites the
    // line before. Counts only grow, so a new line is never shorter and leaves no old characters
    // behind.
    std::fputs(terminal_ && !final ? "" : "\n", out_);
    std::fflush(out_);
}

}  // namespace ql::publish
