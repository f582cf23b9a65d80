// What a command needs from the program that hosts it (the window or the
// headless runner): the installation directory, the settings, a way to send
// events to the page, the runtime and the shared cancel flag. The dispatcher
// and the commands know nothing about windows.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "settings/settings.h"

namespace ql {

class Runtime;

// The one piece of shared mutable state: raised by cancel_download, cleared
// by a download run when it starts and read at its cancellation points.
// Sequentially consistent stores and loads, no lock.
using DownloadCancelFlag = std::atomic<bool>;

class Application {
public:
    virtual ~Application() = default;

    // The installation directory, worked out afresh on every call
    // ("Failed to resolve launcher directory: {}").
    virtual Result<std::filesystem::path> resolve_install_dir() = 0;

    // The back end's settings ("Invalid settings file: {}").
    virtual Result<Settings> settings() = 0;

    // Sends event `name` with its JSON payload to every listener. Callable
    // from any thread; a failure to deliver is ignored.
    virtual void emit(std::string_view name, std::string payload_json) = 0;

    virtual Runtime& runtime() = 0;
    virtual DownloadCancelFlag& cancel_flag() = 0;
};

}  // namespace ql
