/*
 * Collects the temporary paths the coming run may still reuse, then removes each listed leftover
 * that is not among them.
 */
#include "update/detail/leftover_downloads.h"

#include <set>

#include "layout/paths.h"
#include "platform/platform.h"
#include "update/detail/download_target_file.h"

namespace ql::detail {

void remove_leftover_downloads(std::filesystem::path const& install_dir, InstallationListing const& listing,
                               std::vector<records::FileToDownload> const& items, std::vector<bool> const& may_reuse) {
    std::set<std::filesystem::path> wanted;
    for (size_t index = 0; index < items.size(); ++index) {
        // An item past the end of `may_reuse` counts as not reusable, so its leftovers go.
        if (index >= may_reuse.size() || !may_reuse[index]) continue;
        auto local = contained_path(install_dir, items[index].path);
        if (!local) continue;
        // Paths compare element by element, so "a/./b" and "a/b" would differ: both sides of the
        // lookup are normalized.
        wanted.insert(download_temporary_path(*local).lexically_normal());
        wanted.insert(previous_download_path(*local).lexically_normal());
    }
    for (auto const& leftover : listing.leftovers) {
        if (!wanted.contains(leftover.lexically_normal())) (void)platform::remove_entry(leftover);
    }
}

}  // namespace ql::detail
