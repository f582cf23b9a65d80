// Reading a file list of 100,000 entries, against RapidJSON parsing the same
// text into its own document (the tokenizer's raw speed), and writing an
// update check reply of 100,000 files. Prints the figures and the ratios.
#include <rapidjson/document.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "records/records.h"

namespace {

// Time on this thread's CPU: the machine is shared with other builds, and
// waiting for a core is no part of the cost being measured.
struct ThreadCpuClock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ThreadCpuClock>;
    // Seconds and nanoseconds are joined into one count. The clock belongs to the calling thread,
    // so two readings can be subtracted only when the same thread took both.
    static time_point now() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return time_point(duration(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
    }
};
using Clock = ThreadCpuClock;
constexpr size_t kEntries = 100'000;
constexpr int kRounds = 25;

// The fixed seed and the order of the two draws per entry (hash, then size) make repeated runs
// parse the same text. Indexes divisible by 5 go to the updates, the rest to the game files:
// 20,000 and 80,000 of 100,000 entries.
std::string make_file_list(size_t entries) {
    std::mt19937_64 random(42);
    ql::records::ListDistributionResult list;
    for (size_t i = 0; i < entries; ++i) {
        ql::records::FileEntry entry;
        // Eight hex digits and the terminator; the cast below keeps the low 32 bits of the draw,
        // so the text always fits.
        char hash[9];
        std::snprintf(hash, sizeof hash, "%08x", static_cast<unsigned>(random()));
        std::string name = "tile_" + std::to_string(i) + ".pak";
        // JSON must escape the backslashes, so the readers have unescaping to do in every path.
        entry.path = "data\\world\\region_" + std::to_string(i % 97) + "\\" + name;
        entry.name = std::move(name);
        entry.size = random() % 50'000'000;
        // The day runs from 1 to 9, which keeps it at two digits behind the literal 0: entry 8
        // gets 09, entry 9 gets 01 again.
        entry.modified = "2024-05-0" + std::to_string(1 + i % 9) + "T12:34:56Z";
        entry.hash = hash;
        entry.file_type = i % 3 ? "pak" : "bin";
        (i % 5 ? list.game_files : list.updates).push_back(std::move(entry));
    }
    return ql::records::write(list);
}

double milliseconds(Clock::duration elapsed) {
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

// Runs each contender once per round, interleaved so that a busy machine
// slows them alike, and keeps each one's best time. A contender returns what
// it made so that freeing it stays out of its time.
template <typename... Work>
std::vector<double> best_of_interleaved(Work&&... work) {
    // One slot per contender, starting far above any real time so that the first round replaces
    // it.
    std::vector<double> best(sizeof...(Work), 1e300);
    for (int round = 0; round < kRounds; ++round) {
        size_t index = 0;
        // Generic because every contender is a closure of its own type. The comma fold below calls
        // them left to right, so slot i of the result belongs to argument i.
        auto run = [&](auto& contender) {
            auto start = Clock::now();
            [[maybe_unused]] auto made = contender();
            best[index] = std::min(best[index], milliseconds(Clock::now() - start));
            ++index;
        };
        (run(work), ...);
    }
    return best;
}

}  // namespace

int main() {
    std::string const text = make_file_list(kEntries);
    double const megabytes = static_cast<double>(text.size()) / 1e6;
    std::printf("file list: %zu entries, %.1f MB of JSON; best of %d rounds each, CPU time of the reading thread\n",
                kEntries, megabytes, kRounds);

    // Collects the entry counts the contenders find, so that their results are used; it also
    // decides the exit code.
    size_t sink = 0;
    auto const times = best_of_interleaved(
        [&] {
            auto document = std::make_unique<rapidjson::Document>();
            document->Parse(text.c_str());
            if (document->HasParseError()) std::abort();
            sink += (*document)["gameFiles"].Size();
            return document;
        },
        [&] {
            auto document = std::make_unique<rapidjson::Document>();
            // Without this flag RapidJSON copies string bytes unchecked; with it, malformed UTF-8
            // is a parse error.
            document->Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str());
            if (document->HasParseError()) std::abort();
            sink += (*document)["gameFiles"].Size();
            return document;
        },
        [&] {
            // Tokenizing alone, every token handed to a handler that ignores it.
            rapidjson::Reader reader;
            rapidjson::StringStream stream(text.c_str());
            rapidjson::BaseReaderHandler<> ignore;
            if (reader.Parse(stream, ignore).IsError()) std::abort();
            // The number of characters consumed; a contender has to return a value, since its
            // result is stored in a variable.
            return stream.Tell();
        },
        [&] {
            auto list = ql::records::read_list_distribution(text);
            if (!list.ok()) {
                std::fprintf(stderr, "%s\n", list.error_text().c_str());
                std::abort();
            }
            sink += list->game_files.size();
            return list;
        });
    // The indexes follow the order of the lambdas above; reordering those means changing these
    // too.
    double const dom_ms = times[0];
    double const dom_checked_ms = times[1];
    double const tokenize_ms = times[2];
    double const records_ms = times[3];
    // The lists read in the rounds are already freed, so one more is read, untimed, to supply the
    // reply's entries.
    auto kept = ql::records::read_list_distribution(text).value();

    // MB per millisecond times 1000 is MB/s: 20 MB in 50 ms gives 400.
    std::printf("  rapidjson Document::Parse                 %8.2f ms  %7.1f MB/s\n", dom_ms, megabytes / dom_ms * 1e3);
    std::printf("  rapidjson Document::Parse, UTF-8 checked  %8.2f ms  %7.1f MB/s\n", dom_checked_ms,
                megabytes / dom_checked_ms * 1e3);
    std::printf("  rapidjson Reader, tokens ignored          %8.2f ms  %7.1f MB/s\n", tokenize_ms,
                megabytes / tokenize_ms * 1e3);
    std::printf("  read_list_distribution                    %8.2f ms  %7.1f MB/s\n", records_ms,
                megabytes / records_ms * 1e3);
    std::printf("  ratio read_list_distribution / Document::Parse:                %.2fx (aim: at most 2x)\n",
                records_ms / dom_ms);
    std::printf("  ratio read_list_distribution / Document::Parse, UTF-8 checked: %.2fx\n",
                records_ms / dom_checked_ms);

    ql::records::UpdateCheckResult reply{false, 0, {}};
    for (auto const& entry : kept.game_files) reply.files_to_download.push_back({entry.path, "game-files", entry.size});
    for (auto const& entry : kept.updates) reply.files_to_download.push_back({entry.path, "updates", entry.size});
    reply.files_needing_update = reply.files_to_download.size();
    size_t written_size = 0;
    // The string is returned so that freeing it stays untimed; its size is noted before it goes.
    double const write_ms = best_of_interleaved([&] {
        std::string written = ql::records::write(reply);
        written_size = written.size();
        return written;
    })[0];
    // Bytes / 1000 / ms is already MB/s: 10,000,000 bytes in 20 ms give 500.
    std::printf("update check reply: %zu files, %.1f MB written in %.2f ms (%.1f MB/s)\n",
                reply.files_to_download.size(), static_cast<double>(written_size) / 1e6, write_ms,
                static_cast<double>(written_size) / 1e3 / write_ms);
    // Exit code 0 when entries were counted, 1 when the sum stayed zero.
    return sink == 0;
}
