/*
 * Asks the system about the stream's descriptor; `stream` must not be null.
 */
#include <unistd.h>

#include "tools/publish/terminal.h"

namespace ql::publish {

bool is_terminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

}  // namespace ql::publish
