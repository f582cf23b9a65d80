// The files of a release folder: every regular file below its `game-files/`
// and `updates/` trees, in a stable order, with what the file list records
// about them. Refuses anything a client could not receive faithfully.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/utf8.h"
#include "layout/server_layout.h"

namespace ql::publish {

struct ReleaseFile {
    std::string source;                // "game-files" or "updates": the tree and the server folder
    std::string relative_path;         // below the tree, forward slashes
    std::filesystem::path input_path;  // where the bytes are read from
    uint64_t size = 0;
    std::string modified;  // UTC, "2026-12-16T04:01:25Z"
};

// Game files first, then updates; within a tree by path (byte order). The
// `game-files` tree must exist, `updates` may be absent (no updates).
// Refused, with the offending path in the text: a symbolic link that leads
// outside the release folder or to a folder, a name that is not UTF-8 or that
// `client_name_problem` refuses, a path the launcher's containment rule
// refuses, a file that cannot be opened for reading, anything that is neither
// a folder nor a regular file, and two paths of a tree that differ only in
// letter case.
Result<std::vector<ReleaseFile>> scan_release(std::filesystem::path const& release_dir);

// Why a client could not receive a file or folder of this name faithfully,
// or nothing when it can: a backslash (a folder separator to the client),
// "#", "?" or "%" and control characters (the download address would name
// another file), characters and endings Windows does not keep in a name, and
// Windows' device names.
std::optional<std::string> client_name_problem(std::string_view name);

// A modification time as the file list writes it.
std::string format_modified(std::filesystem::file_time_type time);

// The file type the list records: the lower-cased extension without its dot,
// or "file" when the name has none.
std::string file_type_of(std::string_view relative_path);

}  // namespace ql::publish
