// The update check: the cheap version comparison, else the file list and a
// hash of every listed file.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/event_sink.h"
#include "base/result.h"
#include "layout/server_layout.h"
#include "records/records.h"
#include "settings/settings.h"

namespace ql {

class Runtime;

inline constexpr char kVerificationLogName[] = "update-checked-files.log";

struct Verification {
    std::vector<records::FileToDownload> files_to_download;
    uint64_t count = 0;
};

// How many listed files are hashed at the same time: one, or one per core
// (at most kMaxHashingThreads; past a few threads the disk, not the
// processor, sets the pace), and never more than the runtime's blocking pool
// has threads. Either way the result and the log are in list order. The
// update check hashes per core: on a warm cache that is what makes it faster,
// and on a cold one it was faster still.
enum class HashingConcurrency { OneFileAtATime, OnePerCore };
inline constexpr unsigned kMaxHashingThreads = 4;
unsigned hashing_lanes(HashingConcurrency concurrency);

// Verifies both lists against the installation directory, writes the
// verification log and, when nothing needs fetching and the server version is
// known, the version cache. The hashing and the writes run on the runtime's
// blocking pool; the lists and the folder must outlive the await. Fails only
// when a blocking job failed.
asio::awaitable<Result<Verification>> verify_file_lists(
    Runtime& runtime, std::vector<records::FileEntry> const& game_files, std::vector<records::FileEntry> const& updates,
    std::filesystem::path const& install_dir, std::optional<std::string> server_version,
    HashingConcurrency concurrency = HashingConcurrency::OnePerCore);

// Announces the verifying phase through `events` ("update-check-phase") once
// the file list is needed.
asio::awaitable<Result<records::UpdateCheckResult>> check_for_updates(Runtime& runtime, EventSink& events,
                                                                      std::filesystem::path install_dir,
                                                                      Settings settings);

}  // namespace ql
