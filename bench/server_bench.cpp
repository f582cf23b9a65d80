// Figures for the server content code, each beside a peer measured in the
// same run:
//  1. fetch_version against the HTTPS test server on loopback (a fresh client
//     per call, as every command builds its own) beside the curl command line
//     fetching the same URL (curl's own transfer time, and its wall time with
//     process start), and beside a blocking in-process libcurl fetch.
//  2. Decrypting and reading a file list of 100,000 entries: time, and peak
//     memory beyond the envelope itself, beside the envelope's size.
// Usage: server_bench [iterations]
#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "records/records.h"
#include "runtime/http_client.h"
#include "runtime/runtime.h"
#include "server/envelope.h"
#include "server/file_server.h"
#include "support/test_envelope.h"
#include "support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using ql::testing::kTestContentKey;

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this thread: the figure that background load does not inflate.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// One fetch_version on a fresh client, waited for from this thread.
std::optional<std::string> fetch_version_once(ql::Runtime& runtime, ql::Settings const& settings) {
    std::promise<ql::Result<std::optional<std::string>>> done;
    auto task = [](ql::Runtime& rt, ql::Settings s) -> asio::awaitable<ql::Result<std::optional<std::string>>> {
        QL_CO_TRY(auto client, ql::HttpClient::build(rt, s, std::chrono::seconds(30)));
        co_return co_await ql::fetch_version(*client, s);
    };
    runtime.spawn<std::optional<std::string>>(
        task(runtime, settings), [&](ql::Result<std::optional<std::string>> r) { done.set_value(std::move(r)); });
    auto outcome = done.get_future().get();
    return outcome.ok() ? *outcome : std::nullopt;
}

size_t discard_body(char*, size_t size, size_t count, void*) {
    return size * count;
}

// A blocking libcurl fetch with a fresh handle: the same TLS and HTTP work,
// with none of the event-loop plumbing.
bool libcurl_fetch_once(std::string const& url, std::string const& ca_file) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard_body);
    CURLcode result = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return result == CURLE_OK;
}

// The curl command line: its own transfer time (seconds, from -w) and the
// wall time of the whole process.
struct CurlRun {
    double transfer_ms = -1;
    double wall_ms = -1;
};

CurlRun curl_command_once(std::string const& url, std::string const& ca_file) {
    std::string command = "curl -s -o /dev/null -w '%{time_total}' --cacert '" + ca_file + "' '" + url + "'";
    auto start = Clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    char output[64] = {};
    size_t read = fread(output, 1, sizeof output - 1, pipe);
    int status = pclose(pipe);
    CurlRun run;
    run.wall_ms = milliseconds_since(start);
    if (status == 0 && read > 0) run.transfer_ms = std::atof(output) * 1000;
    return run;
}

void bench_fetch_version(int iterations) {
    ql::testing::TestServer server;
    server.set("/launcher-files/version.xq",
               ql::testing::Reply::ok(ql::testing::seal_envelope(R"({"version":"1.4.2"})", kTestContentKey)));
    ql::Settings settings = server.settings();
    std::string url = settings.file_server_base_url + "/version.xq";
    ql::Runtime runtime(2, 2);

    // Warm up every side once (certificate loading, page cache, curl binary).
    if (fetch_version_once(runtime, settings) != "1.4.2") {
        std::printf("fetch_version: FAILED against the loopback server\n");
        return;
    }
    libcurl_fetch_once(url, settings.ca_file);
    bool have_curl = curl_command_once(url, settings.ca_file).transfer_ms >= 0;

    std::vector<double> ours, libcurl, curl_transfer, curl_wall;
    for (int i = 0; i < iterations; ++i) {
        // Interleaved, so that background load hits every side alike.
        auto start = Clock::now();
        auto version = fetch_version_once(runtime, settings);
        ours.push_back(milliseconds_since(start));
        if (version != "1.4.2") std::printf("fetch_version: wrong answer in iteration %d\n", i);
        start = Clock::now();
        libcurl_fetch_once(url, settings.ca_file);
        libcurl.push_back(milliseconds_since(start));
        if (have_curl) {
            auto run = curl_command_once(url, settings.ca_file);
            curl_transfer.push_back(run.transfer_ms);
            curl_wall.push_back(run.wall_ms);
        }
    }
    double our_median = median(ours);
    std::printf("fetch_version over HTTPS on loopback, %d calls, median per call (fresh client each):\n", iterations);
    std::printf("  launcher fetch_version (request + decrypt + read): %8.3f ms\n", our_median);
    std::printf("  in-process libcurl, blocking, fresh handle:        %8.3f ms   ratio launcher/libcurl = %.2f\n",
                median(libcurl), our_median / median(libcurl));
    if (have_curl) {
        std::printf("  curl command line, its own time_total:             %8.3f ms   ratio launcher/curl = %.2f\n",
                    median(curl_transfer), our_median / median(curl_transfer));
        std::printf("  curl command line, wall time with process start:   %8.3f ms   ratio launcher/curl = %.2f\n",
                    median(curl_wall), our_median / median(curl_wall));
    } else {
        std::printf("  curl command line: not available\n");
    }
}

