#include "update/detail/leftover_downloads.h"

#include <set>
#include <system_error>

#include "layout/paths.h"
#include "platform/platform.h"
#include "update/detail/download_target_file.h"

namespace ql::detail {

void remove_leftover_downloads(std::filesystem::path const& install_dir,
                               std::vector<records::FileToDownload> const& items, std::vector<bool> const& may_reuse) {
    std::set<std::filesystem::path> wanted;
    for (size_t index = 0; index < items.size(); ++index) {
        if (index >= may_reuse.size() || !may_reuse[index]) continue;
        auto local = contained_path(install_dir, items[index].path);
        if (!local) continue;
        wanted.insert(download_temporary_path(*local).lexically_normal());
        wanted.insert(previous_download_path(*local).lexically_normal());
    }

    std::vector<std::filesystem::path> leftovers;
    std::error_code failure;
    std::filesystem::recursive_directory_iterator walk(
        install_dir, std::filesystem::directory_options::skip_permission_denied, failure);
    size_t seen = 0;
    for (; !failure && walk != std::filesystem::recursive_directory_iterator(); walk.increment(failure)) {
        if (++seen > kMostEntriesWalked) break;
        auto const& entry = *walk;
        if (!is_download_leftover_name(entry.path().filename())) continue;
        std::error_code ignored;
        auto const status = entry.symlink_status(ignored);
        if (ignored || std::filesystem::is_directory(status)) continue;
        if (!wanted.contains(entry.path().lexically_normal())) leftovers.push_back(entry.path());
    }
    // Removed after the walk, so that the walk never sees its folder change.
    for (auto const& leftover : leftovers) (void)platform::remove_entry(leftover);
}

}  // namespace ql::detail
