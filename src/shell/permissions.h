// The page's permission set and the check every page request passes before
// anything runs: back-end commands, operations on the page's own window and
// the URL opener. Called by the shell's bridge for every request.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace ql::shell {

enum class WindowOperation { Center, Show, Minimize, Close };

struct PagePermissions {
    std::vector<WindowOperation> window_operations;         // granted operations on the page's own window
    std::vector<std::string> url_schemes;                   // what the URL opener may open, e.g. "https"
    std::function<bool(std::string_view)> command_allowed;  // back-end commands
};

// What a granted request asks for.
struct OpenUrl {};
struct BackEndCommand {};
struct ShowInFolder {};  // show a file or folder in the desktop's file manager
using GrantedRequest = std::variant<WindowOperation, OpenUrl, BackEndCommand, ShowInFolder>;

// The request's kind when `permissions` grant `name`, else
// "Command {name} not allowed by ACL". Shell requests are named
// "window.center", "window.show", "window.minimize", "window.close",
// "opener.open_url" and "opener.show_in_folder" (granted with the URL
// opener, that is when any scheme is); every other name is a back-end command.
Result<GrantedRequest> authorize(PagePermissions const& permissions, std::string_view name);

// Whether the URL opener may open `url`: an absolute address whose scheme is
// granted ("Not allowed to open URL {url}").
Result<void> check_url_scope(PagePermissions const& permissions, std::string_view url);

}  // namespace ql::shell