// Peak resident memory above the level at the reset, in KiB (Linux).
void reset_peak_memory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

long status_kib(char const* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
    return -1;
}

std::string file_list_json(size_t entries) {
    std::string json = R"({"gameFiles":[)";
    char entry[256];
    for (size_t i = 0; i < entries; ++i) {
        std::snprintf(entry, sizeof entry,
                      R"(%s{"name":"file%06zu.pak","path":"data\\pack%03zu\\file%06zu.pak","size":%zu,)"
                      R"("modified":"2024-05-01T12:00:00Z","hash":"%08zx","fileType":"pak"})",
                      i ? "," : "", i, i % 1000, i, 1000 + i * 37, i * 2654435761u & 0xffffffffu);
        json += entry;
    }
    json += R"(],"updates":[]})";
    return json;
}

void bench_file_list(size_t entries) {
    std::string envelope = ql::testing::seal_envelope(file_list_json(entries), kTestContentKey);
    double envelope_mib = static_cast<double>(envelope.size()) / (1 << 20);

    // Measured in a child process, so that the peak belongs to this work only.
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return;
    pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        long before_kib = status_kib("VmRSS:");
        reset_peak_memory();
        auto start = Clock::now();
        double cpu_start = thread_cpu_ms();
        auto plaintext = ql::decrypt_envelope(envelope, kTestContentKey);
        double decrypt_ms = milliseconds_since(start);
        double decrypt_cpu_ms = thread_cpu_ms() - cpu_start;
        start = Clock::now();
        cpu_start = thread_cpu_ms();
        size_t read_entries = 0;
        if (plaintext) {
            auto list = ql::records::read_list_distribution(*plaintext);
            if (list) read_entries = list->game_files.size();
        }
        double read_ms = milliseconds_since(start);
        double read_cpu_ms = thread_cpu_ms() - cpu_start;
        long peak_kib = status_kib("VmHWM:");
        char report[256];
        int length = std::snprintf(report, sizeof report, "%f %f %f %f %zu %ld\n", decrypt_ms, decrypt_cpu_ms, read_ms,
                                   read_cpu_ms, read_entries, peak_kib - before_kib);
        if (write(pipe_ends[1], report, static_cast<size_t>(length)) < 0) _exit(1);
        _exit(0);
    }
    close(pipe_ends[1]);
    char report[256] = {};
    ssize_t got = read(pipe_ends[0], report, sizeof report - 1);
    close(pipe_ends[0]);
    waitpid(child, nullptr, 0);
    double decrypt_ms = 0;
    double decrypt_cpu_ms = 0;
    double read_ms = 0;
    double read_cpu_ms = 0;
    size_t read_entries = 0;
    long extra_kib = 0;
    if (got <= 0 || std::sscanf(report, "%lf %lf %lf %lf %zu %ld", &decrypt_ms, &decrypt_cpu_ms, &read_ms, &read_cpu_ms,
                                &read_entries, &extra_kib) != 6) {
        std::printf("file list: the measuring process failed\n");
        return;
    }
    double extra_mib = static_cast<double>(extra_kib) / 1024;
    std::printf("file list of %zu entries (envelope %.1f MiB), read back %zu entries:\n", entries, envelope_mib,
                read_entries);
    std::printf("  decrypt_envelope:       %8.1f ms wall, %8.1f ms CPU (%.0f MiB/s of CPU)\n", decrypt_ms,
                decrypt_cpu_ms, envelope_mib / (decrypt_cpu_ms / 1000));
    std::printf("  read_list_distribution: %8.1f ms wall, %8.1f ms CPU (%.0f MiB/s of CPU)\n", read_ms, read_cpu_ms,
                envelope_mib / (read_cpu_ms / 1000));
    std::printf("  peak memory beyond the envelope: %.1f MiB = %.2f x the envelope size\n", extra_mib,
                extra_mib / envelope_mib);
}

}  // namespace

int main(int argc, char** argv) {
    int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    bench_fetch_version(iterations);
    bench_file_list(100000);
    return 0;
}
