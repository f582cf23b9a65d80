// The download run's check, before its first request, that the files it is
// about to fetch fit on the installation directory's file system: a run that
// cannot fit fails at once instead of half-way through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "records/records.h"

namespace ql::detail {

// "512 bytes", "1.5 KiB", "20.0 MiB", "3.2 GiB".
std::string size_text(uint64_t bytes);

// The most space the run takes beyond what the disk holds now: each file is
// assembled beside the file it replaces, which stays until the new one is
// complete, so while file i is written the disk holds the files before it
// (their listed sizes less those they replaced) and all of file i. Paths
// that would leave the installation directory count in full (the run fails
// on them anyway). Sums saturate: a hostile size never wraps. Blocking:
// looks at each target file.
struct SpaceNeeded {
    // One file at a time: what the run cannot do without.
    uint64_t one_at_a_time = 0;
    // With a file behind (file_behind.h): file i-1, checked but not yet
    // renamed, still has the file it replaces beside it while file i is
    // written.
    uint64_t with_file_behind = 0;
};
SpaceNeeded space_needed(std::filesystem::path const& install_dir, std::vector<records::FileToDownload> const& items);

// What the disk has room for.
enum class Room {
    OneFileAtATime,
    ForAFileBehind,
};

// Fails with "Not enough free space: {} needed, {} available in {}" when the
// run needs more than the file system holding `install_dir` has free, even
// one file at a time. A file system that cannot be asked is no reason to
// refuse: the run goes on, with a file behind. Blocking.
Result<Room> check_free_space(std::filesystem::path const& install_dir,
                              std::vector<records::FileToDownload> const& items);

}  // namespace ql::detail
