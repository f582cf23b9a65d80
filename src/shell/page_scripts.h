// Scripts the shell adds to every load of the page, before the page's own:
// the URL opener's link handling and the drag regions that the web engine
// does not implement itself. Installed by the shell on the user content
// manager; they talk to native code through the shell's message handlers.
#pragma once

#include <string_view>

namespace ql::shell {

// Name of the message handler the drag-region script posts a press to. It
// carries no request of the page: native code starts a window move only for
// a press of the primary button that is still held.
inline constexpr std::string_view drag_handler_name = "launcherDrag";

// A click on a link that targets "_blank" (or is clicked with Ctrl or Shift)
// with an http, https, mailto or tel address opens it with the URL opener
// instead of in the window.
std::string_view link_handling_script();

// Reads the "app-region" (and "-webkit-app-region") declarations of the
// page's own style sheets and inline styles; a press of the primary button
// at a point whose last declared box (in document order) is a drag region
// posts to `drag_handler_name`.
std::string_view drag_region_script();

}  // namespace ql::shell
