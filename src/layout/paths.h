// Relative paths from the file list and the page: the normalization shared by
// the checks and the download URLs, and the containment rule that keeps every
// local file inside the installation directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ql {

// Backslashes become forward slashes, then all leading forward slashes go.
std::string normalize_path(std::string_view path);

// `install_dir` joined with `relative` (either separator splits folders),
// refused with a reason when `relative` is absolute, has a drive letter or a
// root, or has a ".." component. A trailing separator (or a trailing ".")
// is kept as a trailing separator: such a path names a folder.
Result<std::filesystem::path> contained_path(std::filesystem::path const& install_dir, std::string_view relative);

}  // namespace ql
