// Creating a key file that did not exist before, one file per system
// (new_key_file_posix.cpp, new_key_file_win32.cpp). Used by signing_keys.cpp.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace ql::publish {

enum class KeyFileReaders { OwnerOnly, Everyone };

// Creates `path` with `bytes`, failing when anything of that name exists
// (also one that appears meanwhile: the creation itself is exclusive), and
// syncs it. OwnerOnly: mode 0600 whatever the umask on POSIX; on Windows a
// protected ACL granting the owner alone. Everyone: 0644, and on Windows
// what the folder gives. Errors read "cannot write {path}: {reason}"; a
// failed write removes the file again.
Result<void> write_new_key_file(std::filesystem::path const& path, std::string_view bytes, KeyFileReaders readers);

// Removes a key file this run has just written.
void remove_new_key_file(std::filesystem::path const& path);

}  // namespace ql::publish
