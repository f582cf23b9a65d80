// The highest release serial this installation has accepted, kept beside the
// version cache so that a replayed older release is refused after a restart
// too. One count across every key the launcher trusts: a key rotation
// carries it on, so a release signed with the retiring key cannot roll a
// launcher back below what the new key already signed. Read and written by
// the update commands' signature check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace ql {

inline constexpr char kReleaseSerialFileName[] = "release-serial.txt";

// Far more than "{serial} {key id}\n" ever takes; a longer file is not read
// to its end.
inline constexpr size_t kReleaseSerialMaxBytes = 256;

struct AcceptedSerial {
    uint64_t serial = 0;
    // ReleaseKey::id() of the key that signed it: kept for whoever reads the
    // file, never compared with anything.
    std::string key_id;
};

// Serial 0 and no key when none was accepted yet (nothing at the name). The
// file holds "{serial} {key id}\n". A file that is there but does not hold
// that, or holds more than kReleaseSerialMaxBytes, is an error ("cannot read
// {path}: it holds no serial"): starting again from 0 would accept any
// replayed release. Only a regular file is read (FileReader::open_regular,
// the installation directory as its root): a pipe, a device or a link
// leading out of the directory is "cannot read {path}: {reason}", and never
// waited for.
Result<AcceptedSerial> read_accepted_serial(std::filesystem::path const& install_dir);

// Replaces the file as a whole through platform::replace_file: a fresh
// temporary file beside it, renamed over the name, so a reader never meets
// half a number and a link or pipe standing at the name is replaced, never
// written through. Errors read "cannot store {path}: ...".
Result<void> write_accepted_serial(std::filesystem::path const& install_dir, AcceptedSerial const& accepted);

}  // namespace ql
