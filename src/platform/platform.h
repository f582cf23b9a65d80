// The few operating-system calls the back end makes, one implementation file
// per system (platform_posix.cpp here; a Windows file later).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace ql::platform {

// Full path of the running executable.
Result<std::filesystem::path> executable_path();

// Starts `program` with no arguments in `working_dir`, inheriting the
// environment and standard handles, without waiting for it. The child is
// detached so that it outlives the caller and never becomes a zombie of it.
// The error is the system's text.
Result<void> start_detached_process(std::filesystem::path const& program,
                                    std::filesystem::path const& working_dir);

// Opens `address` in the desktop's default handler.
Result<void> open_in_default_handler(std::string const& address);

}  // namespace ql::platform
