// verify_file_lists: the file half of the update check. Every listed file is
// hashed on the runtime's blocking pool, the verification log is written and,
// when nothing needs fetching, the version cache.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "install/file_hash.h"
#include "install/install_dir.h"
#include "layout/paths.h"
#include "platform/platform.h"
#include "runtime/blocking_ordered.h"
#include "update/update_check.h"

namespace ql {
namespace {

// One examined entry, kept for the result and the log.
struct Examined {
    char const* source = nullptr;
    records::FileEntry const* entry = nullptr;
    std::string path;      // normalized
    std::string expected;  // lower-cased and trimmed
    FileCheck check;
};

std::vector<Examined> list_entries(std::vector<records::FileEntry> const& game_files,
                                   std::vector<records::FileEntry> const& updates) {
    std::vector<Examined> examined;
    examined.reserve(game_files.size() + updates.size());
    auto add = [&](char const* source, records::FileEntry const& entry) {
        Examined& item = examined.emplace_back();
        item.source = source;
        item.entry = &entry;
    };
    for (auto const& entry : game_files) add(kGameFilesTree, entry);
    for (auto const& entry : updates) add(kUpdatesTree, entry);
    return examined;
}

FileCheck examine(Examined& item, std::filesystem::path const& install_dir) {
    item.path = normalize_path(item.entry->path);
    item.expected = expected_hash_text(item.entry->hash);
    // A path that would reach outside the installation directory is never
    // opened: it simply counts as missing (the download refuses it too).
    auto local = contained_path(install_dir, item.path);
    if (!local) return {.needs_update = true, .detail = "missing"};
    return check_file(*local, *item.entry, install_dir);
}

std::string utc_time_text(std::chrono::system_clock::time_point now) {
    auto const seconds = std::chrono::floor<std::chrono::seconds>(now);
    auto const day = std::chrono::floor<std::chrono::days>(seconds);
    std::chrono::year_month_day const date(day);
    std::chrono::hh_mm_ss const time(seconds - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

// Best effort: a log that cannot be written is skipped. The whole text goes
// into a new file renamed over the name, so a link or a pipe standing there
// is replaced rather than written through (or waited on).
void write_verification_log(std::filesystem::path const& install_dir, std::vector<Examined> const& items,
                            uint64_t count) {
    std::string log;
    auto add_line = [&](std::string const& line) {
        log += line;
        log += '\n';
    };
    add_line("=== Update check at " + utc_time_text(std::chrono::system_clock::now()) + " ===");
    for (auto const& item : items) {
        add_line("  " + std::string(item.source) + "  " + item.path + "  " +
                 (item.check.needs_update ? "NEEDS_UPDATE" : "ok") + "  expected=" + item.expected +
                 "  actual=" + item.check.detail);
    }
    add_line("Total checked: " + std::to_string(items.size()) + ", needing update: " + std::to_string(count));
    (void)platform::replace_file(install_dir / kVerificationLogName, log);
}

}  // namespace

unsigned hashing_lanes(HashingConcurrency concurrency) {
    if (concurrency == HashingConcurrency::OneFileAtATime) return 1;
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxHashingThreads);
}

asio::awaitable<Result<Verification>> verify_file_lists(Runtime& runtime,
                                                        std::vector<records::FileEntry> const& game_files,
                                                        std::vector<records::FileEntry> const& updates,
                                                        std::filesystem::path const& install_dir,
                                                        std::optional<std::string> server_version,
                                                        HashingConcurrency concurrency) {
    std::vector<Examined> items = list_entries(game_files, updates);
    // Each lane fills only the entries it takes; the checks come back in list
    // order, so the result and the log keep it whatever the timing.
    auto examine_one = [&](size_t index) { return examine(items[index], install_dir); };
    QL_CO_TRY(std::vector<FileCheck> checks,
              co_await run_blocking_ordered(runtime, items.size(), hashing_lanes(concurrency), examine_one));

    Verification verification;
    for (size_t index = 0; index < items.size(); ++index) {
        Examined& item = items[index];
        item.check = std::move(checks[index]);
        if (!item.check.needs_update) continue;
        verification.files_to_download.push_back({.path = item.path,
                                                  .source = item.source,
                                                  .size = item.entry->size,
                                                  .hash = expected_hash_text(item.entry->hash),
                                                  .sha256 = item.entry->sha256,
                                                  .block_index_sha256 = item.entry->block_index_sha256});
        ++verification.count;
    }
    auto write_records = [&] {
        if (verification.count == 0 && server_version) write_version_cache(install_dir, *server_version);
        write_verification_log(install_dir, items, verification.count);
    };
    QL_CO_CHECK(co_await runtime.run_blocking(write_records));
    co_return verification;
}

}  // namespace ql
