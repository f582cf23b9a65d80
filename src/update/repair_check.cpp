#include "update/repair_check.h"

#include <chrono>
#include <system_error>

#include "install/file_hash.h"
#include "install/install_dir.h"
#include "layout/paths.h"
#include "runtime/http_client.h"
#include "server/file_server.h"
#include "update/update_check.h"

namespace ql {
namespace {

// Full lists every file without looking at the disk; quick hashes each one.
enum class RepairMode { Quick, Full };

// Only the exact text "full" asks for a full repair; anything else, however
// close, is the safe quick one.
RepairMode repair_mode(std::string_view mode) { return mode == "full" ? RepairMode::Full : RepairMode::Quick; }

bool needs_repair(std::filesystem::path const& install_dir, std::string const& relative,
                  records::FileEntry const& entry) {
    // A path that would reach outside the installation directory is never
    // opened; it is listed as missing (the download refuses it).
    auto local = contained_path(install_dir, relative);
    return !local || check_file(*local, entry).needs_update;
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
    QL_CO_TRY(records::ListDistributionResult lists, co_await fetch_listfile(*client, settings));
    RepairMode const mode = repair_mode(args.mode);

    // Quick mode hashes here, on the command's own task, one file after the
    // other in list order.
    records::UpdateCheckResult result;
    auto consider = [&](char const* source, std::vector<records::FileEntry> const& entries) {
        for (auto const& entry : entries) {
            std::string relative = normalize_path(entry.path);
            if (mode == RepairMode::Quick && !needs_repair(install_dir, relative, entry))
                continue;
            result.files_to_download.push_back({.path = std::move(relative), .source = source, .size = entry.size});
        }
    };
    consider(kGameFilesTree, lists.game_files);
    consider(kUpdatesTree, lists.updates);
    result.files_needing_update = result.files_to_download.size();
    result.up_to_date = result.files_needing_update == 0;
    co_return result;
}

}  // namespace ql
