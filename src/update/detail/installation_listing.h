// One walk of the installation at the start of a download run, shared by
// what the run looks for in it: the download leftovers to clear away and the
// files that may hold a renamed or moved file's blocks.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace ql::detail {

// The most entries one walk looks at.
inline constexpr size_t kMostEntriesWalked = 100'000;

struct InstallationListing {
    // Regular files that are no download leftovers, in path order. A linked
    // file is not among them, so that nothing outside the installation is
    // read through one.
    std::vector<std::filesystem::path> files;
    // Whatever is not a folder and bears a leftover's name
    // (is_download_leftover_name): a file, a link, anything else.
    std::vector<std::filesystem::path> leftovers;
};

// Walks the installation: no link is followed (into a folder or to a file),
// folders that cannot be read are passed over, names only (no entry is
// opened or asked for its size). Blocking.
InstallationListing list_installation(std::filesystem::path const& install_dir);

}  // namespace ql::detail
