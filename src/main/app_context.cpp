/*
 * Fills one AppContext from constants and two build-time assets, the page files and the icon
 * pixels, and checks both, so that unusable assets come back as an error before main opens the
 * window.
 */
#include "main/app_context.h"

#include <span>

#include "commands/dispatch.h"

// Generated at build time from the page build and the window icon.
std::span<ql::shell::CompressedAsset const> launcher_page_assets();
std::span<unsigned char const> launcher_window_icon_rgba();

namespace ql {

Result<AppContext> build_app_context() {
    AppContext context;
    context.product_name = "Quorsan Launcher";
    context.version = "0.1.0";
    context.identifier = "com.quorsan.launcher";

    auto const icon = launcher_window_icon_rgba();
    constexpr int icon_side = 32;
    // Four bytes a pixel make 32 * 32 * 4 = 4096; any other length is refused before the pixels
    // are copied beside the fixed side lengths.
    if (icon.size() != icon_side * icon_side * 4) return error("the window icon is not 32 x 32 RGBA");
    context.window = {.label = "main",
                      .title = "Quorsan Launcher",
                      .width = 1100,
                      .height = 680,
                      .icon = {icon_side, icon_side, {icon.begin(), icon.end()}}};

    context.page_assets = shell::PageAssets(launcher_page_assets());
    context.entry_path = "/index.html";
    // Looked up under the same path that main hands to the shell as the entry page.
    if (!context.page_assets.find(context.entry_path)) return error("the page files have no " + context.entry_path);

    using shell::WindowOperation;
    context.permissions = {
        .window_operations = {WindowOperation::Center, WindowOperation::Show, WindowOperation::Minimize,
                              WindowOperation::Close},
        .url_schemes = {"http", "https", "mailto", "tel"},
        .command_allowed = command_allowed,
    };
    return context;
}

}  // namespace ql
