// Files elsewhere in the installation that may hold a file's blocks: a file
// renamed or moved between releases leaves its earlier copy under the old
// name (the run removes no unlisted file), and that copy serves the new name
// as the earlier version at a name would.
//
// Which files are asked is kept cheap on purpose. Whether a file holds any
// block of another is known only after that file's index has been fetched,
// and a survey that sent every file of a run through the index fetch would
// cost a fresh install one more request per file. So a file is a donor for
// an item only when it is likely to be its earlier self: it bears the item's
// file name in another folder (a move), or has the item's listed size (a
// rename). Content shared between files of other names and sizes is not
// looked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "records/records.h"
#include "update/detail/installation_listing.h"

namespace ql::detail {

class DonorFiles {
public:
    // The most donors one item gets.
    static constexpr size_t kMostDonorsPerItem = 4;

    DonorFiles() = default;

    // The listing's files but those the run itself fetches (`items`), with
    // their sizes. Blocking.
    static DonorFiles survey(std::filesystem::path const& install_dir, InstallationListing const& listing,
                             std::vector<records::FileToDownload> const& items);

    // The donors for `item`, at most kMostDonorsPerItem: those of the same
    // file name first, then those of the same size, each group in path
    // order.
    std::vector<std::filesystem::path> for_item(records::FileToDownload const& item) const;

private:
    struct File {
        std::filesystem::path path;
        uint64_t size = 0;
    };
    std::filesystem::path install_dir_;
    std::vector<File> files_;  // in path order
};

}  // namespace ql::detail
