// SHA-256 of a whole file, for the list entries of a signed release and for
// verify. Used by publish.cpp and verify.cpp.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace ql::publish {

// 64 lower-case hex digits; errors read "cannot hash {path}".
Result<std::string> file_sha256(std::filesystem::path const& path);

}  // namespace ql::publish
