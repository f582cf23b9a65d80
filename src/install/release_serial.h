// The highest release serial this installation has accepted, and the key
// that signed it, kept beside the version cache so that a replayed older
// release is refused after a restart too. Serials count per key: a launcher
// given a new key (after a leak, whose thief may have signed any serial)
// starts again. Read and written by the update commands' signature check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace ql {

inline constexpr char kReleaseSerialFileName[] = "release-serial.txt";

struct AcceptedSerial {
    uint64_t serial = 0;
    std::string key_id;  // ReleaseKey::id() of the signer
};

// Serial 0 and no key when none was accepted yet (no file). The file holds
// "{serial} {key id}\n". A file that is there but does not hold that is an
// error ("cannot read {path}: it holds no serial"): starting again from 0
// would accept any replayed release.
Result<AcceptedSerial> read_accepted_serial(std::filesystem::path const& install_dir);

// Replaces the file as a whole: the serial goes to a temporary file in the
// installation directory, which is then renamed over it, so a reader never
// meets half a number. Errors read "cannot store {path}: ...".
Result<void> write_accepted_serial(std::filesystem::path const& install_dir, AcceptedSerial const& accepted);

}  // namespace ql
