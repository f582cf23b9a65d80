// The two commands that run at once on the calling thread (the window's
// event-loop thread): cancel_download and get_install_dir. Both must stay
// short; neither waits for a running task. Called through the command table.
#pragma once

#include <string>

#include "base/result.h"

namespace ql {

class Application;

// Raises the download cancel flag (sequentially consistent) and replies null.
// Nothing checks whether a download runs: the running transfer notices the
// flag at its next cancellation point, and a later run clears it at its start.
Result<std::string> cancel_download(Application& app);

// The installation directory as a JSON string, exactly as the path reads;
// "Invalid path" when it is not valid UTF-8.
Result<std::string> get_install_dir(Application& app);

}  // namespace ql
