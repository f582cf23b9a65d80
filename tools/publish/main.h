// launcher-publish's program, given its arguments (without the program's
// name) as UTF-8 by the system's entry point: main_posix.cpp, main_win32.cpp.
#pragma once

#include <string>
#include <vector>

namespace ql::publish {

// The exit status: 0 success, 1 failure or mismatch, 2 usage.
int run_publisher(std::vector<std::string> const& arguments);

}  // namespace ql::publish
