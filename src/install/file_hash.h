// File hashing: XXH32 (seed 0) of a whole file, streamed through one 64 KiB
// buffer, and the per-file check against a file list entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#define XXH_STATIC_LINKING_ONLY  // XXH32_state_t by value: a hash needs no allocation
#include <xxhash.h>

#include "records/records.h"

namespace ql {

// XXH32 (seed 0) of bytes handed in piece by piece, for a body that is hashed
// while it streams in (the download run).
class StreamingHash {
public:
    StreamingHash();
    void update(std::string_view bytes);
    // The hash of every byte so far, as hash_file writes it.
    std::string text() const;

private:
    XXH32_state_t state_;
};

// Eight lower-case hexadecimal digits, or nothing when the file cannot be
// opened or read to the end.
std::optional<std::string> hash_file(std::filesystem::path const& path);

struct FileCheck {
    bool needs_update = true;
    std::string detail;  // "missing", "error" or the file's hash text
};

// The entry's `hash` as it is compared: lower-cased (full Unicode mapping), then
// trimmed of white space at both ends.
std::string expected_hash_text(std::string_view hash);

// Whether the file at `path` must be fetched again: "missing" when nothing is
// there, it is not a regular file (a pipe is never opened) or it is a link
// that leads to no regular file inside `root`, the folder the listed files
// belong to; "error" when it cannot be opened or read to the end; else its hash text, compared with
// the entry's expected hash.
FileCheck check_file(std::filesystem::path const& path, records::FileEntry const& entry,
                     std::filesystem::path const& root);

}  // namespace ql
