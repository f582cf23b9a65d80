// The highest release serial this installation has accepted, kept beside the
// version cache so that a replayed older release is refused after a restart
// too. Read and written by the update commands' signature check.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace ql {

inline constexpr char kReleaseSerialFileName[] = "release-serial.txt";

// 0 when no serial was accepted yet (no file). A file that is there but does
// not hold a serial is an error ("cannot read {path}: ..."): starting again
// from 0 would accept any replayed release.
Result<uint64_t> read_accepted_serial(std::filesystem::path const& install_dir);

// Replaces the file as a whole: the serial goes to a temporary file in the
// installation directory, which is then renamed over it, so a reader never
// meets half a number. Errors read "cannot store {path}: ...".
Result<void> write_accepted_serial(std::filesystem::path const& install_dir, uint64_t serial);

}  // namespace ql
