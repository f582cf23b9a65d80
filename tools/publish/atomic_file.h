// Writing a published document so that a reader sees either the old file or
// the new one, never a part: the bytes go to a temporary name beside the
// target, are synced, then renamed over it.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace ql::publish {

// Errors read "cannot write {path}: {reason}".
Result<void> write_file_atomically(std::filesystem::path const& path, std::string_view bytes);

// The temporary name used beside `path` while a copied file is being
// written; the publisher also clears leftovers of an interrupted run by this
// suffix. (On Windows the documents themselves go through the platform's
// replace_file, whose temporaries have names of their own.)
std::filesystem::path temporary_sibling(std::filesystem::path const& path);
inline constexpr char kTemporarySuffix[] = ".publish-tmp";

}  // namespace ql::publish
