// The files of a release folder: every regular file below its `game-files/`
// and `updates/` trees, in a stable order, with what the file list records
// about them. Refuses anything a client could not receive faithfully.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace ql::publish {

inline constexpr char kGameFilesFolder[] = "game-files";
inline constexpr char kUpdatesFolder[] = "updates";

struct ReleaseFile {
    std::string source;                 // "game-files" or "updates": the tree and the server folder
    std::string relative_path;          // below the tree, forward slashes
    std::filesystem::path input_path;   // where the bytes are read from
    uint64_t size = 0;
    std::string modified;               // UTC, "2026-12-16T04:01:25Z"
};

// Game files first, then updates; within a tree by path (byte order). The
// `game-files` tree must exist, `updates` may be absent (no updates).
// Refused, with the offending path in the text: a symbolic link that leads
// outside the release folder or to a folder, a name holding a backslash (the
// client reads it as a folder separator), a name that is not UTF-8, anything
// that is neither a folder nor a regular file.
Result<std::vector<ReleaseFile>> scan_release(std::filesystem::path const& release_dir);

// A modification time as the file list writes it.
std::string format_modified(std::filesystem::file_time_type time);

// The file type the list records: the lower-cased extension without its dot,
// or "file" when the name has none.
std::string file_type_of(std::string_view relative_path);

}  // namespace ql::publish
