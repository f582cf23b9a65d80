/*
 * Tests against 0 because `_isatty` promises nonzero, not 1.
 */
#include <io.h>

#include "tools/publish/terminal.h"

namespace ql::publish {

bool is_terminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

}  // namespace ql::publish
