// The command surface: the page's permission set, the command table and the
// dispatch of one call. The window's bridge and the headless runner both call
// `dispatch`; it answers every call exactly once through `reply`.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ql {

class Application;

// The reply of one call: the JSON text of the result, or the error text with
// which the page's call is rejected.
using CommandReply = std::function<void(Result<std::string>)>;

// Whether the page may invoke `command` (a back-end command name).
bool command_allowed(std::string_view command);

// Dispatches one call. Commands that run at once (cancel_download,
// get_install_dir) reply before this returns, on the calling thread; the
// others start as a task on the application's runtime and reply from a worker
// thread when they end. Refusals: "Command {} not allowed by ACL",
// "Command {} not found", "command {} missing required key {}",
// "invalid args `{}` for command `{}`: {}".
void dispatch(Application& app, std::string_view command, std::string_view payload_json, CommandReply reply);

}  // namespace ql
