// What a command needs from the program that hosts it (the window or the
// headless runner): the installation directory, the settings, a way to send
// events to the page, the runtime and the shared cancel flag. The dispatcher
// and the commands know nothing about windows.
#pragma once

#include <filesystem>

#include "base/event_sink.h"
#include "base/result.h"
#include "settings/settings.h"

namespace ql {

class Runtime;

// The events go to the host's listeners (emit, from EventSink).
class Application : public EventSink {
public:
    // The installation directory, worked out afresh on every call
    // ("Failed to resolve launcher directory: {}").
    virtual Result<std::filesystem::path> resolve_install_dir() = 0;

    // The back end's settings ("Invalid settings file: {}").
    virtual Result<Settings> settings() = 0;

    virtual Runtime& runtime() = 0;
    virtual DownloadCancelFlag& cancel_flag() = 0;
};

}  // namespace ql
