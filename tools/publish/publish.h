// Publishing a release: turns a release folder into the file server's
// content, the exact inverse of what the launcher reads. Called by
// launcher-publish; the tests call it directly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "layout/server_layout.h"
#include "signing/release_signature.h"

namespace ql::publish {

// Copying and hashing a release runs on this many threads: both cores.
inline constexpr unsigned kHashWorkers = 2;
inline constexpr unsigned kDefaultValidDays = 30;

struct PublishOptions {
    std::filesystem::path release_dir;          // holds game-files/ and updates/
    std::filesystem::path output_dir;           // what the server serves as .../launcher-files
    std::string version;                        // trimmed before use; must not be blank
    std::string content_key;                    // 32 bytes
    std::optional<std::filesystem::path> news;  // JSON file or Markdown folder
    unsigned workers = kHashWorkers;
    // When set (a PEM private key), the release is signed: every list entry
    // gets its file's SHA-256 and release.sig binds both documents, the next
    // serial and an expiry `valid_days` from now.
    std::optional<std::filesystem::path> signing_key;
    unsigned valid_days = kDefaultValidDays;
    // The serial to sign, chosen by the operator (at least 1; only with
    // `signing_key`): for an output whose earlier signature is gone or was
    // made by another key. Without it the serial comes from the earlier
    // signature, which must verify with `signing_key`.
    std::optional<uint64_t> serial;
};

struct PublishSummary {
    size_t game_files = 0;
    size_t updates = 0;
    uint64_t bytes = 0;
    enum class News { Written, KeptPrevious, WrittenEmpty } news = News::WrittenEmpty;
    size_t articles = 0;
    size_t stale_removed = 0;  // files of an earlier publish no longer in the release
    // Block indexes of an earlier publish whose files are gone or now too
    // small for one (and an interrupted run's leftovers among them).
    size_t stale_block_indexes_removed = 0;
    // Paths in both trees: legal, but every full check of a client finds the
    // game-files copy differing from the update it holds and fetches both.
    std::vector<std::string> in_both_trees;
    std::optional<ReleaseStatement> signature;  // what release.sig vouches for, when signed
};

// Checks everything it can before touching the output (key length, version,
// folders, news, every release path), then copies and hashes the files on
// `workers` threads (and writes the block index of each file of at least
// delta::kIndexedFileMinSize bytes to block-index/{tree}/{path}, its SHA-256
// in the list entry), writes the file list, the news and finally the version
// document, each through a temporary name, removes files and indexes of an
// earlier publish that the release no longer has, and signs the release last
// when asked to: with `serial` when given, else one more than that of the
// output's earlier signature, which must verify with the signing key, else 1
// for a first signed publish. Refused before anything is touched: an earlier
// signature that does not verify, a last serial that cannot grow, a missing
// signature over a list that was signed (its entries carry SHA-256), and an
// unsigned publish over a signed output (launchers that check signatures
// would refuse all of these releases). The output folder must not be or
// lie inside the release folder (nor the other way round), and must be empty,
// absent or an earlier publish; none of its trees, nor block-index/ and its
// trees, may be a link. Progress goes to `progress` (may be null).
Result<PublishSummary> publish_release(PublishOptions const& options, std::FILE* progress);

}  // namespace ql::publish
