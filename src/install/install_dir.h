// The installation directory: the folder holding the running executable. The
// version cache beside the client files records which client version the
// folder is known to hold.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ql {

// The parent of `executable_path` when there is one; otherwise the fallback
// directory that `resource_dir` gives, or its error wrapped as
// "Failed to resolve launcher directory: {}".
Result<std::filesystem::path> resolve_install_dir(Result<std::filesystem::path> const& executable_path,
                                                  std::function<Result<std::filesystem::path>()> const& resource_dir);

inline constexpr char kVersionCacheFileName[] = "version-cache.txt";

// The cached version, trimmed; nothing when missing, unreadable, not UTF-8,
// blank, or longer than kVersionCacheMaxBytes (no real version is; the file
// is then not read to its end), and when the name holds no regular file or a
// link leading out of the installation directory.
inline constexpr size_t kVersionCacheMaxBytes = 4096;
std::optional<std::string> read_version_cache(std::filesystem::path const& install_dir);

// Stores `version` trimmed, best effort: failures are silent. Whatever stood
// at the name (a link, a pipe) is replaced, never written through.
void write_version_cache(std::filesystem::path const& install_dir, std::string_view version);

}  // namespace ql
