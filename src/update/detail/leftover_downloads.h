// Download temporaries that no run will use again. A file whose download
// ends early keeps what arrived beside it (".NAME.ql-download", and
// ".NAME.ql-previous" while a run reuses it), so that the next run fetches
// only the rest. Only a run that fetches NAME and may reuse it wants them;
// at the start of every run all others are removed, so that the partial of a
// file a release has dropped, or of a file the installation has since got
// whole, does not stay on the disk for good.
#pragma once

#include <filesystem>
#include <vector>

#include "records/records.h"
#include "update/detail/installation_listing.h"

namespace ql::detail {

// Removes each of the listing's leftovers that is not one of an item of
// `items` that `may_reuse` marks. A link or anything else at such a name is
// removed itself, never what it leads to. What cannot be removed (held by
// another program) is passed over. Blocking.
void remove_leftover_downloads(std::filesystem::path const& install_dir, InstallationListing const& listing,
                               std::vector<records::FileToDownload> const& items, std::vector<bool> const& may_reuse);

}  // namespace ql::detail
