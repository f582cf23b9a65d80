// Copying one release file into the output in slices, reporting the bytes as
// they go, so that the publisher's progress moves during a file of many
// GiB too. Used by publish.cpp for every file it places.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/result.h"

namespace ql::publish {

// Creates (or truncates) `to` with mode 0644 whatever the process's umask and
// the source's mode, so that a web server's user can read it, and copies
// `from` into it. `on_bytes` is called after each slice with its length.
// Errors read "cannot copy {from}: {reason}".
Result<void> copy_file_contents(std::filesystem::path const& from, std::filesystem::path const& to,
                                std::function<void(uint64_t)> const& on_bytes);

}  // namespace ql::publish
