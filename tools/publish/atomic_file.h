// Writing a published document so that a reader sees either the old file or
// the new one, never a part: the bytes go to a temporary name beside the
// target, are synced, then renamed over it.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace ql::publish {

// Whether the bytes reach the disk before the rename: the documents are
// synced; the block indexes, like the copied files, are not (each is written
// before the list that names it, which is synced, and the sync would cost
// more than the index: on ext4 it commits the journal with every other
// file's data). Windows' replace_file always writes through.
enum class Durability { Synced, Unsynced };

// Errors read "cannot write {path}: {reason}".
Result<void> write_file_atomically(std::filesystem::path const& path, std::string_view bytes,
                                   Durability durability = Durability::Synced);

// The temporary name used beside `path` while a copied file is being
// written; the publisher also clears leftovers of an interrupted run by this
// suffix. (On Windows the documents themselves go through the platform's
// replace_file, whose temporaries have names of their own.)
std::filesystem::path temporary_sibling(std::filesystem::path const& path);
inline constexpr char kTemporarySuffix[] = ".publish-tmp";

}  // namespace ql::publish
