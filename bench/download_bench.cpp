// The launcher's side of the download bench: a download run driven through
// `download_updates` by a minimal host, against the file server the bench
// script starts. Prints the run's outcome, the number of progress events, and
// the process's resident memory just before the run (idle) and at its peak.
//
//   download_bench BASE_URL CA_FILE INSTALL_DIR LIST_FILE [SPEED_LIMIT_MIB_S]
//
// LIST_FILE holds "PATH SIZE" per line; each path is fetched from the
// "game-files" folder below BASE_URL.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "base/event_sink.h"
#include "layout/server_layout.h"
#include "records/records.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "update/download.h"

namespace {

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(char const* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string prefix = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

// Counts the run's progress events; holds its runtime and cancel flag.
class BenchHost final : public ql::EventSink {
public:
    void emit(std::string_view name, std::string) override {
        if (name == "download-progress") progress_events.fetch_add(1);
    }
    ql::Runtime& runtime() { return runtime_; }
    ql::DownloadCancelFlag& cancel_flag() { return cancel_flag_; }

    std::atomic<unsigned long> progress_events{0};

private:
    ql::Runtime runtime_;
    ql::DownloadCancelFlag cancel_flag_{false};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: download_bench BASE_URL CA_FILE INSTALL_DIR LIST_FILE [SPEED_LIMIT_MIB_S]\n");
        return 2;
    }
    ql::Settings settings;
    settings.file_server_base_url = argv[1];
    settings.ca_file = argv[2];
    // QL_BENCH_REQUESTS_AHEAD=0 measures the run with one request at a time.
    if (char const* ahead = std::getenv("QL_BENCH_REQUESTS_AHEAD"))
        settings.requests_ahead = std::strtoull(ahead, nullptr, 10);
    BenchHost host;

    ql::records::DownloadUpdatesArgs args;
    std::ifstream list(argv[4]);
    std::string line;
    while (std::getline(list, line)) {
        std::istringstream fields(line);
        ql::records::FileToDownload item;
        item.source = ql::kGameFilesTree;
        if (fields >> item.path >> item.size) args.files_to_download.push_back(item);
    }
    if (argc == 6) args.speed_limit_mbps = std::stod(argv[5]);

    long idle_kib = status_kib("VmRSS");
    auto started = std::chrono::steady_clock::now();
    std::promise<ql::Result<void>> outcome;
    host.runtime().spawn<void>(
        ql::download_updates(host.runtime(), host, host.cancel_flag(), argv[3], settings, std::move(args)),
        [&](ql::Result<void> result) { outcome.set_value(std::move(result)); });
    ql::Result<void> result = outcome.get_future().get();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    long peak_kib = status_kib("VmHWM");

    if (!result) {
        std::fprintf(stderr, "download_bench: %s\n", result.error_text().c_str());
        return 1;
    }
    std::printf("download_bench: run %.3f s, %lu progress events, idle RSS %ld KiB, peak RSS %ld KiB\n", seconds,
                host.progress_events.load(), idle_kib, peak_kib);
    return 0;
}
