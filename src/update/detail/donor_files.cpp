/*
 * Picks existing files of the installation that may serve as block sources for a file to download.
 * survey runs first and keeps the candidates with their sizes; for_item then searches that list
 * for one item, by name and by size.
 */
#include "update/detail/donor_files.h"

#include <set>
#include <system_error>
#include <utility>

#include "layout/paths.h"

namespace ql::detail {
DonorFiles DonorFiles::survey(std::filesystem::path const& install_dir, InstallationListing const& listing,
                              std::vector<records::FileToDownload> const& items) {
    DonorFiles donors;
    donors.install_dir_ = install_dir;
    std::set<std::filesystem::path> fetched;
    for (auto const& item : items) {
        if (auto local = contained_path(install_dir, item.path)) fetched.insert(local->lexically_normal());
    }
    // The listing is in path order, and so are the donors.
    for (auto const& path : listing.files) {
        // Both sides are normalised, so "a/./b" in one matches "a/b" in the other.
        if (fetched.contains(path.lexically_normal())) continue;
        std::error_code failure;
        uint64_t const size = std::filesystem::file_size(path, failure);
        // An unreadable size costs the donor, not the survey; an empty file has no blocks to give.
        if (failure || size == 0) continue;
        donors.files_.push_back(File{path, size});
    }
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
    // Names already tried above are skipped, so no file is added twice. Three name matches leave
    // one place here.
    for (auto const& file : files_) {
        if (donors.size() == kMostDonorsPerItem) return donors;
        if (file.size == item.size && file.path.filename() != name) donors.push_back(file.path);
    }
    return donors;
}

}  // namespace ql::detail
