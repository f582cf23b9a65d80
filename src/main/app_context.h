// The application context: the configuration compiled into the launcher
// (product, the one window, the page files, the page's permission set). Built
// once at start-up by main on a thread of its own; read-only afterwards.
#pragma once

#include <string>

#include "base/result.h"
#include "shell/shell.h"

namespace ql {

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;  // also the name of the web engine's per-user data folder
    shell::WindowSettings window;
    shell::PageAssets page_assets;
    std::string entry_path;
    shell::PagePermissions permissions;
};

// The launcher's context. Fails when the compiled-in parts are unusable (no
// entry page, an icon of the wrong size).
Result<AppContext> build_app_context();

}  // namespace ql
