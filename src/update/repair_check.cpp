#include "update/repair_check.h"

#include <chrono>
#include <system_error>

#include "install/file_hash.h"
#include "install/install_dir.h"
#include "layout/paths.h"
#include "runtime/blocking_ordered.h"
#include "runtime/http_client.h"
#include "server/file_server.h"
#include "update/release_check.h"
#include "update/update_check.h"

namespace ql {
namespace {

// Full lists every file without looking at the disk; quick hashes each one.
enum class RepairMode { Quick, Full };

// Only the exact text "full" asks for a full repair; anything else, however
// close, is the safe quick one.
RepairMode repair_mode(std::string_view mode) {
    return mode == "full" ? RepairMode::Full : RepairMode::Quick;
}

bool needs_repair(std::filesystem::path const& install_dir, std::string const& relative,
                  records::FileEntry const& entry) {
    // A path that would reach outside the installation directory is never
    // opened; it is listed as missing (the download refuses it).
    auto local = contained_path(install_dir, relative);
    return !local || check_file(*local, entry, install_dir).needs_update;
}

}  // namespace

void forget_version_cache(std::filesystem::path const& install_dir) {
    // Only a file (or a link) goes: a folder of that name is no cache and
    // stays.
    std::filesystem::path const cache = install_dir / kVersionCacheFileName;
    std::error_code ignored;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(cache, ignored)))
        std::filesystem::remove(cache, ignored);
}

asio::awaitable<Result<records::UpdateCheckResult>> repair_check(Runtime& runtime, std::filesystem::path install_dir,
                                                                 Settings settings, records::RepairCheckArgs args) {
    QL_CO_TRY(std::unique_ptr<HttpClient> client, HttpClient::build(runtime, settings, std::chrono::seconds(30)));
    QL_CO_TRY(std::string list_bytes, co_await fetch_listfile_bytes(*client, settings));
    // With a release key, the list counts only when the signature vouches
    // for the bytes received.
    bool const signed_release = checks_release_signatures(settings);
    if (signed_release) {
        ReceivedDocuments received;
        received.list = list_bytes;
        QL_CO_CHECK(co_await check_release_signature(runtime, *client, settings, install_dir, received));
    }
    QL_CO_TRY(records::ListDistributionResult lists, open_listfile(list_bytes, settings));
    if (signed_release) {
        QL_CO_CHECK(check_signed_list_entries(lists));
    }
    RepairMode const mode = repair_mode(args.mode);

    // Every listed file in list order; quick mode then hashes them on the
    // blocking pool, one per core, and keeps those that need fetching.
    struct Listed {
        char const* source;
        records::FileEntry const* entry;
        std::string relative;
    };
    std::vector<Listed> listed;
    listed.reserve(lists.game_files.size() + lists.updates.size());
    for (auto const& entry : lists.game_files) listed.push_back({kGameFilesTree, &entry, normalize_path(entry.path)});
    for (auto const& entry : lists.updates) listed.push_back({kUpdatesTree, &entry, normalize_path(entry.path)});
    std::vector<bool> needed(listed.size(), true);
    if (mode == RepairMode::Quick) {
        auto check = [&](size_t index) {
            return needs_repair(install_dir, listed[index].relative, *listed[index].entry);
        };
        QL_CO_TRY(needed, co_await run_blocking_ordered(runtime, listed.size(),
                                                        hashing_lanes(HashingConcurrency::OnePerCore), check));
    }

    records::UpdateCheckResult result;
    for (size_t index = 0; index < listed.size(); ++index) {
        if (needed[index])
            result.files_to_download.push_back({.path = std::move(listed[index].relative),
                                                .source = listed[index].source,
                                                .size = listed[index].entry->size,
                                                .hash = expected_hash_text(listed[index].entry->hash),
                                                .sha256 = listed[index].entry->sha256,
                                                .block_index_sha256 = listed[index].entry->block_index_sha256});
    }
    result.files_needing_update = result.files_to_download.size();
    result.up_to_date = result.files_needing_update == 0;
    co_return result;
}

}  // namespace ql
