// Download temporaries that no run will use again. A file whose download
// ends early keeps what arrived beside it (".NAME.ql-download", and
// ".NAME.ql-previous" while a run reuses it), so that the next run fetches
// only the rest. Only a run that fetches NAME and may reuse it wants them;
// at the start of every run all others are removed, so that the partial of a
// file a release has dropped, or of a file the installation has since got
// whole, does not stay on the disk for good.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "records/records.h"

namespace ql::detail {

// The most entries one walk of the installation looks at.
inline constexpr size_t kMostEntriesWalked = 100'000;

// Walks the installation (no link followed) and removes each leftover
// temporary that is not one of an item of `items` that `may_reuse` marks.
// A link or anything else at such a name is removed itself, never what it
// leads to; a folder is left alone. What cannot be removed (held by another
// program, a folder that cannot be read) is passed over. Blocking.
void remove_leftover_downloads(std::filesystem::path const& install_dir,
                               std::vector<records::FileToDownload> const& items, std::vector<bool> const& may_reuse);

}  // namespace ql::detail
