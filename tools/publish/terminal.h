// Whether a stream the progress meter writes to is a terminal (the meter
// then redraws one line in place). One file per system: terminal_posix.cpp,
// terminal_win32.cpp.
#pragma once

#include <cstdio>

namespace ql::publish {

bool is_terminal(std::FILE* stream);

}  // namespace ql::publish
