/*
 * Answers the commands' requests from the options given at construction. Settings depend on the
 * installation directory, which is resolved first on each call, and events pass straight to the
 * sink on the sender's thread.
 */
#include "commands/host_application.h"

#include <system_error>
#include <utility>

#include "install/install_dir.h"
#include "platform/platform.h"

namespace ql {

HostApplication::HostApplication(HostOptions options, EventListener sink)
    : options_(std::move(options)),
      sink_(std::move(sink)),
      runtime_(options_.worker_threads, options_.blocking_threads) {
    // Filled in here so that resolving the directory never passes on an empty function.
    if (!options_.resource_dir) options_.resource_dir = current_directory;
}

HostApplication::~HostApplication() = default;

Result<std::filesystem::path> HostApplication::resolve_install_dir() {
    if (options_.install_dir) return *options_.install_dir;
    return ql::resolve_install_dir(platform::executable_path(), options_.resource_dir);
}

Result<Settings> HostApplication::settings() {
    // Needed even when a settings file is named, so a directory failure is reported before any
    // settings error.
    QL_TRY(auto install_dir, resolve_install_dir());
    return load_settings(install_dir, options_.settings_file);
}

void HostApplication::emit(std::string_view name, std::string payload_json) {
    // Calling an empty std::function would throw.
    if (!sink_) return;
    try {
        sink_(name, std::move(payload_json));
    } catch (...) {
        // Sending an event is best effort for every sender.
    }
}

Result<std::filesystem::path> current_directory() {
    std::error_code failure;
    auto directory = std::filesystem::current_path(failure);
    if (failure) return error("the current directory is not available: " + failure.message());
    return directory;
}

}  // namespace ql
