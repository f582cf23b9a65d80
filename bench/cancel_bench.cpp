// How quickly a cancel ends a download run that waits on a silent server.
// Against the loopback HTTPS test server, each run requests one file whose
// server either sends the response head and then holds the body, or sends no
// head at all. Once the run is waiting, the cancel flag is raised; the figure
// is the time from that raise to the "download-complete" event. Prints
// min / median / max over the runs of each case beside the 100 ms aim.
//
//   cancel_bench [RUNS]    (default 20)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/event_sink.h"
#include "layout/server_layout.h"
#include "records/records.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "update/download.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kAimMs = 100.0;

// Records when the run announced its file start and its end.
class TimingHost final : public ql::EventSink {
public:
    void emit(std::string_view name, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        if (name == "download-progress") file_started_ = true;
        if (name == "download-complete") {
            completed_at_ = Clock::now();
            completion_ = std::move(payload_json);
        }
        changed_.notify_all();
    }

    // Waits (with a generous guard) for the first progress event: the
    // response head has arrived and the run waits for body bytes.
    bool wait_for_file_start() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return file_started_; });
    }
    bool wait_for_completion() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return completed_at_.has_value(); });
    }
    Clock::time_point completed_at() const { return *completed_at_; }
    std::string const& completion() const { return completion_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool file_started_ = false;
    std::optional<Clock::time_point> completed_at_;
    std::string completion_;
};

enum class Silence { BodyHeld, NoHead };

// One run: milliseconds from the raised flag to "download-complete", or a
// negative value when the run did not end as a cancel.
double one_run(ql::Runtime& runtime, ql::testing::TestServer& server, Silence silence, int index) {
    std::string const name = "stalled-" + std::to_string(index) + ".dat";
    std::string const path = "/launcher-files/" + std::string(ql::kGameFilesTree) + "/" + name;
    ql::testing::Reply reply = ql::testing::Reply::ok(std::string(4096, 's'));
    reply.fault = silence == Silence::BodyHeld ? ql::testing::Reply::Fault::StallMidBody
                                               : ql::testing::Reply::Fault::StallBeforeHeaders;
    reply.fault_offset = 0;
    server.set(path, reply);

    ql::testing::TempDir install;
    TimingHost host;
    ql::DownloadCancelFlag cancel_flag{false};
    ql::records::DownloadUpdatesArgs args;
    args.files_to_download.push_back({name, ql::kGameFilesTree, 4096});
    std::promise<ql::Result<void>> outcome;
    runtime.spawn<void>(
        ql::download_updates(runtime, host, cancel_flag, install.path(), server.settings(), std::move(args)),
        [&](ql::Result<void> result) { outcome.set_value(std::move(result)); });

    // Wait until the run is parked on the silent server: after its file start
    // when the head came, after the server saw the request when it did not.
    if (silence == Silence::BodyHeld) {
        if (!host.wait_for_file_start()) return -1;
    } else {
        for (auto const guard = Clock::now() + 30s; server.requests(path) == 0 && Clock::now() < guard;)
            std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(100ms);  // well inside the wait, not at its edge

    Clock::time_point const raised = Clock::now();
    cancel_flag.store(true);
    if (!host.wait_for_completion()) return -1;
    ql::Result<void> result = outcome.get_future().get();
    if (result || result.error_text() != "Download cancelled") {
        std::fprintf(stderr, "cancel_bench: run ended with %s / %s\n", result ? "success" : result.error_text().c_str(),
                     host.completion().c_str());
        return -1;
    }
    return std::chrono::duration<double, std::milli>(host.completed_at() - raised).count();
}

void report(char const* label, std::vector<double> figures) {
    std::sort(figures.begin(), figures.end());
    double const median = figures.size() % 2 ? figures[figures.size() / 2]
                                             : (figures[figures.size() / 2 - 1] + figures[figures.size() / 2]) / 2;
    std::printf("%-28s runs %3zu  min %7.2f ms  median %7.2f ms  max %7.2f ms  (aim <= %.0f ms: %s)\n", label,
                figures.size(), figures.front(), median, figures.back(), kAimMs,
                figures.back() <= kAimMs ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
    int const runs = argc > 1 ? std::atoi(argv[1]) : 20;
    if (runs <= 0) {
        std::fprintf(stderr, "usage: cancel_bench [RUNS]\n");
        return 2;
    }
    ql::testing::TestServer server;
    ql::Runtime runtime;
    int index = 0;
    for (auto [silence, label] :
         {std::pair{Silence::BodyHeld, "head sent, body held"}, std::pair{Silence::NoHead, "no response head"}}) {
        std::vector<double> figures;
        for (int run = 0; run < runs; ++run) {
            double const ms = one_run(runtime, server, silence, index++);
            if (ms < 0) {
                std::fprintf(stderr, "cancel_bench: %s: run %d did not end as a cancel\n", label, run);
                return 1;
            }
            figures.push_back(ms);
        }
        report(label, std::move(figures));
    }
    return 0;
}
