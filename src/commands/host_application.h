// The real host of the commands: the headless runner (tools/cli) and the
// window both build one. It works out the installation directory from the
// running executable (or takes the one the operator named), reads the
// settings file on each request, owns the runtime and the cancel flag, and
// hands events to the sink its program supplies.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/application.h"
#include "runtime/runtime.h"

namespace ql {

// Receives every event a command sends, on whatever thread sent it. The
// runner prints it; the window posts it to its UI thread.
using EventListener = std::function<void(std::string_view name, std::string payload_json)>;

struct HostOptions {
    // Replaces the executable's folder as the installation directory.
    std::optional<std::filesystem::path> install_dir = std::nullopt;
    // The settings file to read instead of launcher-settings.json in the
    // installation directory; it must exist.
    std::optional<std::filesystem::path> settings_file = std::nullopt;
    // Where the installation directory falls back to when the executable's
    // path is unknown. Unset: the current working directory.
    std::function<Result<std::filesystem::path>()> resource_dir = nullptr;
    unsigned worker_threads = 2;
    // File hashing runs a file per pool thread, up to kMaxHashingThreads.
    unsigned blocking_threads = 4;
};

class HostApplication final : public Application {
public:
    HostApplication(HostOptions options, EventListener sink);
    ~HostApplication() override;

    Result<std::filesystem::path> resolve_install_dir() override;
    // Read afresh on every call, so an edited settings file takes effect
    // with the next command.
    Result<Settings> settings() override;
    void emit(std::string_view name, std::string payload_json) override;
    Runtime& runtime() override { return runtime_; }
    DownloadCancelFlag& cancel_flag() override { return cancel_flag_; }

private:
    HostOptions options_;
    EventListener sink_;
    DownloadCancelFlag cancel_flag_{false};
    // Declared last so that it is destroyed first: its threads stop before
    // the sink and the flag that running tasks use go away.
    Runtime runtime_;
};

// The current working directory as an absolute path: the fallback
// installation directory of a host that has no resource directory of its own.
Result<std::filesystem::path> current_directory();

}  // namespace ql
