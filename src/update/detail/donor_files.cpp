#include "update/detail/donor_files.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "layout/paths.h"
#include "update/detail/download_target_file.h"

namespace ql::detail {
DonorFiles DonorFiles::survey(std::filesystem::path const& install_dir,
                              std::vector<records::FileToDownload> const& items) {
    DonorFiles donors;
    donors.install_dir_ = install_dir;
    std::set<std::filesystem::path> fetched;
    for (auto const& item : items) {
        if (auto local = contained_path(install_dir, item.path)) fetched.insert(local->lexically_normal());
    }

    std::error_code failure;
    std::filesystem::recursive_directory_iterator walk(
        install_dir, std::filesystem::directory_options::skip_permission_denied, failure);
    size_t seen = 0;
    for (; !failure && walk != std::filesystem::recursive_directory_iterator(); walk.increment(failure)) {
        if (++seen > kMostFilesSurveyed) break;
        auto const& entry = *walk;
        // The walk never enters a linked folder; a linked file is passed over
        // too, so that nothing outside the installation is read.
        std::error_code ignored;
        if (!entry.is_regular_file(ignored) || entry.is_symlink(ignored)) continue;
        if (is_download_leftover_name(entry.path().filename())) continue;
        if (fetched.contains(entry.path().lexically_normal())) continue;
        uint64_t const size = entry.file_size(ignored);
        if (ignored || size == 0) continue;
        donors.files_.push_back(File{entry.path(), size});
    }
    std::sort(donors.files_.begin(), donors.files_.end(), [](File const& a, File const& b) { return a.path < b.path; });
    return donors;
}

std::vector<std::filesystem::path> DonorFiles::for_item(records::FileToDownload const& item) const {
    std::vector<std::filesystem::path> donors;
    auto local = contained_path(install_dir_, item.path);
    if (!local) return donors;
    auto const name = local->filename();
    for (auto const& file : files_) {
        if (donors.size() == kMostDonorsPerItem) return donors;
        if (file.path.filename() == name) donors.push_back(file.path);
    }
    for (auto const& file : files_) {
        if (donors.size() == kMostDonorsPerItem) return donors;
        if (file.size == item.size && file.path.filename() != name) donors.push_back(file.path);
    }
    return donors;
}

}  // namespace ql::detail
