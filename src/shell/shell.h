// The web-view shell: one native window that shows the compiled-in page, the
// bridge from page script to named native commands behind the page's
// permission set, events to the page and the few window operations the page
// may ask for. Platform neutral; shell_gtk.cpp implements it on WebKitGTK, a
// Windows file can implement it later. Called by src/main.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/page_assets.h"
#include "shell/permissions.h"

namespace ql::shell {

// An 8-bit RGBA picture, rows top to bottom, width * height * 4 bytes.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// The one window, in logical pixels. The window is frameless, fixed in size,
// not maximizable and created hidden: only the page's "window.show" shows it.
struct WindowSettings {
    std::string label;  // the name permissions and events address the window by
    std::string title;  // taskbar text; the window draws no title of its own
    int width = 0;
    int height = 0;
    RgbaImage icon;
};

// The reply of one page call: the JSON text of the result, or the error text
// with which the page's call is rejected. Callable once, from any thread.
using Reply = std::function<void(Result<std::string>)>;

// Receives every back-end command the permission set lets through, on the UI
// thread. It answers through `reply` now or later, from any thread.
using CommandHandler = std::function<void(std::string_view command, std::string_view payload_json, Reply reply)>;

// WebDriver automation. Off in the shipped executable; test builds allow it
// when the driver that started the process asks for it.
enum class Automation { Off, AllowedWhenDriverAsks };

// Everything the shell needs to run the page's window.
struct ShellConfig {
    std::string identifier;  // names the per-user folders of the web engine's data
    WindowSettings window;
    PageAssets assets;
    std::string entry_path = "/index.html";
    PagePermissions permissions;
    CommandHandler command_handler;
    Automation automation = Automation::Off;
    // The engine ends the whole process when one of its helper processes dies
    // before it could even start. When that happens before the page ever
    // loaded, the shell tells the user in the same message box as for any other
    // engine that cannot start and then calls this with run_shell's error text;
    // it should end the process as a failed run_shell would (if it returns,
    // the engine's own abort follows).
    std::function<void(std::string const& error_text)> on_engine_abort;
};

// The running shell as the back end sees it: both calls are safe from any
// thread and may be made after the window has closed (they do nothing then).
class ShellHandle {
public:
    virtual ~ShellHandle() = default;

    // Runs `task` on the UI thread, after the caller's current work.
    virtual void post_to_ui(std::function<void()> task) = 0;

    // Sends event `name` with its JSON payload to every listener of the page.
    virtual void emit(std::string_view name, std::string payload_json) = 0;
};

// Closes the web engine's remote inspector and automation to the rest of the
// machine: clears the environment variables that would open them (the driver's
// WEBKIT_INSPECTOR_SERVER stays when `automation` allows a driver). Changes the
// environment, so it runs first thing in main, before any other thread or
// web engine call.
void close_engine_remote_access(Automation automation);

// Creates the window hidden, loads the entry page into it and runs the event
// loop until the window has closed. `started` is called on the UI thread once
// the window exists, with the handle the back end keeps for events. Fails
// when the window or the web view cannot be created or the web engine cannot
// start (after telling the user so in a message box).
Result<void> run_shell(ShellConfig config, std::function<void(std::shared_ptr<ShellHandle>)> started);

// A modal message box with one OK button, for failures the user must see.
void show_message_box(std::string const& title, std::string const& text);

// Opens `address` in the desktop's default handler, without waiting for it
// ("Failed to open URL {address}: {reason}"). Which addresses the page may
// open is decided before, by the permission set.
Result<void> open_in_default_handler(std::string const& address);

// Shows `path` (an absolute path to an existing file or folder) selected in
// the desktop's file manager, or, without a file manager that does that, opens
// the folder that holds it; without waiting for either
// ("Failed to reveal {path}: {reason}").
Result<void> reveal_in_folder(std::string const& path);

}  // namespace ql::shell
