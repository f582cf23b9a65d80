#include "install/game_launch.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/utf8.h"
#include "platform/platform.h"

namespace ql {
asio::awaitable<Result<void>> launch_game(std::filesystem::path install_dir) {
    std::filesystem::path const executable = install_dir / "system" / "ef.exe";

    // Only existence is tested here; whether it can run is the system's call.
    std::error_code failure;
    auto const status = std::filesystem::status(executable, failure);
    if (failure || !std::filesystem::exists(status)) {
        co_return error("ef.exe not found at " + platform::path_display_text(executable) +
                        ". Make sure the Emberfall client files have been downloaded.");
    }

    // A failure here is not reported on its own: the start below then fails
    // with the system's reason. Only a regular file inside the installation
    // directory is made executable; a link to a file elsewhere is left as it is.
    (void)platform::allow_execution(executable, install_dir);

    // The game runs from the installation directory, without arguments, and
    // lives on its own: nothing of it stays with the launcher.
    auto started = platform::start_detached_process(executable, install_dir);
    if (!started) co_return error("Failed to launch ef.exe: " + started.error_text());
    co_return Result<void>();
}

}  // namespace ql
