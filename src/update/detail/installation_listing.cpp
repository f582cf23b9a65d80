/*
 * Walks a directory tree once and splits what is not a folder into two lists by name and type; an
 * error in the walk itself ends it early, with the lists as they stand.
 */
#include "update/detail/installation_listing.h"

#include <algorithm>
#include <system_error>

#include "update/detail/download_target_file.h"

namespace ql::detail {

InstallationListing list_installation(std::filesystem::path const& install_dir) {
    InstallationListing listing;
    std::error_code failure;
    std::filesystem::recursive_directory_iterator walk(
        install_dir, std::filesystem::directory_options::skip_permission_denied, failure);
    size_t seen = 0;
    for (; !failure && walk != std::filesystem::recursive_directory_iterator(); walk.increment(failure)) {
        // Folders and skipped entries count too: entry 100,001 ends the walk.
        if (++seen > kMostEntriesWalked) break;
        auto const& entry = *walk;
        std::error_code ignored;
        auto const status = entry.symlink_status(ignored);
        // A link to a folder has a link's own status, so it gets past this and can still be a
        // leftover.
        if (ignored || std::filesystem::is_directory(status)) continue;
        if (is_download_leftover_name(entry.path().filename()))
            listing.leftovers.push_back(entry.path());
        else if (std::filesystem::is_regular_file(status))
            listing.files.push_back(entry.path());
    }
    std::sort(listing.files.begin(), listing.files.end());
    return listing;
}

}  // namespace ql::detail
