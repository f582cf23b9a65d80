// File hashing: XXH32 (seed 0) of a whole file, streamed through one 64 KiB
// buffer, and the per-file check against a file list entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "records/records.h"

namespace ql {

// Eight lower-case hexadecimal digits, or nothing when the file cannot be
// opened or read to the end.
std::optional<std::string> hash_file(std::filesystem::path const& path);

struct FileCheck {
    bool needs_update = true;
    std::string detail;  // "missing", "error" or the file's hash text
};

FileCheck check_file(std::filesystem::path const& path, records::FileEntry const& entry);

}  // namespace ql
